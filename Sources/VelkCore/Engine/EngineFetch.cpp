// Bodies, invitations, inline images and attachments, fetched when the user
// opens a conversation, on the account's fast session.

#include "Engine/Engine.h"

#include "Records/MailError.h"
#include "Sessions/MailSession.h"
#include "Store/Store.h"

namespace Velk {

namespace {

bool isCalendar(const AttachmentInfo &attachment)
{
    const QString type = attachment.mimeType.toLower();
    return type.startsWith(QLatin1String("text/calendar")) || type.startsWith(QLatin1String("application/ics")) ||
           attachment.filename.toLower().endsWith(QLatin1String(".ics"));
}

} // namespace

QCoro::Task<> MailEngine::loadBody(qint64 messageId)
{
    if (m_offline)
        co_return;
    std::optional<MessageRecord> message;
    try {
        message = m_store->message(messageId);
    } catch (...) {
    }
    const std::optional<Account> account = message ? liveAccount(message->accountId) : std::nullopt;
    if (!account) {
        m_bodyFailures.remove(messageId); // nothing left to fetch it from
        co_return;
    }
    const auto alive = m_alive;
    auto session = fastSession(*account);
    if (message->bodyState != 1) {
        // One fetch of a body at a time, however often the user asks.
        if (m_bodyLoads.contains(messageId))
            co_return;
        m_bodyLoads.insert(messageId);
        // The page shows the fetch running again, not the old failure, nor
        // an empty body for one the prefetch could not bring.
        if (m_bodyFailures.remove(messageId) > 0 || message->bodyState == 2)
            postMailChanged();
        std::exception_ptr failure;
        try {
            auto ensureBodyCall = session->ensureBody(messageId);
            co_await ensureBodyCall;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive)
            co_return;
        m_bodyLoads.remove(messageId);
        if (failure)
            m_bodyFailures.insert(messageId, {message->accountId, userText(failure),
                                              MailError::causeOf(failure) != MailError::Cause::unreachable});
        else
            serverAnswered(message->accountId);
        postMailChanged();
        co_return;
    }
    m_bodyFailures.remove(messageId);
    if (!message->invite.isEmpty())
        co_return;
    const QList<AttachmentInfo> attachments = message->attachmentList();
    if (std::none_of(attachments.begin(), attachments.end(), isCalendar))
        co_return;
    bool stored = false;
    try {
        auto ensureInviteCall = session->ensureInvite(messageId);
        stored = co_await ensureInviteCall;
    } catch (...) {
    }
    if (stored && *alive)
        postMailChanged();
}

QString MailEngine::messageGoneText()
{
    return MailSession::messageGoneText();
}

std::optional<QString> MailEngine::bodyFailure(qint64 messageId) const
{
    const auto found = m_bodyFailures.constFind(messageId);
    return found == m_bodyFailures.cend() ? std::nullopt : std::optional<QString>(found->reason);
}

void MailEngine::retryFailedBodies(const QString &accountId, bool fullSync)
{
    // Collected first: each fetch changes the record as it starts and ends.
    // A message the server answered for but would not give is asked for
    // once a cycle, not at every inbox check.
    QList<qint64> failed;
    for (auto it = m_bodyFailures.cbegin(); it != m_bodyFailures.cend(); ++it)
        if (it->accountId == accountId && (fullSync || !it->serverRefused))
            failed.append(it.key());
    for (qint64 id : std::as_const(failed))
        loadBody(id); // runs on by itself, as when the user opened it
}

QCoro::Task<QHash<QString, QString>> MailEngine::inlineImages(qint64 messageId)
{
    if (m_offline)
        co_return {};
    std::optional<MessageRecord> message;
    try {
        message = m_store->message(messageId);
    } catch (...) {
    }
    if (!message)
        co_return {};
    const std::optional<Account> account = liveAccount(message->accountId);
    if (!account)
        co_return {};
    try {
        auto fastSessionCall = fastSession(*account)->inlineImages(messageId);
        co_return co_await fastSessionCall;
    } catch (...) {
    }
    co_return {};
}

std::shared_ptr<SessionInterface> MailEngine::attachmentSession(qint64 messageId)
{
    const std::optional<MessageRecord> message = m_store->message(messageId);
    const std::optional<Account> account = message ? liveAccount(message->accountId) : std::nullopt;
    if (!account)
        throw MailError::server(QStringLiteral("That message is no longer on this computer."));
    if (m_offline)
        throw MailError::server(QStringLiteral("Attachments are not available in the demo mailbox."));
    return fastSession(*account);
}

QCoro::Task<QByteArray> MailEngine::attachmentData(qint64 messageId, QString section)
{
    auto fastSessionCall = attachmentSession(messageId)->attachmentData(messageId, section);
    co_return co_await fastSessionCall;
}

QCoro::Task<> MailEngine::saveAttachment(qint64 messageId, QString section, QString path)
{
    auto fastSessionCall = attachmentSession(messageId)->saveAttachment(messageId, section, path);
    co_await fastSessionCall;
}

} // namespace Velk
