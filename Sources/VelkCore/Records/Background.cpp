#include "Background.h"

#include "OwnPool.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

namespace Velk {

QThreadPool *backgroundPool()
{
    // Room for a few blocked reads beside the store's work; idle threads end.
    // Kept for the process's life and, like Qt's own pool, waited for when the
    // application object goes, while what the work refers to still exists.
    static QThreadPool *const pool = [] {
        auto *created = new OwnPool(std::max(8, QThread::idealThreadCount()));
        qAddPostRoutine([] { backgroundPool()->waitForDone(); });
        return created;
    }();
    return pool;
}

} // namespace Velk
