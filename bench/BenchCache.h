#pragma once
// A synthetic mailbox built once and kept between runs, in a file named
// after what it holds, the size, the generator's seed and the schema version
// (BENCH_STORE_CACHE, else a "cache" folder beside the program, inside the
// build folder). It keeps the time it was built at, which is the runs'
// "now". A run that writes works on a copy of it, never on the file itself.

#include "Records/SeededGenerator.h"
#include "Store/Store.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <functional>

namespace BenchCache {

// `kind` names what a benchmark writes into the file besides its rows.
inline QString file(const QString &kind, int count)
{
    QString folder = qEnvironmentVariable("BENCH_STORE_CACHE");
    if (folder.isEmpty())
        folder = QCoreApplication::applicationDirPath() + QStringLiteral("/cache");
    QDir().mkpath(folder);
    // The schema version: the last migration's name and a checksum of the
    // schema it leaves.
    Velk::Store fresh;
    const QString schema = fresh.db().read([](Velk::Sql::Connection &db) {
        auto select = db.prepare("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
        select.step();
        return select.text(0);
    });
    const quint32 checksum = qChecksum(schema.toUtf8());
    return folder + QStringLiteral("/%1-%2-seed%3-%4-%5.sqlite")
                        .arg(kind)
                        .arg(count)
                        .arg(Velk::SeededGenerator::syntheticSeed, 16, 16, QLatin1Char('0'))
                        .arg(Velk::Store::migrationNames().last())
                        .arg(checksum, 4, 16, QLatin1Char('0'));
}

// The database with its log and shared-memory files.
inline void remove(const QString &path)
{
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(path + suffix);
}

// The cached mailbox, filled by `fill` (given the build's "now") when
// missing; returns the time it was built at.
inline double mailbox(const QString &path, const std::function<void(Velk::Store &, double now)> &fill)
{
    if (!QFile::exists(path)) {
        const QString building = path + QStringLiteral(".building");
        remove(building);
        QElapsedTimer t;
        t.start();
        {
            Velk::Store store(building);
            const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
            fill(store, now);
            store.db().write([&](Velk::Sql::Connection &db) {
                db.executeScript(QStringLiteral("CREATE TABLE IF NOT EXISTS bench_meta (builtAt REAL NOT NULL)"));
                db.executeScript(QStringLiteral("DELETE FROM bench_meta"));
                db.run("INSERT INTO bench_meta (builtAt) VALUES (?)", now);
            });
            store.db().writeWithoutTransaction([](Velk::Sql::Connection &db) {
                db.executeScript(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            });
        }
        QFile::rename(building, path);
        std::printf("  built %s in %.0f s\n", qPrintable(path), double(t.elapsed()) / 1000.0);
    } else {
        std::printf("  cached %s\n", qPrintable(path));
    }
    std::fflush(stdout);
    Velk::Store store(path);
    return store.db().read([](Velk::Sql::Connection &db) {
        auto select = db.prepare("SELECT builtAt FROM bench_meta");
        select.step();
        return select.real(0);
    });
}

// A fresh copy of the cached file at `copy`, for a run that writes; false
// when the disk has no room for it.
inline bool copyTo(const QString &cached, const QString &copy)
{
    remove(copy);
    return QFile::copy(cached, copy);
}

} // namespace BenchCache
