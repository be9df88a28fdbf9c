#pragma once
// Scripted stand-ins for the IMAP sessions, for engine tests. One factory
// per test: it makes the sessions the engine asks for, answers their
// operations through replaceable handlers (the "server"), records every call
// in order, and can hold an operation so a test sees what happens while it
// runs. Declare the factory before the engine: destroying it fails every
// call still held, so no coroutine is left waiting.

#include "Engine/Engine.h"
#include "Engine/MailNotifications.h"
#include "Sessions/SessionInterface.h"
#include "Store/Store.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>

namespace Velk::Testing {

class FakeSessionFactory;

class FakeSession final : public SessionInterface {
public:
    FakeSession(FakeSessionFactory &factory, Account account, std::shared_ptr<Store> store,
                PasswordProvider passwordProvider, int serial);

    const Account account;
    const std::shared_ptr<Store> store;
    const PasswordProvider passwordProvider;
    const int serial; // order of making, over all accounts
    bool connected = false;
    bool watching = false;
    std::function<void()> onInboxChange;
    std::function<void()> onWatchUp; // what the engine gave to hear that the watch is up

    std::shared_ptr<SignInGate> signInGate; // as the engine shared it
    void shareSignIn(std::shared_ptr<SignInGate> gate) override { signInGate = std::move(gate); }
    QCoro::Task<> verify() override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<> startWatchingInbox(std::function<void()> onChange, std::function<void()> onWatching) override;
    QCoro::Task<QList<Folder>> refreshFolders() override;
    QCoro::Task<SyncOutcome> sync(qint64 folderId, int initialWindow, bool reconcile,
                                  std::function<void(const QList<MessageRecord> &)> onBatch) override;
    QCoro::Task<int> backfill(qint64 folderId, int count) override;
    QCoro::Task<int> fetchBodies(qint64 folderId, int limit) override;
    QCoro::Task<> ensureBody(qint64 messageId) override;
    QCoro::Task<bool> ensureInvite(qint64 messageId) override;
    QCoro::Task<QHash<QString, QString>> inlineImages(qint64 messageId) override;
    QCoro::Task<QByteArray> attachmentData(qint64 messageId, QString section) override;
    QCoro::Task<> saveAttachment(qint64 messageId, QString section, QString path) override;
    QCoro::Task<> setFlag(SystemFlag flag, QList<qint64> uids, QString folderPath, bool enabled,
                          qint64 uidValidity) override;
    QCoro::Task<> move(QList<qint64> uids, QString fromPath, QString toPath, qint64 uidValidity) override;
    QCoro::Task<Folder> archiveFolder() override;
    QCoro::Task<Folder> ensuredFolder(FolderRole role) override;
    QCoro::Task<> appendToSent(QByteArray message, QDateTime sentAt) override;

private:
    // Records the call, then waits while the operation is held.
    QCoro::Task<> enter(QString operation, QString arguments);
    FakeSessionFactory &m_factory;
};

struct FakeSyncCall {
    qint64 folderId;
    int initialWindow;
    bool reconcile;
    std::function<void(const QList<MessageRecord> &)> onBatch;
};

class FakeSessionFactory {
public:
    FakeSessionFactory();
    ~FakeSessionFactory();
    FakeSessionFactory(const FakeSessionFactory &) = delete;
    FakeSessionFactory &operator=(const FakeSessionFactory &) = delete;

    // What the engine is given.
    SessionFactory factory();
    // Real sessions made by `real`, each call written to the journal (with
    // the folder's path in place of its id) before it is passed on.
    SessionFactory recording(SessionFactory real);

    // ---- the server: each handler may throw to fail the call. The defaults
    // answer as a server with nothing new would.
    std::function<void(FakeSession &)> onVerify;
    std::function<QList<Folder>(FakeSession &)> onRefreshFolders; // default: the stored folders
    std::function<SyncOutcome(FakeSession &, const FakeSyncCall &)> onSync;
    std::function<int(FakeSession &, qint64 folderId, int count)> onBackfill;
    std::function<int(FakeSession &, qint64 folderId, int limit)> onFetchBodies;
    std::function<void(FakeSession &, qint64 messageId)> onEnsureBody;
    std::function<bool(FakeSession &, qint64 messageId)> onEnsureInvite;
    std::function<QHash<QString, QString>(FakeSession &, qint64 messageId)> onInlineImages;
    std::function<QByteArray(FakeSession &, qint64 messageId, const QString &section)> onAttachmentData;
    std::function<void(FakeSession &, SystemFlag, const QList<qint64> &uids, const QString &path, bool enabled)> onSetFlag;
    std::function<void(FakeSession &, const QList<qint64> &uids, const QString &from, const QString &to)> onMove;
    // Default: the stored All Mail, else Archive folder, else missingFolder.
    std::function<Folder(FakeSession &)> onArchiveFolder;
    // Default: the stored folder of the role, else missingFolder.
    std::function<Folder(FakeSession &, FolderRole)> onEnsuredFolder;
    std::function<void(FakeSession &, const QByteArray &message)> onAppendToSent;

    // ---- what happened
    struct Call {
        QString accountId;
        int serial;
        QString operation;
        QString text; // operation and arguments, e.g. "sync 3 600 reconcile"
    };
    QList<Call> calls;
    // The texts of the calls, of one account or of all.
    QStringList journal(const QString &accountId = {}) const;
    QStringList journal(const QString &accountId, const QString &operation) const;
    void clearJournal() { calls.clear(); }
    // Calls of recording sessions begun and not yet ended.
    int running() const { return *m_running; }
    QList<std::shared_ptr<FakeSession>> made;
    QList<std::shared_ptr<FakeSession>> sessionsOf(const QString &accountId) const;
    // A password provider handed to a session, called as the session would.
    std::optional<QString> passwordSeenBy(const QString &accountId) const;

    // ---- holding operations: "sync" holds every session's syncs,
    // "sync@<account id>" those of one account
    void hold(const QString &operation);
    // Lets the held calls of the operation go on, and later ones through.
    void release(const QString &operation);
    // Lets the oldest held call go on; the operation stays held.
    void releaseOne(const QString &operation);
    int waiting(const QString &operation) const;

private:
    friend class FakeSession;
    struct Gate {
        FakeSessionFactory *factory;
        QString operation;
        bool await_ready() const { return !factory->m_held.contains(operation); }
        void await_suspend(std::coroutine_handle<> handle) { factory->m_waiting[operation].append(handle); }
        void await_resume() const
        {
            if (factory->m_closing)
                throw std::runtime_error("the test ended");
        }
    };
    QSet<QString> m_held;
    QHash<QString, QList<std::coroutine_handle<>>> m_waiting;
    bool m_closing = false;
    // Shared with the recording sessions, whose calls may end after the factory.
    std::shared_ptr<int> m_running = std::make_shared<int>(0);
};

// The result of an engine operation that can finish without the event loop
// (fake sessions answer at once), its error rethrown; queued events are
// delivered while it has not. QCoro::waitFor does not pass errors on.
namespace detail {
void deliverQueuedEvents();
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::function<void(T &&)> keep, std::exception_ptr &error, bool &done)
{
    try {
        keep(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
QCoro::Task<> capture(QCoro::Task<> task, std::exception_ptr &error, bool &done);
void waitUntil(const bool &done);
} // namespace detail

template <typename T>
T finished(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    detail::capture<T>(std::move(task), [&](T &&value) { result = std::move(value); }, error, done);
    detail::waitUntil(done);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void finished(QCoro::Task<> task)
{
    std::exception_ptr error;
    bool done = false;
    detail::capture(std::move(task), error, done);
    detail::waitUntil(done);
    if (error)
        std::rethrow_exception(error);
}

// ---- small builders for the rows the tests store
Account testAccount(const QString &id, const QString &provider = QStringLiteral("imap"), qint64 sortOrder = 0);
// A header as a session would store it.
MessageRecord testMessage(const Account &account, const Folder &folder, qint64 uid, const QString &threadId,
                          bool isRead = false, qint64 size = 1000);
// Stores the header and returns it with its id.
MessageRecord storeMessage(Store &store, const Account &account, const Folder &folder, qint64 uid,
                           const QString &threadId, bool isRead = false, qint64 size = 1000);

// Everything an engine test needs: an in-memory store, a manual clock, the
// fake sessions, a keychain in memory and the notifications as they came.
// Members are destroyed engine first, then the sessions.
class EngineRig {
public:
    EngineRig();
    ~EngineRig();

    std::shared_ptr<Store> store;
    std::shared_ptr<ManualClock> clock;
    FakeSessionFactory sessions;
    QHash<QString, QString> passwords;
    std::unique_ptr<MailEngine> engine;

    // Makes (or remakes) the engine over the store.
    MailEngine &makeEngine(bool offline = false);
    KeychainAccess keychain();

    // Stores the account with an inbox, sent, archive, trash and junk folder,
    // and one without a role ("Projects").
    Account storeAccount(const QString &id, const QString &provider = QStringLiteral("imap"), qint64 sortOrder = 0);
    Folder folder(const QString &accountId, FolderRole role) const;
    Folder folder(const QString &accountId, const QString &path) const;

    // "changed" and "new" in the order they were posted; queued posts are
    // delivered first.
    QStringList notices();
    QList<NewMail> newMail;
    void clearNotices();
    // Delivers queued posts (batches, inbox-watch reports).
    static void deliverQueued();
    // Diagnostic log lines written since the rig was made, without their
    // time stamps. The test program points the log at a temporary file.
    QStringList logLines() const;

private:
    qint64 m_logStart = 0;
    QStringList m_notices;
    QMetaObject::Connection m_changed;
    QMetaObject::Connection m_new;
};

} // namespace Velk::Testing
