/*
 * Test doubles for mail sessions and a rig around MailEngine. FakeSession records each call in its
 * factory's journal, then waits at two gates keyed by the operation and by operation@account,
 * which hold(), release() and releaseOne() control, and finally defers to the factory's callback
 * for that operation or a default drawn from the store. RecordingSession wraps a real session,
 * journals each call with serial -1 and keeps a shared count of calls in progress. EngineRig
 * bundles a store, a manual clock, a fake factory, an in-memory keychain and captured
 * notifications; the detail helpers drive a task to completion through the event loop.
 */
#include "FakeSession.h"

#include "Records/Background.h"
#include "Records/MailError.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace Velk::Testing {

namespace {

// {3,5,8} gives "3,5,8"; an empty list gives an empty string.
QString joined(const QList<qint64> &numbers)
{
    QStringList parts;
    for (qint64 n : numbers)
        parts.append(QString::number(n));
    return parts.join(QLatin1Char(','));
}

// Lowercase words for the journal; a value outside the switch gives an empty string.
QString flagWord(SystemFlag flag)
{
    switch (flag) {
    case SystemFlag::seen: return QStringLiteral("seen");
    case SystemFlag::answered: return QStringLiteral("answered");
    case SystemFlag::flagged: return QStringLiteral("flagged");
    case SystemFlag::deleted: return QStringLiteral("deleted");
    case SystemFlag::draft: return QStringLiteral("draft");
    }
    return {};
}

} // namespace

FakeSession::FakeSession(FakeSessionFactory &factory, Account account, std::shared_ptr<Store> store,
                         PasswordProvider passwordProvider, int serial)
    : account(std::move(account)), store(std::move(store)), passwordProvider(std::move(passwordProvider)),
      serial(serial), m_factory(factory)
{
}

// The journal entry comes before either gate, so a held call already shows in journal() while it
// waits. The text is the operation alone or followed by its arguments. The gates are awaited in
// order, general first and then the account one, so a call passes only when both let it.
QCoro::Task<> FakeSession::enter(QString operation, QString arguments)
{
    m_factory.calls.append({account.id, serial, operation,
                            arguments.isEmpty() ? operation : operation + QLatin1Char(' ') + arguments});
    // Named awaiters: g++ 12 destroys a temporary awaiter twice.
    FakeSessionFactory::Gate anySession{&m_factory, operation};
    co_await anySession;
    FakeSessionFactory::Gate thisAccount{&m_factory, operation + QLatin1Char('@') + account.id};
    co_await thisAccount;
}

// connected turns true only after onVerify returns; if the callback throws, it stays false.
QCoro::Task<> FakeSession::verify()
{
    auto entered = enter(QStringLiteral("verify"), account.imapHost);
    co_await entered;
    if (m_factory.onVerify)
        m_factory.onVerify(*this);
    connected = true;
}

QCoro::Task<> FakeSession::disconnect()
{
    auto entered = enter(QStringLiteral("disconnect"), {});
    co_await entered;
    // Disconnecting also ends the watch and drops both stored callbacks, so a later
    // startWatchingInbox() takes effect again.
    connected = false;
    watching = false;
    onInboxChange = {};
    onWatchUp = {};
}

QCoro::Task<> FakeSession::startWatchingInbox(std::function<void()> onChange, std::function<void()> onWatching)
{
    // A second call while watching returns with no journal entry and no gate.
    if (watching)
        co_return;
    auto entered = enter(QStringLiteral("watch"), {});
    co_await entered;
    watching = true;
    onInboxChange = std::move(onChange);
    onWatchUp = std::move(onWatching);
}

QCoro::Task<QList<Folder>> FakeSession::refreshFolders()
{
    auto entered = enter(QStringLiteral("refreshFolders"), {});
    co_await entered;
    if (m_factory.onRefreshFolders)
        co_return m_factory.onRefreshFolders(*this);
    // Without a callback, the folders already in the store are returned unchanged.
    co_return store->folders(account.id);
}

QCoro::Task<SyncOutcome> FakeSession::sync(qint64 folderId, int initialWindow, bool reconcile,
                                           std::function<void(const QList<MessageRecord> &)> onBatch)
{
    // Folder 7 with window 50 records "sync 7 50", and "sync 7 50 reconcile" when reconciling.
    auto entered = enter(QStringLiteral("sync"), QStringLiteral("%1 %2%3").arg(folderId).arg(initialWindow).arg(
                                                      reconcile ? QStringLiteral(" reconcile") : QString()));
    co_await entered;
    if (m_factory.onSync)
        co_return m_factory.onSync(*this, FakeSyncCall{folderId, initialWindow, reconcile, std::move(onBatch)});
    // Without onSync the outcome is default-constructed and onBatch is never called.
    co_return SyncOutcome{};
}

QCoro::Task<int> FakeSession::backfill(qint64 folderId, int count)
{
    auto entered = enter(QStringLiteral("backfill"), QStringLiteral("%1 %2").arg(folderId).arg(count));
    co_await entered;
    // Without a callback, backfill reports 0 messages; fetchBodies below does the same.
    co_return m_factory.onBackfill ? m_factory.onBackfill(*this, folderId, count) : 0;
}

QCoro::Task<int> FakeSession::fetchBodies(qint64 folderId, int limit)
{
    auto entered = enter(QStringLiteral("fetchBodies"), QStringLiteral("%1 %2").arg(folderId).arg(limit));
    co_await entered;
    co_return m_factory.onFetchBodies ? m_factory.onFetchBodies(*this, folderId, limit) : 0;
}

QCoro::Task<> FakeSession::ensureBody(qint64 messageId)
{
    auto entered = enter(QStringLiteral("ensureBody"), QString::number(messageId));
    co_await entered;
    if (m_factory.onEnsureBody)
        m_factory.onEnsureBody(*this, messageId);
}

QCoro::Task<bool> FakeSession::ensureInvite(qint64 messageId)
{
    auto entered = enter(QStringLiteral("ensureInvite"), QString::number(messageId));
    co_await entered;
    co_return m_factory.onEnsureInvite ? m_factory.onEnsureInvite(*this, messageId) : false;
}

QCoro::Task<QHash<QString, QString>> FakeSession::inlineImages(qint64 messageId)
{
    auto entered = enter(QStringLiteral("inlineImages"), QString::number(messageId));
    co_await entered;
    co_return m_factory.onInlineImages ? m_factory.onInlineImages(*this, messageId) : QHash<QString, QString>();
}

QCoro::Task<QByteArray> FakeSession::attachmentData(qint64 messageId, QString section)
{
    auto entered = enter(QStringLiteral("attachmentData"), QStringLiteral("%1 %2").arg(messageId).arg(section));
    co_await entered;
    co_return m_factory.onAttachmentData ? m_factory.onAttachmentData(*this, messageId, section) : QByteArray();
}

// The scripted bytes written as the real session writes them.
QCoro::Task<> FakeSession::saveAttachment(qint64 messageId, QString section, QString path)
{
    auto entered = enter(QStringLiteral("saveAttachment"), QStringLiteral("%1 %2").arg(messageId).arg(section));
    co_await entered;
    // The bytes come from the same callback as attachmentData(); without it an empty file is
    // written. QSaveFile writes aside and renames on commit, so a partial file never sits at path;
    // a failing mkpath, open, write or commit throws a server MailError.
    const QByteArray bytes =
        m_factory.onAttachmentData ? m_factory.onAttachmentData(*this, messageId, section) : QByteArray();
    QSaveFile file(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly) ||
        file.write(bytes) != bytes.size() || !file.commit())
        throw MailError::server(file.errorString());
}

QCoro::Task<> FakeSession::setFlag(SystemFlag flag, QList<qint64> uids, QString folderPath, bool enabled, qint64)
{
    // The trailing uidValidity is ignored. Setting seen on UIDs 3 and 5 in INBOX records "setFlag
    // +seen 3,5 INBOX".
    auto entered = enter(QStringLiteral("setFlag"), QStringLiteral("%1%2 %3 %4")
                                                        .arg(enabled ? QLatin1Char('+') : QLatin1Char('-'))
                                                        .arg(flagWord(flag), joined(uids), folderPath));
    co_await entered;
    if (m_factory.onSetFlag)
        m_factory.onSetFlag(*this, flag, uids, folderPath, enabled);
}

QCoro::Task<> FakeSession::move(QList<qint64> uids, QString fromPath, QString toPath, qint64)
{
    // Moving UIDs 3 and 5 from INBOX to Archive records "move 3,5 INBOX>Archive".
    auto entered = enter(QStringLiteral("move"), QStringLiteral("%1 %2>%3").arg(joined(uids), fromPath, toPath));
    co_await entered;
    if (m_factory.onMove)
        m_factory.onMove(*this, uids, fromPath, toPath);
}

// A callback wins; otherwise the all-mail folder, then the archive folder; with neither it throws
// missingFolder.
QCoro::Task<Folder> FakeSession::archiveFolder()
{
    auto entered = enter(QStringLiteral("archiveFolder"), {});
    co_await entered;
    if (m_factory.onArchiveFolder)
        co_return m_factory.onArchiveFolder(*this);
    if (auto all = store->folder(account.id, FolderRole::all))
        co_return *all;
    if (auto archive = store->folder(account.id, FolderRole::archive))
        co_return *archive;
    throw MailError::missingFolder(QStringLiteral("archive"));
}

// Nothing is created here: an existing folder of the role is returned, or missingFolder is thrown.
QCoro::Task<Folder> FakeSession::ensuredFolder(FolderRole role)
{
    auto entered = enter(QStringLiteral("ensuredFolder"), FolderRoles::rawValue(role));
    co_await entered;
    if (m_factory.onEnsuredFolder)
        co_return m_factory.onEnsuredFolder(*this, role);
    if (auto folder = store->folder(account.id, role))
        co_return *folder;
    throw MailError::missingFolder(FolderRoles::rawValue(role));
}

QCoro::Task<> FakeSession::appendToSent(QByteArray message, QDateTime)
{
    // Only the message's size is journaled.
    auto entered = enter(QStringLiteral("appendToSent"), QString::number(message.size()));
    co_await entered;
    if (m_factory.onAppendToSent)
        m_factory.onAppendToSent(*this, message);
}

namespace {

// Journals each call in the same text as FakeSession, but with serial -1 and with folder paths in
// place of ids, then forwards it to the real session. The Running guard lives across the co_await,
// so the count covers the whole call, whether it returns or throws.
class RecordingSession final : public SessionInterface {
public:
    RecordingSession(FakeSessionFactory &factory, std::shared_ptr<SessionInterface> inner, Account account,
                     std::shared_ptr<Store> store, std::shared_ptr<int> running)
        : m_factory(factory), m_inner(std::move(inner)), m_account(std::move(account)), m_store(std::move(store)),
          m_running(std::move(running))
    {
    }

    // Forwarded with no journal entry and no count.
    void shareSignIn(std::shared_ptr<SignInGate> gate) override { m_inner->shareSignIn(std::move(gate)); }
    QCoro::Task<> verify() override
    {
        const Running running = note(QStringLiteral("verify"), m_account.imapHost);
        auto call = m_inner->verify();
        co_await call;
    }
    QCoro::Task<> disconnect() override
    {
        const Running running = note(QStringLiteral("disconnect"), {});
        auto call = m_inner->disconnect();
        co_await call;
    }
    QCoro::Task<> startWatchingInbox(std::function<void()> onChange, std::function<void()> onWatching) override
    {
        const Running running = note(QStringLiteral("watch"), {});
        auto call = m_inner->startWatchingInbox(std::move(onChange), std::move(onWatching));
        co_await call;
    }
    QCoro::Task<QList<Folder>> refreshFolders() override
    {
        const Running running = note(QStringLiteral("refreshFolders"), {});
        auto call = m_inner->refreshFolders();
        co_return co_await call;
    }
    QCoro::Task<SyncOutcome> sync(qint64 folderId, int initialWindow, bool reconcile,
                                  std::function<void(const QList<MessageRecord> &)> onBatch) override
    {
        const Running running = note(QStringLiteral("sync"), QStringLiteral("%1 %2%3").arg(path(folderId)).arg(initialWindow).arg(
                                                                 reconcile ? QStringLiteral(" reconcile") : QString()));
        auto call = m_inner->sync(folderId, initialWindow, reconcile, std::move(onBatch));
        co_return co_await call;
    }
    QCoro::Task<int> backfill(qint64 folderId, int count) override
    {
        const Running running = note(QStringLiteral("backfill"), QStringLiteral("%1 %2").arg(path(folderId)).arg(count));
        auto call = m_inner->backfill(folderId, count);
        co_return co_await call;
    }
    QCoro::Task<int> fetchBodies(qint64 folderId, int limit) override
    {
        const Running running = note(QStringLiteral("fetchBodies"), QStringLiteral("%1 %2").arg(path(folderId)).arg(limit));
        auto call = m_inner->fetchBodies(folderId, limit);
        co_return co_await call;
    }
    QCoro::Task<> ensureBody(qint64 messageId) override
    {
        const Running running = note(QStringLiteral("ensureBody"), QString::number(messageId));
        auto call = m_inner->ensureBody(messageId);
        co_await call;
    }
    QCoro::Task<bool> ensureInvite(qint64 messageId) override
    {
        const Running running = note(QStringLiteral("ensureInvite"), QString::number(messageId));
        auto call = m_inner->ensureInvite(messageId);
        co_return co_await call;
    }
    QCoro::Task<QHash<QString, QString>> inlineImages(qint64 messageId) override
    {
        const Running running = note(QStringLiteral("inlineImages"), QString::number(messageId));
        auto call = m_inner->inlineImages(messageId);
        co_return co_await call;
    }
    QCoro::Task<QByteArray> attachmentData(qint64 messageId, QString section) override
    {
        const Running running = note(QStringLiteral("attachmentData"), QStringLiteral("%1 %2").arg(messageId).arg(section));
        auto call = m_inner->attachmentData(messageId, section);
        co_return co_await call;
    }
    QCoro::Task<> saveAttachment(qint64 messageId, QString section, QString path) override
    {
        const Running running = note(QStringLiteral("saveAttachment"), QStringLiteral("%1 %2").arg(messageId).arg(section));
        auto call = m_inner->saveAttachment(messageId, section, path);
        co_await call;
    }
    QCoro::Task<> setFlag(SystemFlag flag, QList<qint64> uids, QString folderPath, bool enabled,
                          qint64 uidValidity) override
    {
        const Running running = note(QStringLiteral("setFlag"), QStringLiteral("%1%2 %3 %4")
                                                                    .arg(enabled ? QLatin1Char('+') : QLatin1Char('-'))
                                                                    .arg(flagWord(flag), joined(uids), folderPath));
        auto call = m_inner->setFlag(flag, uids, folderPath, enabled, uidValidity);
        co_await call;
    }
    QCoro::Task<> move(QList<qint64> uids, QString fromPath, QString toPath, qint64 uidValidity) override
    {
        const Running running = note(QStringLiteral("move"), QStringLiteral("%1 %2>%3").arg(joined(uids), fromPath, toPath));
        auto call = m_inner->move(uids, fromPath, toPath, uidValidity);
        co_await call;
    }
    QCoro::Task<Folder> archiveFolder() override
    {
        const Running running = note(QStringLiteral("archiveFolder"), {});
        auto call = m_inner->archiveFolder();
        co_return co_await call;
    }
    QCoro::Task<Folder> ensuredFolder(FolderRole role) override
    {
        const Running running = note(QStringLiteral("ensuredFolder"), FolderRoles::rawValue(role));
        auto call = m_inner->ensuredFolder(role);
        co_return co_await call;
    }
    QCoro::Task<> appendToSent(QByteArray message, QDateTime sentAt) override
    {
        const Running running = note(QStringLiteral("appendToSent"), QString::number(message.size()));
        auto call = m_inner->appendToSent(message, sentAt);
        co_await call;
    }

private:
    // A call counts as running while its guard lives: to the end of its
    // coroutine, whether it returns or throws.
    struct Running {
        std::shared_ptr<int> count;
        // The count is shared with the factory's m_running. Copying is deleted so each increment
        // has exactly one decrement; note() can still return one by value because a returned
        // prvalue is never copied.
        explicit Running(std::shared_ptr<int> running) : count(std::move(running)) { ++*count; }
        ~Running() { --*count; }
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;
    };
    Running note(const QString &operation, const QString &arguments)
    {
        m_factory.calls.append({m_account.id, -1, operation,
                                arguments.isEmpty() ? operation : operation + QLatin1Char(' ') + arguments});
        return Running(m_running);
    }
    QString path(qint64 folderId) const
    {
        // Folder 4 with path "INBOX" gives "INBOX"; an id the store does not know, such as 99,
        // gives "99".
        const auto folder = m_store->folder(folderId);
        return folder ? folder->path : QString::number(folderId);
    }

    FakeSessionFactory &m_factory;
    std::shared_ptr<SessionInterface> m_inner;
    Account m_account;
    std::shared_ptr<Store> m_store;
    std::shared_ptr<int> m_running;
};

} // namespace

// Each session from the real factory is wrapped. The lambda captures this, so this factory must
// outlive the returned factory and its sessions.
SessionFactory FakeSessionFactory::recording(SessionFactory real)
{
    return [this, real](const Account &account, std::shared_ptr<Store> store, PasswordProvider provider) {
        auto inner = real(account, store, std::move(provider));
        return std::shared_ptr<SessionInterface>(
            std::make_shared<RecordingSession>(*this, std::move(inner), account, std::move(store), m_running));
    };
}

FakeSessionFactory::FakeSessionFactory() = default;

FakeSessionFactory::~FakeSessionFactory()
{
    // m_closing is set and every hold dropped before each waiting operation is released. keys()
    // returns a copy, so release() may change m_waiting during the loop.
    m_closing = true;
    m_held.clear();
    for (const QString &operation : m_waiting.keys())
        release(operation);
}

SessionFactory FakeSessionFactory::factory()
{
    // serial is the session's index in made, 0 for the first. made keeps the sessions alive after
    // the engine drops them, so tests can inspect them.
    return [this](const Account &account, std::shared_ptr<Store> store, PasswordProvider provider) {
        auto session = std::make_shared<FakeSession>(*this, account, std::move(store), std::move(provider),
                                                     int(made.size()));
        made.append(session);
        return std::shared_ptr<SessionInterface>(session);
    };
}

// An empty accountId selects every account; texts keep the order of the calls.
QStringList FakeSessionFactory::journal(const QString &accountId) const
{
    QStringList texts;
    for (const Call &call : calls)
        if (accountId.isEmpty() || call.accountId == accountId)
            texts.append(call.text);
    return texts;
}

QStringList FakeSessionFactory::journal(const QString &accountId, const QString &operation) const
{
    QStringList texts;
    for (const Call &call : calls)
        if ((accountId.isEmpty() || call.accountId == accountId) && call.operation == operation)
            texts.append(call.text);
    return texts;
}

QList<std::shared_ptr<FakeSession>> FakeSessionFactory::sessionsOf(const QString &accountId) const
{
    QList<std::shared_ptr<FakeSession>> sessions;
    for (const auto &session : made)
        if (session->account.id == accountId)
            sessions.append(session);
    return sessions;
}

// Asks the newest session of the account; nullopt when there is no session or it has no provider.
std::optional<QString> FakeSessionFactory::passwordSeenBy(const QString &accountId) const
{
    const auto sessions = sessionsOf(accountId);
    if (sessions.isEmpty() || !sessions.last()->passwordProvider)
        return std::nullopt;
    return sessions.last()->passwordProvider();
}

void FakeSessionFactory::hold(const QString &operation)
{
    m_held.insert(operation);
}

// Drops the hold, then resumes every call parked under this key.
void FakeSessionFactory::release(const QString &operation)
{
    m_held.remove(operation);
    const auto handles = m_waiting.take(operation);
    for (auto handle : handles)
        handle.resume();
}

void FakeSessionFactory::releaseOne(const QString &operation)
{
    // operator[] adds an empty list for an unknown key, which then returns at once.
    auto &handles = m_waiting[operation];
    if (handles.isEmpty())
        return;
    auto handle = handles.takeFirst();
    // The oldest call passes; the others keep waiting.
    const bool held = m_held.contains(operation);
    // The resumed call runs inside resume(); the hold, if there was one, is put back afterwards so
    // the key stays held for the next calls.
    handle.resume();
    if (held)
        m_held.insert(operation);
}

int FakeSessionFactory::waiting(const QString &operation) const
{
    // value() leaves the map unchanged; an unknown key gives 0.
    return int(m_waiting.value(operation).size());
}

Account testAccount(const QString &id, const QString &provider, qint64 sortOrder)
{
    Account account;
    account.id = id;
    account.email = id + QStringLiteral("@example.org");
    account.name = id;
    account.displayName = QStringLiteral("Tester");
    account.colorHex = QStringLiteral("#3478F6");
    account.provider = provider;
    account.imapHost = QStringLiteral("imap.example.org");
    account.imapPort = 993;
    account.smtpHost = QStringLiteral("smtp.example.org");
    account.smtpPort = 465;
    account.username = account.email;
    account.sortOrder = sortOrder;
    account.createdAt = 1'700'000'000 + double(sortOrder);
    return account;
}

// messageId combines account, folder id and uid, so it differs for each; a folder without an id
// counts as 0. The date is one second later per uid, and uid 3 gets the subject "Message 3".
MessageRecord testMessage(const Account &account, const Folder &folder, qint64 uid, const QString &threadId,
                          bool isRead, qint64 size)
{
    MessageRecord record(account.id, folder.id.value_or(0), uid);
    record.messageId = QStringLiteral("<%1.%2.%3@example.org>").arg(account.id).arg(folder.id.value_or(0)).arg(uid);
    record.threadId = threadId;
    record.subject = QStringLiteral("Message %1").arg(uid);
    record.fromName = QStringLiteral("Sender");
    record.fromAddress = QStringLiteral("sender@example.net");
    record.date = 1'700'000'000 + double(uid);
    record.isRead = isRead;
    record.size = size;
    return record;
}

// The message is inserted with its folder's role; the first inserted record is returned, or a
// default one if none was.
MessageRecord storeMessage(Store &store, const Account &account, const Folder &folder, qint64 uid,
                           const QString &threadId, bool isRead, qint64 size)
{
    const auto inserted = store.insertHeaders({testMessage(account, folder, uid, threadId, isRead, size)},
                                              folder.folderRole());
    return inserted.value(0);
}

} // namespace Velk::Testing

#include "Records/Log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QFile>
#include <QFileInfo>

namespace Velk::Testing {

EngineRig::EngineRig()
    : store(std::make_shared<Store>()), clock(std::make_shared<ManualClock>())
{
    // Pending log writes are flushed before the size is taken, so logLines() shows only lines
    // written after this point.
    VelkLog::waitUntilWritten();
    m_logStart = QFileInfo(VelkLog::url()).size();
    auto &notifications = MailNotifications::shared();
    // Each mailChanged adds "changed"; each newMail adds "new" and keeps the mail in newMail.
    m_changed = QObject::connect(&notifications, &MailNotifications::mailChanged,
                                 [this] { m_notices.append(QStringLiteral("changed")); });
    m_new = QObject::connect(&notifications, &MailNotifications::newMail, [this](const NewMail &mail) {
        m_notices.append(QStringLiteral("new"));
        newMail.append(mail);
    });
}

EngineRig::~EngineRig()
{
    // The connections go first so no late signal reaches this rig while it is torn down; the
    // engine is then destroyed and its queued events delivered.
    QObject::disconnect(m_changed);
    QObject::disconnect(m_new);
    engine.reset();
    deliverQueued();
    // Work the engine left in the background (a password removed) may
    // still use the passwords held here.
    Velk::backgroundPool()->waitForDone();
}

MailEngine &EngineRig::makeEngine(bool offline)
{
    // The old engine is destroyed before the new one is built, so two engines never exist at once;
    // each shares this rig's store, clock, session factory and keychain.
    engine.reset();
    engine = std::make_unique<MailEngine>(store, offline, sessions.factory(), keychain(), clock);
    return *engine;
}

KeychainAccess EngineRig::keychain()
{
    KeychainAccess access;
    // A missing id gives nullopt, unlike a stored empty password. setPassword takes the password
    // first and the id second.
    access.password = [this](const QString &id) -> std::optional<QString> {
        if (!passwords.contains(id))
            return std::nullopt;
        return passwords.value(id);
    };
    access.setPassword = [this](const QString &password, const QString &id) { passwords.insert(id, password); };
    access.deletePassword = [this](const QString &id) { passwords.remove(id); };
    return access;
}

Account EngineRig::storeAccount(const QString &id, const QString &provider, qint64 sortOrder)
{
    const Account account = testAccount(id, provider, sortOrder);
    store->save(account);
    // Six folders, one per role, with Projects as the only folder of role other.
    store->upsertFolder(id, QStringLiteral("INBOX"), QStringLiteral("Inbox"), FolderRole::inbox);
    store->upsertFolder(id, QStringLiteral("Sent"), QStringLiteral("Sent"), FolderRole::sent);
    store->upsertFolder(id, QStringLiteral("Archive"), QStringLiteral("Archive"), FolderRole::archive);
    store->upsertFolder(id, QStringLiteral("Trash"), QStringLiteral("Trash"), FolderRole::trash);
    store->upsertFolder(id, QStringLiteral("Junk"), QStringLiteral("Junk"), FolderRole::junk);
    store->upsertFolder(id, QStringLiteral("Projects"), QStringLiteral("Projects"), FolderRole::other);
    return account;
}

Folder EngineRig::folder(const QString &accountId, FolderRole role) const
{
    // value() throws std::bad_optional_access when the account has no folder of this role.
    return store->folder(accountId, role).value();
}

Folder EngineRig::folder(const QString &accountId, const QString &path) const
{
    for (const Folder &folder : store->folders(accountId))
        if (folder.path == path)
            return folder;
    throw std::runtime_error("no such folder");
}

QStringList EngineRig::logLines() const
{
    VelkLog::waitUntilWritten();
    QFile file(VelkLog::url());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Reading starts at the size measured when the rig was built. The 24-character timestamp is
    // cut from each line, and lines of 24 bytes or fewer, such as the empty one after the last
    // newline, are dropped.
    file.seek(m_logStart);
    QStringList lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // "yyyy-MM-dd HH:mm:ss.SSS " comes first.
        if (line.size() > 24)
            lines.append(QString::fromUtf8(line.mid(24)));
    }
    return lines;
}

QStringList EngineRig::notices()
{
    // Queued signals are delivered first so their notices are counted.
    deliverQueued();
    return m_notices;
}

void EngineRig::clearNotices()
{
    deliverQueued();
    m_notices.clear();
    newMail.clear();
}

void detail::deliverQueuedEvents()
{
    EngineRig::deliverQueued();
}

// An exception is stored, not thrown on; done becomes true either way, which waitUntil() watches.
QCoro::Task<> detail::capture(QCoro::Task<> task, std::exception_ptr &error, bool &done)
{
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

void detail::waitUntil(const bool &done)
{
    if (done)
        return;
    // Real sessions resume their callers through the event loop; the tick
    // keeps the wait from blocking past the deadline.
    QTimer tick;
    tick.start(50);
    // Events are processed for up to 60 s; if done is still false by then, a runtime_error is
    // thrown.
    QDeadlineTimer deadline(60'000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (!done)
        throw std::runtime_error("the operation did not finish");
}

void EngineRig::deliverQueued()
{
    // processEvents() runs what is pending, and sendPostedEvents() then sends what that posted.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

} // namespace Velk::Testing
