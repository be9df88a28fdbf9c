// Times the build of the shared synthetic mailbox's rows (BenchCache.h), in
// memory as the cache builds it: the first argument is the number of rows
// (default 1,000,000), the second that of runs (default 3), judged on the
// slowest; a third names a file the last run's mailbox is written to.
// "bench_synthetic cached [rows]" instead builds the cached mailbox of the
// version before the kept rows (in BENCH_STORE_CACHE), file and all: the
// window benchmarks have it do so when the file is missing.

#include "BenchCache.h"

#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

// What the builder asks of the C library's allocator: its heap in 2 MB
// pages where the system allows. The builder's threads fault in gigabytes
// of fresh memory; 4 KB at a time the faults held each other up, and a
// first build of a million rows took 50 s against 39.
constexpr char builderTunables[] = "glibc.malloc.hugetlb=1";

} // namespace

int main(int argc, char **argv)
{
    // The allocator reads its settings as the program starts: with the
    // builder's missing, the program starts again with them.
    if (const QByteArray tunables = qgetenv("GLIBC_TUNABLES"); !tunables.contains(builderTunables)) {
        const QByteArray wanted = tunables.isEmpty() ? QByteArray(builderTunables) : tunables + ':' + builderTunables;
        setenv("GLIBC_TUNABLES", wanted.constData(), 1);
        execv("/proc/self/exe", argv);
        std::perror("bench_synthetic: starting again with the builder's allocator settings");
    }
    QCoreApplication app(argc, argv);
    constexpr double target = 20'000;
    if (argc > 1 && QByteArray(argv[1]) == "cached") {
        const int count = argc > 2 ? QByteArray(argv[2]).toInt() : 1'000'000;
        const QString path = BenchCache::file(QStringLiteral("inbox"), count, BenchCache::previousVersion);
        if (QFile::exists(path)) {
            std::printf("%s exists: nothing to build\n", qPrintable(path));
            return 1;
        }
        QElapsedTimer t;
        t.start();
        BenchCache::buildPreviousInbox(count);
        std::printf("  whole build, file written: %.1f s\n", double(t.elapsed()) / 1000.0);
        return 0;
    }
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 1'000'000;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    std::printf("synthetic mailbox build (%d rows, in memory, %d runs)\n", count, runs);
    double worst = 0;
    for (int run = 0; run < runs; ++run) {
        Velk::Store store(std::nullopt, BenchCache::previousVersion);
        QElapsedTimer t;
        t.start();
        Velk::DemoData::installSynthetic(store, count, QStringLiteral("bench"));
        const double seconds = std::max(0.001, double(t.elapsed()) / 1000.0);
        std::printf("  run %d: %.1f s, %.0f rows/s\n", run + 1, seconds, double(count) / seconds);
        std::fflush(stdout);
        worst = std::max(worst, seconds);
        if (argc > 3 && run == runs - 1)
            store.writeCopy(QString::fromLocal8Bit(argv[3]));
    }
    const double rate = double(count) / worst;
    std::printf("  %-46s %9.0f rows/s  target >= %.0f rows/s  %s\n", "rows written (slowest run)", rate, target,
                rate >= target ? "\u2713" : "\u2717");
    return 0;
}
