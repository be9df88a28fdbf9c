// The model's state: creation, reload and its throttle, scopes and paging,
// the search pause and the counts.

#include "Model/AppModel.h"

#include "Model/Preferences.h"

#include "Engine/MailNotifications.h"
#include "Records/Background.h"
#include "Records/OwnPool.h"
#include "Store/Store.h"

#include <QFuture>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <qcoro/qcorofuture.h>

using namespace Velk;

namespace DuzaZiver {

namespace {

// A burst of engine notices gives one reload this long after its first.
constexpr double reloadPause = 0.060;
// The search runs this long after the last change of its text.
constexpr double searchPause = 0.040;

// Assigns only when the value differs and reports whether it did. Callers emit a property's signal
// only on a true result, which is how reload and applyCounts keep to assigning only what changed.
template <typename T>
bool assignIfChanged(T &field, const T &value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

// What one counts run is asked for. It is built on the main thread and copied into the background
// task, so the run never reads the model's scope.
struct AppModel::CountsRequest {
    std::optional<QString> accountId;
    bool inbox = false; // the per-category counts too
};

// The results of one counts run, filled on the pool thread and handed back to applyCounts. A field
// whose store read throws keeps its default here (zero or empty).
struct AppModel::Counts {
    qint64 unreadTotal = 0;
    CountMap unreadByAccount;
    qint64 needsReply = 0;
    qint64 waiting = 0;
    qint64 snoozed = 0;
    QList<Folder> folders;
    CountMap tabUnread;
};

// setFilter only reloads when the new filter differs from the default-constructed m_filter, so the
// explicit reload at the end is what guarantees the first list.
AppModel::AppModel(std::shared_ptr<Store> store, MailEngine &engine, bool isDemo, Preferences &preferences,
                   LauncherBadge *badge, QObject *parent)
    : QObject(parent), m_store(std::move(store)), m_engine(engine), m_isDemo(isDemo), m_preferences(preferences),
      m_badge(badge)
{
    // Tabs are loaded before any reload, because a custom filter looks its query up in
    // m_customTabs.
    m_customTabs = m_preferences.customTabs();
    // Queued: a notice posted inside an engine call is handled after it.
    connect(&MailNotifications::shared(), &MailNotifications::mailChanged, this, &AppModel::scheduleReload,
            Qt::QueuedConnection);
    // Every preference change arrives with its key; applyEngineTiming ignores keys other than the
    // two delays.
    connect(&m_preferences, &Preferences::changed, this, &AppModel::applyEngineTiming);
    setFilter(defaultFilter(m_scope, m_preferences));
    reload();
}

AppModel::~AppModel()
{
    // Every wait on the clock ends now and finds the model gone.
    *m_alive = false;
    m_lifetime->cancel();
    // The toast and search waits use their own tokens, not m_lifetime, so each is cancelled here
    // too; either is null when it never started.
    if (m_toastToken)
        m_toastToken->cancel();
    if (m_searchToken)
        m_searchToken->cancel();
}

QDateTime AppModel::now() const
{
    return m_engine.clock().nowDate();
}

// ---- writers

void AppModel::setSelection(const ThreadIdSet &selection)
{
    m_selection = selection;
    emit selectionAssigned();
}

void AppModel::setFilter(const ListFilter &filter)
{
    // The old filter is kept for onFilterAssigned's comparison. filterChanged fires even when the
    // value is the same.
    const ListFilter old = m_filter;
    m_filter = filter;
    emit filterChanged();
    onFilterAssigned(old);
}

void AppModel::onFilterAssigned(const ListFilter &old)
{
    if (m_filter == old)
        return;
    // A different filter starts again at the first page of 100 rows before it reloads.
    setListLimit(100);
    reload();
}

void AppModel::setSearchText(const QString &text)
{
    // Computed before the assignment. Setting the same text still emits the signal, but it does
    // not restart the search pause.
    const bool changed = text != m_searchText;
    m_searchText = text;
    emit searchTextChanged();
    if (changed)
        searchChanged();
}

void AppModel::setShowPalette(bool show)
{
    m_showPalette = show;
    emit showPaletteChanged();
}

void AppModel::setShowAddAccount(bool show)
{
    m_showAddAccount = show;
    emit showAddAccountChanged();
}

void AppModel::setShowWrapped(bool show)
{
    m_showWrapped = show;
    emit showWrappedChanged();
}

void AppModel::setShowCleanup(bool show)
{
    m_showCleanup = show;
    emit showCleanupChanged();
}

void AppModel::setShowAsk(bool show)
{
    m_showAsk = show;
    emit showAskChanged();
}

void AppModel::setImagesAllowedThreads(const ThreadIdSet &threads)
{
    m_imagesAllowedThreads = threads;
    emit imagesAllowedThreadsChanged();
}

void AppModel::setFocusSearch(bool focus)
{
    m_focusSearch = focus;
    emit focusSearchChanged();
}

void AppModel::setOnboardingActive(bool active)
{
    m_onboardingActive = active;
    emit onboardingActiveChanged();
}

void AppModel::setOnboardingStep(int step)
{
    m_onboardingStep = step;
    emit onboardingStepChanged();
}

void AppModel::setFocusReading(bool focus)
{
    m_focusReading = focus;
    emit focusReadingChanged();
}

void AppModel::setToast(const std::optional<Toast> &toast)
{
    m_toast = toast;
    emit toastChanged();
}

void AppModel::setScope(const MailboxScope &scope)
{
    m_scope = scope;
    emit scopeChanged();
}

void AppModel::setThreads(const QList<ThreadSummary> &threads)
{
    m_threads = threads;
    emit threadsChanged();
}

void AppModel::setConversation(const QList<MessageRecord> &conversation)
{
    m_conversation = conversation;
    // The failure and fetching sets are derived before the signal, so listeners see them match the
    // new messages.
    m_bodyFailures = bodyFailuresOf(conversation);
    m_bodiesFetching = bodiesFetchingOf(conversation);
    emit conversationChanged();
}

void AppModel::setListLimit(int limit)
{
    m_listLimit = limit;
    emit listLimitChanged();
}

// A stored change of either delay reaches the running engine at once; an
// absent or unusable value gives the engine's default back.
void AppModel::applyEngineTiming(const QString &key)
{
    if (key == QLatin1String(PreferenceKey::undoWindow))
        m_engine.setUndoWindow(m_preferences.undoWindow().value_or(6));
    else if (key == QLatin1String(PreferenceKey::sendDelay))
        m_engine.setSendDelay(m_preferences.sendDelay().value_or(8));
}

// ---- derived values

QString AppModel::scopeTitle() const
{
    // Any search text overrides the scope's title, just as reload lists MailboxScope::search
    // instead of the scope while searching.
    if (isSearching())
        return QStringLiteral("Search");
    switch (m_scope.kind()) {
    case MailboxScope::Kind::role: {
        QString word;
        switch (m_scope.role()) {
        case FolderRole::inbox:
            // An inbox with no account is the combined inbox. With account "a1" named "Work" the
            // title is "Work Inbox"; an id not found in m_accounts gives just "Inbox".
            if (!m_scope.accountId())
                return QStringLiteral("All Inboxes");
            word = QStringLiteral("Inbox");
            break;
        case FolderRole::sent:
            word = QStringLiteral("Sent");
            break;
        case FolderRole::drafts:
            word = QStringLiteral("Drafts");
            break;
        case FolderRole::archive:
        case FolderRole::all:
            word = QStringLiteral("Archive");
            break;
        case FolderRole::trash:
            word = QStringLiteral("Trash");
            break;
        case FolderRole::junk:
            word = QStringLiteral("Junk");
            break;
        case FolderRole::other:
            word = QStringLiteral("Mail");
            break;
        }
        if (m_scope.accountId())
            if (const std::optional<Account> found = account(*m_scope.accountId()))
                return found->name + QLatin1Char(' ') + word;
        return word;
    }
    // m_folders is filled only by applyCounts, so before the first counts run returns, a folder
    // scope is titled "Folder".
    case MailboxScope::Kind::folder:
        for (const Folder &folder : m_folders)
            if (folder.id == m_scope.folderId())
                return folder.name;
        return QStringLiteral("Folder");
    case MailboxScope::Kind::search:
        return QStringLiteral("Search");
    case MailboxScope::Kind::needsReply:
        return QStringLiteral("Needs Reply");
    case MailboxScope::Kind::waiting:
        return QStringLiteral("Waiting for Reply");
    case MailboxScope::Kind::snoozed:
        return QStringLiteral("Snoozed");
    case MailboxScope::Kind::flagged:
        return QStringLiteral("Flagged");
    }
    return QString();
}

// A folder's stored raw role is parsed, and unknown text counts as other. The waiting scope
// behaves like sent, and every other kind (search, needsReply, snoozed, flagged) behaves like
// inbox.
FolderRole AppModel::scopeRole() const
{
    switch (m_scope.kind()) {
    case MailboxScope::Kind::role:
        return m_scope.role();
    case MailboxScope::Kind::folder:
        for (const Folder &folder : m_folders)
            if (folder.id == m_scope.folderId())
                return FolderRoles::fromRawValue(folder.role).value_or(FolderRole::other);
        return FolderRole::other;
    case MailboxScope::Kind::waiting:
        return FolderRole::sent;
    default:
        return FolderRole::inbox;
    }
}

// A linear scan of the accounts from the last reload; it returns a copy of the first match.
std::optional<Account> AppModel::account(const QString &id) const
{
    for (const Account &candidate : m_accounts)
        if (candidate.id == id)
            return candidate;
    return std::nullopt;
}

namespace {

// A tab or any Unicode space separator. Line breaks are neither, so a text of just "\n" counts as
// searching.
bool isBlank(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

} // namespace

// For example, "  \t" is not searching, while " a" or "\n" is.
bool AppModel::isSearching() const
{
    // Blanks and tabs only: a line break is search text.
    for (QChar c : m_searchText)
        if (!isBlank(c))
            return true;
    return false;
}

// Only the unread filter is applied here, on the loaded rows; a category filter has already been
// applied by the store query in reload.
QList<ThreadSummary> AppModel::visibleThreads() const
{
    if (m_filter.kind() != ListFilter::Kind::unread)
        return m_threads;
    QList<ThreadSummary> unread;
    for (const ThreadSummary &row : m_threads)
        if (row.unread > 0)
            unread.append(row);
    return unread;
}

std::optional<QString> AppModel::openThreadId() const
{
    if (m_selection.size() != 1)
        return std::nullopt;
    // With exactly one element, the set's first element is the selected id.
    return *m_selection.cbegin();
}

// Rows follow m_threads order. Selected ids that are not in the loaded list give no row.
QList<ThreadSummary> AppModel::selectedThreads() const
{
    QList<ThreadSummary> rows;
    for (const ThreadSummary &row : m_threads)
        if (m_selection.contains(row.id()))
            rows.append(row);
    return rows;
}

// ---- reload

void AppModel::reload()
{
    // Accounts and statuses are read from the engine on every reload; their signals fire only when
    // the values changed.
    if (assignIfChanged(m_accounts, m_engine.accounts()))
        emit accountsChanged();
    if (assignIfChanged(m_statuses, m_engine.status()))
        emit statusesChanged();

    const bool searching = isSearching();
    // Loading and failure apply only to a folder scope being listed, never while searching, so
    // both are cleared when either condition stops holding.
    const bool folderListed = !searching && m_scope.kind() == MailboxScope::Kind::folder;
    const bool loading = folderListed && m_engine.folderLoading(m_scope.folderId());
    if (loading != m_scopeLoading) {
        m_scopeLoading = loading;
        emit scopeLoadingChanged();
    }
    QString failure;
    // The failure text is kept only when the store finds the folder and its lastSync is 0. A
    // throwing store read or a missing folder leaves failure empty, which clears any earlier text.
    if (const std::optional<QString> text = folderListed ? m_engine.folderFailure(m_scope.folderId()) : std::nullopt) {
        // Once a sync has listed the folder, what it holds is known.
        std::optional<Folder> folder;
        try {
            folder = m_store->folder(m_scope.folderId());
        } catch (...) {
        }
        if (folder && folder->lastSync == 0)
            failure = *text;
    }
    if (failure != m_scopeFailure) {
        m_scopeFailure = failure;
        emit scopeFailureChanged();
    }
    QList<ThreadSummary> rows;
    bool listed = false;
    // If the tab id is not found among the saved tabs, listed stays false and the scope query
    // below runs instead. A throwing search still counts as listed, with no rows.
    if (m_filter.kind() == ListFilter::Kind::custom && !searching) {
        // A saved search lists its inbox matches of every account, whatever
        // the scope names.
        for (const CustomTab &tab : std::as_const(m_customTabs)) {
            if (tab.id != m_filter.tabId())
                continue;
            try {
                for (const ThreadSummary &row : m_store->search(tab.query, m_listLimit))
                    if (row.message.role == QLatin1String("inbox"))
                        rows.append(row);
            } catch (...) {
            }
            listed = true;
            break;
        }
    }
    if (!listed) {
        // While searching, the search text replaces the scope and the filter's category is
        // ignored. A throwing query leaves rows empty, which empties the list.
        const MailboxScope effective = searching ? MailboxScope::search(m_searchText) : m_scope;
        const std::optional<QString> category = searching ? std::nullopt : m_filter.category();
        try {
            rows = m_store->threads(effective, category, m_listLimit, 0);
        } catch (...) {
        }
    }
    if (rows != m_threads)
        setThreads(rows);

    // The open conversation is read again on every reload, but only when exactly one thread is
    // selected.
    if (const std::optional<QString> id = openThreadId()) {
        QList<MessageRecord> messages;
        try {
            messages = m_store->messages(*id);
        } catch (...) {
        }
        if (messages != m_conversation) {
            // Ids of the conversation shown so far are collected before it is replaced, with a
            // missing id counted as 0. For example, if 5 and 7 were shown and a reload gives 5, 7
            // and 9, only 9 gets a body fetch.
            QSet<qint64> known;
            for (const MessageRecord &message : std::as_const(m_conversation))
                known.insert(message.id.value_or(0));
            setConversation(messages);
            // Mail that arrives in the open conversation is read there.
            fetchMissingBodies(known);
        } else {
            // When the messages are the same, only the body failure and fetching state can differ;
            // conversationChanged fires only if one of them did.
            QHash<qint64, QString> failures = bodyFailuresOf(messages);
            QSet<qint64> fetching = bodiesFetchingOf(messages);
            if (failures != m_bodyFailures || fetching != m_bodiesFetching) {
                m_bodyFailures = std::move(failures);
                m_bodiesFetching = std::move(fetching);
                emit conversationChanged();
            }
        }
    }
    // The counts run asynchronously, so reloaded fires before the new counts are applied.
    refreshCounts();
    emit reloaded();
}

// A throttle, not a restarted timer: during a sync the engine posts a notice
// per stored batch, and a timer restarted by each would hold the list back
// until the sync ends.
void AppModel::scheduleReload()
{
    // While a reload is pending, further notices are dropped. For example, notices at 0, 20 and 50
    // ms give a single reload at 60 ms.
    if (m_reloadScheduled)
        return;
    m_reloadScheduled = true;
    reloadAfterPause();
}

QCoro::Task<> AppModel::reloadAfterPause()
{
    // The coroutine can resume after the model is destroyed; the shared flag outlives the model
    // and tells it so.
    const auto alive = m_alive;
    auto pause = m_engine.clock().sleep(reloadPause, m_lifetime);
    co_await pause;
    if (!*alive)
        co_return;
    // Cleared before reload, so a notice posted during the reload schedules another one.
    m_reloadScheduled = false;
    reload();
}

void AppModel::select(const MailboxScope &scope)
{
    // Clearing the search text comes first; setScope then comes before setFilter, so defaultFilter
    // sees the new scope.
    setSearchText(QString());
    setScope(scope);
    // The engine is told about folder scopes only; any other scope passes nullopt.
    m_engine.openFolder(scope.kind() == MailboxScope::Kind::folder ? std::optional(scope.folderId()) : std::nullopt);
    setFocusReading(false);
    setSelection({});
    setConversation({});
    setListLimit(100);
    setFilter(defaultFilter(m_scope, m_preferences));
    // Needed when the default filter equals the current one, because setFilter does not reload in
    // that case.
    reload();
}

void AppModel::setLayout(WindowLayout::Case layout)
{
    // The layout is stored in preferences, not in the model; reading focus is turned off with it.
    m_preferences.setValue(QString::fromLatin1(PreferenceKey::windowLayout), WindowLayout::word(layout));
    setFocusReading(false);
}

void AppModel::loadMore()
{
    // Fewer rows than the limit means the list is exhausted. With a limit of 100, 100 rows raise
    // the limit to 250 and reload; 80 rows do nothing.
    if (m_threads.size() < m_listLimit)
        return;
    setListLimit(m_listLimit + 150);
    reload();
}

// ---- search

void AppModel::searchChanged()
{
    // Each change cancels the previous wait and starts a fresh token, so only the last change of a
    // burst runs. Typing at 0, 30 and 60 ms runs one step at 100 ms.
    if (m_searchToken)
        m_searchToken->cancel();
    m_searchToken = std::make_shared<TaskToken>();
    m_searchPending = true;
    searchStep(m_searchToken);
}

QCoro::Task<> AppModel::searchStep(CancelToken token)
{
    const auto alive = m_alive;
    auto pause = m_engine.clock().sleep(searchPause, token);
    co_await pause;
    // Both checks are needed: alive covers the model's destruction, and the token covers a newer
    // change or searchNow.
    if (!*alive || token->isCancelled())
        co_return;
    runSearchStep();
}

void AppModel::runSearchStep()
{
    // The list changes under a new search, so the selection and open conversation are cleared
    // before the reload.
    m_searchPending = false;
    setSelection({});
    setConversation({});
    reload();
}

void AppModel::searchNow()
{
    if (!m_searchPending)
        return;
    // The waiting step is cancelled so it does not run a second time after this one.
    m_searchToken->cancel();
    runSearchStep();
}

// ---- counts

QThreadPool &AppModel::countsPool()
{
    // A run holds the store, never the model.
    static Velk::OwnPool pool(1, QThread::LowPriority);
    return pool;
}

namespace {

// A throwing query leaves the field as it was, which in Counts is its default.
template <typename T, typename F>
void readInto(T &field, F &&query)
{
    try {
        field = query();
    } catch (...) {
    }
}

} // namespace

void AppModel::refreshCounts()
{
    // Only one run goes at a time. Any number of requests during a run collapse into a single
    // rerun after it.
    if (m_countsRunning) {
        m_countsStale = true;
        return;
    }
    CountsRequest request;
    // The account limits the counts only for role scopes; the per-category counts are read only
    // for an inbox role scope while not searching.
    if (m_scope.kind() == MailboxScope::Kind::role)
        request.accountId = m_scope.accountId();
    request.inbox = !isSearching() && m_scope.kind() == MailboxScope::Kind::role && m_scope.role() == FolderRole::inbox;
    m_countsRunning = true;
    countsRun(request);
}

QCoro::Task<> AppModel::countsRun(CountsRequest request)
{
    // The run captures the store pointer and the request by value, so the pool thread keeps the
    // store alive and never touches the model. The QPointer checks after resuming whether the
    // model still exists.
    QPointer<AppModel> self(this);
    QFuture<Counts> pending = Velk::inBackground(countsPool(), [store = m_store, request] {
        Counts counts;
        try {
            const UnreadCounts unread = store->unreadCounts();
            counts.unreadTotal = unread.inboxTotal;
            counts.unreadByAccount = unread.byAccount;
        } catch (...) {
        }
        readInto(counts.needsReply, [&] { return store->count(MailboxScope::needsReply()); });
        readInto(counts.waiting, [&] { return store->count(MailboxScope::waiting()); });
        readInto(counts.snoozed, [&] { return store->count(MailboxScope::snoozed()); });
        readInto(counts.folders, [&] { return store->folders(); });
        if (request.inbox)
            readInto(counts.tabUnread, [&] { return store->unreadByCategory(request.accountId); });
        return counts;
    });
    const Counts counts = co_await pending;
    if (!self)
        co_return; // the model went while the counts ran
    self->applyCounts(counts, request);
}

namespace {

// Outbox lists are compared by item ids only, so an item that changes while keeping its id does
// not refresh the published list.
QList<std::optional<qint64>> ids(const QList<OutboxItem> &items)
{
    QList<std::optional<qint64>> list;
    list.reserve(items.size());
    for (const OutboxItem &item : items)
        list.append(item.id);
    return list;
}

} // namespace

void AppModel::applyCounts(const Counts &counts, const CountsRequest &request)
{
    if (assignIfChanged(m_unreadTotal, counts.unreadTotal))
        emit unreadTotalChanged();
    if (assignIfChanged(m_unreadByAccount, counts.unreadByAccount))
        emit unreadByAccountChanged();
    if (assignIfChanged(m_needsReplyCount, counts.needsReply))
        emit needsReplyCountChanged();
    if (assignIfChanged(m_waitingCount, counts.waiting))
        emit waitingCountChanged();
    if (assignIfChanged(m_snoozedCount, counts.snoozed))
        emit snoozedCountChanged();
    if (assignIfChanged(m_folders, counts.folders))
        emit foldersChanged();
    // tabUnread is assigned only when this run asked for it, so a non-inbox run does not clear the
    // tab counts.
    if (request.inbox && assignIfChanged(m_tabUnread, counts.tabUnread))
        emit tabUnreadChanged();

    QList<OutboxItem> failed;
    QList<OutboxItem> scheduled;
    // These engine reads run on the main thread. A throwing read leaves the list empty, which
    // counts as a change if items were shown before.
    try {
        failed = m_engine.failedSends();
    } catch (...) {
    }
    try {
        scheduled = m_engine.scheduled();
    } catch (...) {
    }
    if (ids(failed) != ids(m_failedSends)) {
        // announceFailures runs before m_failedSends and m_failedSendsRead are updated, so it can
        // compare against the previous list and recognise the first read.
        announceFailures(failed);
        m_failedSends = failed;
        emit failedSendsChanged();
    }
    m_failedSendsRead = true;
    if (ids(scheduled) != ids(m_scheduledSends)) {
        m_scheduledSends = scheduled;
        emit scheduledSendsChanged();
    }
    if (m_badge)
        m_badge->setCount(m_unreadTotal >= 1 ? std::optional<qint64>(m_unreadTotal) : std::nullopt);

    // Cleared before the stale check, so the rerun in refreshCounts is not turned away as already
    // running.
    m_countsRunning = false;
    if (m_countsStale) {
        m_countsStale = false;
        refreshCounts();
    }
}

// ---- tabs

ListFilter AppModel::defaultFilter(const MailboxScope &scope, const Preferences &preferences)
{
    // The primary tab is the default only for an inbox role scope with the people-first
    // preference; every other case shows all.
    if (scope.kind() == MailboxScope::Kind::role && scope.role() == FolderRole::inbox && preferences.peopleFirst())
        return ListFilter::primary();
    return ListFilter::all();
}

void AppModel::saveCustomTabs()
{
    m_preferences.setCustomTabs(m_customTabs);
    emit customTabsChanged();
}

void AppModel::addCustomTab(const QString &name, const QString &query)
{
    // A new tab gets a fresh UUID as its id, is saved, and is then selected; the new filter always
    // differs, so setFilter reloads.
    m_customTabs.append(CustomTab{uuidText(QUuid::createUuid()), name, query});
    saveCustomTabs();
    setFilter(ListFilter::custom(m_customTabs.last().id));
}

void AppModel::removeCustomTab(const QString &id)
{
    // Every tab with that id is removed. The filter changes only if it was showing the removed
    // tab.
    m_customTabs.removeIf([&](const CustomTab &tab) { return tab.id == id; });
    saveCustomTabs();
    if (m_filter.kind() == ListFilter::Kind::custom && m_filter.tabId() == id)
        setFilter(defaultFilter(m_scope, m_preferences));
}

} // namespace DuzaZiver
