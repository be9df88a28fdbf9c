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

namespace {

// An engine whose account sends through the real SMTP server, and a
// message to "hold@", which the server takes only once released.
struct HeldDelivery {
    SmtpServer server{SmtpServer::Security::startTls};
    EngineRig rig;
    Account account;

    bool start()
    {
        if (!server.start())
            return false;
        account = rig.storeAccount(QStringLiteral("A"));
        account.smtpHost = server.host();
        account.smtpPort = server.port();
        account.username = SmtpServer::userName();
        rig.store->save(account);
        rig.passwords.insert(account.id, SmtpServer::password());
        makeEngine();
        return true;
    }

    MailEngine *makeEngine()
    {
        MailEngine &engine = rig.makeEngine();
        EngineNetwork network;
        network.extraCaCertificates = server.caCertificates();
        network.loopbackSecurity = Net::TransportSecurity::startTls;
        engine.setNetwork(network);
        return &engine;
    }

    // True once the server has the message and holds its answer.
    bool sendHeld()
    {
        Draft draft;
        draft.accountId = account.id;
        draft.to = {MailAddress{QStringLiteral("Hal"), QStringLiteral("hold@example.org")}};
        draft.subject = QStringLiteral("Held");
        draft.body = QStringLiteral("Hi.");
        rig.engine->send(draft, rig.clock->nowDate());
        rig.clock->advance(0);
        return QTest::qWaitFor([&] { return rig.store->outbox(QStringLiteral("sending")).size() == 1; }, 30000);
    }
};

} // namespace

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
        QTRY_COMPARE_WITH_TIMEOUT(rig.sessions.waiting(QStringLiteral("move")), 1, 30000);
        shutdown.request();
        QTest::qWait(50);
        QCOMPARE(quits, 0);
        QVERIFY(rig.store->message(*message.id)); // not yet committed

        rig.sessions.release(QStringLiteral("move"));
        QTRY_COMPARE_WITH_TIMEOUT(quits, 1, 30000);
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("move")).size(), 1);
        QVERIFY(rig.engine->pending().isEmpty());
        QVERIFY(!rig.store->message(*message.id));
    }

    // SIGTERM while the SMTP server is taking a message: the program waits
    // for the server's answer, so the message leaves the outbox and is not
    // sent again at the next start.
    void signalMidDeliveryWaitsForTheServer()
    {
        HeldDelivery held;
        QVERIFY2(held.start(), qPrintable(held.server.error()));
        int quits = 0;
        Shutdown shutdown([&] { return held.rig.engine.get(); }, [&] { ++quits; });
        shutdown.catchTerminationSignals();
        QVERIFY(held.sendHeld());

        std::raise(SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(shutdown.isRunning(), 30000);
        QTest::qWait(300);
        QCOMPARE(quits, 0);

        held.server.releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(quits, 1, 30000);
        QCOMPARE(held.server.received().size(), 1);
        QVERIFY(held.rig.store->outbox(QStringLiteral("sending")).isEmpty());
        QVERIFY(held.rig.store->outbox(QStringLiteral("pending")).isEmpty());

        // The next start finds nothing to send.
        held.makeEngine()->start();
        held.rig.clock->advance(1);
        QTest::qWait(300);
        QCOMPARE(held.server.received().size(), 1);
    }

    // While the server holds the message the quit says for how many it
    // waits; Quit Now ends at once, the connection with it, and the
    // message goes out at the next start, once.
    void quitNowLeavesTheMessageForTheNextStart()
    {
        HeldDelivery held;
        QVERIFY2(held.start(), qPrintable(held.server.error()));
        int quits = 0;
        int waitingFor = 0;
        Shutdown shutdown([&] { return held.rig.engine.get(); }, [&] { ++quits; });
        connect(&shutdown, &Shutdown::waitingForDelivery, this, [&](int count) { waitingFor = count; });
        QVERIFY(held.sendHeld());

        shutdown.request();
        QTRY_COMPARE_WITH_TIMEOUT(waitingFor, 1, 30000);
        QCOMPARE(quits, 0);
        shutdown.quitNow();
        QCOMPARE(quits, 1);
        QTest::qWait(300);
        QCOMPARE(quits, 1);
        QCOMPARE(held.rig.store->outbox(QStringLiteral("sending")).size(), 1);
        QVERIFY(held.rig.store->outbox(QStringLiteral("failed")).isEmpty());

        held.server.releaseHeld();
        held.makeEngine()->start();
        held.rig.clock->advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(held.server.received().size(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(held.rig.store->outbox(QStringLiteral("sending")).isEmpty(), 30000);
        QTest::qWait(500);
        QCOMPARE(held.server.received().size(), 1);
        QVERIFY(held.rig.store->outbox(QStringLiteral("pending")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(ShutdownTest)
#include "tst_shutdown.moc"
