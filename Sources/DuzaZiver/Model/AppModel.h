#pragma once
// The one application model: the interface state (scope, filter, list,
// selection, open conversation, counts, notice, sheet flags), kept in step
// with the engine, and every user action turned into store reads and engine
// calls. Main thread only. Each published field is a property whose signal
// fires when it is assigned; a reload and the counts assign only values that
// changed.
//
// Waits (the reload throttle, the search pause, the notice timer) run on the
// engine's clock, so tests move them with a ManualClock. The counts run on a
// low-priority pool thread and come back to the main thread.

#include "Model/DesktopIntegration.h"
#include "Model/ModelTypes.h"
#include "Model/Theme.h"

#include "Engine/Engine.h"
#include "Records/Models.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QThreadPool;

namespace Velk {
class Store;
}

namespace DuzaZiver {

class Preferences;

using StatusMap = QHash<QString, Velk::AccountStatus>;
using CountMap = QHash<QString, qint64>;
using ThreadIdSet = QSet<QString>;

class AppModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<Velk::Account> accounts READ accounts NOTIFY accountsChanged)
    Q_PROPERTY(QList<Velk::Folder> folders READ folders NOTIFY foldersChanged)
    Q_PROPERTY(Velk::MailboxScope scope READ scope NOTIFY scopeChanged)
    Q_PROPERTY(QList<Velk::ThreadSummary> threads READ threads NOTIFY threadsChanged)
    Q_PROPERTY(bool scopeLoading READ scopeLoading NOTIFY scopeLoadingChanged)
    Q_PROPERTY(QString scopeFailure READ scopeFailure NOTIFY scopeFailureChanged)
    Q_PROPERTY(DuzaZiver::ThreadIdSet selection READ selection WRITE setSelection NOTIFY selectionAssigned)
    Q_PROPERTY(QList<Velk::MessageRecord> conversation READ conversation NOTIFY conversationChanged)
    Q_PROPERTY(DuzaZiver::ListFilter filter READ filter WRITE setFilter NOTIFY filterChanged)
    Q_PROPERTY(QList<DuzaZiver::CustomTab> customTabs READ customTabs NOTIFY customTabsChanged)
    Q_PROPERTY(DuzaZiver::CountMap tabUnread READ tabUnread NOTIFY tabUnreadChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(qint64 unreadTotal READ unreadTotal NOTIFY unreadTotalChanged)
    Q_PROPERTY(DuzaZiver::CountMap unreadByAccount READ unreadByAccount NOTIFY unreadByAccountChanged)
    Q_PROPERTY(qint64 needsReplyCount READ needsReplyCount NOTIFY needsReplyCountChanged)
    Q_PROPERTY(qint64 waitingCount READ waitingCount NOTIFY waitingCountChanged)
    Q_PROPERTY(qint64 snoozedCount READ snoozedCount NOTIFY snoozedCountChanged)
    Q_PROPERTY(std::optional<DuzaZiver::Toast> toast READ toast NOTIFY toastChanged)
    Q_PROPERTY(DuzaZiver::StatusMap statuses READ statuses NOTIFY statusesChanged)
    Q_PROPERTY(bool showPalette READ showPalette WRITE setShowPalette NOTIFY showPaletteChanged)
    Q_PROPERTY(bool showAddAccount READ showAddAccount WRITE setShowAddAccount NOTIFY showAddAccountChanged)
    Q_PROPERTY(bool showWrapped READ showWrapped WRITE setShowWrapped NOTIFY showWrappedChanged)
    Q_PROPERTY(bool showCleanup READ showCleanup WRITE setShowCleanup NOTIFY showCleanupChanged)
    Q_PROPERTY(bool showAsk READ showAsk WRITE setShowAsk NOTIFY showAskChanged)
    Q_PROPERTY(DuzaZiver::ThreadIdSet imagesAllowedThreads READ imagesAllowedThreads WRITE setImagesAllowedThreads
                   NOTIFY imagesAllowedThreadsChanged)
    Q_PROPERTY(bool focusSearch READ focusSearch WRITE setFocusSearch NOTIFY focusSearchChanged)
    Q_PROPERTY(int listLimit READ listLimit NOTIFY listLimitChanged)
    Q_PROPERTY(QList<Velk::OutboxItem> failedSends READ failedSends NOTIFY failedSendsChanged)
    Q_PROPERTY(QList<Velk::OutboxItem> scheduledSends READ scheduledSends NOTIFY scheduledSendsChanged)
    Q_PROPERTY(bool onboardingActive READ onboardingActive WRITE setOnboardingActive NOTIFY onboardingActiveChanged)
    Q_PROPERTY(int onboardingStep READ onboardingStep WRITE setOnboardingStep NOTIFY onboardingStepChanged)
    Q_PROPERTY(bool focusReading READ focusReading WRITE setFocusReading NOTIFY focusReadingChanged)

public:
    enum class ReplyKind { reply, replyAll, forward };

    // Loads the saved tabs, follows the engine's change notice and the
    // search text, picks the start scope's filter and loads the list. The
    // badge, when given, must outlive the model.
    AppModel(std::shared_ptr<Velk::Store> store, Velk::MailEngine &engine, bool isDemo, Preferences &preferences,
             LauncherBadge *badge = nullptr, QObject *parent = nullptr);
    ~AppModel() override;

    Velk::Store &store() const { return *m_store; }
    // For reads on another thread, which must keep the store alive.
    std::shared_ptr<Velk::Store> sharedStore() const { return m_store; }
    Velk::MailEngine &engine() const { return m_engine; }
    bool isDemo() const { return m_isDemo; }
    Preferences &preferences() const { return m_preferences; }
    // The engine clock's present.
    QDateTime now() const;

    // ---- published state
    const QList<Velk::Account> &accounts() const { return m_accounts; }
    const QList<Velk::Folder> &folders() const { return m_folders; }
    const Velk::MailboxScope &scope() const { return m_scope; }
    const QList<Velk::ThreadSummary> &threads() const { return m_threads; }
    // The listed folder's first sync has not answered yet.
    bool scopeLoading() const { return m_scopeLoading; }
    // Why the listed folder, never synced, has nothing to list: the sentence
    // its account's status names it with while its syncs fail; else empty.
    const QString &scopeFailure() const { return m_scopeFailure; }
    const ThreadIdSet &selection() const { return m_selection; }
    const QList<Velk::MessageRecord> &conversation() const { return m_conversation; }
    // Why bodies of the open conversation could not be fetched, by message
    // id: those whose last fetch failed (the page shows it only while the
    // body is still missing).
    const QHash<qint64, QString> &bodyFailures() const { return m_bodyFailures; }
    // Bodies of the open conversation being fetched again after their
    // prefetch failed.
    const QSet<qint64> &bodiesFetching() const { return m_bodiesFetching; }
    const ListFilter &filter() const { return m_filter; }
    const QList<CustomTab> &customTabs() const { return m_customTabs; }
    const CountMap &tabUnread() const { return m_tabUnread; }
    const QString &searchText() const { return m_searchText; }
    qint64 unreadTotal() const { return m_unreadTotal; }
    const CountMap &unreadByAccount() const { return m_unreadByAccount; }
    qint64 needsReplyCount() const { return m_needsReplyCount; }
    qint64 waitingCount() const { return m_waitingCount; }
    qint64 snoozedCount() const { return m_snoozedCount; }
    const std::optional<Toast> &toast() const { return m_toast; }
    const StatusMap &statuses() const { return m_statuses; }
    bool showPalette() const { return m_showPalette; }
    bool showAddAccount() const { return m_showAddAccount; }
    bool showWrapped() const { return m_showWrapped; }
    bool showCleanup() const { return m_showCleanup; }
    bool showAsk() const { return m_showAsk; }
    // A question the Ask sheet asks as it opens; the sheet empties it.
    const QString &askSeed() const { return m_askSeed; }
    const ThreadIdSet &imagesAllowedThreads() const { return m_imagesAllowedThreads; }
    bool focusSearch() const { return m_focusSearch; }
    int listLimit() const { return m_listLimit; }
    const QList<Velk::OutboxItem> &failedSends() const { return m_failedSends; }
    const QList<Velk::OutboxItem> &scheduledSends() const { return m_scheduledSends; }
    bool onboardingActive() const { return m_onboardingActive; }
    int onboardingStep() const { return m_onboardingStep; }
    bool focusReading() const { return m_focusReading; }

    // ---- what the views write
    // The list's selection; call selectionChanged() after it.
    void setSelection(const ThreadIdSet &selection);
    // Runs the filter's rule: a different filter resets the page and reloads.
    void setFilter(const ListFilter &filter);
    // A changed text schedules the search step 40 ms later.
    void setSearchText(const QString &text);
    void setShowPalette(bool show);
    void setShowAddAccount(bool show);
    void setShowWrapped(bool show);
    void setShowCleanup(bool show);
    void setShowAsk(bool show);
    void setAskSeed(const QString &question) { m_askSeed = question; }
    void setImagesAllowedThreads(const ThreadIdSet &threads);
    void setFocusSearch(bool focus);
    void setOnboardingActive(bool active);
    void setOnboardingStep(int step);
    void setFocusReading(bool focus);
    // The compose opener the main window installs; requests before it are
    // dropped.
    using ComposeOpener = std::function<void(const ComposeSeed &)>;
    void setOpenCompose(ComposeOpener opener) { m_openCompose = std::move(opener); }
    bool hasOpenCompose() const { return bool(m_openCompose); }
    // Opens a compose window through the installed opener; nothing without.
    void openCompose(const ComposeSeed &seed) const
    {
        if (m_openCompose)
            m_openCompose(seed);
    }

    // ---- derived values
    QString scopeTitle() const;
    Velk::FolderRole scopeRole() const;
    std::optional<Velk::Account> account(const QString &id) const;
    // The search text, blanks and tabs trimmed (not line breaks), is not empty.
    bool isSearching() const;
    // `threads`, less the read ones under the unread filter.
    QList<Velk::ThreadSummary> visibleThreads() const;
    // The selected id when exactly one is selected.
    std::optional<QString> openThreadId() const;
    // Rows of `threads` that are selected, in list order.
    QList<Velk::ThreadSummary> selectedThreads() const;
    QList<Velk::Folder> moveTargets() const;
    // The account a new message starts from.
    QString defaultAccountId() const;

    // ---- state and reload
    void reload();
    void select(const Velk::MailboxScope &scope);
    void setLayout(WindowLayout::Case layout);
    // 150 more rows when the list is full.
    void loadMore();
    // Runs a pending search step at once (the palette, before it selects a
    // hit that the step would otherwise clear).
    void searchNow();

    // ---- selection and conversation
    void selectionChanged();
    // Fetches again the bodies of the open conversation that failed (the
    // user clicked the open conversation's row).
    void retryFailedBodies();
    void openInPlace();
    void moveSelection(int step);
    // Selects the visible row that takes the place of the first one of
    // `removing`, else the one above; none when nothing of it is visible.
    // The actions call it before they call the engine.
    void advanceSelection(const ThreadIdSet &removing);

    // ---- actions and notices
    void archiveSelection();
    void trashSelection();
    void toggleRead();
    void toggleFlag();
    void snoozeSelection(const QDateTime &until);
    void moveSelection(const Velk::Folder &folder);
    void undo();
    void perform(const Toast::Action &action);
    void show(const Toast &toast);

    // ---- replies and sending
    void reply(ReplyKind kind);
    ComposeSeed replySeed(ReplyKind kind, const Velk::MessageRecord &message) const;
    // Queues the draft, the store's write off the main thread, and shows the
    // notice once that is done. True once queued; false when it could not
    // be (the notice says why), so the caller keeps the text until then.
    QCoro::Task<bool> send(Velk::Draft draft, std::optional<QDateTime> at = std::nullopt);
    // A message that failed for good, in a compose window with everything
    // it held; sending it from there replaces it.
    void reopenFailedSend(qint64 outboxId);
    // Removes a failed message; `keepFiles` when a new item sends its files.
    void discardFailedSend(qint64 outboxId, bool keepFiles = false);
    // Recipients as typed: split at ",", ";" and line breaks outside double
    // quotes; "Name <address>" or a bare address, each with an "@".
    static QList<Velk::MailAddress> parseAddresses(const QString &text);
    // The entries of such a text that give no address, as typed, in order.
    static QStringList unreadableRecipients(const QString &text);
    // One recipient as a seed writes it: a display name that could change
    // the recipients when typed back goes in double quotes.
    static QString seedAddress(const Velk::MailAddress &address);
    static QString seedAddresses(const QList<Velk::MailAddress> &addresses);
    // An outbox item back in a compose window: recipients, text and files.
    static ComposeSeed seedFrom(const Velk::OutboxItem &item);

    // ---- invitations and codes
    void respondToInvite(const Velk::MessageRecord &message, const QString &status);
    void addToCalendar(const Velk::Invite &invite);
    void copyCode(const QString &code);
    // "<summary>.ics" made safe for a file name and at most 255 bytes.
    static QString calendarFileName(const QString &summary);
    // $XDG_CACHE_HOME/DuzaZiver/Invitations
    static QString invitationsFolder();

    // ---- tabs
    void addCustomTab(const QString &name, const QString &query);
    void removeCustomTab(const QString &id);
    static ListFilter defaultFilter(const Velk::MailboxScope &scope, const Preferences &preferences);

    // The pool the counts run on: one low-priority thread.
    static QThreadPool &countsPool();

signals:
    void accountsChanged();
    void foldersChanged();
    void scopeChanged();
    void threadsChanged();
    void scopeLoadingChanged();
    void scopeFailureChanged();
    // The selection property's signal (selectionChanged() is the action).
    void selectionAssigned();
    void conversationChanged();
    void filterChanged();
    void customTabsChanged();
    void tabUnreadChanged();
    void searchTextChanged();
    void unreadTotalChanged();
    void unreadByAccountChanged();
    void needsReplyCountChanged();
    void waitingCountChanged();
    void snoozedCountChanged();
    void toastChanged();
    void statusesChanged();
    void showPaletteChanged();
    void showAddAccountChanged();
    void showWrappedChanged();
    void showCleanupChanged();
    void showAskChanged();
    void imagesAllowedThreadsChanged();
    void focusSearchChanged();
    void listLimitChanged();
    void failedSendsChanged();
    // The user asked to see the failed messages (the notice's Show).
    void failedSendsRequested();
    void scheduledSendsChanged();
    void onboardingActiveChanged();
    void onboardingStepChanged();
    void focusReadingChanged();
    // After every reload, whatever it changed.
    void reloaded();

private:
    struct Counts;
    struct CountsRequest;

    void scheduleReload();
    QCoro::Task<> reloadAfterPause();
    void searchChanged();
    QCoro::Task<> searchStep(Velk::CancelToken token);
    void runSearchStep();
    void refreshCounts();
    QCoro::Task<> countsRun(CountsRequest request);
    void applyCounts(const Counts &counts, const CountsRequest &request);
    QCoro::Task<> toastTimer(Toast toast, Velk::CancelToken token);
    void onFilterAssigned(const ListFilter &old);
    void setToast(const std::optional<Toast> &toast);
    // A notice for the messages that failed since the last read; none for
    // those that had failed before the model first looked.
    void announceFailures(const QList<Velk::OutboxItem> &failed);
    void setScope(const Velk::MailboxScope &scope);
    void setThreads(const QList<Velk::ThreadSummary> &threads);
    void setConversation(const QList<Velk::MessageRecord> &conversation);
    // Starts the body fetch of each message of the open conversation that
    // needs one, except the ids given.
    void fetchMissingBodies(const QSet<qint64> &skipped);
    QHash<qint64, QString> bodyFailuresOf(const QList<Velk::MessageRecord> &messages) const;
    QSet<qint64> bodiesFetchingOf(const QList<Velk::MessageRecord> &messages) const;
    void setListLimit(int limit);
    QList<Velk::MessageRecord> unreadCopies(const QString &threadId) const;
    QStringList selectionIds() const;
    void saveCustomTabs();
    void applyEngineTiming(const QString &key);

    std::shared_ptr<Velk::Store> m_store;
    Velk::MailEngine &m_engine;
    const bool m_isDemo;
    Preferences &m_preferences;
    LauncherBadge *m_badge;

    QList<Velk::Account> m_accounts;
    QList<Velk::Folder> m_folders;
    Velk::MailboxScope m_scope = Velk::MailboxScope::ofRole(Velk::FolderRole::inbox);
    QList<Velk::ThreadSummary> m_threads;
    bool m_scopeLoading = false;
    QString m_scopeFailure;
    ThreadIdSet m_selection;
    QList<Velk::MessageRecord> m_conversation;
    QHash<qint64, QString> m_bodyFailures;
    QSet<qint64> m_bodiesFetching;
    ListFilter m_filter;
    QList<CustomTab> m_customTabs;
    CountMap m_tabUnread;
    QString m_searchText;
    qint64 m_unreadTotal = 0;
    CountMap m_unreadByAccount;
    qint64 m_needsReplyCount = 0;
    qint64 m_waitingCount = 0;
    qint64 m_snoozedCount = 0;
    std::optional<Toast> m_toast;
    StatusMap m_statuses;
    bool m_showPalette = false;
    bool m_showAddAccount = false;
    bool m_showWrapped = false;
    bool m_showCleanup = false;
    bool m_showAsk = false;
    QString m_askSeed;
    ThreadIdSet m_imagesAllowedThreads;
    bool m_focusSearch = false;
    int m_listLimit = 100;
    QList<Velk::OutboxItem> m_failedSends;
    bool m_failedSendsRead = false;
    QList<Velk::OutboxItem> m_scheduledSends;
    bool m_onboardingActive = false;
    int m_onboardingStep = 0;
    ComposeOpener m_openCompose;
    bool m_reloadScheduled = false;
    Velk::CancelToken m_toastToken;
    Velk::CancelToken m_searchToken;
    bool m_searchPending = false;
    bool m_countsRunning = false;
    bool m_countsStale = false;
    bool m_focusReading = false;

    // Cancelled when the model goes, so every wait on the clock ends.
    Velk::CancelToken m_lifetime = std::make_shared<Velk::TaskToken>();
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace DuzaZiver

