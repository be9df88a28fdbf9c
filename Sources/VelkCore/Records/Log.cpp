/*
 * Keeps one process-wide diagnostic log file, appended to by a single detached thread. `write`
 * stamps each message and converts it to UTF-8 on the caller's thread, then hands it to the shared
 * `Writer`. The `Writer` pairs the line with the location current at that moment, queues it under
 * a mutex and wakes the thread. The thread pops entries one at a time, appends each outside the
 * lock and then counts it as written. `waitUntilWritten` blocks until the written count catches up
 * with the submitted count, so a test that calls `setURL` first can read every earlier line from
 * disk.
 */
#include "Records/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace Velk::VelkLog {

QString defaultURL()
{
    // A relative XDG_STATE_HOME is treated like an unset one, so the log falls back to the home
    // directory.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/DuzaZiver/duzaziver.log");
}

namespace {

// The serial queue: one thread that owns the file, started on first use
// and kept for the life of the process.
class Writer {
public:
    static Writer &shared()
    {
        // The detached thread captures this pointer and loops forever, so the object has to
        // outlive it.
        static Writer *writer = new Writer; // never destroyed: lines may come during exit
        return *writer;
    }

    QString location()
    {
        std::lock_guard lock(m_mutex);
        // The default is computed once and cached, so later changes to the environment are not
        // seen unless setLocation replaces the path.
        if (m_location.isEmpty()) {
            m_location = defaultURL();
            QDir().mkpath(QFileInfo(m_location).absolutePath());
        }
        return m_location;
    }

    void setLocation(const QString &path)
    {
        std::lock_guard lock(m_mutex);
        m_location = path;
        QDir().mkpath(QFileInfo(path).absolutePath());
    }

    void submit(QByteArray line)
    {
        // location() takes the mutex itself, which is not recursive, so it runs before the lock
        // below. Each entry carries its own path, so a later setLocation does not redirect lines
        // that are already queued.
        const QString path = location();
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back({path, std::move(line)});
            ++m_submitted;
        }
        m_wake.notify_all();
    }

    void waitUntilWritten()
    {
        std::unique_lock lock(m_mutex);
        // Counters are compared instead of checking for an empty queue, because the queue empties
        // as soon as the last entry is popped, before that entry has reached the file.
        m_drained.wait(lock, [&] { return m_written == m_submitted; });
    }

private:
    struct Entry {
        QString path;
        QByteArray line;
    };

    Writer()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        for (;;) {
            Entry entry;
            {
                std::unique_lock lock(m_mutex);
                // The predicate guards against spurious wakeups.
                m_wake.wait(lock, [&] { return !m_lines.empty(); });
                entry = std::move(m_lines.front());
                m_lines.pop_front();
            }
            // File work happens without the lock, so callers of submit never wait on disk I/O.
            append(entry);
            {
                std::lock_guard lock(m_mutex);
                ++m_written;
            }
            m_drained.notify_all();
        }
    }

    static void append(const Entry &entry)
    {
        const QFileInfo info(entry.path);
        // The size is checked before appending, so the file can pass maximumSize by one line. For
        // example, at 999,990 bytes a 50-byte line still goes in, giving 1,000,040, and the next
        // line deletes the file and starts a new one.
        if (info.exists() && info.size() > maximumSize)
            QFile::remove(entry.path);
        // Append only to a file that exists; otherwise write a new one. Every
        // failure is ignored: the line is simply missing.
        QFile file(entry.path);
        // `info` was read before the possible removal, so file.exists() asks again; after a
        // deletion this falls through to the truncating open.
        if (info.exists() && file.exists() && file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write(entry.line);
            file.close();
            return;
        }
        QFile fresh(entry.path);
        if (fresh.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            fresh.write(entry.line);
            fresh.close();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<Entry> m_lines;
    quint64 m_submitted = 0;
    quint64 m_written = 0;
    QString m_location;
};

} // namespace

void write(const QString &message)
{
    // Local time with no zone offset.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    Writer::shared().submit((stamp + QLatin1Char(' ') + message + QLatin1Char('\n')).toUtf8());
}

QString url()
{
    return Writer::shared().location();
}

void setURL(const QString &path)
{
    Writer::shared().setLocation(path);
}

void waitUntilWritten()
{
    Writer::shared().waitUntilWritten();
}

} // namespace Velk::VelkLog
