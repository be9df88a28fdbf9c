// One outbox item through its account's SMTP server on a connection of its
// own, then what follows a sent message: the Sent copy where the provider
// does not file one, the answered marks and a refresh of Sent.

#include "Engine/Engine.h"

#include "Records/Background.h"
#include "Records/MailError.h"
#include "Sessions/MailSession.h"
#include "Sessions/OutgoingMessage.h"
#include "Store/Store.h"

#include <QCoroFuture>
#include <QFile>
#include <QFuture>

namespace Velk {

namespace {

// The blocking submission on a pool thread; the future carries its failure.
QFuture<void> submitOffThread(Net::SmtpSettings settings, QString user, QString password, BuiltMessage built)
{
    return inBackground([settings = std::move(settings), user = std::move(user), password = std::move(password),
                         built = std::move(built)] {
        Net::SmtpClient::deliver(settings, user, password, built.sender, built.recipients, built.bytes);
    });
}

// What the user reads about a submission that failed: "refused" only for
// the server's own 5yz answer. A 4yz asks for a later try, a refused sign-in
// speaks of the password, and our own checks, a connection that failed and
// a certificate that is not trusted each say so themselves.
QString submissionFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Net::SmtpError &error) {
        if (error.replyCode() == 421)
            return QStringLiteral("The mail server is unavailable (%1).").arg(error.reply());
        if (error.replyCode() / 100 == 4)
            return QStringLiteral("The mail server asked to try again later (%1).").arg(error.reply());
        if (error.isSignIn())
            return MailSession::describe(failure);
        switch (error.kind()) {
        case Net::NetError::Kind::no:
        case Net::NetError::Kind::bad:
            if (!error.isRefusedByServer())
                return error.text();
            break;
        case Net::NetError::Kind::tls:
            if (error.text().contains(QLatin1String("certificate not trusted: ")))
                return MailSession::describe(failure);
            return QStringLiteral("A secure connection to the mail server could not be set up: ") + error.text();
        case Net::NetError::Kind::unknownHost:
            return MailSession::describe(failure);
        case Net::NetError::Kind::refused:
            // The sessions' wording speaks of IMAP; this is the outgoing server.
            return QStringLiteral("The mail server could not be reached: ") + error.text();
        case Net::NetError::Kind::timedOut:
            return MailSession::describe(failure);
        case Net::NetError::Kind::closed:
        case Net::NetError::Kind::network:
            return QStringLiteral("The connection to the mail server was lost: ") + error.text();
        case Net::NetError::Kind::protocol:
            return QStringLiteral("The message could not be sent: ") + error.text();
        }
    } catch (...) {
    }
    return QStringLiteral("The mail server refused the message: ") + MailSession::describe(failure);
}

QString sentCopyNotice(const QString &reason)
{
    return QStringLiteral("A message was sent, but its copy could not be saved to Sent. ") + reason;
}

} // namespace

QCoro::Task<> MailEngine::deliver(OutboxItem item, std::function<void(const QByteArray &)> accepted, bool &temporary)
{
    const auto alive = m_alive;
    const std::optional<Account> found = liveAccount(item.accountId);
    if (!found)
        throw MailError::server(QStringLiteral("The sending account was removed."));
    const Account account = *found;

    if (m_offline) {
        const CancelToken token = m_passToken;
        auto pause = m_clock->sleep(0.3, token); // named: g++ 12 destroys a temporary awaiter twice
        co_await pause;
        if (token->isCancelled())
            throw MailError::server(QStringLiteral("The delivery was cancelled."));
        accepted({});
        co_return;
    }

    std::optional<QString> password;
    if (m_keychain.password) {
        auto reading = inBackground([read = m_keychain.password, id = account.id] { return read(id); });
        password = co_await reading;
        if (!*alive)
            throw MailError::server(QStringLiteral("The delivery was cancelled."));
    }
    if (!password)
        throw MailError::noPassword();

    OutgoingMessage message;
    message.from = MailAddress{account.displayName, account.email};
    message.to = MessageRecord::decodeAddresses(item.toList);
    message.cc = MessageRecord::decodeAddresses(item.ccList);
    message.bcc = MessageRecord::decodeAddresses(item.bccList);
    message.subject = item.subject;
    message.body = item.body;
    message.inReplyTo = item.inReplyTo;
    message.references = item.refs;
    message.date = m_clock->nowDate();
    for (const QString &path : item.attachmentPathList()) {
        if (isInviteReplyFile(path)) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw MailError::server(QStringLiteral("The attachment \"invite.ics\" could not be read: ") +
                                        file.errorString());
            message.attachments.append(OutgoingAttachment::inviteReply(file.readAll()));
        } else {
            message.attachments.append(OutgoingAttachment::fromFile(path));
        }
    }
    // Before any connection: an address that could add a header fails here.
    BuiltMessage built = message.build();

    Net::SmtpSettings settings = Net::SmtpSettings::forServer(account.smtpHost, quint16(account.smtpPort));
    settings.extraCaCertificates = m_network.extraCaCertificates;
    settings.limits = m_network.smtpLimits;
    if (settings.security == Net::TransportSecurity::plain && m_network.loopbackSecurity)
        settings.security = *m_network.loopbackSecurity;
    settings.abort = std::make_shared<Net::TransportAbort>();
    m_deliveries.insert(account.id, settings.abort);
    if (m_deliveriesAborted)
        settings.abort->trip();
    const QByteArray bytes = built.bytes;
    std::exception_ptr failure;
    try {
        QFuture<void> submission = submitOffThread(settings, account.username, *password, std::move(built));
        co_await submission;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Net::SmtpError &error) {
            temporary = error.isTemporary();
        } catch (...) {
        }
        throw MailError::server(submissionFailure(failure));
    }
    accepted(ProviderPreset::serverFilesSentCopy(account.provider, account.smtpHost) ? QByteArray() : bytes);
}

QCoro::Task<> MailEngine::afterSending(Account account, OutboxItem item)
{
    const auto alive = m_alive;
    if (m_removing.contains(account.id))
        co_return;

    if (!item.inReplyTo.isEmpty()) {
        try {
            const QList<MessageRecord> copies = m_store->receivedCopies(account.id, item.inReplyTo);
            if (!copies.isEmpty())
                pushFlag(SystemFlag::answered, true, copies);
        } catch (...) {
        }
    }

    // The copy was kept with the message's leaving the outbox; a run under
    // way for an earlier message takes it too.
    auto saving = saveSentCopies(account.id, false);
    co_await saving;
    if (!*alive || m_removing.contains(account.id))
        co_return;

    std::optional<Folder> sent;
    try {
        sent = m_store->folder(account.id, FolderRole::sent);
    } catch (...) {
    }
    if (!sent || !sent->id)
        co_return;
    auto session = fastSession(account);
    try {
        auto refresh = session->sync(*sent->id, 400, true, {});
        co_await refresh;
        if (!*alive)
            co_return;
        auto bodies = session->fetchBodies(*sent->id, 5);
        co_await bodies;
    } catch (...) {
    }
}

QCoro::Task<> MailEngine::saveSentCopies(QString accountId, bool fullSync)
{
    if (m_savingCopies.contains(accountId)) {
        m_saveCopiesAgain[accountId] = m_saveCopiesAgain.value(accountId) || fullSync;
        co_return;
    }
    const auto alive = m_alive;
    m_savingCopies.insert(accountId);
    // Read once: each copy is tried once per run, and one kept meanwhile
    // brings the run again. A server that refused a copy (over quota, say)
    // is asked again only after a good full sync, not at each of its answers.
    QList<Store::SentCopy> copies;
    try {
        copies = m_store->sentCopies(accountId, fullSync);
    } catch (...) {
    }
    for (const Store::SentCopy &copy : std::as_const(copies)) {
        const std::optional<Account> account = liveAccount(accountId);
        if (!account || m_offline)
            break;
        std::exception_ptr failure;
        try {
            auto append = fastSession(*account)->appendToSent(copy.message, dateFromSeconds(copy.sentAt));
            co_await append;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive)
            co_return;
        if (!failure) {
            // Only a refused copy's end can change the standing notice.
            const std::optional<QString> standing = copy.refusal ? standingNotice(accountId) : std::nullopt;
            try {
                m_store->deleteSentCopy(copy.id);
            } catch (...) {
            }
            const std::optional<QString> now = standing ? standingNotice(accountId) : std::nullopt;
            if (standing && now != standing && m_status.value(accountId).error == standing) {
                editStatus(accountId, [&](AccountStatus &status) { status.error = now; });
                postMailChanged();
            }
            continue;
        }
        // Kept for the server's return (or the password's) as it was;
        // anything else is the server's refusal, kept with its sentence.
        bool away = false;
        try {
            std::rethrow_exception(failure);
        } catch (const MailError &error) {
            away = MailError::lostServer(error.cause()) || error.kind() == MailError::Kind::noPassword;
        } catch (...) {
        }
        if (!away) {
            try {
                m_store->refuseSentCopy(copy.id, userText(failure));
            } catch (...) {
            }
        }
        editStatus(accountId, [&](AccountStatus &status) { status.error = sentCopyNotice(userText(failure)); });
        postMailChanged();
        // The others would only meet the same absent or refusing server.
        break;
    }
    m_savingCopies.remove(accountId);
    if (const auto again = m_saveCopiesAgain.constFind(accountId); again != m_saveCopiesAgain.cend()) {
        const bool full = *again;
        m_saveCopiesAgain.erase(again);
        saveSentCopies(accountId, full);
    }
}

std::optional<QString> MailEngine::standingNotice(const QString &accountId) const
{
    std::optional<QString> refusal;
    try {
        refusal = m_store->sentCopyRefusal(accountId);
    } catch (...) {
    }
    if (refusal)
        return sentCopyNotice(*refusal);
    return std::nullopt;
}

} // namespace Velk
