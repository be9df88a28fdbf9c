#pragma once
// The gate of one mail session: a worker thread that runs the session's
// server operations one at a time, in the order they were queued. A
// failed operation neither blocks nor fails the one behind it, and a caller
// that stops waiting does not cancel its queued operation.

#include <QFuture>
#include <QPromise>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace Velk {

class SessionGate {
public:
    explicit SessionGate(const QString &name = QStringLiteral("session"));
    // Runs what is still queued, then ends the thread.
    ~SessionGate();
    SessionGate(const SessionGate &) = delete;
    SessionGate &operator=(const SessionGate &) = delete;

    // Queues `body` behind every operation queued before it; the future
    // carries its result or its exception.
    template <typename F>
    auto submit(F body) -> QFuture<std::invoke_result_t<F>>
    {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        enqueue([promise, body = std::move(body)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    body();
                } else {
                    promise->addResult(body());
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

    // Runs `body` in the queue's order and waits for it on the calling
    // thread, rethrowing its exception. QFuture's wait asks the global thread
    // pool, which is gone when a thread still runs as the process ends.
    template <typename F>
    void runAndWait(F body)
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        enqueue([done, body = std::move(body)]() mutable {
            try {
                body();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        finished.get();
    }

    // True on the gate's own thread: operations use it to assert where they run.
    bool isCurrentThread() const { return QThread::currentThread() == m_thread.get(); }

private:
    void enqueue(std::function<void()> job);
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::unique_ptr<QThread> m_thread;
};

} // namespace Velk
