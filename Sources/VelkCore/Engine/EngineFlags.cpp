// Read and flag state: written locally at once, pushed to the server in the
// background, one command per source folder.

#include "Engine/Engine.h"

#include "Store/Store.h"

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
        pushFlagTask(account->id, fastSession(*account), flag, *folder, byFolder.value(folderId), enabled);
    }
}

QCoro::Task<> MailEngine::pushFlagTask(QString accountId, std::shared_ptr<SessionInterface> session,
                                       SystemFlag flag, Folder folder, QList<MessageRecord> messages, bool enabled)
{
    const auto alive = m_alive;
    QList<ServerCopy> copies;
    for (const MessageRecord &message : std::as_const(messages))
        copies.append({message.id.value_or(0), message.folderId, message.uid, message.messageId});
    std::exception_ptr failure;
    UidReach reach;
    try {
        auto sending = sendByUid(session, folder, copies,
                                 [session, flag, path = folder.path, enabled](QList<qint64> uids, qint64 validity) {
                                     return session->setFlag(flag, std::move(uids), path, enabled, validity);
                                 });
        reach = co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive || m_removing.contains(accountId))
        co_return;
    if (const QString column = flagColumn(flag); !reach.found.isEmpty() && !column.isEmpty()) {
        // The copies found again are new rows: they take the user's change too.
        try {
            m_store->update(reach.found, column, Store::ColumnValue(enabled));
        } catch (...) {
        }
    }
    reportDropped(accountId, folder, reach.dropped);
    if (!failure) {
        if (!reach.found.isEmpty() || reach.dropped > 0)
            postMailChanged();
        co_return;
    }
    // The local state stays as the user set it; the status says why the
    // server did not follow.
    editStatus(accountId, [&](AccountStatus &status) { status.error = userText(failure); });
    postMailChanged();
}

} // namespace Velk
