// Folders the full sync visits only while the user has them open, and
// folders whose sync the server keeps refusing.

#include "Engine/Engine.h"

#include "Records/Log.h"
#include "Store/Store.h"

#include <algorithm>

namespace Velk {

namespace {

// Caps how many characters of an error's plain text go into each log line written here.
constexpr int logErrorLength = 160;

} // namespace

// The open folder is recorded even offline or when no sync starts. A sync is started only once per
// folder at a time, and the task is not awaited, so this returns at once.
void MailEngine::openFolder(std::optional<qint64> folderId)
{
    m_openFolder = folderId;
    if (m_offline || !folderId || m_openedSyncs.contains(*folderId))
        return;
    std::optional<Folder> folder;
    // Any store error counts as no folder, and nothing is synced.
    try {
        folder = m_store->folder(*folderId);
    } catch (...) {
    }
    // A folder the full sync visits anyway costs the server nothing more.
    if (!folder || !folder->id || !openingWindow(folder->role))
        return;
    const std::optional<Account> account = liveAccount(folder->accountId);
    if (!account)
        return;
    // Runs only for roles that have an opening window; roles without one return earlier.
    openedFolderTask(*account, session(*account), *folder);
}

QCoro::Task<> MailEngine::openedFolderTask(Account account, std::shared_ptr<SessionInterface> session, Folder folder)
{
    // A copy of the engine's alive flag, checked after the await so that members are never touched
    // once the engine has gone.
    const auto alive = m_alive;
    const qint64 id = *folder.id;
    // Marked before the await, so an openFolder for the same folder in the meantime returns early
    // instead of starting a second sync.
    m_openedSyncs.insert(id);
    // A folder never synced before (lastSync 0) is listed as loading until this sync ends.
    if (folder.lastSync == 0)
        m_folderLoads.insert(id);
    std::optional<SyncOutcome> outcome;
    std::exception_ptr failure;
    try {
        // No bodies: opening a message fetches its own.
        auto synced = session->sync(id, *openingWindow(folder.role), true, batchHandler());
        outcome = co_await synced;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive)
        co_return;
    // Cleared whatever the outcome, so a later open can sync the folder again.
    m_openedSyncs.remove(id);
    m_folderLoads.remove(id);
    // If the account was removed meanwhile, nothing is recorded for it, but the list is still told
    // to refresh.
    if (liveAccount(account.id)) {
        if (outcome) {
            // A success also clears any earlier failure of this folder.
            folderSynced(account.id, id);
        } else if (!folderFailed(account, folder, failure)) {
            // The server could not be reached: said as an inbox check says it.
            editStatus(account.id, [&](AccountStatus &status) { status.error = userText(failure); });
            VelkLog::write(QStringLiteral("sync ") + account.provider + QStringLiteral(" failed: ") +
                           plainText(failure).left(logErrorLength));
        }
    }
    // The list stops saying it is loading.
    postMailChanged();
}

// Returns false when the folder has no id or the server could not be reached; the caller then
// reports the error itself. Otherwise the folder's old failure is dropped and the new one is
// appended last, making it the shown one. For example, [A, B] with A failing again becomes [B,
// A'], and the status shows A'.
bool MailEngine::folderFailed(const Account &account, const Folder &folder, const std::exception_ptr &error)
{
    if (!folder.id || MailError::lostServer(MailError::causeOf(error)))
        return false;
    const QString text =
        QStringLiteral("The folder \u201c") + folder.name + QStringLiteral("\u201d could not be checked. ") + userText(error);
    QList<FolderFailure> &failures = m_failingFolders[account.id];
    failures.removeIf([&](const FolderFailure &failure) { return failure.folderId == *folder.id; });
    failures.append({*folder.id, text});
    editStatus(account.id, [&](AccountStatus &status) { status.error = text; });
    postMailChanged();
    VelkLog::write(QStringLiteral("sync ") + account.provider + QStringLiteral(" failed: ") +
                   plainText(error).left(logErrorLength));
    return true;
}

// The shown text is taken before removal. If the account's status still shows it, the status moves
// to the next remaining failure. For example, [A, B] showing B becomes [A] showing A after B
// syncs.
void MailEngine::folderSynced(const QString &accountId, qint64 folderId)
{
    const auto found = m_failingFolders.find(accountId);
    if (found == m_failingFolders.end())
        return;
    const std::optional<QString> shown = folderFailureText(accountId);
    if (found->removeIf([&](const FolderFailure &failure) { return failure.folderId == folderId; }) > 0)
        showFolderFailures(accountId, shown.value_or(QString()));
}

// Drops the failures of folders missing from visited, which is the same replace-if-still-shown
// logic as folderSynced.
void MailEngine::forgetFailuresOutside(const QString &accountId, const QList<Folder> &visited)
{
    const auto found = m_failingFolders.find(accountId);
    if (found == m_failingFolders.end())
        return;
    const std::optional<QString> shown = folderFailureText(accountId);
    const auto unvisited = [&](const FolderFailure &failure) {
        return std::none_of(visited.cbegin(), visited.cend(),
                            [&](const Folder &folder) { return folder.id == failure.folderId; });
    };
    if (found->removeIf(unvisited) > 0)
        showFolderFailures(accountId, shown.value_or(QString()));
}

// The last entry is the most recently recorded failure, so it is the one shown.
std::optional<QString> MailEngine::folderFailureText(const QString &accountId) const
{
    const QList<FolderFailure> failures = m_failingFolders.value(accountId);
    if (failures.isEmpty())
        return std::nullopt;
    return failures.last().text;
}

void MailEngine::showFolderFailures(const QString &accountId, const QString &replaced)
{
    // An account with no failures left loses its entry, so later lookups return at their first
    // check.
    if (m_failingFolders.value(accountId).isEmpty())
        m_failingFolders.remove(accountId);
    // Another warning since (a delivery, a lost server) stays as it is.
    if (m_status.value(accountId).error != replaced)
        return;
    // This becomes nullopt when no failures remain, which clears the warning.
    editStatus(accountId, [&](AccountStatus &status) { status.error = folderFailureText(accountId); });
    postMailChanged();
}

// Searches every account and returns the first match.
std::optional<QString> MailEngine::folderFailure(qint64 folderId) const
{
    for (const QList<FolderFailure> &failures : m_failingFolders)
        for (const FolderFailure &failure : failures)
            if (failure.folderId == folderId)
                return failure.text;
    return std::nullopt;
}

// Matches by text, so a caller can tell whether an account's error came from a folder failure.
bool MailEngine::isFolderFailure(const QString &accountId, const QString &text) const
{
    const QList<FolderFailure> failures = m_failingFolders.value(accountId);
    return std::any_of(failures.cbegin(), failures.cend(),
                       [&](const FolderFailure &failure) { return failure.text == text; });
}

} // namespace Velk
