// Snooze: purely local; the store's queries keep snoozed rows out of the
// inbox until their time.

#include "Engine.h"

#include "Store.h"

namespace Velk {

void MailEngine::snooze(const QStringList &threadIds, const QDateTime &until)
{
    QList<qint64> ids;
    for (const MessageRecord &copy : copiesOf(threadIds, FolderRole::inbox))
        if (copy.id)
            ids.append(*copy.id);
    try {
        if (!ids.isEmpty())
            m_store->update(ids, QStringLiteral("snoozedUntil"), Store::ColumnValue(secondsFromDate(until)));
    } catch (...) {
    }
    try {
        ActivityEvent event;
        event.kind = QStringLiteral("snoozed");
        event.amount = threadIds.size();
        event.bytes = 0;
        event.date = m_clock->now();
        m_store->log(event);
    } catch (...) {
    }
    postMailChanged();
}

void MailEngine::unsnooze(const QStringList &threadIds)
{
    QList<qint64> ids;
    for (const QString &threadId : threadIds) {
        try {
            for (const MessageRecord &message : m_store->messages(threadId))
                if (message.id)
                    ids.append(*message.id);
        } catch (...) {
        }
    }
    try {
        if (!ids.isEmpty())
            m_store->update(ids, QStringLiteral("snoozedUntil"), Store::ColumnValue(0.0));
    } catch (...) {
    }
    postMailChanged();
}

void MailEngine::wakeSnoozed()
{
    QList<MessageRecord> due;
    try {
        due = m_store->dueSnoozed(m_clock->now());
    } catch (...) {
        return;
    }
    if (due.isEmpty())
        return;
    QList<qint64> ids;
    ids.reserve(due.size());
    for (const MessageRecord &message : std::as_const(due))
        if (message.id)
            ids.append(*message.id);
    try {
        m_store->update(ids, QStringLiteral("snoozedUntil"), Store::ColumnValue(0.0));
    } catch (...) {
    }
    // Marked as read in the copies handed over, so every woken message
    // counts as changed: all become unread and lose Seen on the server.
    QList<MessageRecord> asRead = due;
    for (MessageRecord &message : asRead)
        message.isRead = true;
    setRead(false, asRead);
    MailNotifications::shared().postNewMail(NewMail{due, true});
    postMailChanged();
}

} // namespace Velk
