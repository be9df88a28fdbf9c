// Flags and moves are sent by UID, and UIDs hold only under the UIDVALIDITY
// they were read with: a folder deleted and made again (a restore, a server
// move) numbers other messages with them. Such a change is sent to the same
// messages found again by Message-ID, or dropped and the user told.

#include "Engine/Engine.h"

#include "Records/MailError.h"
#include "Store/Store.h"

namespace Velk {

namespace {

// The newest messages the catch-up sync of a replaced folder takes.
constexpr int replacedWindow = 400;

// Sends once; false when the server had replaced the folder, and so
// nothing went out.
QCoro::Task<bool> sentUnreplaced(const std::function<QCoro::Task<>(QList<qint64>, qint64)> &send, QList<qint64> uids,
                                 qint64 uidValidity)
{
    try {
        auto sending = send(std::move(uids), uidValidity);
        co_await sending;
    } catch (const MailError &error) {
        if (error.kind() != MailError::Kind::folderReplaced)
            throw;
        co_return false;
    }
    co_return true;
}

} // namespace

QCoro::Task<MailEngine::UidReach> MailEngine::sendByUid(std::shared_ptr<SessionInterface> session, Folder folder,
                                                        QList<ServerCopy> copies, UidSend send)
{
    const auto alive = m_alive;
    const auto uidsOf = [](const QList<ServerCopy> &some) {
        QList<qint64> uids;
        for (const ServerCopy &copy : some)
            uids.append(copy.uid);
        return uids;
    };
    UidReach reach;
    // The folder before its rows: a row still stored was read under the
    // UIDVALIDITY read first, as a reset removes the rows with it.
    std::optional<Folder> stored = m_store->folder(*folder.id);
    if (!stored)
        co_return reach;
    QList<ServerCopy> current;
    QList<ServerCopy> lost;
    for (const ServerCopy &copy : std::as_const(copies)) {
        const std::optional<MessageRecord> row = m_store->message(copy.id);
        if (row && row->folderId == copy.folderId && row->uid == copy.uid)
            current.append(copy);
        else
            lost.append(copy);
    }
    if (!current.isEmpty()) {
        auto sending = sentUnreplaced(send, uidsOf(current), stored->uidValidity);
        if (!co_await sending)
            lost.append(current);
        if (!*alive)
            co_return reach;
    }
    if (lost.isEmpty())
        co_return reach;

    // The folder as the server has it now (the sync starts it afresh when
    // its UIDVALIDITY changed), then each message looked for again.
    auto catchingUp = session->sync(*folder.id, replacedWindow, false, {});
    co_await catchingUp;
    if (!*alive)
        co_return reach;
    stored = m_store->folder(*folder.id);
    if (!stored) {
        reach.dropped = int(lost.size());
        co_return reach;
    }
    QList<ServerCopy> found;
    for (const ServerCopy &copy : std::as_const(lost)) {
        const QList<MessageRecord> rows = copy.messageId.isEmpty()
                                              ? QList<MessageRecord>()
                                              : m_store->copiesInFolder(stored->accountId, *stored->id, copy.messageId);
        // Two copies of one Message-ID cannot tell which one the user meant.
        if (rows.size() == 1 && rows.first().id)
            found.append({*rows.first().id, *stored->id, rows.first().uid, copy.messageId});
        else
            ++reach.dropped;
    }
    if (found.isEmpty())
        co_return reach;
    auto sending = sentUnreplaced(send, uidsOf(found), stored->uidValidity);
    if (!co_await sending) {
        // Replaced once more meanwhile: no second round.
        reach.dropped += int(found.size());
        co_return reach;
    }
    for (const ServerCopy &copy : std::as_const(found))
        reach.found.append(copy.id);
    co_return reach;
}

void MailEngine::reportDropped(const QString &accountId, const Folder &folder, int dropped)
{
    if (dropped == 0 || m_removing.contains(accountId))
        return;
    const QString text =
        QStringLiteral("The folder \u201c%1\u201d changed on the server, so %2 not made: %3 no longer there.")
            .arg(folder.name,
                 dropped == 1 ? QStringLiteral("1 change was") : QStringLiteral("%1 changes were").arg(dropped),
                 dropped == 1 ? QStringLiteral("its message is") : QStringLiteral("their messages are"));
    editStatus(accountId, [&](AccountStatus &status) { status.error = text; });
}

} // namespace Velk
