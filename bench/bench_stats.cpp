// Times the statistics, bulk-sender and address-completion queries on a
// large synthetic mailbox. The size comes from the first argument (default
// 1000000); BENCH_STATS_DIR chooses where the database is built. With
// BENCH_STATS_DB naming a file, a database filled there by an earlier run is
// reused (the fill takes minutes at a million rows).

#include "Stats.h"
#include "Store.h"
#include "SyntheticRows.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Velk;

namespace {

struct Figures {
    double p50 = 0;
    double p95 = 0;
    int runs = 0;
};

// One warm-up call, then 30 runs or as many as fit in about 5 seconds
// (at least 3).
Figures measure(const std::function<void()> &body)
{
    body();
    std::vector<double> ms;
    QElapsedTimer total;
    total.start();
    while (ms.size() < 30 && (ms.size() < 3 || total.elapsed() < 5000)) {
        QElapsedTimer t;
        t.start();
        body();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), int(ms.size())};
}

void report(const char *name, double target, const Figures &f, const QString &note = QString())
{
    const char *verdict = target <= 0 ? "" : (f.p95 <= target ? "  within target" : "  OVER target");
    std::printf("  %-34s p50 %9.2f ms   p95 %9.2f ms  (n=%d)", name, f.p50, f.p95, f.runs);
    if (target > 0)
        std::printf("  target %.0f ms%s", target, verdict);
    if (!note.isEmpty())
        std::printf("  %s", note.toUtf8().constData());
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1000000;
    const QString base = qEnvironmentVariable("BENCH_STATS_DIR");
    QTemporaryDir temporary((base.isEmpty() ? QDir::tempPath() : base) + QStringLiteral("/bench-stats-XXXXXX"));
    if (!temporary.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }

    const QString kept = qEnvironmentVariable("BENCH_STATS_DB");
    Store store(kept.isEmpty() ? temporary.filePath(QStringLiteral("mail.sqlite")) : kept);
    const qint64 stored = store.db().read([](Sql::Connection &db) {
        auto rows = db.prepare("SELECT COUNT(*) FROM message");
        return rows.step() ? rows.int64(0) : qint64(0);
    });
    if (stored == 0) {
        QElapsedTimer fill;
        fill.start();
        DemoData::installSynthetic(store, count, QStringLiteral("bench"));
        std::printf("== statistics on %d synthetic messages (filled in %.1f s)\n", count,
                    double(fill.elapsed()) / 1000.0);
    } else {
        std::printf("== statistics on %lld stored messages\n", static_cast<long long>(stored));
    }

    const QDateTime now = QDateTime::currentDateTime();
    for (int days : {7, 30, 365}) {
        InboxStats s;
        const Figures f = measure([&] { s = store.stats(days, now); });
        const QByteArray name = QStringLiteral("stats(%1)").arg(days).toUtf8();
        report(name.constData(), days == 30 ? 200 : 0, f, QStringLiteral("received %1").arg(s.received));
    }

    QList<BulkSender> senders;
    const Figures bulk = measure([&] { senders = store.bulkSenders(200); });
    report("bulkSenders(200)", 200, bulk, QStringLiteral("%1 senders").arg(senders.size()));

    for (const char *typed : {"se", "sender12", "sender3999@bench"}) {
        QList<MailAddress> found;
        const Figures f = measure([&] { found = store.contacts(QString::fromLatin1(typed), 6); });
        const QByteArray name = QStringLiteral("contacts(\"%1\", 6)").arg(QLatin1String(typed)).toUtf8();
        report(name.constData(), 30, f, QStringLiteral("%1 found").arg(found.size()));
    }
    return 0;
}
