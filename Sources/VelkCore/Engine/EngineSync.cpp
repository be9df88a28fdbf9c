// The sync cycle: full syncs, inbox checks and the inbox backfill.

#include "Engine/Engine.h"

#include "Records/Log.h"
#include "Records/MailError.h"
#include "Sessions/SignInGate.h"
#include "Store/Store.h"

#include <algorithm>

namespace Velk {

namespace {

struct FolderPlan {
    int place;         // order within a full sync
    int initialWindow; // newest messages a first sync takes
    int fullRounds;    // body prefetch rounds in a full sync; 0: none
};

// Folders without a special role are visited only while open.
std::optional<FolderPlan> planFor(const QString &role)
{
    static const QHash<QString, FolderPlan> plans = {
        {QStringLiteral("inbox"), {1, 600, 12}}, {QStringLiteral("sent"), {2, 300, 4}},
        {QStringLiteral("drafts"), {3, 300, 4}}, {QStringLiteral("archive"), {4, 300, 4}},
        {QStringLiteral("all"), {5, 300, 4}},    {QStringLiteral("trash"), {6, 100, 0}},
        {QStringLiteral("junk"), {7, 100, 0}},
    };
    const auto found = plans.find(role);
    if (found == plans.end())
        return std::nullopt;
    return *found;
}

// An open folder without a role: last, a first sync as large as an
// archive's, and no bodies before the user opens a message.
constexpr FolderPlan openedFolderPlan = {8, 300, 0};

constexpr int inboxCheckWindow = 600;
constexpr int inboxCheckBodies = 10;
constexpr int fullSyncBodies = 25;
constexpr int reconcileWindow = 400;
// A round's rows are one transaction with where the backfill resumes, and
// show in the list when it ends.
constexpr int backfillRounds = 8;
constexpr int backfillMessages = 500;
constexpr int backfillBodies = 60;
constexpr int logErrorLength = 160;

} // namespace

std::optional<int> MailEngine::openingWindow(const QString &role)
{
    if (planFor(role))
        return std::nullopt;
    return openedFolderPlan.initialWindow;
}

void MailEngine::sync(const QString &accountId, bool inboxOnly)
{
    if (m_offline)
        return;
    const std::optional<Account> account = liveAccount(accountId);
    if (!account)
        return;
    // The entry goes in before the task starts: a task that finishes without
    // waiting removes its own entry, never a newer one.
    if (inboxOnly) {
        auto fast = fastSession(*account);
        if (m_inboxTasks.contains(accountId)) {
            m_inboxCheckWaiting.insert(accountId);
            return;
        }
        auto token = std::make_shared<TaskToken>();
        m_inboxTasks.insert(accountId, token);
        inboxCheckTask(*account, std::move(fast), token);
    } else {
        auto full = session(*account);
        if (m_syncTasks.contains(accountId))
            return;
        auto token = std::make_shared<TaskToken>();
        m_syncTasks.insert(accountId, token);
        // A refused sign-in gets one new try per full sync, no more.
        signInGate(accountId)->allowOneTry();
        fullSyncTask(*account, std::move(full), token);
    }
}

QCoro::Task<> MailEngine::fullSyncTask(Account account, std::shared_ptr<SessionInterface> session, CancelToken token)
{
    const auto alive = m_alive;
    auto runSyncCall = runSync(account, session, false, token);
    co_await runSyncCall;
    if (!*alive)
        co_return;
    if (m_syncTasks.value(account.id) == token)
        m_syncTasks.remove(account.id);
}

QCoro::Task<> MailEngine::inboxCheckTask(Account account, std::shared_ptr<SessionInterface> session, CancelToken token)
{
    const auto alive = m_alive;
    auto runSyncCall = runSync(account, session, true, token);
    co_await runSyncCall;
    if (!*alive)
        co_return;
    if (m_inboxTasks.value(account.id) == token)
        m_inboxTasks.remove(account.id);
    if (m_inboxCheckWaiting.remove(account.id) && !token->isCancelled())
        sync(account.id, true);
}

std::function<void(const QList<MessageRecord> &)> MailEngine::batchHandler() const
{
    // Called on the session's thread: only hands a notice to the main thread.
    return [alive = m_alive](const QList<MessageRecord> &batch) {
        if (batch.isEmpty())
            return;
        QMetaObject::invokeMethod(
            &MailNotifications::shared(),
            [alive] {
                if (*alive)
                    MailNotifications::shared().postMailChanged();
            },
            Qt::QueuedConnection);
    };
}

QCoro::Task<> MailEngine::runSync(Account account, std::shared_ptr<SessionInterface> session, bool inboxOnly,
                                  CancelToken token)
{
    const auto alive = m_alive;
    // A cancelled run (its account is being removed) stops at its next step
    // and writes nothing more, status included.
    auto gone = [&] { return !*alive || token->isCancelled(); };

    // A change given up before this run is said until the run ends well.
    const std::optional<QString> unsavedBefore = inboxOnly ? std::nullopt : unsavedChangeNotice(account.id);
    if (!inboxOnly) {
        // A folder that still fails keeps its warning until its sync works,
        // and a refused Sent copy's notice until a copy is saved.
        editStatus(account.id, [&](AccountStatus &status) {
            status.syncing = true;
            status.error = folderFailureText(account.id);
            if (!status.error)
                status.error = standingNotice(account.id);
            if (!status.error)
                status.error = unsavedBefore;
        });
        postMailChanged();
    }
    const bool initialDone = m_initialSyncDone.contains(account.id);
    const std::optional<qint64> opened = inboxOnly ? std::nullopt : m_openFolder;
    auto planOf = [&](const Folder &folder) {
        std::optional<FolderPlan> plan = planFor(folder.role);
        if (!plan && opened && folder.id == opened)
            plan = openedFolderPlan;
        return plan;
    };

    QList<MessageRecord> newInInbox;
    QList<Folder> chosen;
    // The first failure of the run that is not one folder's own: the folder
    // list, or a server that could not be reached. The other folders, and the
    // backfill once the inbox's headers are in, still go on, and what each
    // stored stays stored. A folder the server refuses is named on its own
    // and fails nothing else.
    std::exception_ptr failure;
    bool inboxSynced = false;
    auto startBackfill = [&] {
        if (m_backfillTasks.contains(account.id))
            return;
        auto backfill = std::make_shared<TaskToken>();
        m_backfillTasks.insert(account.id, backfill);
        backfillTask(account, session, backfill);
    };
    try {
        QList<Folder> folders = m_store->folders(account.id);
        if (folders.isEmpty() || (!inboxOnly && !initialDone)) {
            auto listing = session->refreshFolders(); // named: g++ 12 destroys a temporary awaiter twice
            folders = co_await listing;
            if (gone())
                co_return;
        }
        for (const Folder &folder : std::as_const(folders)) {
            if (inboxOnly ? folder.role == QLatin1String("inbox") : planOf(folder).has_value())
                chosen.append(folder);
        }
        std::stable_sort(chosen.begin(), chosen.end(), [&](const Folder &a, const Folder &b) {
            return planOf(a)->place < planOf(b)->place;
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (gone())
        co_return;

    for (const Folder &folder : std::as_const(chosen)) {
        if (!folder.id)
            continue;
        const FolderPlan plan = *planOf(folder);
        const bool isInbox = folder.role == QLatin1String("inbox");
        if (!inboxOnly) {
            editStatus(account.id, [&](AccountStatus &status) {
                status.progress = QStringLiteral("Checking ") + folder.name;
            });
            postMailChanged();
        }
        std::optional<SyncOutcome> outcome;
        std::exception_ptr folderError;
        try {
            auto synced = session->sync(*folder.id, inboxOnly ? inboxCheckWindow : plan.initialWindow, !inboxOnly,
                                        batchHandler());
            outcome = co_await synced;
        } catch (...) {
            folderError = std::current_exception();
        }
        if (gone())
            co_return;
        if (folderError && !folderFailed(account, folder, folderError) && !failure)
            failure = folderError;
        // A refused sign-in ends the run: every further folder would only
        // be refused again.
        if (failure && MailError::causeOf(failure) == MailError::Cause::signInRefused)
            break;
        if (!outcome)
            continue;
        folderSynced(account.id, *folder.id);
        inboxSynced = inboxSynced || isInbox;
        // An inbox's first sync is history, not new mail.
        if (isInbox && !outcome->firstSync)
            newInInbox.append(outcome->newMessages);
        if (!outcome->newMessages.isEmpty() || outcome->removed > 0)
            postMailChanged();

        const int rounds = inboxOnly ? 1 : plan.fullRounds;
        for (int round = 0; round < rounds; ++round) {
            int fetched = 0;
            try {
                auto prefetch = session->fetchBodies(*folder.id, inboxOnly ? inboxCheckBodies : fullSyncBodies);
                fetched = co_await prefetch;
            } catch (...) {
                folderError = std::current_exception();
            }
            if (gone())
                co_return;
            if (folderError && !folderFailed(account, folder, folderError) && !failure)
                failure = folderError;
            if (fetched == 0)
                break;
            postMailChanged();
        }
    }

    if (failure) {
        editStatus(account.id, [&](AccountStatus &status) {
            status.syncing = false;
            status.progress.reset();
            status.error = userText(failure);
        });
        postMailChanged();
        VelkLog::write(QStringLiteral("sync ") + account.provider + QStringLiteral(" failed: ") +
                       plainText(failure).left(logErrorLength));
        if (!inboxOnly && inboxSynced)
            startBackfill();
        co_return;
    }

    if (!inboxOnly) {
        forgetFailuresOutside(account.id, chosen);
        m_initialSyncDone.insert(account.id);
        if (unsavedBefore && unsavedChangeNotice(account.id) == unsavedBefore)
            m_unsavedChanges.remove(account.id);
        const QDateTime now = m_clock->nowDate();
        editStatus(account.id, [&](AccountStatus &status) {
            status.syncing = false;
            status.progress.reset();
            status.lastSync = now;
            if (unsavedBefore && status.error == unsavedBefore)
                status.error = standingNotice(account.id);
        });
        postMailChanged();
    }
    VelkLog::write(QStringLiteral("sync ") + account.provider + QStringLiteral(" inboxOnly=") +
                   (inboxOnly ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" newInInbox=") +
                   QString::number(newInInbox.size()));
    if (!newInInbox.isEmpty())
        announce(newInInbox);
    // A full sync clears no warning it did not clear at its start (a check
    // beside it may have failed since), but what failed is asked again.
    if (inboxOnly) {
        serverAnswered(account.id);
    } else {
        retryWhatFailed(account.id, true);
        // Headers the server could not give are asked once more by each folder's next sync.
        try {
            m_store->setAsideDue(account.id);
        } catch (...) {
        }
    }

    if (inboxOnly) {
        // The reconciling pass: flag changes and deletions made elsewhere.
        // What only this pass finds is stored but not announced.
        if (!chosen.isEmpty() && chosen.first().id) {
            bool changed = false;
            try {
                auto syncCall = session->sync(*chosen.first().id, reconcileWindow, true, {});
                const SyncOutcome outcome = co_await syncCall;
                changed = !outcome.newMessages.isEmpty() || outcome.removed > 0;
            } catch (...) {
            }
            if (gone())
                co_return;
            if (changed)
                postMailChanged();
        }
    } else {
        startBackfill();
    }
}

void MailEngine::announce(const QList<MessageRecord> &newInInbox)
{
    QList<MessageRecord> unread;
    qint64 bulk = 0;
    qint64 withCode = 0;
    for (const MessageRecord &listed : newInInbox) {
        if (!listed.id)
            continue;
        std::optional<MessageRecord> current;
        try {
            current = m_store->message(*listed.id);
        } catch (...) {
        }
        // Re-read after the prefetch: the body, code and read state are now
        // the stored ones; a message deleted meanwhile drops out.
        if (!current || current->isRead)
            continue;
        unread.append(*current);
        if (current->isBulk)
            ++bulk;
        if (!current->otpCode.isEmpty())
            ++withCode;
    }
    VelkLog::write(QStringLiteral("new mail: %1 arrived, %2 unread, %3 bulk, %4 with code")
                       .arg(newInInbox.size())
                       .arg(unread.size())
                       .arg(bulk)
                       .arg(withCode));
    if (!unread.isEmpty())
        MailNotifications::shared().postNewMail(NewMail{unread, false});
}

QCoro::Task<> MailEngine::backfillTask(Account account, std::shared_ptr<SessionInterface> session, CancelToken token)
{
    const auto alive = m_alive;
    std::optional<Folder> inbox;
    try {
        inbox = m_store->folder(account.id, FolderRole::inbox);
    } catch (...) {
    }
    if (inbox && inbox->id) {
        // A failed round goes on to the next: each starts below the lowest
        // stored UID, so nothing is asked twice. Only a round that worked
        // and found nothing ends the backfill early.
        for (int round = 0; round < backfillRounds && !token->isCancelled(); ++round) {
            int added = 0;
            int bodies = 0;
            bool failed = false;
            try {
                auto older = session->backfill(*inbox->id, backfillMessages);
                added = co_await older;
            } catch (...) {
                failed = true;
            }
            if (!*alive || token->isCancelled())
                break;
            try {
                auto prefetch = session->fetchBodies(*inbox->id, backfillBodies);
                bodies = co_await prefetch;
            } catch (...) {
                failed = true;
            }
            if (!*alive || token->isCancelled())
                break;
            if (added > 0 || bodies > 0)
                postMailChanged();
            else if (!failed)
                break;
        }
    }
    if (*alive && m_backfillTasks.value(account.id) == token)
        m_backfillTasks.remove(account.id);
}

} // namespace Velk
