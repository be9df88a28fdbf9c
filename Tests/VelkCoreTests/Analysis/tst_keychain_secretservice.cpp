/*
 * Runs the keychain calls against a real Secret Service. initTestCase starts a private dbus-daemon
 * and reads its address. It points this process and a gnome-keyring-daemon at that bus and the
 * temporary folders through the environment, then polls until the secrets name on the bus has an
 * owner. The tests store, replace, read and delete passwords through Keychain, including from a
 * worker thread and while the daemon is stopped with SIGSTOP. cleanupTestCase clears the keychain
 * store first, then ends the keyring and only then the bus.
 */
#include "Analysis/Providers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

using namespace Velk;

// The system keyring for real: a private session bus with a throw-away,
// unlocked keyring daemon whose files live in a temporary folder.
class KeychainSecretServiceTest : public QObject {
    Q_OBJECT
private:
    // Parent of the data and run folders that both daemons and this process use as their XDG data
    // and runtime homes; the folder is removed with the test object.
    QTemporaryDir m_home;
    QProcess m_bus;
    QProcess m_keyring;
    // Bus address printed by dbus-daemon. It stays empty until initTestCase reads it, and
    // environment() hands it on to every child process.
    QString m_address;

    // Asks the bus whether any connection owns the secrets name. A failed start, no reply within 5
    // seconds, or a reply without "boolean true" all count as not ready.
    bool serviceReady()
    {
        QProcess ask;
        ask.setProcessEnvironment(environment());
        ask.start(u"dbus-send"_qs, {u"--session"_qs, u"--print-reply"_qs, u"--dest=org.freedesktop.DBus"_qs,
                                    u"/org/freedesktop/DBus"_qs, u"org.freedesktop.DBus.NameHasOwner"_qs,
                                    u"string:org.freedesktop.secrets"_qs});
        return ask.waitForFinished(5000) && ask.readAllStandardOutput().contains("boolean true");
    }

    // Builds the inherited environment with the bus address and both XDG folders replaced by the
    // private ones, and XDG_CURRENT_DESKTOP dropped.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_qs, m_address);
        env.insert(u"XDG_DATA_HOME"_qs, m_home.filePath(u"data"_qs));
        env.insert(u"XDG_RUNTIME_DIR"_qs, m_home.filePath(u"run"_qs));
        env.remove(u"XDG_CURRENT_DESKTOP"_qs);
        return env;
    }

private slots:
    void initTestCase()
    {
        // A machine without either daemon skips the whole case instead of failing it.
        if (QStandardPaths::findExecutable(u"gnome-keyring-daemon"_qs).isEmpty() ||
            QStandardPaths::findExecutable(u"dbus-daemon"_qs).isEmpty())
            QSKIP("gnome-keyring and dbus are not installed");
        QVERIFY(m_home.isValid());
        QVERIFY(QDir(m_home.path()).mkpath(u"data"_qs));
        QVERIFY(QDir(m_home.path()).mkpath(u"run"_qs));
        // The runtime folder is made accessible to its owner only (mode 0700).
        QFile::setPermissions(m_home.filePath(u"run"_qs), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // Should this test crash, the daemons go with it.
        for (QProcess *process : {&m_bus, &m_keyring})
            process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // With --print-address the daemon writes its address as one line on stdout. --nofork keeps
        // it as the process QProcess tracks, so terminate() in cleanup reaches it.
        m_bus.start(u"dbus-daemon"_qs, {QStringLiteral("--config-file=" VELK_TEST_BUS_CONFIG), u"--nofork"_qs, u"--nopidfile"_qs, u"--print-address"_qs});
        QVERIFY(m_bus.waitForStarted());
        // One 10-second deadline covers both the wait for this address line and, further down, the
        // wait for the keyring to appear on the bus.
        QDeadlineTimer deadline(10000);
        while (!m_bus.canReadLine() && !deadline.hasExpired())
            m_bus.waitForReadyRead(100);
        // trimmed() drops the trailing newline. If the deadline ran out with no line, nothing is
        // read and the check below fails.
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY2(!m_address.isEmpty(), "the bus gave no address");

        // This process talks to the private bus and keyring only.
        const QProcessEnvironment env = environment();
        // Copies the three private values into this process's own environment, so the Keychain
        // calls made by the tests reach the private bus.
        for (const QString &name : {u"DBUS_SESSION_BUS_ADDRESS"_qs, u"XDG_DATA_HOME"_qs, u"XDG_RUNTIME_DIR"_qs})
            qputenv(name.toUtf8().constData(), env.value(name).toUtf8());
        qunsetenv("XDG_CURRENT_DESKTOP");

        // The keyring gets the same environment, so it registers on the private bus and keeps its
        // files under the temporary folder.
        m_keyring.setProcessEnvironment(env);
        m_keyring.start(u"gnome-keyring-daemon"_qs,
                        {u"--foreground"_qs, u"--unlock"_qs, u"--components=secrets"_qs});
        QVERIFY(m_keyring.waitForStarted());
        // The password goes in on stdin; nothing runs an event loop here, so write it out by hand.
        m_keyring.write("throw-away keyring password");
        QVERIFY(m_keyring.waitForBytesWritten(5000));
        // With --unlock the daemon reads the password until end of input, so the channel must be
        // closed before it can finish unlocking.
        m_keyring.closeWriteChannel();
        // Polls every 20 ms. It fails early with the keyring's stderr if the daemon has exited, or
        // when the shared deadline runs out.
        while (!serviceReady()) {
            QVERIFY2(!deadline.hasExpired(), "the keyring never appeared on the bus");
            QVERIFY2(m_keyring.state() == QProcess::Running, m_keyring.readAllStandardError().constData());
            QThread::msleep(20);
        }
    }

    void cleanupTestCase()
    {
        // Stop the keyring thread before the bus goes: a bus connection that
        // closes under a running glib loop makes the process raise SIGTERM.
        Keychain::setStore(nullptr);
        // Keyring first, then bus. Each gets SIGTERM and five seconds before SIGKILL, and the last
        // wait reaps it either way.
        for (QProcess *process : {&m_keyring, &m_bus}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000))
                    process->kill();
                process->waitForFinished();
            }
        }
    }

    // Setting twice replaces the stored secret, and non-ASCII text comes back unchanged. Deleting
    // an account that is already gone must not fail.
    void saveReadReplaceDelete()
    {
        const QString account = u"acc-secret-service"_qs;
        // An account with no entry reads as an empty optional.
        QVERIFY(!Keychain::password(account));
        Keychain::setPassword(u"first"_qs, account);
        Keychain::setPassword(u"second \u00E4\u5BC6"_qs, account);
        QCOMPARE(Keychain::password(account), u"second \u00E4\u5BC6"_qs);
        Keychain::deletePassword(account);
        QVERIFY(!Keychain::password(account));
        Keychain::deletePassword(account);
    }

    void fromAWorkerThread()
    {
        // Sessions ask for their password on worker threads.
        Keychain::setPassword(u"worker secret"_qs, u"acc-worker"_qs);
        std::optional<QString> read;
        // The worker writes into read through the captured reference; wait() returning true orders
        // that write before the comparison below.
        std::unique_ptr<QThread> worker(QThread::create([&read] { read = Keychain::password(u"acc-worker"_qs); }));
        worker->start();
        QVERIFY(worker->wait(10000));
        QCOMPARE(read, u"worker secret"_qs);
        Keychain::deletePassword(u"acc-worker"_qs);
    }

    void emptySecretAndSeparateAccounts()
    {
        // A null QString is stored as a real entry and reads back equal to an empty string. The
        // second account keeps its own value beside it.
        Keychain::setPassword(QString(), u"empty"_qs);
        Keychain::setPassword(u"key"_qs, u"ai:anthropic"_qs);
        QCOMPARE(Keychain::password(u"empty"_qs), QString());
        QCOMPARE(Keychain::password(u"ai:anthropic"_qs), u"key"_qs);
        Keychain::deletePassword(u"empty"_qs);
        Keychain::deletePassword(u"ai:anthropic"_qs);
    }

    void aReadTheKeyringNeverAnswersEndsWithItsStore()
    {
        // At exit the application waits for its background reads; one stuck
        // on a keyring that does not answer must end, not hold the exit.
        Keychain::setPassword(u"stuck"_qs, u"acc-stuck"_qs);
        ::kill(pid_t(m_keyring.processId()), SIGSTOP);
        // Starts with a value, so a final !read proves the password call returned nullopt and did
        // not simply fail to run.
        std::optional<QString> read = u"unset"_qs;
        std::unique_ptr<QThread> worker(QThread::create([&read] { read = Keychain::password(u"acc-stuck"_qs); }));
        worker->start();
        // No answer within half a second shows the read is blocked on the stopped daemon.
        const bool stuck = !worker->wait(500);
        // Clearing the store must end the blocked read. The daemon is resumed only after that
        // wait, so the keyring cannot have answered it.
        Keychain::setStore(nullptr);
        const bool ended = worker->wait(5000);
        ::kill(pid_t(m_keyring.processId()), SIGCONT);
        QVERIFY(stuck);
        QVERIFY(ended);
        QVERIFY(!read);
    }
};

QTEST_GUILESS_MAIN(KeychainSecretServiceTest)
#include "tst_keychain_secretservice.moc"
