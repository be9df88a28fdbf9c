// Times the statistics, bulk-sender and address-completion queries on a
// large synthetic mailbox. The size comes from the first argument (default
// 1000000); BENCH_STATS_DIR chooses where the database is built. With
// BENCH_STATS_DB naming a file, a database filled there by an earlier run is
// reused (the fill takes minutes at a million rows). With BENCH_STATS_PLAN
// set, the same calls are timed again with the indexes proposed for the
// queries that miss their targets, and completion is timed over a table of
// senders; both are removed again afterwards.

#include "Store/Stats.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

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
// (at least 3). A call slower than 2 seconds is reported alone: repeating
// it would only make the run long.
Figures measure(const std::function<void()> &body)
{
    QElapsedTimer first;
    first.start();
    body();
    const double firstMs = double(first.nsecsElapsed()) / 1e6;
    if (firstMs > 2000)
        return {firstMs, firstMs, 1};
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

// Not part of the schema: what the proposal would add.
const char *const planIndexes[] = {
    // Led by the date, so that no statement on a role alone is drawn to it:
    // the longest-thread statement reads index entries only.
    "CREATE INDEX IF NOT EXISTS plan_window ON message(date, role, isBulk, threadId, fromAddress, accountId, "
    "messageId)",
    // The sample of a sender as one seek instead of a scan of the table.
    "CREATE INDEX IF NOT EXISTS plan_bulk_sample ON message(lower(fromAddress), listUnsubscribe != '', date) "
    "WHERE isBulk = 1 AND role = 'inbox'",
    // The sender list in group order, covering.
    "CREATE INDEX IF NOT EXISTS plan_bulk_senders ON message(lower(fromAddress), hidden, isRead, size, date, fromName, "
    "fromAddress, isBulk, role) WHERE isBulk = 1 AND role = 'inbox' AND fromAddress != ''",
    // One row per sender of personal mail, as the store would keep it up to
    // date on every insert and delete.
    "CREATE TABLE plan_contact AS SELECT lower(fromAddress) AS key, fromAddress AS address, MAX(fromName) AS name, "
    "COUNT(*) AS c FROM message WHERE isBulk = 0 AND fromAddress != '' GROUP BY lower(fromAddress)",
};
const char *const planDrops[] = {
    "DROP INDEX IF EXISTS plan_window",
    "DROP INDEX IF EXISTS plan_bulk_sample",
    "DROP INDEX IF EXISTS plan_bulk_senders",
    "DROP TABLE IF EXISTS plan_contact",
};

// The sender statement pinned to the covering index: the planner, without
// statistics, prefers the role indexes and sorts the whole inbox.
const char *const planSenders =
    "SELECT lower(fromAddress) AS address, MAX(fromName) AS name, COUNT(*) AS c,\n"
    "       SUM(CASE WHEN isRead = 0 THEN 1 ELSE 0 END) AS unread, SUM(size) AS bytes, MAX(date) AS lastDate\n"
    "FROM message INDEXED BY plan_bulk_senders\n"
    "WHERE isBulk = 1 AND role = 'inbox' AND hidden = 0 AND fromAddress != ''\n"
    "GROUP BY lower(fromAddress) HAVING c >= 2\n"
    "ORDER BY (CAST(unread AS REAL) / c) DESC, c DESC LIMIT ?";

int countRows(Store &store, const char *sql, const std::function<void(Sql::Statement &)> &bind)
{
    return store.db().read([&](Sql::Connection &db) {
        auto rows = db.prepare(sql);
        bind(rows);
        int n = 0;
        while (rows.step())
            ++n;
        return n;
    });
}

void measurePlan(Store &store, const QDateTime &now)
{
    std::printf("== with the proposed indexes and senders table\n");
    QElapsedTimer build;
    build.start();
    store.db().write([](Sql::Connection &db) {
        for (const char *sql : planIndexes)
            db.executeScript(QString::fromLatin1(sql));
    });
    std::printf("  built in %.1f s\n", double(build.elapsed()) / 1000.0);

    for (int days : {7, 30, 365}) {
        const Figures f = measure([&] { store.stats(days, now); });
        const QByteArray name = QStringLiteral("stats(%1)").arg(days).toUtf8();
        report(name.constData(), days == 30 ? 200 : 0, f);
    }
    report("bulkSenders(200)", 200, measure([&] { store.bulkSenders(200); }), QStringLiteral("sample index only"));
    report("sender list, covering index", 200,
           measure([&] { countRows(store, planSenders, [](Sql::Statement &s) { s.bindAll(200); }); }));
    for (const char *typed : {"se", "sender12", "sender3999@bench"}) {
        const QString text = QString::fromLatin1(typed);
        int found = 0;
        const Figures f = measure([&] {
            found = countRows(store,
                              "SELECT address, name, c FROM plan_contact\n"
                              "WHERE key LIKE ? OR lower(name) LIKE ? OR lower(name) LIKE ?\n"
                              "ORDER BY c DESC LIMIT ?",
                              [&](Sql::Statement &s) {
                                  s.bindAll(text + u'%', text + u'%', QStringLiteral("% ") + text + u'%', 6);
                              });
        });
        const QByteArray name = QStringLiteral("senders table \"%1\"").arg(text).toUtf8();
        report(name.constData(), 30, f, QStringLiteral("%1 found").arg(found));
    }

    store.db().write([](Sql::Connection &db) {
        for (const char *sql : planDrops)
            db.executeScript(QString::fromLatin1(sql));
    });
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
    if (qEnvironmentVariableIsSet("BENCH_STATS_PLAN"))
        measurePlan(store, now);
    return 0;
}
