// Archive, trash and move: hidden at once, committed to the server when the
// undo window has passed, or taken back with undo.

#include "Engine/Engine.h"

#include "Records/Background.h"
#include "Records/MailError.h"
#include "Store/Store.h"

#include <QCoroFuture>
#include <QPromise>

namespace Velk {

namespace {

// Takes the Store rather than the engine so archiveInBackground can run it on a pool thread. A
// thread whose lookup throws adds nothing, and the other threads still go.
QList<MessageRecord> copiesIn(const Store &store, const QStringList &threadIds, FolderRole role)
{
    QList<MessageRecord> copies;
    for (const QString &threadId : threadIds) {
        try {
            copies.append(store.copies(threadId, role));
        } catch (...) {
        }
    }
    return copies;
}

// Rows without an id are skipped, so the list may be shorter than its input. Callers treat an
// empty result as nothing to stage.
QList<qint64> idsOf(const QList<MessageRecord> &messages)
{
    QList<qint64> ids;
    for (const MessageRecord &message : messages)
        if (message.id)
            ids.append(*message.id);
    return ids;
}

// Hiding is best effort: a failed store write is swallowed, and the rows simply stay visible.
void setHidden(Store &store, const QList<qint64> &ids, bool hidden)
{
    try {
        store.update(ids, QStringLiteral("hidden"), Store::ColumnValue(hidden));
    } catch (...) {
    }
}

// The account's waiting read and flag changes of these rows.
QList<WaitingFlag> waitingOf(const Store &store, const QString &accountId, const QList<qint64> &ids)
{
    QList<WaitingFlag> changes;
    try {
        changes = store.waitingFlags(accountId);
    } catch (...) {
    }
    // The whole account's waiting changes are read, then cut down to these rows. A failed read
    // gives an empty list, so nothing is sent first or carried along.
    changes.removeIf([&](const WaitingFlag &change) { return !ids.contains(change.id); });
    return changes;
}

QString archiveTitle(const QStringList &threadIds)
{
    return threadIds.size() == 1 ? QStringLiteral("Conversation archived")
                                 : QString::number(threadIds.size()) + QStringLiteral(" conversations archived");
}

} // namespace

// Each waiting change is moved to the one row in the destination folder with its Message-ID. An
// empty Message-ID, no match or several matches drop that change, by the same rule sendByUid uses.
// Each change fails on its own without stopping the others.
void MailEngine::carryWaitingFlags(const QList<WaitingFlag> &changes, const QString &accountId, qint64 folderId)
{
    for (const WaitingFlag &change : changes) {
        try {
            const QList<MessageRecord> rows =
                change.messageId.isEmpty() ? QList<MessageRecord>()
                                           : m_store->copiesInFolder(accountId, folderId, change.messageId);
            if (rows.size() == 1 && rows.first().id)
                m_store->setFlagWaiting({*rows.first().id}, change.column, change.enabled);
        } catch (...) {
        }
    }
}

QList<MessageRecord> MailEngine::copiesOf(const QStringList &threadIds, FolderRole role) const
{
    return copiesIn(*m_store, threadIds, role);
}

// Only inbox copies are staged, and the store work runs on the calling thread.
std::optional<PendingChange> MailEngine::archive(const QStringList &threadIds)
{
    return stage(PendingChange::Kind::archive(), archiveTitle(threadIds), copiesOf(threadIds, FolderRole::inbox));
}

// The lookup and the hiding run on a pool thread, and the staging itself back on this one. No row
// is marked unsure here, since the records were just read from the store.
QCoro::Task<std::optional<PendingChange>> MailEngine::archiveInBackground(QStringList threadIds)
{
    const auto alive = m_alive;
    auto hiding = inBackground([store = m_store, threadIds] {
        const QList<MessageRecord> copies = copiesIn(*store, threadIds, FolderRole::inbox);
        if (const QList<qint64> ids = idsOf(copies); !ids.isEmpty())
            setHidden(*store, ids, true);
        return copies;
    });
    const QList<MessageRecord> copies = co_await hiding;
    // Rows hidden for an engine that went meanwhile show again at the next
    // start, as those of any change that never committed.
    if (!*alive || idsOf(copies).isEmpty())
        co_return std::nullopt;
    co_return staged(PendingChange::Kind::archive(), archiveTitle(threadIds), copies);
}

// Trashing from Trash itself stages nothing and returns no change. The role names the folder the
// threads' copies are taken from.
std::optional<PendingChange> MailEngine::trash(const QStringList &threadIds, FolderRole role)
{
    if (role == FolderRole::trash)
        return std::nullopt;
    const QString title = threadIds.size() == 1
                              ? QStringLiteral("Conversation moved to Trash")
                              : QString::number(threadIds.size()) + QStringLiteral(" conversations moved to Trash");
    return stage(PendingChange::Kind::trash(), title, copiesOf(threadIds, role));
}

// Messages already in the target folder are left out. If all of them are, stage gets no ids and
// returns no change.
std::optional<PendingChange> MailEngine::move(const QList<MessageRecord> &messages, qint64 toFolderId,
                                              const QString &title)
{
    QList<MessageRecord> moving;
    for (const MessageRecord &message : messages)
        if (message.folderId != toFolderId)
            moving.append(message);
    return stage(PendingChange::Kind::move(toFolderId), title, moving);
}

std::optional<PendingChange> MailEngine::stage(PendingChange::Kind kind, const QString &title,
                                               const QList<MessageRecord> &messages)
{
    const QList<qint64> ids = idsOf(messages);
    if (ids.isEmpty())
        return std::nullopt;
    // A record from a list shown before a sync may name a row that is gone:
    // its UID may belong to a folder since replaced.
    QSet<qint64> unsure;
    // A record counts as unsure when its stored row is gone or now has another folder or UID. A
    // store read that throws leaves row empty, so that message is also marked unsure.
    for (const MessageRecord &message : messages) {
        std::optional<MessageRecord> row;
        try {
            row = message.id ? m_store->message(*message.id) : std::nullopt;
        } catch (...) {
        }
        if (message.id && (!row || row->folderId != message.folderId || row->uid != message.uid))
            unsure.insert(*message.id);
    }
    // The rows are hidden before staged posts its change notice, so the refreshed list already
    // leaves them out.
    setHidden(*m_store, ids, true);
    return staged(kind, title, messages, unsure);
}

PendingChange MailEngine::staged(PendingChange::Kind kind, const QString &title, const QList<MessageRecord> &messages,
                                 const QSet<qint64> &unsure)
{
    const QList<qint64> ids = idsOf(messages);
    // One store read per source folder. A missing or unreadable folder records validity 0.
    QHash<qint64, qint64> validity;
    for (const MessageRecord &message : messages) {
        if (!message.id)
            continue;
        if (!validity.contains(message.folderId)) {
            std::optional<Folder> folder;
            try {
                folder = m_store->folder(message.folderId);
            } catch (...) {
            }
            validity.insert(message.folderId, folder ? folder->uidValidity : 0);
        }
        // No folder has a validity of -1: an unsure row is looked for again.
        m_stagedCopies.insert(*message.id, {{*message.id, message.folderId, message.uid, message.messageId},
                                            unsure.contains(*message.id) ? -1 : validity.value(message.folderId)});
    }
    // The expiry is the current time plus the window. For example, a window of 5.0 seconds adds
    // 5000 ms.
    const double window = m_undoWindow;
    PendingChange change{QUuid::createUuid(), kind, title, ids,
                         m_clock->nowDate().addMSecs(qint64(window * 1000.0))};
    m_pending.append(change);
    postMailChanged();
    // The token is stored under the change's id before the timer starts, so undoLast and
    // finishWaiting can cancel it. commitTask is started without waiting, and the change is
    // returned at once.
    auto token = std::make_shared<TaskToken>();
    m_commitTasks.insert(change.id, token);
    commitTask(change, window, token);
    return change;
}

// Waits out the undo window on the injected clock, then commits unless undo or flush cancelled the
// token or the engine is gone. The commit itself takes the change out of m_pending, so once it has
// begun undoLast can no longer reach it.
QCoro::Task<> MailEngine::commitTask(PendingChange change, double window, CancelToken token)
{
    const auto alive = m_alive;
    const auto clock = m_clock;
    auto nap = clock->sleep(window, token); // named: g++ 12 destroys a temporary awaiter twice
    co_await nap;
    if (token->isCancelled() || !*alive)
        co_return;
    auto commitCall = commit(change);
    co_await commitCall;
}

// Undo is last-in-first-out: only the newest pending change is taken back. Its timer is cancelled,
// its staged copies forgotten and its rows shown again. The returned title lets the caller name
// what was undone.
std::optional<QString> MailEngine::undoLast()
{
    if (m_pending.isEmpty())
        return std::nullopt;
    const PendingChange change = m_pending.takeLast();
    if (CancelToken task = m_commitTasks.take(change.id))
        task->cancel();
    for (qint64 id : std::as_const(change.messageIds))
        m_stagedCopies.remove(id);
    try {
        m_store->update(change.messageIds, QStringLiteral("hidden"), Store::ColumnValue(false));
    } catch (...) {
    }
    postMailChanged();
    return change.title;
}

QCoro::Task<> MailEngine::flush()
{
    QPromise<void> done;
    const QFuture<void> finished = done.future();
    // The promise is started before finishWaiting gets it. endsWithin then bounds the wait on its
    // future to quitSeconds.
    done.start();
    // Runs on by itself; at the bound the quit goes on without it, and a
    // hung server holds neither the window nor the process.
    finishWaiting(std::move(done));
    auto bounded = endsWithin(finished, quitSeconds);
    co_await bounded;
}

QCoro::Task<> MailEngine::finishWaiting(QPromise<void> done)
{
    const auto alive = m_alive;
    // Works on a copy of m_pending, because each commit removes entries from it. Every pending
    // commit is followed by sending all waiting flags, and only then is the promise finished.
    const QList<PendingChange> waiting = m_pending;
    for (const PendingChange &change : waiting) {
        // Only what is still pending when its turn comes: a change taken
        // back meanwhile stays taken back, and one whose own timer began its
        // commit is not committed twice.
        const bool stillPending = std::any_of(m_pending.cbegin(), m_pending.cend(),
                                              [&](const PendingChange &p) { return p.id == change.id; });
        if (!stillPending)
            continue;
        if (CancelToken task = m_commitTasks.take(change.id))
            task->cancel();
        auto commitCall = commit(change);
        co_await commitCall;
        if (!*alive)
            co_return;
    }
    auto flags = sendAllWaitingFlags();
    co_await flags;
    done.finish();
}

QCoro::Task<> MailEngine::commit(PendingChange change)
{
    const auto alive = m_alive;
    // Removing the change first keeps undo and flush from acting on a change whose commit has
    // begun.
    m_pending.removeIf([&](const PendingChange &p) { return p.id == change.id; });
    m_commitTasks.remove(change.id);

    QList<MessageRecord> messages;
    // Rows a replaced folder took with it; a row gone from a folder that
    // stayed the same was deleted on the server, and is left so.
    QHash<qint64, QList<ServerCopy>> replacedCopies;
    // Each staged copy is taken out whatever happens next. A row gone from the store counts as
    // replaced only when its folder still exists with another validity. An unsure row, recorded
    // with -1, always qualifies when its folder exists.
    for (qint64 id : std::as_const(change.messageIds)) {
        const std::optional<StagedCopy> staged =
            m_stagedCopies.contains(id) ? std::optional(m_stagedCopies.take(id)) : std::nullopt;
        try {
            if (auto message = m_store->message(id)) {
                messages.append(*message);
            } else if (staged) {
                const std::optional<Folder> folder = m_store->folder(staged->copy.folderId);
                if (folder && folder->uidValidity != staged->uidValidity)
                    replacedCopies[staged->copy.folderId].append(staged->copy);
            }
        } catch (...) {
        }
    }
    if (messages.isEmpty() && replacedCopies.isEmpty())
        co_return;

    // The activity log counts distinct threads and total bytes of the rows still stored. Replaced
    // copies add nothing to it.
    QSet<QString> threads;
    qint64 bytes = 0;
    for (const MessageRecord &message : std::as_const(messages)) {
        threads.insert(message.threadId);
        bytes += message.size;
    }
    if (!messages.isEmpty()) {
        try {
            ActivityEvent event;
            switch (change.kind.type) {
            case PendingChange::Kind::Type::archive: event.kind = QStringLiteral("archived"); break;
            case PendingChange::Kind::Type::trash: event.kind = QStringLiteral("trashed"); break;
            case PendingChange::Kind::Type::move: event.kind = QStringLiteral("moved"); break;
            }
            event.amount = threads.size();
            event.bytes = bytes;
            event.date = m_clock->now();
            m_store->log(event);
        } catch (...) {
        }
    }

    // Offline, the rows are only deleted locally, and nothing is sent to the server.
    if (m_offline) {
        try {
            m_store->deleteMessages(change.messageIds);
        } catch (...) {
        }
        postMailChanged();
        co_return;
    }

    // Folders keep the order their rows first appear in. Folders that hold only replaced copies
    // come after them.
    QList<qint64> folderOrder;
    QHash<qint64, QList<MessageRecord>> byFolder;
    for (const MessageRecord &message : std::as_const(messages)) {
        if (!byFolder.contains(message.folderId))
            folderOrder.append(message.folderId);
        byFolder[message.folderId].append(message);
    }
    for (auto it = replacedCopies.cbegin(); it != replacedCopies.cend(); ++it)
        if (!byFolder.contains(it.key()))
            folderOrder.append(it.key());

    for (qint64 folderId : std::as_const(folderOrder)) {
        const QList<MessageRecord> group = byFolder.value(folderId);
        std::optional<Folder> source;
        try {
            source = m_store->folder(folderId);
        } catch (...) {
        }
        if (!source)
            continue;
        // Each source folder is committed through a session of its own account. A folder or
        // account no longer there is skipped.
        const std::optional<Account> account = liveAccount(source->accountId);
        if (!account)
            continue;
        auto session = fastSession(*account);

        QList<qint64> ids;
        // Replaced copies go ahead of the current rows. sendByUid checks each one against the
        // store again before it sends anything.
        QList<ServerCopy> copies = replacedCopies.value(folderId);
        for (const MessageRecord &message : group) {
            ids.append(*message.id);
            copies.append({*message.id, message.folderId, message.uid, message.messageId});
        }

        std::exception_ptr failure;
        std::optional<Folder> destination;
        UidReach reach;
        QList<WaitingFlag> carried;
        try {
            // Archive and Trash folders come from the session, and a move's target from the store.
            // A missing target throws, which takes the failure path below.
            switch (change.kind.type) {
            case PendingChange::Kind::Type::archive: {
                auto archiveFolderCall = session->archiveFolder();
                destination = co_await archiveFolderCall;
                break;
            }
            case PendingChange::Kind::Type::trash: {
                auto ensuredFolderCall = session->ensuredFolder(FolderRole::trash);
                destination = co_await ensuredFolderCall;
                break;
            }
            case PendingChange::Kind::Type::move:
                destination = m_store->folder(change.kind.folderId);
                if (!destination)
                    throw MailError::missingFolder(QStringLiteral("destination"));
                break;
            }
            if (!*alive)
                co_return;
            // The user's read and flag changes of these messages first, so
            // the copies arrive at their new place as the user left them.
            const QList<WaitingFlag> flagsBefore = waitingOf(*m_store, account->id, ids);
            if (!flagsBefore.isEmpty()) {
                auto flagsFirst = sendWaitingFlags(account->id, false);
                co_await flagsFirst;
                if (!*alive)
                    co_return;
            }
            // The closure keeps the session and both paths. sendByUid supplies the UIDs and the
            // validity for each send.
            auto moving = sendByUid(session, *source, copies,
                                    [session, from = source->path, to = destination->path](QList<qint64> uids,
                                                                                           qint64 validity) {
                                        return session->move(std::move(uids), from, to, validity);
                                    });
            reach = co_await moving;
            if (!*alive)
                co_return;
            // Changes that could not go before the move (the server dropped
            // the connection on them) go along with the copies.
            carried = waitingOf(*m_store, account->id, ids);
            // Local rows are deleted for both the directly moved messages and those found again by
            // Message-ID. The copies reappear as rows of the destination once it syncs.
            m_store->deleteMessages(ids + reach.found);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive)
            co_return;

        if (failure) {
            try {
                // Only this folder's rows that were still stored are shown again. Replaced copies
                // had no stored row to show.
                m_store->update(ids, QStringLiteral("hidden"), Store::ColumnValue(false));
            } catch (...) {
            }
            // An account removed meanwhile gets no status entry again.
            if (!m_removing.contains(account->id))
                editStatus(account->id, [&](AccountStatus &status) {
                    status.error = QStringLiteral("A change could not be saved to the server and was put back. ") +
                                   userText(failure);
                });
            postMailChanged();
            continue;
        }
        // Names how many changes could not be made because their messages were not found again.
        reportDropped(account->id, *source, reach.dropped);

        // So the moved copies show in their new folder.
        if (destination->id) {
            try {
                // A failed sync is ignored: the move already happened on the server.
                auto syncCall = session->sync(*destination->id, 400, true, {});
                co_await syncCall;
            } catch (...) {
            }
            if (!*alive)
                co_return;
            // Runs after the sync, so the moved copies exist as destination rows that the carried
            // changes can attach to.
            carryWaitingFlags(carried, account->id, *destination->id);
        }
    }
    postMailChanged();
}

} // namespace Velk
