// Answers to calendar invitations: a METHOD:REPLY file queued through the
// outbox with the send delay, and the answer recorded on the invitation at
// once; taking the answer back within the delay forgets it again.

#include "Engine/Engine.h"

#include "Analysis/Detection.h"
#include "Records/MailError.h"
#include "Store/Store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace Velk {

namespace {

// A folder only this user can enter: made with mode 0700, and refused when
// something else (a link, another user's folder) already has the name.
QString privateFolder(const QString &path)
{
    // EEXIST is accepted because the checks below decide whether an existing entry may be used.
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    struct stat info {};
    // lstat does not follow links, so a symbolic link fails the directory test. The owner must be
    // the real user.
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return QString();
    // An existing folder that is open to group or others is tightened to 0700, and refused if that
    // fails.
    if ((info.st_mode & 0077) != 0 && ::chmod(name.constData(), 0700) != 0)
        return QString();
    return path;
}

// The offline engine's scratch space: the user's runtime folder, else a
// folder of this user's own in the temporary directory, never a shared name.
QString offlineBase()
{
    // The runtime folder is used only when it is absolute and exists as a directory.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return privateFolder(runtime + QStringLiteral("/DuzaZiver"));
    // The user id in the name keeps users of one temporary directory apart.
    return privateFolder(QDir::tempPath() + QStringLiteral("/DuzaZiver-%1").arg(::getuid()));
}

// The verb starts the reply's subject, and the phrase goes into its body.
struct Wording {
    QString verb;
    QString phrase;
};

// Any status other than ACCEPTED or DECLINED, including an unknown one, gets the tentative
// wording.
Wording wordingFor(const QString &status)
{
    if (status == QLatin1String("ACCEPTED"))
        return {QStringLiteral("Accepted"), QStringLiteral("has accepted the invitation to")};
    if (status == QLatin1String("DECLINED"))
        return {QStringLiteral("Declined"), QStringLiteral("has declined the invitation to")};
    return {QStringLiteral("Tentative"), QStringLiteral("has replied maybe to the invitation to")};
}

} // namespace

QString MailEngine::inviteRepliesFolder() const
{
    // Computed once and cached. An offline attempt that failed stays empty and is tried again on
    // the next call.
    if (!m_inviteRepliesFolder.isEmpty())
        return m_inviteRepliesFolder;
    if (m_offline) {
        const QString base = offlineBase();
        // Empty: no reply file at all rather than one where others can reach it.
        if (!base.isEmpty())
            m_inviteRepliesFolder = base + QStringLiteral("/InviteReplies");
    } else {
        // Online, replies live beside the store's default location.
        m_inviteRepliesFolder = QFileInfo(Store::defaultURL()).absolutePath() + QStringLiteral("/InviteReplies");
    }
    return m_inviteRepliesFolder;
}

void MailEngine::setInviteRepliesFolder(const QString &folder)
{
    // An empty folder clears the cache so that the default is computed again. Any other folder is
    // stored cleaned and absolute, the form isInviteReplyFile compares against.
    m_inviteRepliesFolder = folder.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

// The steps run in order: validate, write the reply file, queue it, then record the answer. Each
// earlier step that fails throws a server error and leaves nothing behind.
OutboxItem MailEngine::respond(const MessageRecord &message, const QString &status)
{
    const std::optional<Invite> invite = message.invitation();
    if (!message.id || !invite)
        throw MailError::server(QStringLiteral("This message has no invitation."));
    std::optional<Account> account;
    for (const Account &candidate : std::as_const(m_accounts))
        if (candidate.id == message.accountId) {
            account = candidate;
            break;
        }
    if (!account)
        throw MailError::server(QStringLiteral("The account this invitation came to was removed."));
    if (invite->organizerEmail.isEmpty())
        throw MailError::server(QStringLiteral("This invitation does not name an organiser to answer."));

    const QString reply =
        Detection::inviteReply(*invite, account->email, account->displayName, status, m_clock->nowDate());

    const QString root = inviteRepliesFolder();
    if (root.isEmpty())
        throw MailError::server(QStringLiteral("The folder for invitation replies could not be made."));
    // Each reply gets its own UUID folder, so removing its files can delete the whole folder. It
    // is also why a reply file sits exactly two levels under the root.
    const QString folder = root + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (!QDir().mkpath(folder))
        throw MailError::server(QStringLiteral("The folder for invitation replies could not be made: ") + folder);
    const QString path = folder + QStringLiteral("/invite.ics");
    QFile file(path);
    // If opening, writing or flushing fails, the folder is removed so no half-written file stays.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(reply.toUtf8()) < 0 || !file.flush()) {
        const QString reason = file.errorString();
        QDir(folder).removeRecursively();
        throw MailError::server(QStringLiteral("The invitation reply could not be written: ") + reason);
    }
    file.close();

    const Wording wording = wordingFor(status);
    const QString who = account->displayName.isEmpty() ? account->email : account->displayName;
    const QString title = invite->summary.isEmpty() ? QStringLiteral("your invitation") : invite->summary;
    // This addresses the organiser. With summary "Planning" and status DECLINED, the subject reads
    // "Declined: Planning". The message's Message-ID serves as both In-Reply-To and References,
    // and the item is due after the send delay.
    OutboxItem item(message.accountId, {MailAddress{invite->organizerName, invite->organizerEmail}}, {}, {},
                    wording.verb + QStringLiteral(": ") + title,
                    who + QLatin1Char(' ') + wording.phrase + QLatin1Char(' ') + title + QLatin1Char('.'),
                    message.messageId, message.messageId, {path}, dateFromSeconds(m_clock->now() + m_sendDelay));
    try {
        item = m_store->enqueue(item);
    } catch (...) {
        // If queuing fails, the written file goes too, and the error passes on.
        QDir(folder).removeRecursively();
        throw;
    }

    Invite answered = *invite;
    answered.response = status;
    std::exception_ptr recordFailure;
    try {
        m_store->setInvite(*message.id, answered);
    } catch (...) {
        // A failure to record the answer is held back so the queued reply is still scheduled, then
        // rethrown to the caller.
        recordFailure = std::current_exception();
    }
    // The answer stays queued either way.
    scheduleOutbox();
    postMailChanged();
    if (recordFailure)
        std::rethrow_exception(recordFailure);
    return item;
}

bool MailEngine::cancelInviteReply(qint64 outboxId, qint64 messageId)
{
    // Returns false when the reply can no longer be taken back: it is already sending, sent, or
    // gone.
    const std::optional<OutboxItem> item = cancelSend(outboxId);
    if (!item)
        return false;
    removeInviteFiles(*item);
    // Store errors are ignored here, because the send is already cancelled.
    try {
        if (std::optional<MessageRecord> message = m_store->message(messageId)) {
            if (std::optional<Invite> invite = message->invitation()) {
                invite->response.reset();
                m_store->setInvite(messageId, *invite);
            }
        }
    } catch (...) {
    }
    postMailChanged();
    return true;
}

} // namespace Velk
