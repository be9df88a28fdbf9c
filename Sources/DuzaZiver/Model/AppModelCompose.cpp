// Replies and compose seeds, sending, invitations, the
// calendar export and sign-in codes.

#include "Model/AppModel.h"
#include "Model/DesktopIntegration.h"

#include "Model/Format.h"
#include "Model/RecipientText.h"

#include "Analysis/Detection.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

using namespace Velk;

namespace DuzaZiver {

namespace {

bool startsWithCaseless(const QString &text, const char *prefix)
{
    // Only the text is lowered, so prefix must already be lower case.
    return text.toLower().startsWith(QLatin1String(prefix));
}

} // namespace

// Asks xdg-mime whether a default application handles mimeType and calls done once with the
// answer. Success needs a normal exit, code 0 and a non-empty reply.
void askDefaultApplication(QObject *owner, const QString &mimeType, std::function<void(bool)> done)
{
    auto *query = new QProcess(owner);
    // The process end, a start failure and the five-second timer can each arrive; this flag lets
    // only the first of them call done.
    auto answered = std::make_shared<bool>(false);
    const auto answer = [query, answered, done](bool found) {
        if (*answered)
            return;
        *answered = true;
        // Disconnecting stops a later finished signal, for example after the kill below, from
        // reaching the lambdas while the process waits for deletion.
        query->disconnect();
        query->deleteLater();
        done(found);
    };
    QObject::connect(query, &QProcess::finished, query, [query, answer](int code, QProcess::ExitStatus status) {
        answer(status == QProcess::NormalExit && code == 0 && !query->readAllStandardOutput().trimmed().isEmpty());
    });
    // Other errors are left to the finished signal or the timer; only a failed start ends the wait
    // here.
    QObject::connect(query, &QProcess::errorOccurred, query, [answer](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            answer(false);
    });
    // The timer is tied to the query object, so deleting the query after an answer also drops this
    // timeout.
    QTimer::singleShot(5000, query, [query, answer] {
        query->kill();
        answer(false);
    });
    query->start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), mimeType});
}

// ---- seeds

QString AppModel::seedAddress(const MailAddress &address)
{
    return RecipientText::seed(address);
}

QString AppModel::seedAddresses(const QList<MailAddress> &addresses)
{
    return RecipientText::seeds(addresses);
}

// Rebuilds the compose fields from a stored outbox item, turning the encoded address lists back
// into editable text.
ComposeSeed AppModel::seedFrom(const OutboxItem &item)
{
    ComposeSeed seed;
    seed.accountId = item.accountId;
    seed.to = seedAddresses(MessageRecord::decodeAddresses(item.toList));
    seed.cc = seedAddresses(MessageRecord::decodeAddresses(item.ccList));
    seed.bcc = seedAddresses(MessageRecord::decodeAddresses(item.bccList));
    seed.subject = item.subject;
    seed.body = item.body;
    seed.inReplyTo = item.inReplyTo;
    seed.references = item.refs;
    seed.attachmentPaths = item.attachmentPathList();
    return seed;
}

void AppModel::reopenFailedSend(qint64 outboxId)
{
    const QList<OutboxItem> failed = m_engine.failedSends();
    const auto item = std::find_if(failed.cbegin(), failed.cend(),
                                   [&](const OutboxItem &candidate) { return candidate.id == outboxId; });
    if (item == failed.cend())
        return;
    ComposeSeed seed = seedFrom(*item);
    // Sending this compose replaces the failed outbox entry instead of adding a second one.
    seed.replacesOutboxId = outboxId;
    // One window per failed message: opening it again raises that window.
    seed.id = QUuid::createUuidV5(QUuid(QStringLiteral("{5a4c1a52-8d0e-4f0b-9a57-3d2f0c6e1b44}")),
                                  QStringLiteral("failed-send-%1").arg(outboxId));
    openCompose(seed);
}

void AppModel::announceFailures(const QList<OutboxItem> &failed)
{
    // Nothing is announced until the failed list has been read once; after that only ids not
    // already in m_failedSends count as new.
    if (!m_failedSendsRead)
        return;
    QList<OutboxItem> fresh;
    for (const OutboxItem &item : failed) {
        if (std::none_of(m_failedSends.cbegin(), m_failedSends.cend(),
                         [&](const OutboxItem &known) { return known.id == item.id; }))
            fresh.append(item);
    }
    if (fresh.isEmpty())
        return;
    QString text;
    // Three new failures read "3 messages could not be sent"; a single one names its subject, cut
    // to 40 characters with an ellipsis when longer.
    if (fresh.size() > 1) {
        text = QString::number(fresh.size()) + QStringLiteral(" messages could not be sent");
    } else if (const QString subject = fresh.first().subject.simplified(); subject.isEmpty()) {
        text = QStringLiteral("A message without a subject could not be sent");
    } else {
        // The notice stays one short line.
        constexpr qsizetype longest = 40;
        QString shown = Detection::firstCharacters(subject, longest);
        if (shown.size() < subject.size())
            shown += QStringLiteral("…");
        text = QStringLiteral("“") + shown + QStringLiteral("” could not be sent");
    }
    show(Toast(text, Toast::Action::showFailed(), 10));
}

void AppModel::discardFailedSend(qint64 outboxId, bool keepFiles)
{
    // Counts are refreshed only when the engine reports the entry discarded.
    if (m_engine.discardFailedSend(outboxId, keepFiles))
        refreshCounts();
}

QList<MailAddress> AppModel::parseAddresses(const QString &text)
{
    return RecipientText::parse(text);
}

QStringList AppModel::unreadableRecipients(const QString &text)
{
    return RecipientText::unreadable(text);
}

ComposeSeed AppModel::replySeed(ReplyKind kind, const MessageRecord &message) const
{
    ComposeSeed seed;
    seed.accountId = message.accountId;
    // Without a matching account the own address is empty, so no recipient is taken for the user's
    // own.
    const std::optional<Account> own = account(message.accountId);
    const QString ownAddress = own ? own->email.toLower() : QString();
    const QString date = Format::longDate(message.sentDate());

    if (kind == ReplyKind::forward) {
        // An existing "Fwd:" or "Fw:" prefix, in any case, is kept instead of being doubled.
        seed.subject = startsWithCaseless(message.subject, "fwd:") || startsWithCaseless(message.subject, "fw:")
                           ? message.subject
                           : QStringLiteral("Fwd: ") + message.subject;
        seed.body = QStringLiteral("\n\n---------- Forwarded message ----------\nFrom: ") + message.from().formatted() +
                    QStringLiteral("\nDate: ") + date + QStringLiteral("\nSubject: ") + message.subject +
                    QStringLiteral("\n\n") + message.bodyText;
        return seed;
    }

    // Answering one's own sent message writes to its recipients again.
    const QList<MailAddress> primary =
        message.fromAddress.toLower() == ownAddress ? message.to() : QList<MailAddress>{message.from()};
    seed.to = seedAddresses(primary);
    if (kind == ReplyKind::replyAll) {
        QList<MailAddress> copies;
        // Reply-all copies everyone in To and Cc except the user and anyone already in To; a
        // message from A to the user and B with Cc C gives To A and Cc B, C.
        for (const MailAddress &address : message.to() + message.cc()) {
            if (address.address.toLower() == ownAddress || primary.contains(address))
                continue;
            copies.append(address);
        }
        seed.cc = seedAddresses(copies);
    }
    seed.subject =
        startsWithCaseless(message.subject, "re:") ? message.subject : QStringLiteral("Re: ") + message.subject;
    seed.inReplyTo = message.messageId;
    // The new References are the old chain followed by this message's id, or just the id when the
    // chain is empty.
    seed.references =
        message.refs.isEmpty() ? message.messageId : message.refs + QLatin1Char(' ') + message.messageId;
    QStringList quote = Velk::Detection::lines(message.bodyText);
    for (QString &line : quote)
        line.prepend(QStringLiteral("> "));
    const QString sender = message.fromName.isEmpty() ? message.fromAddress : message.fromName;
    seed.body = QStringLiteral("\n\nOn ") + date + QStringLiteral(", ") + sender + QStringLiteral(" wrote:\n") +
                quote.join(QLatin1Char('\n'));
    return seed;
}

void AppModel::reply(ReplyKind kind)
{
    // Replies always answer the last message in the open conversation.
    if (m_conversation.isEmpty() || !m_openCompose)
        return;
    m_openCompose(replySeed(kind, m_conversation.last()));
}

QString AppModel::defaultAccountId() const
{
    // Prefers the account of a role scope tied to one account, then the open conversation's last
    // message, then the first account.
    if (m_scope.kind() == MailboxScope::Kind::role && m_scope.accountId())
        return *m_scope.accountId();
    if (!m_conversation.isEmpty())
        return m_conversation.last().accountId;
    if (!m_accounts.isEmpty())
        return m_accounts.first().id;
    return QString();
}

QCoro::Task<bool> AppModel::send(Draft draft, std::optional<QDateTime> at)
{
    // The guarded pointer turns null if the model is deleted while queueing is awaited.
    QPointer<AppModel> self(this);
    OutboxItem item;
    std::exception_ptr failure;
    try {
        auto queueing = m_engine.queueSend(std::move(draft), at); // named: g++ 12 destroys a temporary awaiter twice
        // Errors are only recorded here and reported after the model is known to still exist.
        item = co_await queueing;
    } catch (...) {
        failure = std::current_exception();
    }
    // The model went meanwhile: whatever was queued stays queued, with no one
    // left to tell.
    if (!self)
        co_return !failure;
    if (failure) {
        show(Toast(QStringLiteral("The message could not be queued: ") + MailEngine::userText(failure),
                   Toast::Action::none(), 5));
        co_return false;
    }
    // An item without an id carries 0 in the undo action.
    const qint64 id = item.id.value_or(0);
    if (at)
        show(Toast(QStringLiteral("Scheduled for ") + Format::longDate(*at), Toast::Action::undoSend(id), 6));
    else
        show(Toast(QStringLiteral("Sending"), Toast::Action::undoSend(id), m_engine.sendDelay()));
    co_return true;
}

// ---- invitations and codes

void AppModel::respondToInvite(const MessageRecord &message, const QString &status)
{
    OutboxItem item;
    try {
        item = m_engine.respond(message, status);
    } catch (...) {
        show(Toast(MailEngine::userText(std::current_exception()), Toast::Action::none(), 5));
        return;
    }
    // Any status other than ACCEPTED or DECLINED is announced as a tentative answer.
    const QString word = status == QLatin1String("ACCEPTED")   ? QStringLiteral("Accepted")
                         : status == QLatin1String("DECLINED") ? QStringLiteral("Declined")
                                                                : QStringLiteral("Replied maybe");
    show(Toast(word + QStringLiteral(". Letting the organiser know"),
               Toast::Action::undoInvite(item.id.value_or(0), message.id.value_or(0)), m_engine.sendDelay()));
    selectionChanged();
}

QString AppModel::invitationsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/DuzaZiver/Invitations");
}

QString AppModel::calendarFileName(const QString &summary)
{
    // Each of these characters becomes a space before the blanks are trimmed.
    static const QString replaced = QStringLiteral("/:\\?%*|\"<>");
    QString name = summary;
    for (QChar &c : name)
        if (replaced.contains(c))
            c = QLatin1Char(' ');
    name = RecipientText::trimmedBlanks(name);
    if (name.isEmpty())
        return QStringLiteral("Event.ics");
    name = Detection::firstCharacters(name, 60);
    // File names hold at most 255 bytes: cut whole characters, never inside one.
    constexpr qsizetype maximumBytes = 255 - 4;
    if (name.toUtf8().size() > maximumBytes) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
        qsizetype fits = 0;
        // Keeps the longest prefix that ends on a grapheme boundary and fits: 60 graphemes of 25
        // bytes each make 1500 bytes, which cut to 10 graphemes, or 250 bytes.
        for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
            if (name.left(end).toUtf8().size() > maximumBytes)
                break;
            fits = end;
        }
        name.truncate(fits);
    }
    return name + QStringLiteral(".ics");
}

void AppModel::addToCalendar(const Invite &invite)
{
    const QString folder = invitationsFolder();
    QDir().mkpath(folder);
    // A second invite with the same summary overwrites the earlier file.
    QFile file(folder + QLatin1Char('/') + calendarFileName(invite.summary));
    const QByteArray text = Detection::calendarFile(invite).toUtf8();
    // A short write or a failed flush is treated as a failure like a failed open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush()) {
        show(Toast(QStringLiteral("The event could not be saved: ") + file.errorString(), Toast::Action::none(), 5));
        return;
    }
    file.close();
    // The file is opened only after a default calendar handler is confirmed; the path is captured
    // because the QFile is gone when the answer arrives.
    askDefaultApplication(this, QStringLiteral("text/calendar"), [this, path = file.fileName()](bool found) {
        if (!found || !QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
            show(Toast(QStringLiteral("No calendar app opened the event."), Toast::Action::none(), 4));
    });
}

void AppModel::copyCode(const QString &code)
{
    QString digits;
    // Whitespace is stripped, so "123 456" is copied as "123456".
    for (QChar c : code)
        if (!c.isSpace())
            digits += c;
    // The clipboard exists only in a graphical application.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(digits);
    }
    // The notice appears even when no clipboard was available.
    show(Toast(QStringLiteral("Code copied"), Toast::Action::none(), 2));
}

} // namespace DuzaZiver
