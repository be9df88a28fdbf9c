#pragma once
// Engine module: MailEngine, its clock and the process-wide notifications.
// Uses Sessions (through SessionInterface), Store, Analysis, Records, and
// Net's SMTP client for delivery. Nothing in VelkCore uses it.
//
// The sync engine: the one object the interface talks to. It keeps every
// account in step with its server, applies the user's changes locally at
// once and on the server after the undo window, and tells the rest of the
// program what changed through MailNotifications.
//
// Everything here lives on the main thread. Operations that wait are QCoro
// coroutines that resume on the main thread; background work runs as
// detached coroutines whose handles are cancellation tokens. Destroying the
// engine cancels them all; a coroutine that resumes afterwards sees the
// engine gone and ends without touching it.

#include "Engine/EngineClock.h"
#include "Engine/MailNotifications.h"
#include "Records/MailError.h"
#include "Records/Models.h"
#include "Analysis/Providers.h"
#include "Sessions/SessionInterface.h"

#include "Net/SmtpClient.h"

#include <QDateTime>
#include <QFuture>
#include <QPromise>
#include <QHash>
#include <QSslCertificate>
#include <QUrl>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace Velk {

class SignInGate;
class Store;
struct WaitingFlag;

// One account as the interface shows it.
struct AccountStatus {
    bool syncing = false;                // a full sync is running
    std::optional<QString> error;        // the last failure, in words for the user
    std::optional<QDateTime> lastSync;   // when the last full sync ended
    std::optional<QString> progress;     // "Checking <folder>" during a full sync
    bool operator==(const AccountStatus &) const = default;
};

// A staged archive, trash or move, waiting out its undo window.
struct PendingChange {
    struct Kind {
        enum class Type { move, archive, trash };
        Type type = Type::archive;
        qint64 folderId = 0; // the destination of a move

        static Kind move(qint64 folderId) { return {Type::move, folderId}; }
        static Kind archive() { return {Type::archive, 0}; }
        static Kind trash() { return {Type::trash, 0}; }
        bool operator==(const Kind &) const = default;
    };

    QUuid id;
    Kind kind;
    QString title;
    QList<qint64> messageIds;
    QDateTime commitAt;
    bool operator==(const PendingChange &) const = default;
};

// The account passwords. The engine hands sessions a provider that reads
// the saved password whenever they connect, possibly off the main thread,
// so `password` must be callable from any thread.
struct KeychainAccess {
    std::function<std::optional<QString>(const QString &accountId)> password;
    // Throws when the password cannot be saved.
    std::function<void(const QString &password, const QString &accountId)> setPassword;
    std::function<void(const QString &accountId)> deletePassword;

    // The system keyring.
    static KeychainAccess system();
};

// A composed message as the interface hands it over for sending.
struct Draft {
    QString accountId;
    QList<MailAddress> to;
    QList<MailAddress> cc;
    QList<MailAddress> bcc;
    QString subject;
    QString body;
    QString inReplyTo;  // as stored with the message answered; empty for none
    QString references; // Message-IDs separated by blanks; empty for none
    QStringList attachmentPaths;
};

// How the engine reaches SMTP servers and unsubscribe addresses. Extra CA
// certificates are trusted besides the system roots; verification is never
// switched off. Tests shorten the time limits.
struct EngineNetwork {
    QList<QSslCertificate> extraCaCertificates;
    Net::SmtpTimeLimits smtpLimits;
    // Asks for TLS where the address rule allows plain text (a loopback
    // host), so tests can reach a TLS server on 127.0.0.1. Only ever makes
    // the transport stronger: it is ignored where the rule demands TLS.
    std::optional<Net::TransportSecurity> loopbackSecurity;
    int unsubscribeTimeoutMs = 20'000;
};

class MailEngine {
public:
    // Reads the account list (a failing read leaves it empty); contacts no
    // server and starts no task.
    MailEngine(std::shared_ptr<Store> store, bool offline, SessionFactory makeSession,
               KeychainAccess keychain = KeychainAccess::system(),
               std::shared_ptr<EngineClock> clock = std::make_shared<SystemClock>());
    ~MailEngine();
    MailEngine(const MailEngine &) = delete;
    MailEngine &operator=(const MailEngine &) = delete;

    // ---- state the interface reads
    Store &store() const { return *m_store; }
    const QList<Account> &accounts() const { return m_accounts; }
    const QHash<QString, AccountStatus> &status() const { return m_status; }
    const QList<PendingChange> &pending() const { return m_pending; }
    bool offline() const { return m_offline; }
    EngineClock &clock() const { return *m_clock; }

    double undoWindow() const { return m_undoWindow; }
    void setUndoWindow(double seconds) { m_undoWindow = seconds; }
    double sendDelay() const { return m_sendDelay; }
    void setSendDelay(double seconds) { m_sendDelay = seconds; }
    // The repeating timers' periods; read at each firing.
    double syncPeriod() const { return m_syncPeriod; }
    void setSyncPeriod(double seconds) { m_syncPeriod = seconds; }
    double wakePeriod() const { return m_wakePeriod; }
    void setWakePeriod(double seconds) { m_wakePeriod = seconds; }

    // ---- start-up and the sync cycle (Engine.cpp, EngineSync.cpp)
    // Reloads the accounts, shows again rows hidden by changes that never
    // committed, then (online) starts every account and the two timers.
    void start();
    // A full sync of every account; nothing offline.
    void syncAll();
    // A full sync (dropped while one runs) or an inbox check (merged into one
    // follow-up while one runs) of one account; returns at once.
    void sync(const QString &accountId, bool inboxOnly);

    // ---- folders the full sync visits only while open (EngineFolders.cpp)
    // The folder the user now lists, or none. A folder without a role is
    // synced as it opens and by every full sync while it stays open.
    void openFolder(std::optional<qint64> folderId);
    // Whether the opened folder's first sync has not answered yet.
    bool folderLoading(qint64 folderId) const { return m_folderLoads.contains(folderId); }
    // The sentence the account's status gives for the folder while its
    // syncs fail, or none.
    std::optional<QString> folderFailure(qint64 folderId) const;

    // ---- accounts (EngineAccounts.cpp)
    // What the caller of addAccount follows and may stop.
    struct AddingAccount {
        // Once cancelled nothing is kept: no account is stored, and a
        // password the keyring saves after that is deleted again.
        CancelToken cancel;
        // On the main thread when the keyring is asked to save the password,
        // which may wait on the keyring's own prompt.
        std::function<void()> savingPassword;
    };
    // Checks the sign-in on a temporary session (once more on the provider's
    // other host names when it has them), saves the password and the
    // account, and starts it. Throws the check's, keychain's or store's
    // error; once `adding.cancel` is cancelled, a MailError that says so.
    QCoro::Task<Account> addAccount(QString email, QString label, QString displayName, QString password,
                                    ProviderPreset preset, QString imapHost, qint64 imapPort, QString smtpHost,
                                    qint64 smtpPort, std::optional<QString> username, AddingAccount adding = {});
    // Cancels the account's tasks, disconnects its sessions, deletes its
    // password and rows. From the first step on the account counts as gone
    // for every other operation.
    QCoro::Task<> removeAccount(QString id);
    void rename(const QString &accountId, const QString &name, const QString &displayName);
    // The other set of host names of the one provider that has two, or none.
    static std::optional<std::pair<QString, QString>> alternateServers(const QString &imapHost,
                                                                       const QString &smtpHost);

    // ---- read and flag state (EngineFlags.cpp)
    void setRead(bool read, const QList<MessageRecord> &messages);
    void setFlagged(bool flagged, const QList<MessageRecord> &messages);

    // ---- staged changes (EngineStaging.cpp); none when nothing was staged
    std::optional<PendingChange> archive(const QStringList &threadIds);
    // The same, with the copies read and hidden on a worker thread: on a big
    // mailbox that write alone holds the main thread for several frames.
    QCoro::Task<std::optional<PendingChange>> archiveInBackground(QStringList threadIds);
    std::optional<PendingChange> trash(const QStringList &threadIds, FolderRole role);
    std::optional<PendingChange> move(const QList<MessageRecord> &messages, qint64 toFolderId, const QString &title);
    // The title of the change taken back, or none.
    std::optional<QString> undoLast();
    // Commits, oldest first, every change still pending when its turn comes,
    // then sends the read and flag changes the server has not taken; for
    // `quitSeconds` of the engine's clock at the most. What did not go
    // stays: a staged change shows again at the next start, a flag change
    // waits in the store.
    QCoro::Task<> flush();
    static constexpr double quitSeconds = 10;
    // Read or flag changes not yet taken by the server.
    bool hasUnsentFlags() const;

    // ---- snooze (EngineSnooze.cpp)
    void snooze(const QStringList &threadIds, const QDateTime &until);
    void unsnooze(const QStringList &threadIds);
    // The snooze timer's work: wakes every message whose time has come. The
    // store's share runs off the main thread; a call made while one runs
    // becomes one more run after it.
    void wakeSnoozed();

    // ---- on demand (EngineFetch.cpp)
    QCoro::Task<> loadBody(qint64 messageId);
    // The account's sentence for why the last fetch of the message's body
    // failed; none while a fetch of it runs, once one worked, or when none
    // failed. A failed body is fetched again when its server answers.
    std::optional<QString> bodyFailure(qint64 messageId) const;
    // Whether a fetch of the message's body runs now.
    bool bodyLoading(qint64 messageId) const { return m_bodyLoads.contains(messageId); }
    // The reason a body failed when its message is no longer on the server.
    static QString messageGoneText();
    QCoro::Task<QHash<QString, QString>> inlineImages(qint64 messageId);
    QCoro::Task<QByteArray> attachmentData(qint64 messageId, QString section);
    // Streams the attachment (the whole message for an empty section) into
    // the file at `path`; fails as attachmentData does.
    QCoro::Task<> saveAttachment(qint64 messageId, QString section, QString path);

    // ---- outbox (EngineOutbox.cpp): due at `at`, else now + sendDelay.
    // Throws the store's error.
    OutboxItem send(const Draft &draft, std::optional<QDateTime> at = std::nullopt);
    // The same with the store's write on a pool thread, so the caller's
    // thread stays free; resumes on the main thread and throws the store's
    // error there.
    QCoro::Task<OutboxItem> queueSend(Draft draft, std::optional<QDateTime> at = std::nullopt);
    // The item taken back, or none when it no longer waits.
    std::optional<OutboxItem> cancelSend(qint64 id);
    QList<OutboxItem> scheduled() const;
    QList<OutboxItem> failedSends() const;
    // Removes an item that failed for good, and its invitation reply files
    // unless `keepFiles` (a new item sends them). False when the id names no
    // failed item. Once an account has no failed item left, its status no
    // longer says one is kept.
    bool discardFailedSend(qint64 id, bool keepFiles = false);
    // Ends every SMTP connection now, for a quit that will not wait: an item
    // cut off this way stays "sending" and goes out at the next start.
    void abortDeliveries();
    // The account status texts of a delivery that failed.
    static QString retryNotice();
    static QString failedNotice();
    // The waits, in seconds, before each new attempt after a temporary
    // failure (greylisting, a server away for a while); an item that fails
    // once more than there are waits is failed for good. By default 1, 2, 5,
    // 10 and 30 minutes, then hourly, for about a day.
    const QList<double> &retryWaits() const { return m_retryWaits; }
    void setRetryWaits(QList<double> seconds) { m_retryWaits = std::move(seconds); }
    // A file inside the app's own reply folder (`inviteRepliesFolder`).
    bool isInviteReplyFile(const QString &path) const;

    // ---- invitation replies (EngineInvites.cpp)
    // Writes the reply file, queues the answer and records it. Throws.
    OutboxItem respond(const MessageRecord &message, const QString &status);
    bool cancelInviteReply(qint64 outboxId, qint64 messageId);
    // Where reply files live: beside the database, or offline in a per-user
    // folder of mode 0700. Tests may point it elsewhere.
    QString inviteRepliesFolder() const;
    // Made absolute at once: reply files are recognised by absolute path.
    void setInviteRepliesFolder(const QString &folder);

    // ---- unsubscribe (EngineUnsubscribe.cpp)
    struct UnsubscribeResult {
        enum class Kind { openPage, mail, done, unavailable };
        Kind kind = Kind::unavailable;
        QUrl url;        // openPage
        QString to;      // mail
        QString subject; // mail
    };
    QCoro::Task<UnsubscribeResult> unsubscribe(MessageRecord message);
    static QList<QUrl> unsubscribeTargets(const QString &header);

    const EngineNetwork &network() const { return m_network; }
    void setNetwork(EngineNetwork network) { m_network = std::move(network); }

    // The user's words for a failure, and the plain form the log carries.
    static QString userText(const std::exception_ptr &error);
    static QString plainText(const std::exception_ptr &error);

private:
    std::shared_ptr<SessionInterface> session(const Account &account);
    std::shared_ptr<SessionInterface> fastSession(const Account &account);
    // The fast session of a message's account; throws the reader's texts
    // for a message gone or the demo mailbox.
    std::shared_ptr<SessionInterface> attachmentSession(qint64 messageId);
    std::shared_ptr<SessionInterface> makeSession(const Account &account);
    // The sign-in the account's sessions share: once the server refused it,
    // they wait for a full sync's one try instead of each logging in.
    std::shared_ptr<SignInGate> signInGate(const QString &accountId);
    // On the main thread after the account's sign-in was refused or worked.
    void signInChanged(const QString &accountId);
    void startAccount(const Account &account);
    // The failure of the sign-in check, or none.
    struct SignInCheck {
        std::exception_ptr failure;
    };
    QCoro::Task<SignInCheck> checkSignIn(Account account, QString password);
    QCoro::Task<> watchInbox(Account account, std::shared_ptr<SessionInterface> session);
    QCoro::Task<> repeat(double MailEngine::*period, void (MailEngine::*work)(), CancelToken token);
    void reloadAccounts();
    // An account that is listed and not being removed.
    std::optional<Account> liveAccount(const QString &id) const;
    void editStatus(const QString &accountId, const std::function<void(AccountStatus &)> &edit);
    // The account's incoming server did its work again (an inbox check, a
    // body, the inbox watch): the warning of an earlier failure is no longer
    // true, and what it could not do before is tried again.
    void serverAnswered(const QString &accountId);
    // Bodies that failed and changes the server did not take go again.
    // `fullSync`: a whole sync worked, which also asks once more for the
    // bodies the server answered for but would not give.
    void retryWhatFailed(const QString &accountId, bool fullSync);
    void retryFailedBodies(const QString &accountId, bool fullSync);
    void postMailChanged() const;
    void showAbandonedRows();

    QCoro::Task<> fullSyncTask(Account account, std::shared_ptr<SessionInterface> session, CancelToken token);
    QCoro::Task<> inboxCheckTask(Account account, std::shared_ptr<SessionInterface> session, CancelToken token);
    QCoro::Task<> runSync(Account account, std::shared_ptr<SessionInterface> session, bool inboxOnly, CancelToken token);
    QCoro::Task<> backfillTask(Account account, std::shared_ptr<SessionInterface> session, CancelToken token);
    QCoro::Task<> openedFolderTask(Account account, std::shared_ptr<SessionInterface> session, Folder folder);
    // A folder's sync or prefetch failed. Unless the server was lost (not
    // reached, or gone during the step), the failure is the folder's own: the
    // account's status names the folder until it syncs again, and true is
    // returned.
    bool folderFailed(const Account &account, const Folder &folder, const std::exception_ptr &error);
    void folderSynced(const QString &accountId, qint64 folderId);
    // A full sync ended: failures of folders it did not visit are no longer known.
    void forgetFailuresOutside(const QString &accountId, const QList<Folder> &visited);
    // The sentence of the account's first failing folder, or none.
    std::optional<QString> folderFailureText(const QString &accountId) const;
    // After the account's failing folders changed: the status shows the
    // latest one in place of `replaced`, the sentence it showed before.
    void showFolderFailures(const QString &accountId, const QString &replaced);
    bool isFolderFailure(const QString &accountId, const QString &text) const;
    // The first-sync window of a folder of this role synced as it opens, or
    // none when the full sync visits such folders anyway.
    static std::optional<int> openingWindow(const QString &role);
    void announce(const QList<MessageRecord> &newInInbox);
    QCoro::Task<> wakeSnoozedTask();
    bool m_waking = false;
    bool m_wakeAgain = false;
    std::function<void(const QList<MessageRecord> &)> batchHandler() const;

    // Writes the change locally and keeps it for the server, then sends
    // what its accounts have waiting.
    void pushFlag(SystemFlag flag, bool enabled, const QList<MessageRecord> &messages);
    // One account's changes on their way: a call while one runs makes one
    // more pass after it.
    struct FlagRound {
        bool again = false;
        bool againFull = false;
        QFuture<void> done;
    };
    // Sends the account's waiting changes, those the server dropped the
    // connection on only for `fullSync`; the future ends with the round.
    QFuture<void> sendWaitingFlags(const QString &accountId, bool fullSync);
    QCoro::Task<> flagRound(QString accountId, bool fullSync, std::shared_ptr<FlagRound> round, QPromise<void> done);
    QCoro::Task<> sendWaitingOnce(QString accountId, bool fullSync);
    // Every account's round, waited for together.
    QCoro::Task<> sendAllWaitingFlags();
    // Commits the staged changes, then sends the waiting flag changes.
    QCoro::Task<> finishWaiting(QPromise<void> done);
    // True when `done` ended within `seconds` of the engine's clock.
    QCoro::Task<bool> endsWithin(QFuture<void> done, double seconds);
    QHash<QString, std::shared_ptr<FlagRound>> m_flagRounds;
    // The notice of a change given up, per account: it stays until the next
    // good full sync, whatever else answers meanwhile.
    QHash<QString, QString> m_unsavedChanges;
    std::optional<QString> unsavedChangeNotice(const QString &accountId) const;

    // Changes sent by UID (EngineReplacedFolders.cpp). A message as a change
    // addresses it on the server.
    struct ServerCopy {
        qint64 id = 0;
        qint64 folderId = 0;
        qint64 uid = 0;
        QString messageId;
    };
    struct UidReach {
        QList<qint64> found; // rows of the same messages found again, which the change reached
        int dropped = 0;     // messages it could not reach
    };
    using UidSend = std::function<QCoro::Task<>(QList<qint64> uids, qint64 uidValidity)>;
    // Sends a change for copies of one folder by their UIDs, never to UIDs
    // the server has given to other messages since they were read.
    QCoro::Task<UidReach> sendByUid(std::shared_ptr<SessionInterface> session, Folder folder,
                                    QList<ServerCopy> copies, UidSend send);
    // Tells the user of changes that no longer had a message to reach.
    void reportDropped(const QString &accountId, const Folder &folder, int dropped);

    std::optional<PendingChange> stage(PendingChange::Kind kind, const QString &title,
                                       const QList<MessageRecord> &messages);
    // Registers a change whose rows are hidden already; `unsure` rows may
    // carry UIDs of a folder replaced since they were read.
    PendingChange staged(PendingChange::Kind kind, const QString &title, const QList<MessageRecord> &messages,
                         const QSet<qint64> &unsure = {});
    QList<MessageRecord> copiesOf(const QStringList &threadIds, FolderRole role) const;
    // Keeps the changes of moved rows waiting on their copies in the folder
    // they moved to, found by Message-ID.
    void carryWaitingFlags(const QList<WaitingFlag> &changes, const QString &accountId, qint64 folderId);
    QCoro::Task<> commitTask(PendingChange change, double window, CancelToken token);
    QCoro::Task<> commit(PendingChange change);

    // outbox and delivery (EngineOutbox.cpp, EngineDelivery.cpp)
    // The draft as a new item, due at `at`, else now + sendDelay.
    OutboxItem outboxItem(const Draft &draft, std::optional<QDateTime> at) const;
    // Stands the one timer on the earliest item waiting, read from the
    // store, of an account whose delivery pass is not running (that pass
    // arms it again when it ends).
    void scheduleOutbox();
    void armOutbox(double due);
    QCoro::Task<> outboxTimer(double delay, CancelToken token);
    // Starts a pass for each account with items due and none running, so no
    // account's servers hold back another's mail.
    void deliverDue();
    // One account's due items, one after the other.
    QCoro::Task<> deliverAccount(QString accountId);
    bool claim(qint64 id);
    void putBackInterruptedSends();
    void removeInviteFiles(const OutboxItem &item);
    // Returns once the server accepted the message, after `accepted` ran
    // with the copy to save to Sent (empty where none is saved); throws when
    // it did not, with `temporary` set when a later attempt may succeed.
    QCoro::Task<> deliver(OutboxItem item, std::function<void(const QByteArray &sentCopy)> accepted,
                          bool &temporary);
    // Records a failed delivery: back to wait, or failed for good.
    void recordFailure(const OutboxItem &item, const QString &reason, bool temporary);
    QCoro::Task<> afterSending(Account account, OutboxItem item);
    // Appends the account's kept Sent copies, oldest first, each once, and
    // those the server refused only when `fullSync` (a good full sync ended).
    // Every copy stays kept until saved; one the server refused keeps its
    // sentence. The first failure ends the run. A call while one runs makes
    // one more run after it.
    QCoro::Task<> saveSentCopies(QString accountId, bool fullSync);
    QSet<QString> m_savingCopies;
    QHash<QString, bool> m_saveCopiesAgain; // whether a full sync asked meanwhile
    // The account's warning when nothing else is wrong: a refused Sent
    // copy's, read from the store, so it stands until no refused copy is left.
    std::optional<QString> standingNotice(const QString &accountId) const;

    std::shared_ptr<Store> m_store;
    QList<Account> m_accounts;
    QHash<QString, AccountStatus> m_status;
    // Bodies being fetched on demand, and those whose fetch failed.
    struct BodyFailure {
        QString accountId;
        QString reason;
        bool serverRefused = false; // the server answered, but not with this body
    };
    QSet<qint64> m_bodyLoads;
    QHash<qint64, BodyFailure> m_bodyFailures;
    QList<PendingChange> m_pending;
    // Each staged row as it was, with its folder's UIDVALIDITY then: a folder
    // replaced on the server takes the rows with it before their commit.
    struct StagedCopy {
        ServerCopy copy;
        qint64 uidValidity = 0;
    };
    QHash<qint64, StagedCopy> m_stagedCopies;
    double m_undoWindow = 6;
    double m_sendDelay = 8;
    double m_syncPeriod = 300;
    double m_wakePeriod = 30;
    QList<double> m_retryWaits = defaultRetryWaits();
    static QList<double> defaultRetryWaits();
    bool m_offline;
    SessionFactory m_makeSession;
    KeychainAccess m_keychain;
    std::shared_ptr<EngineClock> m_clock;

    QHash<QString, std::shared_ptr<SessionInterface>> m_sessions;
    QHash<QString, std::shared_ptr<SessionInterface>> m_fastSessions;
    QHash<QString, std::shared_ptr<SignInGate>> m_signIns;
    QHash<QUuid, CancelToken> m_commitTasks;
    QList<CancelToken> m_timers;
    QHash<QString, CancelToken> m_syncTasks;
    CancelToken m_outboxTimer;
    double m_outboxDue = 0; // when m_outboxTimer wakes, or woke
    // Cancelled only when the engine goes; a pass is never cut by re-arming.
    CancelToken m_passToken = std::make_shared<TaskToken>();
    // Accounts whose delivery pass runs, with the connection of the delivery
    // under way (none between two), and whether a quit ended them.
    QHash<QString, std::shared_ptr<Net::TransportAbort>> m_deliveries;
    bool m_deliveriesAborted = false;
    EngineNetwork m_network;
    // Fixed at first use, so the files written and the files recognised
    // later agree whatever the environment does meanwhile.
    mutable QString m_inviteRepliesFolder;
    QSet<QString> m_initialSyncDone;
    QSet<QString> m_inboxCheckWaiting;
    QHash<QString, CancelToken> m_backfillTasks;
    QHash<QString, CancelToken> m_inboxTasks;
    std::optional<qint64> m_openFolder;
    QSet<qint64> m_openedSyncs; // syncs started by opening a folder, under way
    QSet<qint64> m_folderLoads; // of those, folders never synced before
    struct FolderFailure {
        qint64 folderId = 0;
        QString text;
    };
    // Per account, in the order they failed.
    QHash<QString, QList<FolderFailure>> m_failingFolders;
    // Accounts whose removal has begun: no new session, sync or server step.
    QSet<QString> m_removing;

    // False once the engine is destroyed; coroutines look at it after every
    // wait before touching the engine.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace Velk
