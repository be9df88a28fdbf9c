/*
 * Tests a process-wide log whose location is set once with setURL(). Writes are queued and reach
 * disk by the time waitUntilWritten() returns. Each entry is a 24-byte time stamp with its
 * trailing blank, then the message and an LF. init() waits for pending writes and deletes the
 * file, so each test starts without one and a line queued by an earlier test cannot land in it.
 */
#include "Records/Log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace Velk;

namespace {
// A file that cannot be opened reads as empty, which removedFolderIsNotRecreated relies on.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class LogTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_path;

private slots:
    void initTestCase()
    {
        m_path = m_dir.filePath(QStringLiteral("Logs/DuzaZiver/duzaziver.log"));
        // The check below shows that setURL() creates the missing parent folders.
        VelkLog::setURL(m_path);
        QVERIFY(QDir(m_dir.filePath(QStringLiteral("Logs/DuzaZiver"))).exists());
    }

    void init()
    {
        VelkLog::waitUntilWritten();
        QFile::remove(m_path);
    }

    void defaultLocationFollowsXdgState()
    {
        const QByteArray saved = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", "/var/tmp/state");
        // XDG_STATE_HOME is followed when it is set, and the fallback below is ~/.local/state.
        QCOMPARE(VelkLog::defaultURL(), QStringLiteral("/var/tmp/state/DuzaZiver/duzaziver.log"));
        qunsetenv("XDG_STATE_HOME");
        QCOMPARE(VelkLog::defaultURL(), QDir::homePath() + QStringLiteral("/.local/state/DuzaZiver/duzaziver.log"));
        qputenv("XDG_STATE_HOME", saved);
        // defaultURL() only computes a path: the location set in initTestCase stays in use.
        QCOMPARE(VelkLog::url(), m_path);
    }

    void firstLineCreatesTheFile()
    {
        VelkLog::write(QStringLiteral("launch demo=false accounts=0"));
        VelkLog::write(QString());
        VelkLog::write(QStringLiteral("two\nlines"));
        VelkLog::waitUntilWritten();
        const QList<QByteArray> lines = contents(m_path).split('\n');
        QCOMPARE(lines.size(), 5); // three entries, one holding a line feed, and the final empty piece
        static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} "));
        QVERIFY(stamp.match(QString::fromUtf8(lines[0])).hasMatch());
        QVERIFY(lines[0].endsWith(" launch demo=false accounts=0"));
        QCOMPARE(lines[1].size(), 24); // the stamp and one blank: the empty message
        QVERIFY(lines[2].endsWith(" two"));
        QCOMPARE(lines[3], QByteArray("lines"));
        QVERIFY(lines[4].isEmpty());
    }

    void sizeRule_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("kept");
        // A file of exactly maximumSize bytes is appended to, while one byte more makes the next
        // write start a fresh file.
        QTest::newRow("exactly the limit stays") << VelkLog::maximumSize << true;
        QTest::newRow("one byte more goes") << VelkLog::maximumSize + 1 << false;
    }
    void sizeRule()
    {
        QFETCH(qint64, size);
        QFETCH(bool, kept);
        {
            QFile file(m_path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(size, 'x'));
        }
        VelkLog::write(QStringLiteral("next"));
        VelkLog::waitUntilWritten();
        const QByteArray now = contents(m_path);
        QVERIFY(now.endsWith(" next\n"));
        // 29 = a 24-byte stamp, "next" (4 bytes) and the LF.
        if (kept)
            QCOMPARE(now.size(), size + 29);
        else
            QCOMPARE(now.size(), 29);
    }

    // Lines from the two threads may interleave, but each thread's numbers must appear in order, 0
    // to 199.
    void linesOfOneThreadKeepTheirOrder()
    {
        std::thread a([] {
            for (int i = 0; i < 200; ++i)
                VelkLog::write(QStringLiteral("a %1").arg(i));
        });
        std::thread b([] {
            for (int i = 0; i < 200; ++i)
                VelkLog::write(QStringLiteral("b %1").arg(i));
        });
        a.join();
        b.join();
        VelkLog::waitUntilWritten();
        int nextA = 0, nextB = 0;
        for (const QByteArray &line : contents(m_path).split('\n')) {
            if (line.isEmpty())
                continue;
            // Dropping the 24-byte stamp leaves the thread's letter and its number.
            const QList<QByteArray> words = line.mid(24).split(' ');
            int &next = words[0] == "a" ? nextA : nextB;
            QCOMPARE(words[1].toInt(), next);
            ++next;
        }
        QCOMPARE(nextA, 200);
        QCOMPARE(nextB, 200);
    }

    void removedFolderIsNotRecreated()
    {
        QDir(m_dir.filePath(QStringLiteral("Logs/DuzaZiver"))).removeRecursively();
        // A write into a folder that no longer exists is dropped and does not recreate the path.
        VelkLog::write(QStringLiteral("lost"));
        VelkLog::waitUntilWritten();
        QVERIFY(!QFile::exists(m_path));
        // Recreates the folder so that later tests can still write.
        QDir().mkpath(m_dir.filePath(QStringLiteral("Logs/DuzaZiver")));
    }
};

QTEST_GUILESS_MAIN(LogTest)
#include "tst_log.moc"
