#pragma once
// Work that must not run on the calling thread (a blocking keyring, store
// reads, long builds, a delivery), run on the program's own pool. The future
// carries the result or the exception; a coroutine that awaits it resumes on
// its own thread.

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <memory>
#include <type_traits>

namespace Velk {

// Not Qt's global pool: Qt draws scaled images on that pool and waits for it,
// so work that blocks there (a keyring waiting for its prompt, a slow server)
// would stop every window from painting on a machine with few cores.
QThreadPool *backgroundPool();

// On a pool of the caller's: one that keeps a kind of work from queueing
// behind another.
template <typename F>
auto inBackground(QThreadPool &pool, F fn) -> QFuture<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    pool.start([promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>)
                fn();
            else
                promise->addResult(fn());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

template <typename F>
auto inBackground(F fn) -> QFuture<std::invoke_result_t<F>>
{
    return inBackground(*backgroundPool(), std::move(fn));
}

} // namespace Velk
