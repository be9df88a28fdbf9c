// Delivery end to end: the SMTP server (aiosmtpd) takes the message and
// the real IMAP session files the Sent copy in a throw-away Dovecot, unless
// the provider files its own.

#include "Records/Background.h"
#include "DovecotServer.h"
#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"
#include "Sessions/MailSession.h"
#include "SmtpServer.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>

using namespace Velk;
using namespace Velk::Testing;
using Velk::Test::SmtpServer;

namespace {

// A port of 127.0.0.1 that nothing listens on: taken, then let go.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

class DeliveryDovecotTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<Test::DovecotServer> m_dovecot;
    std::unique_ptr<SmtpServer> m_smtp;

    // How many messages with this Message-ID the server's Sent holds.
    int inSent(const QString &messageId)
    {
        return m_dovecot->countWithMessageId({SmtpServer::userName(), SmtpServer::password()}, QStringLiteral("Sent"),
                                             messageId);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        VelkLog::setURL(m_dir.filePath(QStringLiteral("delivery.log")));
        // One user on both servers, as a real account has.
        m_dovecot = std::make_unique<Test::DovecotServer>(
            QList<Test::DovecotServer::User>{{SmtpServer::userName(), SmtpServer::password()}});
        QString error;
        QVERIFY2(m_dovecot->start(&error), qPrintable(error));
        m_smtp = std::make_unique<SmtpServer>(SmtpServer::Security::startTls);
        QVERIFY2(m_smtp->start(), qPrintable(m_smtp->error()));
    }

    // Deliveries run on the global pool; its threads end here, before the
    // TLS library's own clean-up at exit.
    void cleanupTestCase() { Velk::backgroundPool()->waitForDone(); }

    void sentCopy_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("imapReachable");
        QTest::addColumn<int>("copies");
        QTest::newRow("generic account") << QStringLiteral("imap") << true << 1;
        QTest::newRow("provider files its own") << QStringLiteral("gmail") << true << 0;
        QTest::newRow("IMAP server unreachable") << QStringLiteral("imap") << false << 0;
    }
    void sentCopy()
    {
        QFETCH(QString, provider);
        QFETCH(bool, imapReachable);
        QFETCH(int, copies);
        EngineRig rig;
        Account account = testAccount(QStringLiteral("acct-%1-%2").arg(provider).arg(imapReachable), provider);
        account.imapHost = QStringLiteral("127.0.0.1");
        account.imapPort = imapReachable ? m_dovecot->plainPort() : closedPort();
        account.smtpHost = m_smtp->host();
        account.smtpPort = m_smtp->port();
        account.username = SmtpServer::userName();
        rig.store->save(account);
        rig.passwords.insert(account.id, SmtpServer::password());
        // In the past: Dovecot dates an APPEND dated in the future now.
        rig.clock = std::make_shared<ManualClock>(1'700'000'000);
        rig.engine = std::make_unique<MailEngine>(rig.store, false, rig.sessions.recording(MailSession::factory()),
                                                  rig.keychain(), rig.clock);
        EngineNetwork network;
        network.extraCaCertificates = m_smtp->caCertificates();
        network.loopbackSecurity = Net::TransportSecurity::startTls;
        rig.engine->setNetwork(network);

        const qsizetype before = m_smtp->received().size();
        Draft draft;
        draft.accountId = account.id;
        draft.to = {MailAddress{QStringLiteral("Ann"), QStringLiteral("ann@example.org")}};
        draft.subject = QStringLiteral("Copy test ") + provider;
        draft.body = QStringLiteral("Body.");
        rig.engine->send(draft, rig.clock->nowDate());
        rig.clock->advance(0);

        QTRY_COMPARE_WITH_TIMEOUT(m_smtp->received().size(), before + 1, 30000);
        const QByteArray data = m_smtp->received().last().data;
        const auto match = QRegularExpression(QStringLiteral("\r\nMessage-I[dD]: (<[^>]+>)")).match(QString::fromUtf8(data));
        QVERIFY(match.hasMatch());
        const QString messageId = match.captured(1);

        if (copies) {
            // The refresh of Sent (the folder the append made) ends the work.
            QTRY_VERIFY_WITH_TIMEOUT(!rig.sessions.journal(account.id, QStringLiteral("fetchBodies")).isEmpty(), 30000);
            const std::optional<Folder> sent = rig.store->folder(account.id, FolderRole::sent);
            QVERIFY(sent && sent->id);
            // Listed at its sending time (the test clock's), not at the APPEND's.
            const QList<MessageRecord> listed = rig.store->copiesInFolder(account.id, *sent->id, messageId);
            QCOMPARE(listed.size(), 1);
            QCOMPARE(listed.first().date, rig.clock->now());
        } else if (imapReachable) {
            QTRY_VERIFY_WITH_TIMEOUT(rig.store->outbox(QStringLiteral("sending")).isEmpty(), 30000);
            QTest::qWait(200);
        }
        if (!imapReachable) {
            // Sent all the same: the item is gone, only the status tells.
            QTRY_VERIFY_WITH_TIMEOUT(rig.engine->status().value(account.id).error.has_value(), 30000);
            const QString error = *rig.engine->status().value(account.id).error;
            QVERIFY2(error.startsWith(QStringLiteral("A message was sent, but its copy could not be saved to Sent. ")) &&
                         error.size() > 62,
                     qPrintable(error));
            QCOMPARE(rig.store->outbox(QStringLiteral("sending")).size() + rig.store->outbox(QStringLiteral("failed")).size(), 0);
            return;
        }
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("appendToSent")).size(), copies);
        QCOMPARE(inSent(messageId), copies);
        QVERIFY(rig.engine->status().value(account.id).error == std::nullopt);
        QVERIFY(rig.store->outbox(QStringLiteral("pending")).isEmpty());
        QVERIFY(rig.store->outbox(QStringLiteral("failed")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(DeliveryDovecotTest)
#include "tst_delivery_dovecot.moc"
