#pragma once
// Synthetic mailboxes built once and kept between runs, in files named after
// what they hold, the size, the generator's seed, the schema version and the
// builder's layout (BENCH_STORE_CACHE, else a "cache" folder beside the
// program, inside the build folder). Each keeps the time it was built at,
// which is the runs' "now". A run that writes works on a copy, never on the
// file itself.
//
// The window benchmarks share one inbox: synthetic rows written through the
// store's bulk insert into a file of the version before the kept rows (what
// an upgrade starts from, kept too), then upgraded by opening it. A mailbox
// made from nothing is made in memory (3.5 GB for a million rows) and
// written to its file once whole.

#include "Records/SeededGenerator.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <functional>
#include <optional>

namespace BenchCache {

// The last migration of the version an upgrade is measured from: before the
// kept rows, the upgrade that reads every row.
inline const QString previousVersion = QStringLiteral("v5-outbox-retry");

// Raised whenever the builder lays a file out differently, so that a file of
// an earlier builder is built again rather than measured as this one's.
constexpr int builderLayout = 2;

// `kind` names what a benchmark writes into the file besides its rows;
// `version` the last migration of the file's schema (none: the current one).
inline QString file(const QString &kind, int count, const QString &version = QString())
{
    QString folder = qEnvironmentVariable("BENCH_STORE_CACHE");
    if (folder.isEmpty())
        folder = QCoreApplication::applicationDirPath() + QStringLiteral("/cache");
    QDir().mkpath(folder);
    // The schema version: the last migration's name and a checksum of the
    // schema it leaves.
    const std::unique_ptr<Velk::Store> fresh = version.isEmpty()
                                                   ? std::make_unique<Velk::Store>()
                                                   : std::make_unique<Velk::Store>(std::nullopt, version);
    const QString schema = fresh->db().read([](Velk::Sql::Connection &db) {
        auto select = db.prepare("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
        select.step();
        return select.text(0);
    });
    const quint32 checksum = qChecksum(schema.toUtf8());
    return folder + QStringLiteral("/%1-%2-seed%3-%4-%5-layout%6.sqlite")
                        .arg(kind)
                        .arg(count)
                        .arg(Velk::SeededGenerator::syntheticSeed, 16, 16, QLatin1Char('0'))
                        .arg(version.isEmpty() ? Velk::Store::migrationNames().last() : version)
                        .arg(checksum, 4, 16, QLatin1Char('0'))
                        .arg(builderLayout);
}

// The database with its log and shared-memory files.
inline void remove(const QString &path)
{
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(path + suffix);
}

inline double builtAt(const QString &path)
{
    Velk::Sql::Database database(path, {});
    return database.read([](Velk::Sql::Connection &db) {
        auto select = db.prepare("SELECT builtAt FROM bench_meta");
        select.step();
        return select.real(0);
    });
}

// The log folded into the file, so a copy of the file alone is whole.
inline void checkpoint(Velk::Store &store)
{
    store.db().writeWithoutTransaction([](Velk::Sql::Connection &db) {
        db.executeScript(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    });
}

// The cached mailbox at `path`, made when missing: `fill` (given the time it
// counts as built at) fills a store opened on a copy of `base` (none: a new
// store, `version` its last migration); returns that time.
inline double mailbox(const QString &path, const std::function<void(Velk::Store &, double now)> &fill,
                      const QString &base = QString(), const QString &version = QString())
{
    if (!QFile::exists(path)) {
        const QString building = path + QStringLiteral(".building");
        remove(building);
        if (!base.isEmpty() && !QFile::copy(base, building)) {
            std::fprintf(stderr, "no copy of %s could be made (no room?)\n", qPrintable(base));
            std::exit(1);
        }
        QElapsedTimer t;
        t.start();
        {
            // A new mailbox is built in memory and written out page by page
            // once whole: in the file, each page would go through the log
            // first (most of them more than once, as the cache spills) and
            // be copied again from there.
            const std::optional<QString> at = base.isEmpty() ? std::nullopt : std::optional<QString>(building);
            std::unique_ptr<Velk::Store> store = version.isEmpty() ? std::make_unique<Velk::Store>(at)
                                                                   : std::make_unique<Velk::Store>(at, version);
            const double now = base.isEmpty() ? double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 : builtAt(building);
            fill(*store, now);
            store->db().write([&](Velk::Sql::Connection &db) {
                db.executeScript(QStringLiteral("CREATE TABLE IF NOT EXISTS bench_meta (builtAt REAL NOT NULL)"));
                db.executeScript(QStringLiteral("DELETE FROM bench_meta"));
                db.run("INSERT INTO bench_meta (builtAt) VALUES (?)", now);
            });
            if (at)
                checkpoint(*store);
            else
                store->writeCopy(building);
        }
        QFile::rename(building, path);
        std::printf("  built %s in %.1f s\n", qPrintable(path), double(t.elapsed()) / 1000.0);
    } else {
        std::printf("  cached %s\n", qPrintable(path));
    }
    std::fflush(stdout);
    return builtAt(path);
}

// The shared synthetic inbox of `count` rows as the version before the kept
// rows left it, built in this process.
inline QString buildPreviousInbox(int count)
{
    const QString path = file(QStringLiteral("inbox"), count, previousVersion);
    mailbox(
        path,
        [count](Velk::Store &store, double) {
            QElapsedTimer t;
            t.start();
            Velk::DemoData::installSynthetic(store, count, QStringLiteral("bench"));
            std::printf("  %d synthetic rows written at %.0f rows/s\n", count,
                        double(count) / std::max(0.001, double(t.elapsed()) / 1000.0));
        },
        QString(), previousVersion);
    return path;
}

// The same, built when missing by "bench_synthetic cached" beside this
// program, which gives itself the allocator settings the builder wants; in
// this process when that program is not there or fails.
inline QString previousInbox(int count)
{
    const QString path = file(QStringLiteral("inbox"), count, previousVersion);
    const QString builder = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_synthetic");
    if (!QFile::exists(path) && QFileInfo(builder).isExecutable()) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        std::fflush(stdout);
        process.start(builder, {QStringLiteral("cached"), QString::number(count)});
        process.waitForFinished(-1);
    }
    return buildPreviousInbox(count);
}

struct Cached {
    QString path;
    double builtAt = 0;
};

// The shared synthetic inbox of `count` rows (default 1,000,000), the
// previous version's upgraded by opening it.
inline Cached inbox(int count = 1'000'000)
{
    const QString path = file(QStringLiteral("inbox"), count);
    const QString previous = QFile::exists(path) ? QString() : previousInbox(count);
    return {path, mailbox(path, [](Velk::Store &, double) {}, previous)};
}

// A fresh copy of the cached file at `copy`, for a run that writes; false
// when the disk has no room for it.
inline bool copyTo(const QString &cached, const QString &copy)
{
    remove(copy);
    return QFile::copy(cached, copy);
}

} // namespace BenchCache
