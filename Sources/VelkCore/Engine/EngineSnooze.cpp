// Snooze: purely local; the store's queries keep snoozed rows out of the
// inbox until their time.

#include "Engine/Engine.h"

#include "Records/Background.h"
#include "Store/Store.h"

#include <QFuture>
#include <qcoro/qcorofuture.h>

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

namespace {

// Reads the due messages and rewrites them as woken (no snooze, unread) on
// a pool thread: ten thousand rows take longer than the interface may wait.
// The rows come back as they were before. Read and rewrite go in one
// transaction; when that fails, they go step by step: a failed read gives
// none, a failed rewrite is ignored.
QList<MessageRecord> wakeStepByStep(Store &store, double now)
{
    QList<MessageRecord> due;
    try {
        due = store.dueSnoozed(now);
    } catch (...) {
    }
    QList<qint64> ids;
    ids.reserve(due.size());
    for (const MessageRecord &message : std::as_const(due))
        if (message.id)
            ids.append(*message.id);
    try {
        store.update(ids, QStringLiteral("snoozedUntil"), Store::ColumnValue(0.0));
    } catch (...) {
    }
    try {
        store.update(ids, QStringLiteral("isRead"), Store::ColumnValue(false));
    } catch (...) {
    }
    return due;
}

QFuture<QList<MessageRecord>> wakeInStore(std::shared_ptr<Store> store, double now)
{
    return inBackground([store = std::move(store), now] {
        try {
            return store->wakeDueSnoozed(now);
        } catch (...) {
            return wakeStepByStep(*store, now);
        }
    });
}

} // namespace

void MailEngine::wakeSnoozed()
{
    if (m_waking) {
        m_wakeAgain = true;
        return;
    }
    wakeSnoozedTask();
}

QCoro::Task<> MailEngine::wakeSnoozedTask()
{
    const auto alive = m_alive;
    m_waking = true;
    do {
        m_wakeAgain = false;
        auto pending = wakeInStore(m_store, m_clock->now());
        const QList<MessageRecord> due = co_await pending;
        if (!*alive)
            co_return;
        if (due.isEmpty())
            continue;
        postMailChanged();
        // Every woken message loses Seen on the server, also one that was
        // unread already.
        pushFlag(SystemFlag::seen, false, due);
        MailNotifications::shared().postNewMail(NewMail{due, true});
        postMailChanged();
    } while (m_wakeAgain);
    m_waking = false;
}

} // namespace Velk
