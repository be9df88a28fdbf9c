/*
 * Implements cooperative cancellation, the awaitable sleep and two clocks behind it. A Sleep hands
 * one wake callback both to the clock's schedule and, when given a token, to that token; whichever
 * fires first marks the shared state done, unschedules the timer and resumes the coroutine.
 * SystemClock runs each wake on a one-shot Qt timer keyed by timer id, while ManualClock holds its
 * sleepers until advance is called.
 */
#include "Engine/EngineClock.h"

#include <QTimerEvent>

#include <cmath>

namespace Velk {

void TaskToken::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    // Moved out first, so a wake that registers or removes a callback while the loop runs touches
    // the emptied map, not the one being walked.
    auto wakes = std::move(m_wakes);
    m_wakes.clear();
    for (auto &[handle, wake] : wakes)
        wake();
}

int TaskToken::onCancel(std::function<void()> wake)
{
    const int handle = m_next++;
    m_wakes.emplace(handle, std::move(wake));
    return handle;
}

void TaskToken::removeOnCancel(int handle)
{
    m_wakes.erase(handle);
}

QDateTime EngineClock::nowDate() const
{
    // now() is fractional seconds, floored to whole milliseconds: 1.2345 becomes 1234 ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::floor(now() * 1000.0)), Qt::UTC);
}

EngineClock::Sleep EngineClock::sleep(double seconds, CancelToken token)
{
    return Sleep(this, seconds, std::move(token));
}

void EngineClock::Sleep::await_suspend(std::coroutine_handle<> handle)
{
    m_state = std::make_shared<State>();
    m_state->handle = handle;
    // Only a weak reference: once the awaiter and its state are gone, a late timer or cancel wake
    // returns without resuming.
    std::weak_ptr<State> weak = m_state;
    // Whichever comes first, the end of the sleep or the cancellation, resumes
    // the coroutine; the other finds the state done or gone.
    auto wake = [weak] {
        auto state = weak.lock();
        if (!state || state->done)
            return;
        state->done = true;
        if (auto unschedule = std::move(state->unschedule))
            unschedule();
        state->handle.resume();
    };
    m_state->unschedule = m_clock->schedule(std::max(0.0, m_seconds), wake);
    if (m_token)
        m_state->cancelHandle = m_token->onCancel(wake);
}

void EngineClock::Sleep::await_resume()
{
    if (!m_state)
        return;
    // cancelHandle stays -1 when no token callback was registered.
    if (m_token && m_state->cancelHandle >= 0)
        m_token->removeOnCancel(m_state->cancelHandle);
    if (!m_state->done) {
        m_state->done = true;
        if (auto unschedule = std::move(m_state->unschedule))
            unschedule();
    }
}

SystemClock::SystemClock() = default;

SystemClock::~SystemClock()
{
    for (auto it = m_wakes.cbegin(); it != m_wakes.cend(); ++it)
        killTimer(it.key());
}

double SystemClock::now() const
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

std::function<void()> SystemClock::schedule(double seconds, std::function<void()> wake)
{
    // Capped at the int maximum of milliseconds because startTimer takes an int.
    const double ms = std::min(seconds * 1000.0, double(std::numeric_limits<int>::max()));
    const int id = startTimer(int(ms), Qt::PreciseTimer);
    m_wakes.insert(id, std::move(wake));
    return [this, id] {
        // Kills only a timer still pending, so calling this after it fired does nothing.
        if (m_wakes.remove(id))
            killTimer(id);
    };
}

void SystemClock::timerEvent(QTimerEvent *event)
{
    const int id = event->timerId();
    // Qt timers repeat; killing at once makes each one fire a single time.
    killTimer(id);
    auto wake = m_wakes.take(id);
    if (wake)
        wake();
}

void ManualClock::advance(double seconds)
{
    const double target = m_now + std::max(0.0, seconds);
    for (;;) {
        auto next = m_sleepers.end();
        for (auto it = m_sleepers.begin(); it != m_sleepers.end(); ++it) {
            // Rescanned after every wake, because a woken task may schedule new sleepers that end
            // before the target; equal ends go to the earliest scheduled.
            if (it->second.end <= target && (next == m_sleepers.end() || it->second.end < next->second.end))
                next = it;
        }
        if (next == m_sleepers.end())
            break;
        m_now = std::max(m_now, next->second.end);
        auto wake = std::move(next->second.wake);
        // Erased before the wake, so the unschedule the wake calls finds nothing to remove.
        m_sleepers.erase(next);
        wake();
    }
    m_now = target;
}

std::function<void()> ManualClock::schedule(double seconds, std::function<void()> wake)
{
    const quint64 order = m_order++;
    m_sleepers.emplace(order, Sleeper{m_now + seconds, order, std::move(wake)});
    return [this, order] { m_sleepers.erase(order); };
}

} // namespace Velk
