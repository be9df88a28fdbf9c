// Bodies, invitations, inline images and attachments, fetched when the user
// opens a conversation, on the account's fast session.

#include "Engine/Engine.h"

#include "Records/MailError.h"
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
    if (!message)
        co_return;
    const std::optional<Account> account = liveAccount(message->accountId);
    if (!account)
        co_return;
    const auto alive = m_alive;
    auto session = fastSession(*account);
    if (message->bodyState != 1) {
        bool fetched = false;
        try {
            auto ensureBodyCall = session->ensureBody(messageId);
            co_await ensureBodyCall;
            fetched = true;
        } catch (...) {
        }
        if (!*alive)
            co_return;
        if (fetched)
            serverAnswered(message->accountId);
        postMailChanged();
        co_return;
    }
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
