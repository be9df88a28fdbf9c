#pragma once
// A thread pool of its own for one kind of background work: Qt's global
// pool also serves the painter, which waits on it on the main thread, so a
// slow run there would hold up frames. Kept in a function-local static, it
// is destroyed at exit after waiting for a run still going.

#include <QThread>
#include <QThreadPool>

namespace Velk {

class OwnPool : public QThreadPool {
public:
    explicit OwnPool(int threads, QThread::Priority priority = QThread::InheritPriority)
    {
        setMaxThreadCount(threads);
        setThreadPriority(priority);
    }
};

} // namespace Velk
