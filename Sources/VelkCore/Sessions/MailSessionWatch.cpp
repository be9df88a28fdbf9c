// The inbox watch: IDLE on a connection of its own, restarted after a
// pause when it ends, with a doubling back-off when it cannot be set up.

#include "Sessions/MailSession.h"

#include "Analysis/Detection.h"
#include "Records/Log.h"
#include "Sessions/MailSessionCore.h"
#include "Net/ImapClient.h"

#include <chrono>

namespace Velk {

namespace {

// Seconds, scaled by watchSecondMs when paused. Failed setups wait twice the last delay, capped:
// 10, 20, 40, 80, 160, then 300.
constexpr int firstDelay = 5;
constexpr int longestDelay = 300;

// The store's inbox-role folder; with none, or when the store throws, the standard IMAP name.
QString inboxPathOf(MailSession::Core &core)
{
    try {
        if (auto inbox = core.store->folder(core.account.id, FolderRole::inbox))
            return inbox->path;
    } catch (...) {
        // An unreadable store still leaves the usual name.
    }
    return QStringLiteral("INBOX");
}

// Kinds that can mean messages arrived, left or changed; flags, alerts, capability and bye report
// nothing.
bool reportsChange(Net::ImapEvent::Kind kind)
{
    switch (kind) {
    case Net::ImapEvent::Kind::exists:
    case Net::ImapEvent::Kind::expunge:
    case Net::ImapEvent::Kind::vanished:
    case Net::ImapEvent::Kind::recent:
    case Net::ImapEvent::Kind::fetch:
    case Net::ImapEvent::Kind::fetchUid: return true;
    case Net::ImapEvent::Kind::flags:
    case Net::ImapEvent::Kind::alert:
    case Net::ImapEvent::Kind::capability:
    case Net::ImapEvent::Kind::bye: return false;
    }
    return false;
}

} // namespace

void MailSession::Watch::cancel()
{
    // This is the same mutex run holds while publishing the idling client, so either cancel stops
    // that client or run sees cancelled right after.
    std::lock_guard lock(mutex);
    cancelled = true;
    if (idling)
        idling->stopIdle();
    wake.notify_all();
}

// Also cuts a connection still opening or signing in, which stopIdle cannot reach; aborted covers
// a client made afterwards.
void MailSession::Watch::abort()
{
    std::lock_guard lock(mutex);
    cancelled = true;
    aborted = true;
    if (opened)
        opened->abort();
    wake.notify_all();
}

void MailSession::Watch::release(int ms)
{
    if (!thread.joinable())
        return;
    std::unique_lock lock(mutex);
    // run sets finished under this mutex and notifies, so the wait cannot miss the end.
    wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finished.load(); });
    lock.unlock();
    // A run still going is detached so the caller does not block; it holds its own shared_ptr to
    // the watch.
    if (finished)
        thread.join();
    else
        thread.detach();
}

bool MailSession::Watch::isCancelled()
{
    std::lock_guard lock(mutex);
    return cancelled;
}

bool MailSession::Watch::pause(int ms)
{
    std::unique_lock lock(mutex);
    // False once cancelled, telling run to leave its loop; true when the whole time passed.
    wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled; });
    return !cancelled;
}

void MailSession::Watch::run(std::shared_ptr<Watch> watch, std::shared_ptr<Core> core, std::weak_ptr<SessionGate> gate,
                             std::function<void()> onChange, std::function<void()> onWatching)
{
    const QString provider = core->account.provider;
    const int second = core->options.watchSecondMs;
    int delay = firstDelay;
    for (;;) {
        if (watch->isCancelled())
            break;
        std::exception_ptr failure;
        std::unique_ptr<Net::ImapClient> client;
        try {
            {
                // The session's own connection first: it proves the sign-in
                // and holds the gate only for that step.
                const std::shared_ptr<SessionGate> session = gate.lock();
                // The gate is gone: the watch ends without retrying.
                if (!session)
                    break;
                // runAndWait rethrows a failure of connected() here, sending it down the retry
                // path.
                session->runAndWait([core] { core->connected(); });
            }
            const QString path = inboxPathOf(*core);
            client = core->newClient();
            {
                std::lock_guard lock(watch->mutex);
                watch->opened = client.get();
                // An abort made before the client existed still ends it, so signIn fails at once.
                if (watch->aborted)
                    client->abort();
            }
            core->signIn(*client);
            client->select(path);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            VelkLog::write(QStringLiteral("push ") + provider + QStringLiteral(": watching the inbox"));
            if (onWatching)
                onWatching();
            {
                std::lock_guard lock(watch->mutex);
                watch->idling = client.get();
                // A cancel that came before idling was set found it null; stopping here keeps idle
                // from blocking.
                if (watch->cancelled)
                    client->stopIdle();
            }
            try {
                Net::ImapIdleOptions idle;
                idle.renewAfterMs = core->options.idleRenewMs;
                // Blocks until IDLE is stopped, fails or ends; the handler runs on this thread and
                // drops changes after cancel.
                client->idle([&](const Net::ImapEvent &event) {
                    if (reportsChange(event.kind) && !watch->isCancelled() && onChange)
                        onChange();
                }, idle);
            } catch (...) {
                // The stream has ended; the watch starts again after a pause.
            }
            {
                // Both pointers are cleared before logout and reset, so cancel and abort never
                // reach a destroyed client.
                std::lock_guard lock(watch->mutex);
                watch->idling = nullptr;
            }
            client->logout();
            {
                std::lock_guard lock(watch->mutex);
                watch->opened = nullptr;
            }
            client.reset();
            // Having reached the watching state resets the back-off.
            delay = firstDelay;
            if (!watch->pause(firstDelay * second))
                break;
            continue;
        }
        {
            std::lock_guard lock(watch->mutex);
            watch->opened = nullptr;
        }
        client.reset();
        // Each new try would be one more refused login: the watch waits for
        // a sign-in that works, and is started again then.
        if (MailError::causeOf(failure) == MailError::Cause::signInRefused) {
            VelkLog::write(QStringLiteral("push ") + provider +
                           QStringLiteral(": the sign-in was refused, the inbox watch stops"));
            break;
        }
        // The line names the wait that really follows.
        const int wait = std::min(delay * 2, longestDelay);
        VelkLog::write(QStringLiteral("push ") + provider + QStringLiteral(": could not watch the inbox, retrying in ") +
                       QString::number(wait) + QStringLiteral("s: ") +
                       Detection::firstCharacters(MailSession::textualForm(failure), 140));
        delay = wait;
        if (!watch->pause(wait * second))
            break;
    }
    std::lock_guard lock(watch->mutex);
    // Set under the mutex and notified so release can join rather than detach.
    watch->finished = true;
    watch->wake.notify_all();
}

QCoro::Task<> MailSession::startWatchingInbox(std::function<void()> onChange, std::function<void()> onWatching)
{
    // A running watch is kept; an ended one, such as after a refused sign-in, is set aside and
    // replaced.
    if (m_watch && !m_watch->finished)
        co_return;
    if (m_watch)
        m_stoppedWatches.push_back(std::move(m_watch));
    // Watches that ended since are joined here, so threads do not pile up.
    std::erase_if(m_stoppedWatches, [](const std::shared_ptr<Watch> &watch) {
        if (!watch->finished)
            return false;
        if (watch->thread.joinable())
            watch->thread.join();
        return true;
    });
    m_watch = std::make_shared<Watch>();
    // The gate goes as a weak_ptr, so the watch does not keep it alive; once it is destroyed, run
    // ends at its next pass.
    m_watch->thread = std::thread(&Watch::run, m_watch, m_core, std::weak_ptr<SessionGate>(m_gate), std::move(onChange),
                                std::move(onWatching));
    co_return;
}

} // namespace Velk
