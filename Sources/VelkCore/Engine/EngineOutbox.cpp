// The outbox: drafts become stored items due after the send delay or at a
// chosen time; one timer stands on the earliest, and a delivery pass hands
// every due item to the SMTP delivery. Nothing waits in memory only.

#include "Engine/Engine.h"

#include "Records/Background.h"
#include "Store/Database.h"
#include "Store/Store.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace Velk {

namespace {

const QString statePending = QStringLiteral("pending");
const QString stateSending = QStringLiteral("sending");
const QString stateFailed = QStringLiteral("failed");

} // namespace

OutboxItem MailEngine::send(const Draft &draft, std::optional<QDateTime> at)
{
    const OutboxItem item = m_store->enqueue(outboxItem(draft, at));
    scheduleOutbox();
    postMailChanged();
    return item;
}

QCoro::Task<OutboxItem> MailEngine::queueSend(Draft draft, std::optional<QDateTime> at)
{
    const auto alive = m_alive;
    // The due time is taken now, on the engine's clock, not when the write runs.
    auto writing = inBackground([store = m_store, item = outboxItem(draft, at)] { return store->enqueue(item); });
    const OutboxItem item = co_await writing;
    // The store outlives the engine: a write that ends after it is kept and
    // goes out at the next start.
    if (!*alive)
        co_return item;
    // Without reading the outbox here: the timer only ever moves earlier. One
    // that stands sooner (or has woken) leads to a pass, and every pass
    // re-arms from the store when it ends.
    if (!m_outboxTimer || item.dueAt() < m_outboxDue)
        armOutbox(item.dueAt());
    postMailChanged();
    co_return item;
}

OutboxItem MailEngine::outboxItem(const Draft &draft, std::optional<QDateTime> at) const
{
    const QDateTime due = at ? *at : dateFromSeconds(m_clock->now() + m_sendDelay);
    return OutboxItem(draft.accountId, draft.to, draft.cc, draft.bcc, draft.subject, draft.body, draft.inReplyTo,
                      draft.references, draft.attachmentPaths, due);
}

std::optional<OutboxItem> MailEngine::cancelSend(qint64 id)
{
    std::optional<OutboxItem> item;
    try {
        item = m_store->outboxItem(id);
    } catch (...) {
        return std::nullopt;
    }
    if (!item || item->state != statePending)
        return std::nullopt;
    // Only a still waiting item is taken back: the same test a pass makes
    // when it claims one, in one statement, so the two can not both win.
    bool taken = false;
    try {
        m_store->db().write([&](Sql::Connection &db) {
            db.run("DELETE FROM outbox WHERE id = ? AND state = ?", id, statePending);
            taken = db.changes() > 0;
        });
    } catch (...) {
    }
    if (!taken)
        return std::nullopt;
    scheduleOutbox();
    postMailChanged();
    return item;
}

QList<OutboxItem> MailEngine::scheduled() const
{
    try {
        return m_store->outbox(statePending);
    } catch (...) {
        return {};
    }
}

QList<OutboxItem> MailEngine::failedSends() const
{
    try {
        return m_store->outbox(stateFailed);
    } catch (...) {
        return {};
    }
}

bool MailEngine::discardFailedSend(qint64 id, bool keepFiles)
{
    std::optional<OutboxItem> item;
    bool removed = false;
    try {
        item = m_store->outboxItem(id);
        if (!item || item->state != stateFailed)
            return false;
        m_store->db().write([&](Sql::Connection &db) {
            db.run("DELETE FROM outbox WHERE id = ? AND state = ?", id, stateFailed);
            removed = db.changes() > 0;
        });
    } catch (...) {
        return false;
    }
    if (!removed)
        return false;
    if (!keepFiles)
        removeInviteFiles(*item);
    const QList<OutboxItem> failed = failedSends();
    const bool accountHasMore = std::any_of(failed.cbegin(), failed.cend(), [&](const OutboxItem &other) {
        return other.accountId == item->accountId;
    });
    if (!accountHasMore && m_status.value(item->accountId).error == failedNotice())
        editStatus(item->accountId, [](AccountStatus &status) { status.error.reset(); });
    postMailChanged();
    return true;
}

void MailEngine::abortDeliveries()
{
    m_deliveriesAborted = true;
    for (const auto &abort : std::as_const(m_deliveries))
        if (abort)
            abort->trip();
}

QString MailEngine::retryNotice()
{
    return QStringLiteral("A message could not be sent yet. It waits in the outbox and will be tried again.");
}

QString MailEngine::failedNotice()
{
    return QStringLiteral("A message could not be sent. It is kept under Failed so nothing is lost.");
}

void MailEngine::scheduleOutbox()
{
    if (m_outboxTimer) {
        m_outboxTimer->cancel();
        m_outboxTimer.reset();
    }
    QList<OutboxItem> waiting;
    try {
        waiting = m_store->outbox(statePending);
    } catch (...) {
        return;
    }
    waiting.removeIf([&](const OutboxItem &item) { return m_deliveries.contains(item.accountId); });
    if (waiting.isEmpty())
        return;
    // The store orders by send time; an item waiting after a failure may be
    // due later than one sent after it.
    const auto next = std::min_element(waiting.cbegin(), waiting.cend(), [](const OutboxItem &a, const OutboxItem &b) {
        return a.dueAt() < b.dueAt();
    });
    armOutbox(next->dueAt());
}

void MailEngine::armOutbox(double due)
{
    if (m_outboxTimer)
        m_outboxTimer->cancel();
    auto token = std::make_shared<TaskToken>();
    m_outboxTimer = token;
    m_outboxDue = due;
    outboxTimer(std::max(0.0, due - m_clock->now()), token);
}

QCoro::Task<> MailEngine::outboxTimer(double delay, CancelToken token)
{
    const auto alive = m_alive;
    auto nap = m_clock->sleep(delay, token); // named: g++ 12 destroys a temporary awaiter twice
    co_await nap;
    if (token->isCancelled() || !*alive)
        co_return;
    deliverDue();
}

// Marks the item "sending" only if it still waits; false when another
// pass, a cancel or a crash recovery got there first.
bool MailEngine::claim(qint64 id)
{
    bool claimed = false;
    try {
        m_store->db().write([&](Sql::Connection &db) {
            db.run("UPDATE outbox SET state = ?, lastError = '' WHERE id = ? AND state = ?", stateSending, id, statePending);
            claimed = db.changes() > 0;
        });
    } catch (...) {
    }
    return claimed;
}

// An item still "sending" at start was cut off by the end of the process
// before the server accepted it (an accepted item leaves the outbox at
// once), so it waits again instead of being lost.
void MailEngine::putBackInterruptedSends()
{
    try {
        m_store->db().write([&](Sql::Connection &db) {
            db.run("UPDATE outbox SET state = ? WHERE state = ?", statePending, stateSending);
        });
    } catch (...) {
    }
}

void MailEngine::deliverDue()
{
    const double now = m_clock->now();
    QList<OutboxItem> due;
    try {
        due = m_store->outbox(statePending);
    } catch (...) {
    }
    QStringList accounts;
    for (const OutboxItem &item : std::as_const(due))
        if (item.id && item.dueAt() <= now + 0.05 && !accounts.contains(item.accountId))
            accounts.append(item.accountId);
    // One pass per account at a time: a running pass re-arms the timer when
    // it ends, and that timer finds whatever of its account came due meanwhile.
    for (const QString &accountId : std::as_const(accounts))
        if (!m_deliveries.contains(accountId))
            deliverAccount(accountId);
    scheduleOutbox();
}

QCoro::Task<> MailEngine::deliverAccount(QString accountId)
{
    const auto alive = m_alive;
    m_deliveries.insert(accountId, nullptr);
    const double now = m_clock->now();
    QList<OutboxItem> due;
    try {
        due = m_store->outbox(statePending);
    } catch (...) {
    }
    due.removeIf([&](const OutboxItem &item) {
        return !item.id || item.accountId != accountId || item.dueAt() > now + 0.05;
    });

    for (const OutboxItem &item : std::as_const(due)) {
        if (!claim(*item.id))
            continue;
        std::exception_ptr failure;
        bool sent = false;
        bool temporary = false;
        // Runs the moment the server has the message: from then on no quit,
        // crash or later pass may send it again.
        // Also when the engine went meanwhile: the store outlives it, and an
        // item left "sending" would be sent again at the next start.
        auto accepted = [this, alive, store = m_store, clock = m_clock, item, &sent](const QByteArray &sentCopy) {
            sent = true;
            try {
                store->markSent(*item.id, item.accountId, sentCopy, clock->now());
            } catch (...) {
                // The outbox row must go whatever happens to the copy.
                try {
                    store->deleteOutbox(*item.id);
                } catch (...) {
                }
            }
            try {
                store->log(ActivityEvent(QStringLiteral("sent"), 1, 0, clock->nowDate()));
            } catch (...) {
            }
            if (*alive)
                removeInviteFiles(item);
        };
        try {
            auto delivery = deliver(item, accepted, temporary);
            co_await delivery;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive)
            co_return;
        // Cut off by a quit: left "sending" for the next start, and the
        // pass goes no further.
        if (failure && !sent && m_deliveriesAborted)
            co_return;
        if (failure && !sent)
            recordFailure(item, userText(failure), temporary);
        // Delivered after a retry: the notice that it waits is no longer true.
        if (sent && m_status.value(item.accountId).error == retryNotice())
            editStatus(item.accountId, [](AccountStatus &status) { status.error.reset(); });
        // What follows a sent message runs on by itself: a hung IMAP server
        // holds back no later message.
        if (sent && !m_offline)
            if (const std::optional<Account> account = liveAccount(item.accountId))
                afterSending(*account, item);
    }
    m_deliveries.remove(accountId);
    postMailChanged();
    scheduleOutbox();
}

QList<double> MailEngine::defaultRetryWaits()
{
    QList<double> waits = {60, 120, 300, 600, 1800};
    // Hourly after that, until about a day has passed since the first try.
    for (int hour = 0; hour < 23; ++hour)
        waits.append(3600);
    return waits;
}

void MailEngine::recordFailure(const OutboxItem &item, const QString &reason, bool temporary)
{
    const qint64 attempts = item.attempts + 1;
    const bool retry = temporary && attempts <= m_retryWaits.size();
    const double retryAt = retry ? m_clock->now() + m_retryWaits.at(attempts - 1) : item.retryAt;
    // Texts from a connection's failure end without a full stop.
    const QString ended = reason.endsWith(QLatin1Char('.')) ? reason : reason + QLatin1Char('.');
    const QString text = retry ? ended + QStringLiteral(" The next try is at %1.")
                                              .arg(QLocale().toString(dateFromSeconds(retryAt).toLocalTime().time(),
                                                                      QLocale::ShortFormat))
                               : reason;
    try {
        m_store->setOutbox(*item.id, retry ? statePending : stateFailed, text, attempts, retryAt);
    } catch (...) {
    }
    editStatus(item.accountId, [retry](AccountStatus &status) { status.error = retry ? retryNotice() : failedNotice(); });
    postMailChanged();
}

bool MailEngine::isInviteReplyFile(const QString &path) const
{
    // Only a file two levels inside our own folder (InviteReplies/<UUID>/file)
    // is one of ours; a user's file elsewhere is attached as itself and
    // never deleted, whatever its folders are called.
    const QString folder = inviteRepliesFolder();
    if (folder.isEmpty())
        return false;
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QFileInfo file(QDir::cleanPath(path));
    if (!file.isAbsolute())
        return false;
    const QDir answerFolder = file.absoluteDir();
    const QString parent = QDir::cleanPath(QFileInfo(answerFolder.absolutePath()).absolutePath());
    return parent == root && QFileInfo(answerFolder.absolutePath()).fileName() != QLatin1String("..");
}

void MailEngine::removeInviteFiles(const OutboxItem &item)
{
    for (const QString &path : item.attachmentPathList()) {
        if (!isInviteReplyFile(path))
            continue;
        QDir(QFileInfo(QDir::cleanPath(path)).absolutePath()).removeRecursively();
    }
}

} // namespace Velk
