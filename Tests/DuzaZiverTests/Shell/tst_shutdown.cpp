// Quitting: staged changes are committed first, a message the SMTP server
// is taking is let finish, a signal takes the same path, and a second
// request joins the first.

#include "Shell/Shutdown.h"

#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"
#include "SmtpServer.h"

#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Velk;
using namespace Velk::Testing;
using DuzaZiver::Shutdown;
using Velk::Test::SmtpServer;

class ShutdownTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        VelkLog::setURL(m_dir.filePath(QStringLiteral("shell.log")));
    }

    void quitsAtOnceWithNothingToWaitFor()
    {
        int quits = 0;
        Shutdown noModel([] { return nullptr; }, [&] { ++quits; });
        noModel.request();
        QCOMPARE(quits, 1);

        EngineRig rig;
        rig.makeEngine();
        Shutdown idle([&] { return rig.engine.get(); }, [&] { ++quits; });
        idle.request();
        QCOMPARE(quits, 2);
    }

    // A slow commit on the server holds the quit; a second request (the
    // tray's Quit after Ctrl+Q) joins it instead of flushing again.
    void waitsForStagedChangesToCommit()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const MessageRecord message = storeMessage(*rig.store, account, rig.folder(account.id, FolderRole::inbox), 11,
                                                   QStringLiteral("t1"));
        rig.makeEngine();
        rig.sessions.hold(QStringLiteral("move"));
        QVERIFY(rig.engine->archive({QStringLiteral("t1")}));

        int quits = 0;
        Shutdown shutdown([&] { return rig.engine.get(); }, [&] { ++quits; });
        shutdown.request();
        QTRY_COMPARE(rig.sessions.waiting(QStringLiteral("move")), 1);
        shutdown.request();
        QTest::qWait(50);
        QCOMPARE(quits, 0);
        QVERIFY(rig.store->message(*message.id)); // not yet committed

        rig.sessions.release(QStringLiteral("move"));
        QTRY_COMPARE(quits, 1);
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("move")).size(), 1);
        QVERIFY(rig.engine->pending().isEmpty());
        QVERIFY(!rig.store->message(*message.id));
    }

    // SIGTERM while the SMTP server is taking a message: the program waits
    // for the server's answer, so the message leaves the outbox and is not
    // sent again at the next start.
    void signalMidDeliveryWaitsForTheServer()
    {
        SmtpServer server(SmtpServer::Security::startTls);
        QVERIFY2(server.start(), qPrintable(server.error()));
        EngineRig rig;
        Account account = rig.storeAccount(QStringLiteral("A"));
        account.smtpHost = server.host();
        account.smtpPort = server.port();
        account.username = SmtpServer::userName();
        rig.store->save(account);
        rig.passwords.insert(account.id, SmtpServer::password());
        const auto makeEngine = [&] {
            MailEngine &engine = rig.makeEngine();
            EngineNetwork network;
            network.extraCaCertificates = server.caCertificates();
            network.loopbackSecurity = Net::TransportSecurity::startTls;
            engine.setNetwork(network);
            return &engine;
        };
        makeEngine();

        int quits = 0;
        Shutdown shutdown([&] { return rig.engine.get(); }, [&] { ++quits; });
        shutdown.catchTerminationSignals();

        Draft draft;
        draft.accountId = account.id;
        draft.to = {MailAddress{QStringLiteral("Hal"), QStringLiteral("hold@example.org")}};
        draft.subject = QStringLiteral("Held");
        draft.body = QStringLiteral("Hi.");
        rig.engine->send(draft, rig.clock->nowDate());
        rig.clock->advance(0);
        QTRY_COMPARE(rig.store->outbox(QStringLiteral("sending")).size(), 1);

        std::raise(SIGTERM);
        QTRY_VERIFY(shutdown.isRunning());
        QTest::qWait(300);
        QCOMPARE(quits, 0);

        server.releaseHeld();
        QTRY_COMPARE(quits, 1);
        QCOMPARE(server.received().size(), 1);
        QVERIFY(rig.store->outbox(QStringLiteral("sending")).isEmpty());
        QVERIFY(rig.store->outbox(QStringLiteral("pending")).isEmpty());

        // The next start finds nothing to send.
        makeEngine()->start();
        rig.clock->advance(1);
        QTest::qWait(300);
        QCOMPARE(server.received().size(), 1);
    }
};

QTEST_GUILESS_MAIN(ShutdownTest)
#include "tst_shutdown.moc"
