#include "Records/Background.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <stdexcept>

using namespace Velk;

class BackgroundTest : public QObject {
    Q_OBJECT

private slots:
    // Qt waits on its global pool to draw scaled images: work blocked in
    // the background (a keyring's prompt) must leave that pool free, and
    // must not hold up the store's reads queued after it either.
    void blockedWorkLeavesQtsPoolFree()
    {
        const int blocked = backgroundPool()->maxThreadCount() - 1;
        QSemaphore started;
        QSemaphore release;
        auto unblock = qScopeGuard([&] {
            release.release(blocked);
            backgroundPool()->waitForDone();
        });
        QList<QFuture<int>> waiting;
        for (int i = 0; i < blocked; ++i)
            waiting.append(inBackground([&, i] {
                started.release();
                release.acquire();
                return i;
            }));
        QVERIFY(started.tryAcquire(blocked, 10'000));
        QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);

        QFuture<int> read = inBackground([] { return 7; });
        QVERIFY(QTest::qWaitFor([&read] { return read.isFinished(); }, 10'000));
        QCOMPARE(read.result(), 7);

        unblock.dismiss();
        release.release(blocked);
        for (int i = 0; i < blocked; ++i)
            QCOMPARE(waiting[i].result(), i);
    }

    void aFailureReachesTheFuture()
    {
        QFuture<void> failed = inBackground([] { throw std::runtime_error("no keyring"); });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, failed.waitForFinished());
    }
};

QTEST_GUILESS_MAIN(BackgroundTest)
#include "tst_background.moc"
