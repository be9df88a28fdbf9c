// Main-thread time of the application model on a synthetic mailbox of
// 1,000,000 inbox rows (first argument to change it): reloads of All Inboxes,
// the primary tab, a saved-search tab and a search; paging to 1,000 rows;
// opening a 50-message conversation; and the longest stall of the main
// thread while the counts run, seen as the lateness of a 1 ms timer.
// On the shared cached mailbox (BenchCache.h), on a copy in a scratch
// folder (BENCH_MODEL_DIR chooses where).

#include "BenchCache.h"
#include "WindowBench.h"

#include "Model/AppModel.h"
#include "Model/Preferences.h"

#include "Engine/Engine.h"
#include "Sessions/SessionInterface.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>
#include <vector>

using namespace Velk;
using namespace DuzaZiver;

namespace {

constexpr double frame = 16.0; // ms

struct Figures {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
    int runs = 0;
};

Figures summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), ms.back(), int(ms.size())};
}

// After two warm-up calls, 30 runs or about 4 seconds.
Figures measure(const std::function<void()> &body)
{
    body();
    body();
    std::vector<double> ms;
    QElapsedTimer total;
    total.start();
    while (ms.size() < 30 && (ms.size() < 5 || total.elapsed() < 4000)) {
        QElapsedTimer t;
        t.start();
        body();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return summarise(ms);
}

void report(const char *name, const Figures &f, double target = 0)
{
    std::printf("  %-44s p50 %8.2f ms  p95 %8.2f ms  (n=%d)", name, f.p50, f.p95, f.runs);
    if (target > 0)
        std::printf("  target p95 <= %.0f ms %s", target, f.p95 <= target ? "\u2713" : "\u2717");
    std::printf("\n");
    std::fflush(stdout);
}

struct CountingBadge final : LauncherBadge {
    int runs = 0;
    void setCount(std::optional<qint64>) override { ++runs; }
};

// Lets the running count computation end and be applied.
void waitForCounts(const CountingBadge &badge, int runsBefore)
{
    while (badge.runs == runsBefore) {
        AppModel::countsPool().waitForDone(50);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    AppModel::countsPool().waitForDone();
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 1'000'000;

    const BenchCache::Cached cached = BenchCache::inbox(count);
    QTemporaryDir scratch(WindowBench::scratchTemplate(QStringLiteral("bench-model")));
    auto store = WindowBench::openStore(scratch, cached.path);
    QElapsedTimer building;
    building.start();

    // One conversation of 50 unread messages, newest in the inbox.
    const Folder inbox = *store->folder(QStringLiteral("bench"), FolderRole::inbox);
    QList<MessageRecord> conversation;
    for (int i = 0; i < 50; ++i) {
        MessageRecord m(QStringLiteral("bench"), *inbox.id, qint64(count) + 10 + i);
        m.threadId = QStringLiteral("bench:long");
        m.messageId = QStringLiteral("<long%1@bench.velk.test>").arg(i);
        m.subject = QStringLiteral("Long conversation");
        m.fromName = QStringLiteral("Sender %1").arg(i);
        m.fromAddress = QStringLiteral("sender%1@bench.velk.test").arg(i);
        m.date = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + i;
        m.bodyState = 1;
        m.bodyText = QStringLiteral("Message %1 of a long conversation.").arg(i);
        conversation.append(m);
    }
    store->insertHeaders(conversation, FolderRole::inbox);
    std::printf("bench_model: %d synthetic inbox rows, a conversation added in %.1f s\n", count,
                double(building.elapsed()) / 1000.0);
    std::fflush(stdout);

    MailEngine engine(store, true, [](const Account &, std::shared_ptr<Store>, PasswordProvider) {
        return std::shared_ptr<SessionInterface>();
    }, KeychainAccess{[](const QString &) { return std::optional<QString>(); }, [](const QString &, const QString &) {},
                      [](const QString &) {}});
    Preferences preferences(scratch.filePath(QStringLiteral("DuzaZiver.conf")));
    CountingBadge badge;
    QElapsedTimer creating;
    creating.start();
    AppModel model(store, engine, false, preferences, &badge);
    std::printf("  model created (first list loaded) in %.2f ms\n", double(creating.nsecsElapsed()) / 1e6);
    waitForCounts(badge, 0);

    std::printf("main-thread time:\n");
    report("reload(), All Inboxes, first page", measure([&] { model.reload(); }), frame);
    model.setFilter(ListFilter::primary());
    report("reload(), primary tab", measure([&] { model.reload(); }), frame);
    model.addCustomTab(QStringLiteral("Invoices"), QStringLiteral("invoice"));
    report("reload(), saved-search tab \"invoice\"", measure([&] { model.reload(); }), frame);
    model.select(MailboxScope::ofRole(FolderRole::inbox));
    model.setSearchText(QStringLiteral("meeting"));
    model.searchNow();
    report("reload(), search \"meeting\"", measure([&] { model.reload(); }), frame);
    model.select(MailboxScope::ofRole(FolderRole::inbox));

    std::vector<double> pages;
    while (model.listLimit() < 1000) {
        QElapsedTimer t;
        t.start();
        model.loadMore();
        pages.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::printf("  %-44s %zu steps to %lld rows: last %.2f ms, max %.2f ms, total %.2f ms\n", "loadMore() to 1,000 rows",
                pages.size(), qint64(model.threads().size()), pages.back(),
                *std::max_element(pages.begin(), pages.end()), std::accumulate(pages.begin(), pages.end(), 0.0));
    report("reload(), 1,000 rows", measure([&] { model.reload(); }));

    model.setSelection({QStringLiteral("bench:long")});
    QElapsedTimer first;
    first.start();
    model.selectionChanged(); // reads, marks 50 read, nothing to fetch
    std::printf("  %-44s %.2f ms\n", "selectionChanged(), 50 messages, marking read", double(first.nsecsElapsed()) / 1e6);
    report("selectionChanged(), 50 messages, read", measure([&] { model.selectionChanged(); }));

    // The counts of 1,000,000 rows run on their pool thread; the main thread
    // only waits for events and applies the result. A 1 ms timer's lateness
    // is its stall; five runs, each reported by its longest stall.
    waitForCounts(badge, badge.runs - 1);
    std::vector<double> stalls;
    double runMs = 0;
    for (int run = 0; run < 5; ++run) {
        const int before = badge.runs;
        QElapsedTimer clock;
        double last = 0;
        double worst = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const double at = double(clock.nsecsElapsed()) / 1e6;
            worst = std::max(worst, at - last - 1.0);
            last = at;
        });
        model.reload();
        QElapsedTimer running;
        running.start();
        clock.start();
        tick.start();
        while (badge.runs == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        tick.stop();
        runMs = std::max(runMs, double(running.elapsed()));
        stalls.push_back(worst);
    }
    const Figures stall = summarise(stalls);
    std::printf("  %-44s median %.2f ms, worst %.2f ms over %d count runs of up to %.0f ms  target <= %.0f ms %s\n",
                "longest stall while the counts run", stall.p50, stall.max, stall.runs, runMs, frame,
                stall.p50 <= frame ? "\u2713" : "\u2717");
    return 0;
}
