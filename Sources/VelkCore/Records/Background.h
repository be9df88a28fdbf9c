#pragma once
// Work that must not run on the calling thread (a blocking keyring, store
// reads, long builds), run on the global pool. The future carries the
// result or the exception; a coroutine that awaits it resumes on its own
// thread.

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <memory>
#include <type_traits>

namespace Velk {

template <typename F>
auto inBackground(F fn) -> QFuture<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, fn = std::move(fn)]() mutable {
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

} // namespace Velk
