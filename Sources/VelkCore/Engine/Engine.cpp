#include "Engine/Engine.h"

#include "Records/Log.h"
#include "Records/MailError.h"
#include "Sessions/MailSession.h"
#include "Sessions/SignInGate.h"
#include "Store/Store.h"

#include <QSet>

namespace Velk {

MailEngine::MailEngine(std::shared_ptr<Store> store, bool offline, SessionFactory makeSession,
                       KeychainAccess keychain, std::shared_ptr<EngineClock> clock)
    : m_store(std::move(store)), m_offline(offline), m_makeSession(std::move(makeSession)),
      m_keychain(std::move(keychain)), m_clock(std::move(clock))
{
    // Made here, on the main thread, before any session thread can ask.
    MailNotifications::shared();
    try {
        m_accounts = m_store->accounts();
    } catch (...) {
    }
}

MailEngine::~MailEngine()
{
    *m_alive = false;
    // Sleeping tasks wake inline, see the engine gone and end; tasks waiting
    // on a session end when their operation does.
    auto cancelAll = [](auto &tasks) {
        for (const CancelToken &token : tasks)
            token->cancel();
    };
    cancelAll(m_timers);
    cancelAll(m_commitTasks);
    cancelAll(m_syncTasks);
    cancelAll(m_inboxTasks);
    cancelAll(m_backfillTasks);
    if (m_outboxTimer)
        m_outboxTimer->cancel();
    m_passToken->cancel();
}

void MailEngine::start()
{
    reloadAccounts();
    showAbandonedRows();
    putBackInterruptedSends();
    if (m_offline)
        return;
    scheduleOutbox();
    for (const Account &account : std::as_const(m_accounts))
        startAccount(account);
    for (auto [period, work] : {std::pair{&MailEngine::m_syncPeriod, &MailEngine::syncAll},
                                std::pair{&MailEngine::m_wakePeriod, &MailEngine::wakeSnoozed}}) {
        auto token = std::make_shared<TaskToken>();
        m_timers.append(token);
        repeat(period, work, token);
    }
}

void MailEngine::syncAll()
{
    if (m_offline)
        return;
    const QList<Account> accounts = m_accounts;
    for (const Account &account : accounts)
        sync(account.id, false);
}

QCoro::Task<> MailEngine::repeat(double MailEngine::*period, void (MailEngine::*work)(), CancelToken token)
{
    const auto alive = m_alive;
    const auto clock = m_clock;
    while (!token->isCancelled()) {
        auto nap = clock->sleep(this->*period, token); // named: g++ 12 destroys a temporary awaiter twice
        co_await nap;
        if (token->isCancelled() || !*alive)
            co_return;
        (this->*work)();
    }
}

void MailEngine::reloadAccounts()
{
    try {
        m_accounts = m_store->accounts();
    } catch (...) {
        m_accounts.clear();
    }
}

// Staged changes live only in memory: a row still hidden when the engine
// starts belongs to a change that never committed (the process ended inside
// its undo window or during its commit), and would otherwise stay invisible
// for good. The next sync reconciles it with the server.
void MailEngine::showAbandonedRows()
{
    QSet<qint64> staged;
    for (const PendingChange &change : std::as_const(m_pending))
        for (qint64 id : change.messageIds)
            staged.insert(id);
    try {
        QList<qint64> hidden;
        m_store->db().read([&](Sql::Connection &db) {
            auto statement = db.prepare("SELECT id FROM message INDEXED BY message_hidden WHERE hidden = 1");
            while (statement.step())
                hidden.append(statement.int64(0));
        });
        hidden.removeIf([&](qint64 id) { return staged.contains(id); });
        if (!hidden.isEmpty())
            m_store->update(hidden, QStringLiteral("hidden"), Store::ColumnValue(false));
    } catch (...) {
    }
}

std::optional<Account> MailEngine::liveAccount(const QString &id) const
{
    if (m_removing.contains(id))
        return std::nullopt;
    for (const Account &account : m_accounts)
        if (account.id == id)
            return account;
    return std::nullopt;
}

std::shared_ptr<SessionInterface> MailEngine::makeSession(const Account &account)
{
    // Runs on the session's thread: it reads the keychain by id and touches
    // nothing of the engine.
    PasswordProvider provider = [read = m_keychain.password, id = account.id]() -> std::optional<QString> {
        if (!read)
            return std::nullopt;
        return read(id);
    };
    auto made = m_makeSession(account, m_store, std::move(provider));
    made->shareSignIn(signInGate(account.id));
    return made;
}

std::shared_ptr<SignInGate> MailEngine::signInGate(const QString &accountId)
{
    if (auto found = m_signIns.value(accountId))
        return found;
    // Told on a session's thread: only hands a notice to the main thread.
    auto gate = std::make_shared<SignInGate>([alive = m_alive, engine = this, accountId] {
        QMetaObject::invokeMethod(
            &MailNotifications::shared(),
            [alive, engine, accountId] {
                if (*alive)
                    engine->signInChanged(accountId);
            },
            Qt::QueuedConnection);
    });
    m_signIns.insert(accountId, gate);
    return gate;
}

void MailEngine::signInChanged(const QString &accountId)
{
    const std::shared_ptr<SignInGate> gate = m_signIns.value(accountId);
    const std::optional<Account> account = liveAccount(accountId);
    if (!gate || !account)
        return;
    // Whichever operation met the refusal, the account says so at once.
    if (const std::exception_ptr refusal = gate->refusal()) {
        editStatus(accountId, [&](AccountStatus &status) { status.error = userText(refusal); });
        postMailChanged();
        return;
    }
    // Signed in again: the watch, which stopped at the refusal, and what
    // waited for the server go on.
    watchInbox(*account, fastSession(*account));
    serverAnswered(accountId);
}

std::shared_ptr<SessionInterface> MailEngine::session(const Account &account)
{
    if (auto found = m_sessions.value(account.id))
        return found;
    auto made = makeSession(account);
    m_sessions.insert(account.id, made);
    return made;
}

std::shared_ptr<SessionInterface> MailEngine::fastSession(const Account &account)
{
    if (auto found = m_fastSessions.value(account.id))
        return found;
    auto made = makeSession(account);
    m_fastSessions.insert(account.id, made);
    return made;
}

void MailEngine::startAccount(const Account &account)
{
    // Its sign-in passed when it was added: a refusal now is no wrong port.
    MailSession::noteReached(account.imapHost, account.imapPort);
    session(account);
    sync(account.id, false);
    watchInbox(account, fastSession(account));
}

QCoro::Task<> MailEngine::watchInbox(Account account, std::shared_ptr<SessionInterface> session)
{
    const auto alive = m_alive;
    MailEngine *engine = this;
    // Called from the watch's own task: logs, then hands an inbox check to
    // the main thread, where the engine is looked at.
    auto onChange = [alive, engine, provider = account.provider, id = account.id] {
        VelkLog::write(QStringLiteral("push ") + provider + QStringLiteral(": the server reported an inbox change"));
        QMetaObject::invokeMethod(
            &MailNotifications::shared(),
            [alive, engine, id] {
                if (*alive)
                    engine->sync(id, true);
            },
            Qt::QueuedConnection);
    };
    // The watch is up again, so the server answers: an old warning goes.
    auto onWatching = [alive, engine, id = account.id] {
        QMetaObject::invokeMethod(
            &MailNotifications::shared(),
            [alive, engine, id] {
                if (*alive)
                    engine->serverAnswered(id);
            },
            Qt::QueuedConnection);
    };
    try {
        auto startWatchingInboxCall = session->startWatchingInbox(std::move(onChange), std::move(onWatching));
        co_await startWatchingInboxCall;
    } catch (...) {
        // The watch restarts itself after failures; nothing to tell.
    }
}

void MailEngine::editStatus(const QString &accountId, const std::function<void(AccountStatus &)> &edit)
{
    AccountStatus status = m_status.value(accountId);
    edit(status);
    m_status.insert(accountId, status);
}

void MailEngine::retryWhatFailed(const QString &accountId, bool fullSync)
{
    retryFailedBodies(accountId, fullSync);
    sendWaitingFlags(accountId, fullSync);
    saveSentCopies(accountId, fullSync);
}

void MailEngine::serverAnswered(const QString &accountId)
{
    retryWhatFailed(accountId, false);
    const std::optional<QString> error = m_status.value(accountId).error;
    // What delivery reported is about the outgoing server; delivery clears
    // it. A folder that fails is named until that folder syncs, and a
    // refused Sent copy's notice stays until a copy is saved.
    const std::optional<QString> standing = standingNotice(accountId);
    // A change given up is said until the next good full sync.
    const std::optional<QString> unsaved = unsavedChangeNotice(accountId);
    if (!error || *error == retryNotice() || *error == failedNotice() || isFolderFailure(accountId, *error) ||
        error == standing || error == unsaved)
        return;
    editStatus(accountId, [&](AccountStatus &status) { status.error = standing ? standing : unsaved; });
    postMailChanged();
}

void MailEngine::postMailChanged() const
{
    MailNotifications::shared().postMailChanged();
}

QString MailEngine::userText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MailError &mailError) {
        return mailError.description();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
    }
    return QStringLiteral("Unknown error");
}

QString MailEngine::plainText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MailError &mailError) {
        return mailError.textualForm();
    } catch (const std::exception &other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

} // namespace Velk
