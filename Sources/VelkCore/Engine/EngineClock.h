#pragma once
// Time as a parameter of the engine: the present, and sleeps that end early
// when their task is cancelled. The system clock uses Qt timers; the manual
// clock lets tests and benchmarks move time by hand, so nothing sleeps for
// real.

#include <QDateTime>
#include <QHash>
#include <QObject>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace Velk {

// The cancellation flag of one engine task. Cancelling is cooperative: the
// task looks at the flag after each wait; a sleep on the task's behalf ends
// at once.
class TaskToken {
public:
    bool isCancelled() const { return m_cancelled; }
    // Runs the registered wake-ups inline, once.
    void cancel();

    int onCancel(std::function<void()> wake);
    void removeOnCancel(int handle);

private:
    bool m_cancelled = false;
    int m_next = 0;
    std::map<int, std::function<void()>> m_wakes;
};
using CancelToken = std::shared_ptr<TaskToken>;

class EngineClock {
public:
    virtual ~EngineClock() = default;

    // Seconds since 1970.
    virtual double now() const = 0;
    QDateTime nowDate() const;

    // co_await clock.sleep(s, token): resumes on the main thread after s
    // seconds, or at once (inline) when the token is or becomes cancelled.
    class Sleep;
    Sleep sleep(double seconds, CancelToken token = {});

protected:
    // Calls wake once after `seconds` from the event loop (never inline);
    // returns a function that prevents the call.
    virtual std::function<void()> schedule(double seconds, std::function<void()> wake) = 0;
};

class EngineClock::Sleep {
public:
    Sleep(EngineClock *clock, double seconds, CancelToken token)
        : m_clock(clock), m_seconds(seconds), m_token(std::move(token)) {}

    bool await_ready() const noexcept { return m_token && m_token->isCancelled(); }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume();

private:
    struct State {
        std::coroutine_handle<> handle;
        bool done = false;
        std::function<void()> unschedule;
        int cancelHandle = -1;
    };
    EngineClock *m_clock;
    double m_seconds;
    CancelToken m_token;
    std::shared_ptr<State> m_state;
};

// Wall time, sleeps on precise Qt timers of the calling (main) thread.
class SystemClock final : public QObject, public EngineClock {
public:
    SystemClock();
    ~SystemClock() override;
    double now() const override;

protected:
    std::function<void()> schedule(double seconds, std::function<void()> wake) override;
    void timerEvent(QTimerEvent *event) override;

private:
    QHash<int, std::function<void()>> m_wakes;
};

// Time that moves only when told. Sleepers whose end has come are woken in
// order of their end, each seeing now() at its own end.
class ManualClock final : public EngineClock {
public:
    explicit ManualClock(double start = 1'800'000'000) : m_now(start) {}
    double now() const override { return m_now; }

    // Moves time forward by `seconds`, waking every sleep that ends on the
    // way (also those started by the woken tasks).
    void advance(double seconds);
    // Sleeps not yet woken.
    int sleepers() const { return int(m_sleepers.size()); }

protected:
    std::function<void()> schedule(double seconds, std::function<void()> wake) override;

private:
    struct Sleeper {
        double end;
        quint64 order;
        std::function<void()> wake;
    };
    double m_now;
    quint64 m_order = 0;
    std::map<quint64, Sleeper> m_sleepers;
};

} // namespace Velk
