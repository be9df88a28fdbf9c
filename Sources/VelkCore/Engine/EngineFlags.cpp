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
    QHash<qint64, QList<qint64>> uidsByFolder;
    for (const MessageRecord &message : messages) {
        if (!uidsByFolder.contains(message.folderId))
            folderOrder.append(message.folderId);
        uidsByFolder[message.folderId].append(message.uid);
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
        pushFlagTask(account->id, fastSession(*account), flag, uidsByFolder.value(folderId), folder->path, enabled);
    }
}

QCoro::Task<> MailEngine::pushFlagTask(QString accountId, std::shared_ptr<SessionInterface> session,
                                       SystemFlag flag, QList<qint64> uids, QString path, bool enabled)
{
    const auto alive = m_alive;
    std::exception_ptr failure;
    try {
        auto setFlagCall = session->setFlag(flag, uids, path, enabled);
        co_await setFlagCall;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !*alive || m_removing.contains(accountId))
        co_return;
    // The local state stays as the user set it; the status says why the
    // server did not follow.
    editStatus(accountId, [&](AccountStatus &status) { status.error = userText(failure); });
    postMailChanged();
}

} // namespace Velk
