/*
 * Core::connected runs on the gate's thread: it opens and signs in a client on first use and keeps
 * it. abortLive, called outside the gate, bumps the shared generation and aborts the live client.
 * Both go through liveMutex, so a connection older than an abort is replaced at its next use. A
 * look-ahead queue of block futures, under its own mutex, serves one folder and take at a time.
 * Destruction and disconnect cancel that queue, abort the live client and queue the connection's
 * drop on the gate.
 */
#include "Sessions/MailSession.h"

#include "Sessions/MailSessionCore.h"
#include "Net/ImapClient.h"

#include <utility>

namespace Velk {

namespace {

Net::TransportSecurity transportSecurity(MailSession::Security security)
{
    switch (security) {
    case MailSession::Security::implicitTLS: return Net::TransportSecurity::implicitTls;
    case MailSession::Security::startTLS: return Net::TransportSecurity::startTls;
    case MailSession::Security::plain: return Net::TransportSecurity::plain;
    }
    return Net::TransportSecurity::startTls;
}

} // namespace

QByteArray uidSet(const QList<qint64> &uids)
{
    QList<quint32> numbers;
    numbers.reserve(uids.size());
    for (qint64 uid : uids)
        numbers.append(quint32(uid));
    return Net::ImapSet::fromNumbers(numbers);
}

// ---- the connection, on the gate's thread

std::unique_ptr<Net::ImapClient> MailSession::Core::newClient() const
{
    Net::ImapOptions imap;
    imap.host = account.imapHost;
    imap.port = quint16(account.imapPort);
    imap.security = transportSecurity(MailSession::security(account.imapHost, account.imapPort));
    imap.extraCaCertificates = options.extraCaCertificates;
    imap.connectTimeoutMs = options.connectTimeoutMs;
    imap.readTimeoutMs = options.readTimeoutMs;
    imap.responseLimit = 8 * 1024 * 1024;
    return std::make_unique<Net::ImapClient>(imap);
}

namespace {

// A NO or BAD to the login is the server refusing the user name and
// password, except the code that asks for a later try.
bool refusesSignIn(const Net::NetError &error)
{
    return (error.kind() == Net::NetError::Kind::no || error.kind() == Net::NetError::Kind::bad) &&
           !error.text().startsWith(QLatin1String("[UNAVAILABLE]"));
}

} // namespace

void MailSession::Core::signIn(Net::ImapClient &client) const
{
    // An unset provider counts as no password. A missing or empty one throws before the shared
    // sign-in gate is entered or any socket is opened.
    const std::optional<QString> password = passwordProvider ? passwordProvider() : std::nullopt;
    if (!password || password->isEmpty())
        throw MailError::noPassword();
    if (signInGate)
        signInGate->enter();
    client.connect();
    // Recorded once the connection opens and before the login, so the host and port count as
    // reached even when the login is then refused.
    MailSession::noteReached(account.imapHost, account.imapPort);
    try {
        client.login(account.username, *password);
    } catch (const Net::NetError &error) {
        if (!refusesSignIn(error))
            throw;
        // The refusal becomes a MailError with the signInRefused cause. The same exception object
        // is handed to the shared gate and thrown to the caller.
        const std::exception_ptr refusal = std::make_exception_ptr(
            MailError::server(MailSession::sentence(std::current_exception()), MailError::Cause::signInRefused));
        if (signInGate)
            signInGate->refused(refusal);
        std::rethrow_exception(refusal);
    }
    if (signInGate)
        signInGate->signedIn();
}

Net::ImapClient &MailSession::Core::connected()
{
    if (closing)
        throw MailError::server(QStringLiteral("The session was closed."), MailError::Cause::dropped);
    // abortLive bumped the generation after this connection opened, so it is torn down and a new
    // one is opened below.
    if (server && serverGeneration != generation.load())
        dropConnection();
    if (server)
        return *server;
    std::unique_ptr<Net::ImapClient> client = newClient();
    quint64 opening = 0;
    {
        // Read under the same mutex abortLive takes. An abort before this block gives the new
        // client the new number. An abort after it finds live set and aborts the client: with
        // generation 4, serverGeneration stays 4 against 5, and the next call drops it.
        std::lock_guard lock(liveMutex);
        opening = generation.load();
        live = client.get();
    }
    try {
        signIn(*client);
    } catch (...) {
        std::lock_guard lock(liveMutex);
        live = nullptr; // the half-open client goes with the exception
        throw;
    }
    server = std::move(client);
    // This is the number read before sign-in, not the current one, so an abort during sign-in
    // still marks this connection stale.
    serverGeneration = opening;
    return *server;
}

void MailSession::Core::dropConnection()
{
    {
        // Cleared under the mutex before the client is destroyed, so abortLive on another thread
        // never aborts a freed client.
        std::lock_guard lock(liveMutex);
        live = nullptr;
    }
    if (server)
        server->disconnect();
    server.reset();
}

void MailSession::Core::abortLive()
{
    std::lock_guard lock(liveMutex);
    generation.fetch_add(1);
    if (live)
        live->abort();
}

void MailSession::Core::extendLookAhead(qint64 folderId, quint32 take, const AskAhead &ask)
{
    std::lock_guard lock(lookAheadMutex);
    // A queue built for another folder or take is cancelled: the flag shared with each ask is
    // cleared before the queue empties.
    if (!lookAhead.empty() && (lookAhead.front().folderId != folderId || lookAhead.front().take != take)) {
        for (LookAhead &kept : lookAhead)
            kept.wanted->store(false);
        lookAhead.clear();
    }
    // Tops the queue up to lookAheadDepth; each new ask gets the lowest marker of the entry before
    // it, and the first gets none. With depth 3 and one entry kept, two asks are made, the first
    // chained to the kept entry.
    while (lookAhead.size() < std::size_t(lookAheadDepth)) {
        auto wanted = std::make_shared<std::atomic<bool>>(true);
        auto lowest = std::make_shared<std::atomic<quint32>>(0);
        auto after = lookAhead.empty() ? nullptr : lookAhead.back().lowest;
        lookAhead.push_back({folderId, take, wanted, lowest, ask(wanted, lowest, after)});
    }
}

std::optional<QFuture<MailSession::Core::AheadBlock>> MailSession::Core::takeLookAhead(qint64 folderId, quint32 take)
{
    std::lock_guard lock(lookAheadMutex);
    if (lookAhead.empty())
        return std::nullopt;
    if (lookAhead.front().folderId != folderId || lookAhead.front().take != take) {
        for (LookAhead &kept : lookAhead)
            kept.wanted->store(false);
        lookAhead.clear();
        return std::nullopt;
    }
    QFuture<AheadBlock> first = lookAhead.front().fetched;
    lookAhead.pop_front();
    return first;
}

void MailSession::Core::dropLookAhead()
{
    std::lock_guard lock(lookAheadMutex);
    for (LookAhead &kept : lookAhead)
        kept.wanted->store(false);
    lookAhead.clear();
}

// ---- the session

MailSession::MailSession(Account account, std::shared_ptr<Store> store, PasswordProvider passwordProvider,
                         Options options)
    : m_account(account), m_store(store), m_core(std::make_shared<Core>()),
      m_gate(std::make_shared<SessionGate>(QStringLiteral("session ") + account.id))
{
    m_core->account = std::move(account);
    m_core->store = std::move(store);
    m_core->passwordProvider = std::move(passwordProvider);
    m_core->options = std::move(options);
}

MailSession::~MailSession()
{
    // Nothing here waits on a server: the connections are cut, and what is
    // queued fails at once, so a hung server holds no quit.
    m_core->closing = true;
    m_core->dropLookAhead();
    m_core->abortLive();
    if (m_watch)
        m_stoppedWatches.push_back(std::move(m_watch));
    // All watches are aborted before any is released, so their waits overlap instead of adding up.
    for (const auto &watch : m_stoppedWatches)
        watch->abort();
    for (const auto &watch : m_stoppedWatches)
        watch->release(2000);
    // The gate's destructor runs what is queued, then ends its thread; a
    // coroutine still awaiting holds its own reference.
    auto core = m_core;
    m_gate->submit([core] { core->dropConnection(); });
}

void MailSession::shareSignIn(std::shared_ptr<SignInGate> gate)
{
    m_core->signInGate = std::move(gate);
}

SessionFactory MailSession::factory(Options options)
{
    return [options](const Account &account, std::shared_ptr<Store> store, PasswordProvider passwordProvider) {
        return std::make_shared<MailSession>(account, std::move(store), std::move(passwordProvider), options);
    };
}

QCoro::Task<> MailSession::verify()
{
    auto core = m_core;
    auto gate = m_gate;
    auto pending1 = withServer(core, *gate, [](Net::ImapClient &) {});
    co_await pending1;
}

QCoro::Task<> MailSession::disconnect()
{
    if (m_watch) {
        m_watch->cancel();
        m_stoppedWatches.push_back(std::move(m_watch));
        m_watch.reset();
    }
    // Not through the queue's order: the command under way (or the next one)
    // fails as a lost connection, and nothing queued later reuses it.
    m_core->dropLookAhead();
    m_core->abortLive();
    auto core = m_core;
    (void)m_gate->submit([core] {
        if (core->server && core->serverGeneration != core->generation.load())
            core->dropConnection();
    });
    co_return;
}

} // namespace Velk
