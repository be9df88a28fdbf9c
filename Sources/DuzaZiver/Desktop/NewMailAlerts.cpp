/*
 * Free functions: the bulk filter applied before any alert, and the coroutine that turns a reply
 * typed into an alert into a queued plain reply.
 */
#include "Desktop/NewMailAlerts.h"

#include "Model/AppModel.h"

#include "Store/Store.h"

namespace DuzaZiver {

QList<Velk::MessageRecord> keptForAlert(const QList<Velk::MessageRecord> &messages, bool notifyBulk)
{
    QList<Velk::MessageRecord> kept;
    for (const Velk::MessageRecord &message : messages) {
        // For example, with notifyBulk false a bulk newsletter is dropped, while a bulk message
        // that carries a sign-in code stays.
        if (!message.isBulk || !message.otpCode.isEmpty() || notifyBulk)
            kept.append(message);
    }
    return kept;
}

QCoro::Task<bool> sendReply(AppModel &model, qint64 messageId, QString text)
{
    if (text.trimmed().isEmpty())
        co_return false;
    std::optional<Velk::MessageRecord> fresh;
    try {
        // A store that throws is treated like a missing message, so the call returns false instead
        // of passing the exception on.
        fresh = model.store().message(messageId);
    } catch (const std::exception &) {
    }
    if (!fresh)
        co_return false;
    const ComposeSeed seed = model.replySeed(AppModel::ReplyKind::reply, *fresh);
    Velk::Draft draft;
    draft.accountId = seed.accountId;
    draft.to = AppModel::parseAddresses(seed.to);
    draft.subject = seed.subject;
    // The typed text goes first and the seed's body follows unchanged; the recipients are taken
    // from the seed's To only.
    draft.body = text + seed.body;
    draft.inReplyTo = seed.inReplyTo;
    draft.references = seed.references;
    auto sending = model.send(std::move(draft)); // named: g++ 12 destroys a temporary awaiter twice
    co_return co_await sending;
}

} // namespace DuzaZiver
