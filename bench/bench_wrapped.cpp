// The Inbox Wrapped and clean-up sheets on a synthetic mailbox of 1,000,000
// inbox rows (first argument to change it), offscreen: each sheet's first
// frame after its flag is set, the longest stall of the main thread while
// its query runs on from there (the lateness of a 1 ms timer), the query's
// own time, "Archive All" up to its toast, and "Copy as Image". The mailbox
// is built once and kept (BENCH_STORE_CACHE chooses where); each run works
// on a copy of it in a scratch folder (BENCH_MODEL_DIR chooses where).

#include "BenchCache.h"
#include "WindowBench.h"

#include "MainWindow/MainWindow.h"
#include "Shell/WindowViews.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Wrapped/Wrapped.h"

#include "Engine/Engine.h"
#include "Sessions/SessionInterface.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace Velk;
using WindowBench::elapsedMs;
using namespace DuzaZiver;

namespace {

void report(const char *name, double ms, double target)
{
    if (target > 0)
        std::printf("  %-46s %9.2f ms  target <= %.0f ms %s\n", name, ms, target, ms <= target ? "\u2713" : "\u2717");
    else
        std::printf("  %-46s %9.2f ms\n", name, ms);
    std::fflush(stdout);
}

// Runs the event loop until the window of `sheet` has been painted: a
// repaint() asked for before the window is exposed paints nothing.
double firstFrame(QWidget *sheet, const QElapsedTimer &since)
{
    struct PaintSeen final : QObject {
        bool painted = false;
        bool eventFilter(QObject *, QEvent *event) override
        {
            painted = painted || event->type() == QEvent::Paint;
            return false;
        }
    } seen;
    sheet->installEventFilter(&seen);
    while (!seen.painted)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    sheet->removeEventFilter(&seen);
    return elapsedMs(since);
}

// Runs the event loop until `done`, with a 1 ms timer whose lateness is the
// main thread's longest stall.
double longestStall(const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    double last = 0, worst = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double now = elapsedMs(clock);
        worst = std::max(worst, now - last - 1.0);
        last = now;
    });
    tick.start();
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return std::max(0.0, worst);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 1'000'000;
    std::printf("bench_wrapped: %d synthetic inbox rows\n", count);
    const BenchCache::Cached cached = BenchCache::inbox(count);
    WindowBench::Rig rig(QStringLiteral("bench-wrapped"), cached.path, cached.builtAt);

    AppModel model(rig.store, rig.makeEngine(), false, rig.preferences);
    MainWindow window(model);
    installSheetsAndTour(window);
    window.resize(1240, 780);
    window.show();
    QTest::qWaitForWindowExposed(&window);

    // Inbox Wrapped
    QElapsedTimer t;
    t.start();
    model.setShowWrapped(true);
    auto *wrapped = qobject_cast<WrappedSheet *>(window.sheet(MainWindow::Sheet::wrapped));
    // The query started with the sheet.
    QElapsedTimer query = t;
    double queryMs = 0;
    QObject::connect(wrapped, &WrappedSheet::loaded, [&] { queryMs = elapsedMs(query); });
    report("Inbox Wrapped painted after its flag", firstFrame(wrapped, t), 200);
    const double wrappedStall = longestStall([&] { return !wrapped->loading(); });
    report("longest stall while statistics run", wrappedStall, 16);
    report("statistics of 30 days, figures shown", queryMs, 0);
    t.restart();
    wrapped->copyCard();
    report("Copy as Image", elapsedMs(t), 100);
    model.setShowWrapped(false);
    QCoreApplication::processEvents();

    // Clean up
    t.restart();
    model.setShowCleanup(true);
    auto *cleanup = qobject_cast<CleanupSheet *>(window.sheet(MainWindow::Sheet::cleanup));
    query = t;
    // Shown: the first screen of senders painted (the queued call runs after
    // the repaint their showing posted); the rest join below it a few
    // milliseconds a turn.
    double shownMs = 0;
    QObject::connect(cleanup, &CleanupSheet::listShown, [&] {
        QMetaObject::invokeMethod(cleanup, [&] { shownMs = elapsedMs(query); }, Qt::QueuedConnection);
    });
    QObject::connect(cleanup, &CleanupSheet::loaded, [&] { queryMs = elapsedMs(query); });
    report("Clean Up painted after its flag", firstFrame(cleanup, t), 200);
    const double cleanupStall = longestStall([&] { return !cleanup->loading(); });
    report("longest stall while bulk senders run", cleanupStall, 16);
    report("bulk senders, list shown", shownMs, 200);
    report("bulk senders, every row in the list", queryMs, 0);
    std::printf("  %lld senders listed\n", qlonglong(cleanup->senders().size()));
    if (!cleanup->senders().isEmpty()) {
        const BulkSender sender = cleanup->senders().first();
        const auto before = model.toast();
        t.restart();
        cleanup->archiveAll(sender, QStringLiteral("Cleared"));
        while (model.toast() == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        report("Archive All up to its toast", elapsedMs(t), 200);
    }
    model.setShowCleanup(false);
    QCoreApplication::processEvents();
    return 0;
}
