// Starts the real program the way a user's desktop would, in a throw-away
// home, and watches what it leaves on disk.

#include "ThrowAwayHome.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// Returns an empty array when the file cannot be opened, so polling a log that does not exist yet
// reads as "not written yet" instead of failing the test.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Owns a temporary folder that is deleted with everything in it when a test's Home goes out of
// scope; the tests expect the program to put its database and log at these two paths inside it.
struct Home {
    QTemporaryDir dir;
    QString dbPath() const { return dir.filePath(QStringLiteral("data/DuzaZiver/mail.sqlite")); }
    QString logPath() const { return dir.filePath(QStringLiteral("state/DuzaZiver/duzaziver.log")); }

    void prepare(QProcess &process) const
    {
        // The offscreen platform lets the windowed program start with no display; it is added on
        // top of the environment built from the temporary folder.
        QProcessEnvironment env = DuzaZiver::Testing::throwAwayHome(dir);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        // QStringLiteral accepts only a literal, so DUZAZIVER_BINARY must expand to a string
        // literal holding the program's path.
        process.setProgram(QStringLiteral(DUZAZIVER_BINARY));
    }
};

} // namespace

class LaunchTest : public QObject {
    Q_OBJECT
private slots:
    void startsAndCreatesItsDatabase()
    {
        Home home;
        QProcess app;
        home.prepare(app);
        app.start();
        QVERIFY(app.waitForStarted());
        QDeadlineTimer deadline(30000);
        // Polls the log every 50 ms for up to 30 s; each round first checks that the program is
        // still running, and if it is not, the test fails with whatever it wrote to standard
        // error.
        while (!readAll(home.logPath()).contains("launch demo=false accounts=0") && !deadline.hasExpired()) {
            QVERIFY2(app.state() == QProcess::Running, app.readAllStandardError().constData());
            QTest::qWait(50);
        }
        // The loop looks for the bare text, but this check needs the leading space and the
        // newline, so a longer value such as "accounts=01" would not pass.
        QVERIFY(readAll(home.logPath()).contains(" launch demo=false accounts=0\n"));
        QVERIFY(QFile::exists(home.dbPath()));
        // The extra 300 ms shows that a plain start keeps running rather than quitting right after
        // it logs.
        QTest::qWait(300);
        QCOMPARE(app.state(), QProcess::Running); // no window closing, no quit
        app.terminate();
        QVERIFY(app.waitForFinished(10000));
    }

    // The demo mailbox opens in a fresh private folder and leaves the
    // user's own database alone.
    void demoModeStartsOnTheDemoStore()
    {
        Home home;
        QProcess app;
        home.prepare(app);
        // prepare already set the environment, so it is read back and extended; a fresh one would
        // lose the temporary home and the offscreen platform.
        QProcessEnvironment env = app.processEnvironment();
        env.insert(QStringLiteral("DUZAZIVER_DEMO"), QStringLiteral("1"));
        app.setProcessEnvironment(env);
        app.start();
        QVERIFY(app.waitForStarted());
        QDeadlineTimer deadline(30000);
        while (!readAll(home.logPath()).contains("launch demo=true accounts=3") && !deadline.hasExpired()) {
            QVERIFY2(app.state() == QProcess::Running, app.readAllStandardError().constData());
            QTest::qWait(50);
        }
        QVERIFY(readAll(home.logPath()).contains(" launch demo=true accounts=3\n"));
        QVERIFY(QFile::exists(home.dir.filePath(QStringLiteral("run/DuzaZiver-demo/mail.sqlite"))));
        QVERIFY(!QFile::exists(home.dbPath()));
        app.terminate();
        QVERIFY(app.waitForFinished(10000));
    }

    // The whole start, then the end (the icon itself comes with the
    // screenshot harness).
    void iconExportStartsAndEnds()
    {
        Home home;
        QProcess app;
        home.prepare(app);
        QProcessEnvironment env = app.processEnvironment();
        env.insert(QStringLiteral("DUZAZIVER_ICON"), home.dir.filePath(QStringLiteral("icon.png")));
        app.setProcessEnvironment(env);
        app.start();
        // In this mode the program must end by itself within 30 s with exit code 0, after writing
        // the same launch line as a normal start.
        QVERIFY(app.waitForFinished(30000));
        QCOMPARE(app.exitCode(), 0);
        QVERIFY(readAll(home.logPath()).contains(" launch demo=false accounts=0\n"));
    }

    // As root without the sandbox variable the web engine would end the
    // program silently: every mode says why instead, and nothing is written.
    void asRootWithTheSandboxOnItSaysWhyAndStops_data()
    {
        QTest::addColumn<QString>("variable");
        // An empty name means no mode variable is set, which is the plain start.
        QTest::newRow("normal start") << QString();
        QTest::newRow("demo") << QStringLiteral("DUZAZIVER_DEMO");
        QTest::newRow("screenshots") << QStringLiteral("DUZAZIVER_SNAPSHOT");
        QTest::newRow("icon") << QStringLiteral("DUZAZIVER_ICON");
    }
    void asRootWithTheSandboxOnItSaysWhyAndStops()
    {
        if (geteuid() != 0)
            QSKIP("only root meets the sandbox refusal");
        QFETCH(QString, variable);
        Home home;
        QProcess app;
        home.prepare(app);
        QProcessEnvironment env = app.processEnvironment();
        // The variable is removed, so the program meets the refusal whether or not the prepared
        // environment set it.
        env.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        const QString target = home.dir.filePath(QStringLiteral("out"));
        if (!variable.isEmpty())
            env.insert(variable, variable == u"DUZAZIVER_DEMO" ? QStringLiteral("1") : target);
        app.setProcessEnvironment(env);
        app.start();
        QVERIFY(app.waitForFinished(30000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 1);
        const QByteArray said = app.readAllStandardError();
        // Exactly one newline: the reason is a single line.
        QCOMPARE(said.count('\n'), 1);
        QVERIFY2(said.startsWith("DuzaZiver cannot run as root:"), said.constData());
        QVERIFY2(said.contains("Run it as a normal user, or set QTWEBENGINE_DISABLE_SANDBOX=1"), said.constData());
        QVERIFY(!QFile::exists(target));
        QVERIFY(!QFile::exists(home.dbPath()));
    }

    void corruptDatabaseIsFatalAndUntouched()
    {
        Home home;
        // Creates the database's parent folders so the corrupt file can be written where the
        // program looks.
        QVERIFY(QDir().mkpath(QFileInfo(home.dbPath()).absolutePath()));
        QByteArray noise(16384, '\0');
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 2654435761u) >> 13);
        {
            QFile file(home.dbPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(noise);
        }
        QProcess app;
        home.prepare(app);
        app.start();
        QVERIFY(app.waitForFinished(30000));
        QVERIFY(app.exitCode() != 0);
        QVERIFY2(app.readAllStandardError().contains("DuzaZiver could not open its mail database: file is not a database\n"),
                 "the fatal message is missing");
        QCOMPARE(readAll(home.dbPath()), noise);
        // readAll gives an empty array when there is no log, so this check also passes if the
        // program never created one.
        QVERIFY(!readAll(home.logPath()).contains("launch"));
    }
};

QTEST_GUILESS_MAIN(LaunchTest)
#include "tst_launch.moc"
