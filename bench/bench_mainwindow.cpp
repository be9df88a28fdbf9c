// The conversation list on a synthetic mailbox of 1,000,000 inbox rows
// (first argument to change it), paged to 10,000 rows: the time of one
// scroll frame painted synchronously, a click up to the model's
// selectionChanged() done, the view's share of a loadMore(), and the
// resident memory after a second pass over the whole list.
// Offscreen; the shared cached mailbox (BenchCache.h), on a copy in a scratch
// folder (BENCH_MODEL_DIR chooses where).

#include "MainWindow/MainWindow.h"
#include "Shell/WindowViews.h"
#include "MainWindow/ThreadListView.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include "BenchCache.h"
#include "WindowBench.h"
#include "Model/ThreadListModel.h"

#include "Engine/Engine.h"
#include "Sessions/SessionInterface.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Velk;
using namespace DuzaZiver;
using WindowBench::elapsedMs;
using WindowBench::reportFrames;

namespace {

constexpr double frame = 16.0; // ms

double residentMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 1'000'000;
    std::printf("bench_mainwindow: %d synthetic inbox rows\n", count);
    const BenchCache::Cached cached = BenchCache::inbox(count);
    WindowBench::Rig rig(QStringLiteral("bench-window"), cached.path, cached.builtAt);
    auto store = rig.store;

    MailEngine &engine = rig.makeEngine();
    Preferences &preferences = rig.preferences;
    AppModel model(store, engine, false, preferences);
    MainWindow window(model);
    installSheetsAndTour(window);
    window.resize(1240, 780);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::fprintf(stderr, "the window never came on screen\n");
    ThreadListView &view = *window.threadList();
    QListView &list = *view.list();
    QScrollBar &bar = *list.verticalScrollBar();

    // Paging to 10,000 rows by bringing the last row into view, as the user
    // would. The view's share of a page: from the list model's announcing the
    // new rows to the end of that pass of the event loop: the view's slots,
    // its layout and paint. The store's read and the model's diff come
    // before; subtracting a second reload of 10,000 rows instead left the
    // figure to the noise of two large ones.
    QElapsedTimer sinceInsert;
    QObject::connect(view.rows(), &QAbstractItemModel::rowsAboutToBeInserted, [&] { sinceInsert.start(); });
    std::vector<double> viewShare;
    while (view.rows()->rowCount() < 10'000) {
        const int before = view.rows()->rowCount();
        sinceInsert.invalidate();
        bar.setValue(bar.maximum());
        QCoreApplication::processEvents();
        if (view.rows()->rowCount() == before || !sinceInsert.isValid())
            break;
        viewShare.push_back(elapsedMs(sinceInsert));
    }
    std::printf("  list paged to %d rows (%zu pages)\n", view.rows()->rowCount(), viewShare.size());

    auto scrollPass = [&] {
        std::vector<double> frames;
        bar.setValue(0);
        const int step = std::max(1, list.viewport()->height() / 3);
        for (int value = 0; value <= bar.maximum(); value += step) {
            QElapsedTimer t;
            t.start();
            bar.setValue(value);
            list.viewport()->repaint(); // the frame, painted now
            frames.push_back(elapsedMs(t));
        }
        return frames;
    };
    std::vector<double> firstPass = scrollPass();
    const double rssFirst = residentMegabytes();
    std::vector<double> secondPass = scrollPass();
    const double rssSecond = residentMegabytes();
    firstPass.insert(firstPass.end(), secondPass.begin(), secondPass.end());
    reportFrames("scroll frame, synchronous repaint", firstPass, frame);

    std::vector<double> clicks;
    bar.setValue(bar.maximum() / 2);
    QCoreApplication::processEvents();
    for (int i = 0; i < 60; ++i) {
        const QModelIndex index = list.indexAt(QPoint(40, 10 + (i % 8) * 30));
        if (!index.isValid())
            continue;
        const QPoint at = list.visualRect(index).center();
        QElapsedTimer t;
        t.start();
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at);
        clicks.push_back(elapsedMs(t));
    }
    reportFrames("click to selectionChanged() done", clicks, frame);
    if (!viewShare.empty())
        reportFrames("view's share of a loadMore()", viewShare, frame);
    std::printf("  RSS after first pass %.1f MB, after second %.1f MB (target <= first + 5 MB %s)\n", rssFirst,
                rssSecond, rssSecond <= rssFirst + 5 ? "\u2713" : "\u2717");
    AppModel::countsPool().waitForDone();
    return 0;
}
