// Read and flag state: written locally at once, with the change kept in the
// store until the server takes it or refuses it. Kept, it holds the user's
// state against the syncs, survives a quit, and goes again when the server
// answers. One account's changes go together: one connection, each folder
// selected once, one command per flag and state.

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

// A change the server dropped the connection on this many times, each at a
// sync that worked otherwise, is given up: it would cost a login each time.
constexpr int flagDropLimit = 3;

// The stored column that mirrors a flag, or none.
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

SystemFlag flagOf(const QString &column)
{
    if (column == u"isFlagged")
        return SystemFlag::flagged;
    if (column == u"isAnswered")
        return SystemFlag::answered;
    return SystemFlag::seen;
}

// What a failed change waits for: a missing password or a refused sign-in
// is no answer to the change itself, and the change waits as for a server
// away.
MailError::Cause waitCause(const std::exception_ptr &failure)
{
    if (MailError::causeOf(failure) == MailError::Cause::signInRefused)
        return MailError::Cause::unreachable;
    try {
        std::rethrow_exception(failure);
    } catch (const MailError &error) {
        if (error.kind() == MailError::Kind::noPassword)
            return MailError::Cause::unreachable;
    } catch (...) {
    }
    return MailError::causeOf(failure);
}

// What the account says of a change given up, named by its message.
QString unsavedChangeText(const Store &store, const WaitingFlag &change, const QString &reason)
{
    QString subject;
    try {
        if (const std::optional<MessageRecord> message = store.message(change.id))
            subject = message->subject;
    } catch (...) {
    }
    const QString what = subject.trimmed().isEmpty()
                             ? QStringLiteral("A change")
                             : QStringLiteral("A change to \u201c") + subject + QStringLiteral("\u201d");
    return what + QStringLiteral(" could not be saved to the server. ") + reason;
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
    pushFlag(SystemFlag::seen, read, changed);
    postMailChanged();
}

void MailEngine::setFlagged(bool flagged, const QList<MessageRecord> &messages)
{
    if (messages.isEmpty())
        return;
    pushFlag(SystemFlag::flagged, flagged, messages);
    postMailChanged();
}

void MailEngine::pushFlag(SystemFlag flag, bool enabled, const QList<MessageRecord> &messages)
{
    const QString column = flagColumn(flag);
    const QList<qint64> ids = idsOf(messages);
    try {
        // Offline there is no server to wait for.
        if (m_offline) {
            m_store->update(ids, column, Store::ColumnValue(enabled));
        } else if (const QList<qint64> gone = m_store->setFlagWaiting(ids, column, enabled); !gone.isEmpty()) {
            // A row from a list shown before a sync replaced its folder: the
            // change is for the same message where it is found again.
            QList<qint64> found;
            for (const MessageRecord &message : messages) {
                if (!message.id || !gone.contains(*message.id) || message.messageId.isEmpty())
                    continue;
                const QList<MessageRecord> rows =
                    m_store->copiesInFolder(message.accountId, message.folderId, message.messageId);
                if (rows.size() == 1 && rows.first().id)
                    found.append(*rows.first().id);
            }
            m_store->setFlagWaiting(found, column, enabled);
        }
    } catch (...) {
    }
    if (m_offline)
        return;
    QStringList accounts;
    for (const MessageRecord &message : messages)
        if (!accounts.contains(message.accountId))
            accounts.append(message.accountId);
    for (const QString &accountId : std::as_const(accounts))
        sendWaitingFlags(accountId, false);
}

bool MailEngine::hasUnsentFlags() const
{
    try {
        return m_store->hasWaitingFlags();
    } catch (...) {
        return false;
    }
}

QFuture<void> MailEngine::sendWaitingFlags(const QString &accountId, bool fullSync)
{
    if (m_offline || !liveAccount(accountId)) {
        QPromise<void> nothing;
        nothing.start();
        nothing.finish();
        return nothing.future();
    }
    if (const auto round = m_flagRounds.value(accountId)) {
        round->again = true;
        round->againFull = round->againFull || fullSync;
        return round->done;
    }
    auto round = std::make_shared<FlagRound>();
    m_flagRounds.insert(accountId, round);
    QPromise<void> done;
    round->done = done.future();
    done.start();
    flagRound(accountId, fullSync, round, std::move(done));
    return round->done;
}

QCoro::Task<> MailEngine::flagRound(QString accountId, bool fullSync, std::shared_ptr<FlagRound> round,
                                    QPromise<void> done)
{
    const auto alive = m_alive;
    do {
        round->again = false;
        round->againFull = false;
        auto pass = sendWaitingOnce(accountId, fullSync);
        co_await pass;
        if (!*alive)
            co_return;
        fullSync = round->againFull;
    } while (round->again);
    m_flagRounds.remove(accountId);
    done.finish();
}

QCoro::Task<> MailEngine::sendWaitingOnce(QString accountId, bool fullSync)
{
    const auto alive = m_alive;
    std::optional<Account> account = liveAccount(accountId);
    if (!account)
        co_return;
    QList<WaitingFlag> waiting;
    try {
        waiting = m_store->waitingFlags(accountId);
    } catch (...) {
    }
    // A change the server dropped the connection on waits for a sync that
    // worked from start to end: the server answers everything else then.
    if (!fullSync)
        waiting.removeIf([](const WaitingFlag &change) { return change.drops > 0; });
    if (waiting.isEmpty())
        co_return;

    // One folder after the other on one connection, each flag and state in
    // one command.
    QList<qint64> folderOrder;
    QHash<qint64, QList<QList<WaitingFlag>>> groups;
    for (const WaitingFlag &change : std::as_const(waiting)) {
        if (!groups.contains(change.folderId))
            folderOrder.append(change.folderId);
        QList<QList<WaitingFlag>> &folderGroups = groups[change.folderId];
        auto same = std::find_if(folderGroups.begin(), folderGroups.end(), [&](const QList<WaitingFlag> &group) {
            return group.first().column == change.column && group.first().enabled == change.enabled;
        });
        if (same == folderGroups.end())
            folderGroups.append({change});
        else
            same->append(change);
    }

    auto session = fastSession(*account);
    bool changed = false;
    // The first change given up (refused, or dropped on too often), and why.
    std::optional<WaitingFlag> givenUp;
    std::exception_ptr givenUpWhy;
    auto giveUp = [&](const QList<WaitingFlag> &changes, const std::exception_ptr &why) {
        // One ended meanwhile (a sync found it made, a newer change replaced
        // it) was not given up.
        const QList<WaitingFlag> ended = m_store->endWaitingFlags(changes);
        if (!ended.isEmpty() && !givenUp) {
            givenUp = ended.first();
            givenUpWhy = why;
        }
    };
    for (qint64 folderId : std::as_const(folderOrder)) {
        std::optional<Folder> folder;
        try {
            folder = m_store->folder(folderId);
        } catch (...) {
        }
        for (const QList<WaitingFlag> &group : groups.value(folderId)) {
            if (!folder) {
                try {
                    m_store->endWaitingFlags(group);
                } catch (...) {
                }
                continue;
            }
            QList<ServerCopy> copies;
            for (const WaitingFlag &change : group)
                copies.append({change.id, change.folderId, change.uid, change.messageId});
            const WaitingFlag &first = group.first();
            const SystemFlag flag = flagOf(first.column);
            std::exception_ptr failure;
            UidReach reach;
            try {
                auto sending = sendByUid(session, *folder, copies,
                                         [session, flag, path = folder->path,
                                          enabled = first.enabled](QList<qint64> uids, qint64 validity) {
                                             return session->setFlag(flag, std::move(uids), path, enabled, validity);
                                         });
                reach = co_await sending;
            } catch (...) {
                failure = std::current_exception();
            }
            if (!*alive || !liveAccount(accountId))
                co_return;
            try {
                if (!failure) {
                    m_store->endWaitingFlags(group);
                    // The copies found again are new rows: they take the user's change too.
                    if (!reach.found.isEmpty())
                        m_store->update(reach.found, first.column, Store::ColumnValue(first.enabled));
                    reportDropped(accountId, *folder, reach.dropped);
                    changed = changed || !reach.found.isEmpty() || reach.dropped > 0;
                    continue;
                }
                switch (waitCause(failure)) {
                case MailError::Cause::unreachable:
                    // Everything stays for the server's return.
                    editStatus(accountId, [&](AccountStatus &status) { status.error = userText(failure); });
                    postMailChanged();
                    co_return;
                case MailError::Cause::dropped: {
                    m_store->countWaitingDrops(group);
                    QList<WaitingFlag> spent;
                    for (const WaitingFlag &change : group)
                        if (change.drops + 1 >= flagDropLimit)
                            spent.append(change);
                    giveUp(spent, failure);
                    break;
                }
                default:
                    giveUp(group, failure);
                    break;
                }
            } catch (...) {
            }
        }
    }
    if (givenUp) {
        // The local state stays as the user set it until a sync takes the
        // server's; the status says which change the server did not follow,
        // and why, until the next good full sync.
        const QString notice = unsavedChangeText(*m_store, *givenUp, userText(givenUpWhy));
        m_unsavedChanges.insert(accountId, notice);
        editStatus(accountId, [&](AccountStatus &status) { status.error = notice; });
        changed = true;
    }
    if (changed)
        postMailChanged();
}

std::optional<QString> MailEngine::unsavedChangeNotice(const QString &accountId) const
{
    if (const auto found = m_unsavedChanges.constFind(accountId); found != m_unsavedChanges.cend())
        return *found;
    return std::nullopt;
}

QCoro::Task<> MailEngine::sendAllWaitingFlags()
{
    QList<QFuture<void>> rounds;
    for (const Account &account : std::as_const(m_accounts))
        rounds.append(sendWaitingFlags(account.id, false));
    for (QFuture<void> &round : rounds)
        co_await round;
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

} // namespace Velk
