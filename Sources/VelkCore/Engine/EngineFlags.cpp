// Read and flag state: written locally at once, pushed to the server in the
// background, one command per source folder. A push the server could not
// take because it was away is kept, holding the user's state against the
// syncs, and sent again when the server answers.

#include "Engine/Engine.h"

#include "Records/MailError.h"
#include "Store/Store.h"

#include <QCoroFuture>
#include <QPromise>

namespace Velk {

namespace {

QList<qint64> idsOf(const QList<MessageRecord> &messages)
{
    QList<qint64> ids;
    ids.reserve(messages.size());
    for (const MessageRecord &message : messages)
        if (message.id)
            ids.append(*message.id);
    return ids;
}

// The stored column that mirrors a flag, or none.
// At quit a server gets this long to take the changes still waiting, not
// as long as its time-outs: a hung one would hold the window on screen for
// minutes, and what it does not take is lost with the program either way.
constexpr double quitFlagsSeconds = 10;

QString flagColumn(SystemFlag flag)
{
    switch (flag) {
    case SystemFlag::seen: return QStringLiteral("isRead");
    case SystemFlag::flagged: return QStringLiteral("isFlagged");
    case SystemFlag::answered: return QStringLiteral("isAnswered");
    case SystemFlag::deleted:
    case SystemFlag::draft: break;
    }
    return QString();
}

} // namespace

void MailEngine::setRead(bool read, const QList<MessageRecord> &messages)
{
    QList<MessageRecord> changed;
    for (const MessageRecord &message : messages)
        if (message.isRead != read)
            changed.append(message);
    if (changed.isEmpty())
        return;
    try {
        m_store->update(idsOf(changed), QStringLiteral("isRead"), Store::ColumnValue(read));
    } catch (...) {
    }
    postMailChanged();
    pushFlag(SystemFlag::seen, read, changed);
}

void MailEngine::setFlagged(bool flagged, const QList<MessageRecord> &messages)
{
    if (messages.isEmpty())
        return;
    try {
        m_store->update(idsOf(messages), QStringLiteral("isFlagged"), Store::ColumnValue(flagged));
    } catch (...) {
    }
    postMailChanged();
    pushFlag(SystemFlag::flagged, flagged, messages);
}

void MailEngine::pushFlag(SystemFlag flag, bool enabled, const QList<MessageRecord> &messages)
{
    if (m_offline)
        return;
    QList<qint64> folderOrder;
    QHash<qint64, QList<MessageRecord>> byFolder;
    for (const MessageRecord &message : messages) {
        if (!byFolder.contains(message.folderId))
            folderOrder.append(message.folderId);
        byFolder[message.folderId].append(message);
    }
    const QString column = flagColumn(flag);
    for (qint64 folderId : std::as_const(folderOrder)) {
        std::optional<Folder> folder;
        try {
            folder = m_store->folder(folderId);
        } catch (...) {
        }
        if (!folder)
            continue;
        const std::optional<Account> account = liveAccount(folder->accountId);
        if (!account)
            continue;
        auto push = std::make_shared<FlagPush>(FlagPush{account->id, flag, enabled, *folder, byFolder.value(folderId), false, {}});
        const QList<qint64> ids = idsOf(push->messages);
        // The newer state of these messages is the one to send: an older
        // push still waiting no longer speaks for them.
        for (const auto &older : std::as_const(m_flagPushes)) {
            if (older->flag != flag)
                continue;
            QList<qint64> released;
            older->messages.removeIf([&](const MessageRecord &m) {
                const bool taken = m.id && ids.contains(*m.id);
                if (taken)
                    released.append(*m.id);
                return taken;
            });
            m_store->releaseFlags(released, column);
        }
        m_flagPushes.removeIf([](const auto &older) { return !older->sending && older->messages.isEmpty(); });
        m_store->holdFlags(ids, column);
        m_flagPushes.append(push);
        sendFlagPush(push);
    }
}

void MailEngine::resendUnsentFlags(const QString &accountId)
{
    const QList<std::shared_ptr<FlagPush>> pushes = m_flagPushes;
    for (const auto &push : pushes)
        if (push->accountId == accountId && !push->sending)
            sendFlagPush(push);
}

QCoro::Task<> MailEngine::sendUnsentFlags()
{
    const auto alive = m_alive;
    const QList<std::shared_ptr<FlagPush>> pushes = m_flagPushes;
    const double until = m_clock->now() + quitFlagsSeconds;
    // An account whose server failed one push is not made to fail the rest:
    // each try may wait out a connection time-out.
    QSet<QString> away;
    for (const auto &push : pushes) {
        if (away.contains(push->accountId))
            continue;
        if (!push->sending) {
            if (!m_flagPushes.contains(push))
                continue;
            sendFlagPush(push); // runs on by itself; its attempt is what is waited for
        }
        auto waiting = endsWithin(push->attempt, std::max(0.0, until - m_clock->now()));
        const bool ended = co_await waiting;
        if (!*alive || !ended)
            co_return;
        if (m_flagPushes.contains(push) && !push->sending)
            away.insert(push->accountId);
    }
}

namespace {

// Sleeps on the clock, then ends the race unless it ended already.
QCoro::Task<> timeUp(std::shared_ptr<EngineClock> clock, double seconds, CancelToken stop,
                     std::function<void(bool)> finish)
{
    auto nap = clock->sleep(seconds, stop);
    co_await nap;
    finish(false);
}

} // namespace

QCoro::Task<bool> MailEngine::endsWithin(QFuture<void> done, double seconds)
{
    struct Race {
        QPromise<void> promise;
        bool over = false;
        bool ended = false;
    };
    auto race = std::make_shared<Race>();
    race->promise.start();
    const QFuture<void> result = race->promise.future();
    auto finish = [race](bool ended) {
        if (race->over)
            return;
        race->over = true;
        race->ended = ended;
        race->promise.finish();
    };
    auto stop = std::make_shared<TaskToken>();
    // Both only touch the race, which outlives neither: what comes after
    // the end finds it over.
    done.then(&MailNotifications::shared(), [finish] { finish(true); });
    timeUp(m_clock, seconds, stop, finish);
    auto over = result;
    co_await over;
    stop->cancel();
    co_return race->ended;
}

QCoro::Task<> MailEngine::sendFlagPush(std::shared_ptr<FlagPush> push)
{
    const auto alive = m_alive;
    QPromise<void> attempt;
    push->attempt = attempt.future();
    attempt.start();
    push->sending = true;
    const QString column = flagColumn(push->flag);
    const std::optional<Account> account = liveAccount(push->accountId);
    std::exception_ptr failure;
    UidReach reach;
    if (account) {
        auto session = fastSession(*account);
        QList<ServerCopy> copies;
        for (const MessageRecord &message : std::as_const(push->messages))
            copies.append({message.id.value_or(0), message.folderId, message.uid, message.messageId});
        try {
            auto sending = sendByUid(session, push->folder, copies,
                                     [session, flag = push->flag, path = push->folder.path,
                                      enabled = push->enabled](QList<qint64> uids, qint64 validity) {
                                         return session->setFlag(flag, std::move(uids), path, enabled, validity);
                                     });
            reach = co_await sending;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    push->sending = false;
    attempt.finish();
    if (!*alive)
        co_return;
    if (!account || m_removing.contains(push->accountId)) {
        m_store->releaseFlags(idsOf(push->messages), column);
        m_flagPushes.removeOne(push);
        co_return;
    }
    if (!reach.found.isEmpty() && !column.isEmpty()) {
        // The copies found again are new rows: they take the user's change too.
        try {
            m_store->update(reach.found, column, Store::ColumnValue(push->enabled));
        } catch (...) {
        }
    }
    reportDropped(push->accountId, push->folder, reach.dropped);
    // Kept for the server's return when it could not be reached or lost
    // the connection; a refusal is the end of it.
    const bool kept = failure && MailError::lostServer(MailError::causeOf(failure)) && !push->messages.isEmpty();
    if (!kept) {
        m_store->releaseFlags(idsOf(push->messages), column);
        m_flagPushes.removeOne(push);
    }
    if (!failure) {
        if (!reach.found.isEmpty() || reach.dropped > 0)
            postMailChanged();
        co_return;
    }
    // The local state stays as the user set it; the status says why the
    // server did not follow.
    editStatus(push->accountId, [&](AccountStatus &status) { status.error = userText(failure); });
    postMailChanged();
}

} // namespace Velk
