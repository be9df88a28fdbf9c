#pragma once
// Inside a mail session: the connection kept on the gate's thread, the
// single retry on a fresh connection, and the hop to a pool thread for
// store work. Only the session's own sources include this.

#include "Records/Background.h"
#include "Records/MailError.h"
#include "Sessions/MailSession.h"
#include "Net/ImapClient.h"
#include "Net/NetError.h"
#include "Sessions/SessionGate.h"
#include "Sessions/SignInGate.h"
#include "Store/Store.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QPromise>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace Velk {

struct MailSession::Core {
    Account account;
    std::shared_ptr<Store> store;
    PasswordProvider passwordProvider;
    Options options;
    // Shared with the account's other sessions; may be null.
    std::shared_ptr<SignInGate> signInGate;

    // Bumped by disconnect(): a connection opened before it is not reused.
    std::atomic<quint64> generation{0};
    // Set as the session goes: what is still queued fails at once instead
    // of opening a connection nobody waits for.
    std::atomic<bool> closing{false};
    // The client the gate is opening or using, for disconnect() to abort
    // from its own thread. Guards `live` and the bump of `generation`, so a
    // client opened after a disconnect is never aborted by it.
    std::mutex liveMutex;
    Net::ImapClient *live = nullptr;
    // From any thread: bumps the generation and aborts the live client.
    void abortLive();

    // The next backfill blocks, asked for while the current one is stored:
    // a few blocks ahead, so that the server and the parser never wait for
    // the store. They are kept apart from the resume point, which moves only
    // when a block is committed, so losing them loses nothing.
    static constexpr int lookAheadDepth = 2;
    struct AheadBlock {
        quint32 below = 0; // the block lies below this UID
        QList<MessageRecord> records;
        QList<Net::ImapMessage> messages; // as fetched, until they are records
        QList<qint64> setAside; // what the server could not give
    };
    struct LookAhead {
        qint64 folderId = 0;
        quint32 take = 0;
        std::shared_ptr<std::atomic<bool>> wanted;
        // The lowest UID of the block once it came, where the block asked
        // behind it starts; 0 until then, and when it failed or was empty.
        std::shared_ptr<std::atomic<quint32>> lowest;
        QFuture<AheadBlock> fetched;
    };
    using AskAhead = std::function<QFuture<AheadBlock>(std::shared_ptr<std::atomic<bool>> wanted,
                                                       std::shared_ptr<std::atomic<quint32>> lowest,
                                                       std::shared_ptr<std::atomic<quint32>> after)>;
    std::mutex lookAheadMutex;
    std::deque<LookAhead> lookAhead; // in the order of the gate
    // Adds blocks behind those kept until `lookAheadDepth` are, each asked
    // with `ask`: `after` is the lowest UID of the block kept before it, or
    // null for the first, which lies below the block being stored.
    void extendLookAhead(qint64 folderId, quint32 take, const AskAhead &ask);
    // The first kept block when it is of this folder and size; otherwise
    // every kept block is dropped. The caller checks where it lies.
    std::optional<QFuture<AheadBlock>> takeLookAhead(qint64 folderId, quint32 take);
    // A block dropped before its turn on the gate is never fetched.
    void dropLookAhead();

    // Gate thread only.
    std::unique_ptr<Net::ImapClient> server;
    quint64 serverGeneration = 0;
    // The sequence number of the lowest message the last backfill block
    // brought, for the next block's start.
    struct Position {
        QString path;
        quint32 uidValidity = 0;
        quint32 uid = 0;
        quint32 sequence = 0;
    };
    std::optional<Position> backfillPosition;

    // A new, not yet connected client for the account's server.
    std::unique_ptr<Net::ImapClient> newClient() const;
    // Connects and signs in a client; throws noPassword, and the refusal
    // that stands for the account, before any contact. A login the server
    // refuses becomes MailError.server with the cause signInRefused.
    void signIn(Net::ImapClient &client) const;
    // The open connection, opened and signed in first when there is none.
    Net::ImapClient &connected();
    void dropConnection();

    // The body on a signed-in connection: a MailError passes at once; any
    // other failure drops the connection and runs the body once more on a
    // new one, and a second failure becomes MailError.server with its
    // sentence and what it met (a connection that could not be opened counts
    // as an unreachable server, whatever the body would have done). A
    // refused sign-in is never tried again here: it passes as it is.
    template <typename F>
    auto retrying(F &body) -> std::invoke_result_t<F &, Net::ImapClient &>
    {
        try {
            return body(connected());
        } catch (const MailError &) {
            throw;
        } catch (...) {
        }
        dropConnection();
        bool signedIn = false;
        try {
            Net::ImapClient &client = connected();
            signedIn = true;
            return body(client);
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            dropConnection();
            if (MailError::causeOf(failure) == MailError::Cause::signInRefused)
                throw;
            const QString sentence = MailSession::sentence(failure);
            throw MailError::server(sentence, signedIn ? MailSession::causeOf(failure) : MailError::Cause::unreachable);
        }
    }
};

// The inbox watch's shared state: its thread, its cancellation and the
// connection it idles on (for stopIdle from another thread).
struct MailSession::Watch {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    bool aborted = false;
    Net::ImapClient *idling = nullptr;
    Net::ImapClient *opened = nullptr; // the watch's own connection, from its making on
    std::thread thread;
    std::atomic<bool> finished{false};

    // Ends the watch soon: a wait returns, an IDLE stops.
    void cancel();
    // Ends it now: its connection is cut too, so no wait on a server that
    // does not answer (an IDLE's end, a sign-in) holds it.
    void abort();
    // Lets its thread end by itself: joined when it ends within `ms`, else
    // left to finish on its own (it holds what it uses).
    void release(int ms);
    bool isCancelled();
    // Waits ms, or less when cancelled; false when cancelled.
    bool pause(int ms);
    // The loop, on the watch's thread.
    static void run(std::shared_ptr<Watch> watch, std::shared_ptr<Core> core, std::weak_ptr<SessionGate> gate,
                    std::function<void()> onChange, std::function<void()> onWatching);
};

// One pass through the gate with the retry rule.
template <typename F>
auto withServer(const std::shared_ptr<MailSession::Core> &core, SessionGate &gate, F body)
{
    return gate.submit([core, body = std::move(body)]() mutable { return core->retrying(body); });
}

// Runs fn on a pool thread; the future carries its result or exception.
template <typename F>
auto offGate(F fn)
{
    return inBackground(std::move(fn));
}

// One command whose NO or BAD is the server's answer to it: a new login
// would only send it, and hear it, again, so it fails as a refusal that the
// retry rule leaves alone.
template <typename F>
auto answeredOnce(F &&command)
{
    try {
        return command();
    } catch (const Net::NetError &error) {
        if (error.connectionLost())
            throw;
        throw MailError::server(MailSession::sentence(std::current_exception()), MailError::Cause::refused);
    }
}

// For the later steps of an operation, whose first step selected the
// folder: select it again only on a new connection, or when another
// operation selected another folder in between.
inline void keepSelected(Net::ImapClient &client, const QString &path)
{
    if (client.selectedPath() != path)
        client.select(path);
}

// Net's UID sets from stored 64-bit UIDs (every stored UID came from the server).
QByteArray uidSet(const QList<qint64> &uids);

// One command for a set of UIDs, and what happens when it fails. The
// server refusing it (NO), or dropping the connection on it twice, points
// at a message it cannot give: the UIDs then go one command each, and the
// one that fails is set aside, so its neighbours still come.
struct OneByOne {
    bool split = false;
    int lost = 0; // connections lost on the command for the whole set
    // Only a server that says BYE on the command points at a message; a
    // connection that merely closes is retried, never narrowed.
    bool onlyBye = false;

    bool pointsAtMessage(const Net::NetError &error) const
    {
        return !error.connectionLost() || !onlyBye ||
               (error.kind() == Net::NetError::Kind::closed && !error.serverWords().isEmpty());
    }

    // Fetches for a set of UIDs; when it fails, `arrived` holds the
    // messages that came before.
    using Fetch = std::function<void(const QByteArray &set, QList<Net::ImapMessage> &arrived)>;

    // Runs `fetch` for the UIDs neither answered for nor set aside, and
    // marks them answered; what came before a failure counts. Throws a lost
    // connection, for the retry on a new one to go on from there.
    void fetchEach(QList<qint64> uids, QSet<qint64> &answered, QSet<qint64> &setAside, const Fetch &fetch)
    {
        uids.removeIf([&](qint64 uid) { return answered.contains(uid) || setAside.contains(uid); });
        std::sort(uids.begin(), uids.end());
        if (uids.isEmpty())
            return;
        if (!split) {
            QList<Net::ImapMessage> arrived;
            try {
                fetch(uidSet(uids), arrived);
                for (qint64 uid : std::as_const(uids))
                    answered.insert(uid);
                return;
            } catch (const Net::NetError &error) {
                // What came stays; a message the server began to answer for
                // when it failed is the one it failed on, answered without
                // its part.
                for (const Net::ImapMessage &m : std::as_const(arrived))
                    if (m.uid)
                        answered.insert(*m.uid);
                if (!pointsAtMessage(error))
                    throw;
                // One lost connection may be the connection's own fault.
                split = !error.connectionLost() || ++lost >= 2;
                // A command for one message failed for that message: asking
                // again would only fail again.
                if (split && uids.size() == 1)
                    setAside.insert(uids.first());
                if (!split || error.connectionLost())
                    throw;
            }
        }
        for (qint64 uid : std::as_const(uids)) {
            if (answered.contains(uid) || setAside.contains(uid))
                continue;
            try {
                QList<Net::ImapMessage> arrived;
                fetch(QByteArray::number(uid), arrived);
                answered.insert(uid);
            } catch (const Net::NetError &error) {
                if (pointsAtMessage(error))
                    setAside.insert(uid);
                if (error.connectionLost())
                    throw;
            }
        }
    }
};

} // namespace Velk
