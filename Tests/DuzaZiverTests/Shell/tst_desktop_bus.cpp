// The program on a session bus of its own (dbus-run-session): one running
// copy per id with the real binary as the later copy, the launcher badge
// as a dock reads it, and the colour scheme from a portal that answers like
// Debian's.

#include "FakePortal.h"
#include "Desktop/DesktopEntry.h"
#include "Shell/LauncherEntryBadge.h"
#include "Shell/PortalColorScheme.h"
#include "Shell/SingleInstance.h"
#include "Analysis/Providers.h"
#include "Store/Store.h"
#include "ThrowAwayHome.h"
#include "Reading/ReaderView.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <optional>

using namespace DuzaZiver;

namespace {

// Records the launcher entry updates a dock would see.
class BadgeListener final : public QObject {
    Q_OBJECT
public:
    QList<QVariantList> updates;
    QStringList signatures;
public slots:
    void update(const QDBusMessage &message)
    {
        updates.append(message.arguments());
        signatures.append(message.signature());
    }
};

// The file manager's one call we use; it answers a second late.
class SlowFileManager final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    void ShowItems(const QStringList &uris, const QString &)
    {
        shown += uris;
        setDelayedReply(true);
        QTimer::singleShot(1000, this, [reply = message().createReply(), bus = connection()]() mutable { bus.send(reply); });
    }
};

} // namespace

class DesktopBusTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;

    // The real program, in a throw-away home, on this test's bus.
    int runSecondCopy(const QStringList &arguments, const QProcessEnvironment &extra = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            env.insert(QString::fromLatin1(name), m_home.filePath(QString::fromLatin1(name)));
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        env.remove(u"DUZAZIVER_DEMO"_qs);
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(DUZAZIVER_BINARY), arguments);
        // The call is answered by our event loop: keep it running.
        QDeadlineTimer deadline(30000);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit
                   ? process.exitCode()
                   : -1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void laterCopiesHandOverAndEnd()
    {
        SingleInstance first(DesktopEntry::applicationId());
        QCOMPARE(first.claim({}), SingleInstance::Role::first);
        QSignalSpy opened(&first, &SingleInstance::openRequested);
        QSignalSpy activated(&first, &SingleInstance::activateRequested);

        QProcessEnvironment token;
        token.insert(u"XDG_ACTIVATION_TOKEN"_qs, u"token-1"_qs);
        QCOMPARE(runSecondCopy({u"mailto:ann@example.com?subject=Hi"_qs}, token), 0);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0][0].toStringList(), QStringList{u"mailto:ann@example.com?subject=Hi"_qs});
        QCOMPARE(opened[0][1].toMap().value(u"activation-token"_qs).toString(), u"token-1"_qs);

        QProcessEnvironment startup;
        startup.insert(u"DESKTOP_STARTUP_ID"_qs, u"startup-2"_qs);
        QCOMPARE(runSecondCopy({}, startup), 0);
        QCOMPARE(activated.size(), 1);
        QCOMPARE(activated[0][0].toMap().value(u"desktop-startup-id"_qs).toString(), u"startup-2"_qs);
        QCOMPARE(opened.size(), 1);
    }

    // A copy that is quitting, still giving a hung mail server its last
    // seconds, no longer takes requests: a copy started meanwhile runs on
    // its own at once instead of handing its start to one going away.
    void aStartWhileTheFirstCopyEndsRunsOnItsOwn()
    {
        QTcpServer hung; // takes connections and never says a word
        QList<QTcpSocket *> held;
        QVERIFY(hung.listen(QHostAddress::LocalHost));
        connect(&hung, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = hung.nextPendingConnection())
                held.append(socket);
        });
        // A keyring on this bus with the account's password, so the copies
        // sign in, or try to.
        QProcess keyring;
        QByteArray keyringSaid;
        connect(&keyring, &QProcess::readyReadStandardOutput, this,
                [&] { keyringSaid += keyring.readAllStandardOutput(); });
        keyring.start(u"/usr/bin/python3"_qs, {QStringLiteral(SECRET_SERVICE_SCRIPT)});
        auto stopKeyring = qScopeGuard([&] {
            Velk::Keychain::setStore(nullptr);
            keyring.terminate();
            keyring.waitForFinished(5000);
        });
        QTRY_VERIFY_WITH_TIMEOUT(keyringSaid.contains("ready\n"), 30000);
        Velk::Keychain::setPassword(u"secret"_qs, u"A"_qs);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QProcessEnvironment env = [&] {
            QProcessEnvironment made = Testing::throwAwayHome(home);
            made.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
            return made;
        }();
        {
            // An account on that server with a flag change still waiting.
            Velk::Store store(home.filePath(u"data/DuzaZiver/mail.sqlite"_qs));
            Velk::Account account;
            account.id = u"A"_qs;
            account.email = account.username = u"ann@example.com"_qs;
            account.name = account.displayName = u"Ann"_qs;
            account.colorHex = u"#336699"_qs;
            account.provider = u"imap"_qs;
            account.imapHost = account.smtpHost = u"127.0.0.1"_qs;
            account.imapPort = hung.serverPort();
            account.smtpPort = 1;
            store.save(account);
            const Velk::Folder inbox = store.upsertFolder(account.id, u"INBOX"_qs, u"Inbox"_qs, Velk::FolderRole::inbox);
            Velk::MessageRecord message(account.id, *inbox.id, 1);
            message.messageId = u"<1@example.com>"_qs;
            const QList<Velk::MessageRecord> stored = store.insertHeaders({message}, Velk::FolderRole::inbox);
            QCOMPARE(stored.size(), 1);
            store.setFlagWaiting({*stored[0].id}, u"isFlagged"_qs, true);
        }
        const QString logPath = home.filePath(u"state/DuzaZiver/duzaziver.log"_qs);
        auto launches = [&] {
            QFile log(logPath);
            return log.open(QIODevice::ReadOnly) ? int(log.readAll().count("launch demo=false accounts=1")) : 0;
        };
        QProcess first;
        QProcess second;
        auto stop = qScopeGuard([&] {
            for (QProcess *process : {&first, &second}) {
                process->kill();
                process->waitForFinished(30000);
            }
        });
        for (QProcess *process : {&first, &second}) {
            process->setProcessEnvironment(env);
            process->setProgram(QStringLiteral(DUZAZIVER_BINARY));
        }
        first.start();
        QTRY_COMPARE_WITH_TIMEOUT(launches(), 1, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!held.isEmpty(), 60000);

        first.terminate();
        second.start();
        // The first copy gives the server ten seconds; the second is up well
        // within them.
        QTRY_COMPARE_WITH_TIMEOUT(launches(), 2, 30000);
        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(second.state(), QProcess::Running);
    }

    // However late an ending copy gets round to giving the id up, a start
    // meanwhile opens its own window, and the id is its own once free.
    void anEndingCopySlowToGiveTheIdUpTakesNoHandOver()
    {
        const QString id = DesktopEntry::applicationId();
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        SingleInstance ending(id);
        QCOMPARE(ending.claim({}), SingleInstance::Role::first);
        ending.setEnding([] { return true; });
        QSignalSpy activated(&ending, &SingleInstance::activateRequested);

        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment env = Testing::throwAwayHome(home);
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        QProcess second;
        auto stop = qScopeGuard([&] {
            second.kill();
            second.waitForFinished(30000);
        });
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(DUZAZIVER_BINARY));
        const QString logPath = home.filePath(u"state/DuzaZiver/duzaziver.log"_qs);
        auto launched = [&] {
            QFile log(logPath);
            return log.open(QIODevice::ReadOnly) && log.readAll().contains("launch demo=false accounts=0");
        };
        // The ending copy answers at once, and still holds the id.
        QTRY_VERIFY_WITH_TIMEOUT(launched() || second.state() == QProcess::NotRunning, 60000);
        QVERIFY2(launched(), qPrintable(u"exit code %1"_qs.arg(second.exitCode())));
        QCOMPARE(second.state(), QProcess::Running);
        QCOMPARE(activated.size(), 0);
        QCOMPARE(bus->serviceOwner(id).value(), QDBusConnection::sessionBus().baseService());

        ending.release();
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(id).value(), 30000);
        QVERIFY(bus->serviceOwner(id).value() != QDBusConnection::sessionBus().baseService());
        QCOMPARE(bus->servicePid(id).value(), uint(second.processId()));
        QCOMPARE(second.state(), QProcess::Running);
    }

    void badgeAsADockSeesIt()
    {
        BadgeListener listener;
        QVERIFY(QDBusConnection::sessionBus().connect(QString(), QString(), u"com.canonical.Unity.LauncherEntry"_qs,
                                                      u"Update"_qs, &listener, SLOT(update(QDBusMessage))));
        LauncherEntryBadge badge(DesktopEntry::applicationId());
        badge.setCount(12);
        badge.setCount(0);
        QTRY_COMPARE_WITH_TIMEOUT(listener.updates.size(), 2, 30000);
        QCOMPARE(listener.signatures[0], u"sa{sv}"_qs);
        QCOMPARE(listener.updates[0][0].toString(), u"application://rov.azuvovevi.zir.ivuv.desktop"_qs);
        const QVariantMap shown = qdbus_cast<QVariantMap>(listener.updates[0][1]);
        QCOMPARE(shown.value(u"count"_qs).userType(), QMetaType::LongLong); // int64 on the wire
        QCOMPARE(shown.value(u"count"_qs).toLongLong(), 12);
        QCOMPARE(shown.value(u"count-visible"_qs).toBool(), true);
        const QVariantMap hidden = qdbus_cast<QVariantMap>(listener.updates[1][1]);
        QCOMPARE(hidden.value(u"count"_qs).toLongLong(), 0);
        QCOMPARE(hidden.value(u"count-visible"_qs).toBool(), false);

        // Unchanged counts go out too: a dock started since hears the next.
        badge.setCount(std::nullopt);
        badge.setCount(0);
        badge.setCount(12);
        badge.setCount(12);
        QTRY_COMPARE_WITH_TIMEOUT(listener.updates.size(), 6, 30000);
        const QList<qint64> sent{12, 0, 0, 0, 12, 12};
        for (qsizetype i = 0; i < sent.size(); ++i)
            QCOMPARE(qdbus_cast<QVariantMap>(listener.updates[i][1]).value(u"count"_qs).toLongLong(), sent[i]);
    }

    void colorSchemeFromThePortal()
    {
        QDBusConnection portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"portal"_qs);
        FakePortal portal;
        portal.scheme = 1;
        QVERIFY(portalBus.registerObject(u"/org/freedesktop/portal/desktop"_qs, &portal, QDBusConnection::ExportAllSlots));
        QVERIFY(portalBus.registerService(u"org.freedesktop.portal.Desktop"_qs));

        PortalColorScheme scheme;
        QSignalSpy changed(&scheme, &PortalColorScheme::changed);
        QCOMPARE(scheme.scheme(), PortalColorScheme::Scheme::unknown); // asked, not waited for
        QTRY_COMPARE_WITH_TIMEOUT(scheme.scheme(), PortalColorScheme::Scheme::dark, 30000);
        QCOMPARE(portal.reads, 1);

        // The desktop switches to light ("prefer light" is 2), then back.
        for (const uint value : {2u, 1u, 0u}) {
            QDBusMessage signal = QDBusMessage::createSignal(u"/org/freedesktop/portal/desktop"_qs,
                                                             u"org.freedesktop.portal.Settings"_qs, u"SettingChanged"_qs);
            signal << u"org.freedesktop.appearance"_qs << u"color-scheme"_qs << QVariant::fromValue(QDBusVariant(value));
            QVERIFY(portalBus.send(signal));
            const auto expected = value == 1 ? PortalColorScheme::Scheme::dark : PortalColorScheme::Scheme::light;
            QTRY_COMPARE_WITH_TIMEOUT(scheme.scheme(), expected, 30000);
        }
        QCOMPARE(changed.size(), 4); // the first answer, then each switch

        portalBus.unregisterService(u"org.freedesktop.portal.Desktop"_qs);
        QDBusConnection::disconnectFromBus(u"portal"_qs);
    }

    // A saved attachment is shown by the file manager, or else its folder by
    // the desktop's folder program; neither question holds the window, and
    // the answer comes when they answer.
    void revealingAFileHoldsNothing_data()
    {
        QTest::addColumn<bool>("fileManager");
        QTest::newRow("a file manager that answers late") << true;
        QTest::newRow("none, and a slow desktop") << false;
    }

    void revealingAFileHoldsNothing()
    {
        QFETCH(bool, fileManager);
        SlowFileManager manager;
        QDBusConnection files = QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"files"_qs);
        if (fileManager) {
            QVERIFY(files.registerObject(u"/org/freedesktop/FileManager1"_qs, &manager, QDBusConnection::ExportAllSlots));
            QVERIFY(files.registerService(u"org.freedesktop.FileManager1"_qs));
        }
        const auto leave = qScopeGuard([&] {
            files.unregisterService(u"org.freedesktop.FileManager1"_qs);
            files.unregisterObject(u"/org/freedesktop/FileManager1"_qs);
            QDBusConnection::disconnectFromBus(u"files"_qs);
        });
        // A desktop that takes a second to name no folder program.
        const QByteArray path = qgetenv("PATH");
        const auto restore = qScopeGuard([&] { qputenv("PATH", path); });
        QTemporaryDir bin;
        QFile slow(bin.filePath(u"xdg-mime"_qs));
        QVERIFY(slow.open(QIODevice::WriteOnly));
        slow.write("#!/bin/sh\nsleep 1\n");
        slow.close();
        slow.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);

        const QString file = m_home.filePath(u"report.pdf"_qs);
        QObject owner;
        std::optional<bool> shown;
        QElapsedTimer clock;
        clock.start();
        // Not held: the call returns before the answer, however long it took.
        ReaderView::revealFile(&owner, file, [&](bool answer) { shown = answer; });
        QVERIFY(!shown);
        QTRY_VERIFY_WITH_TIMEOUT(shown.has_value(), 30000);
        QCOMPARE(*shown, fileManager);
        QVERIFY(clock.elapsed() >= 900);
        QCOMPARE(manager.shown, fileManager ? QStringList{QUrl::fromLocalFile(file).toString()} : QStringList());

        // Its owner gone, nobody hears the answer.
        auto *gone = new QObject;
        bool heard = false;
        ReaderView::revealFile(gone, file, [&](bool) { heard = true; });
        delete gone;
        QTest::qWait(1500);
        QVERIFY(!heard);
    }

    void noPortalLeavesTheSchemeUnknown()
    {
        PortalColorScheme scheme;
        QTest::qWait(200);
        QCOMPARE(scheme.scheme(), PortalColorScheme::Scheme::unknown);
    }
};

QTEST_MAIN(DesktopBusTest)
#include "tst_desktop_bus.moc"
