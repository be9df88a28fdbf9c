// The outbox and SMTP delivery: queueing with the send delay or a chosen
// time, taking back, delivery to a real SMTP server (aiosmtpd) with the
// test's own CA, temporary refusals tried again later (against aiosmtpd and
// scripted servers), final failures kept under Failed, what follows a sent
// message on the (scripted) IMAP side, and the guards against sending twice.

#include "Records/Background.h"
#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"
#include "FakeImapServer.h"
#include "SmtpServer.h"
#include "Store/Database.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>

using namespace Velk;
using namespace Velk::Testing;
using Velk::Test::SmtpServer;

namespace {

// Test fixture: an account whose SMTP settings point at a local test server (none when offline),
// its password in the rig, and an engine that trusts that server's CA.
struct Outbox {
    EngineRig rig;
    Account account;
    std::unique_ptr<SmtpServer> server;

    explicit Outbox(SmtpServer::Security security = SmtpServer::Security::startTls,
                    const QString &provider = QStringLiteral("imap"), bool offline = false, qint64 sizeLimit = 0)
    {
        // The provider goes to storeAccount; providerFilingItsOwnCopyGetsNone passes a different
        // one to reach the case where no Sent copy is appended.
        account = rig.storeAccount(QStringLiteral("A"), provider);
        if (!offline) {
            server = std::make_unique<SmtpServer>(security);
            // The size limit is handed to the server as given; the size tests pass 1,000,000 bytes
            // and the rest pass 0.
            server->setSizeLimit(sizeLimit);
            if (!server->start())
                qFatal("SMTP server: %s", qPrintable(server->error()));
            account.smtpHost = server->host();
            account.smtpPort = server->port();
            account.username = SmtpServer::userName();
            // Saved only after the SMTP fields are set; offline, the account stays as storeAccount
            // made it, with no server behind it.
            rig.store->save(account);
            rig.passwords.insert(account.id, SmtpServer::password());
        }
        makeEngine(offline);
    }

    // The account's SMTP server is a scripted one on this port, reached in
    // plain text like any server on this computer, with short time limits.
    explicit Outbox(quint16 scriptedPort)
    {
        // The user name and password here are the ones the scripted sign-in in signedIn expects.
        account = rig.storeAccount(QStringLiteral("A"));
        account.smtpHost = QStringLiteral("127.0.0.1");
        account.smtpPort = scriptedPort;
        account.username = QStringLiteral("tester");
        rig.store->save(account);
        rig.passwords.insert(account.id, QStringLiteral("secret"));
        EngineNetwork network;
        // Waits of 300 ms for the greeting, the RCPT TO reply and the reply after the content, so
        // the STALL rows of temporaryAndFinalFailures time out within a fraction of a second.
        network.smtpLimits.greeting = network.smtpLimits.rcptTo = network.smtpLimits.finalReply =
            std::chrono::milliseconds(300);
        // No extra CA or loopback security is set here, so this account talks to the scripted
        // server in plain text.
        makeEngine().setNetwork(network);
    }

    MailEngine &makeEngine(bool offline = false)
    {
        // Makes a new engine in the rig; tests call this again after a reset to start a fresh
        // engine on the same store, as a restart would.
        MailEngine &made = rig.makeEngine(offline);
        if (server) {
            EngineNetwork network;
            network.extraCaCertificates = server->caCertificates();
            network.loopbackSecurity = server ? std::optional(Net::TransportSecurity::startTls) : std::nullopt;
            // The reply after the content is awaited for 400 ms, so a recipient the test server
            // stops answering fails quickly.
            network.smtpLimits.finalReply = std::chrono::milliseconds(400);
            made.setNetwork(network);
        }
        return made;
    }

    MailEngine &engine() { return *rig.engine; }

    Draft draft(const QString &to, const QString &subject = QStringLiteral("Hello")) const
    {
        // Every draft goes from the fixture's account to one recipient named Ann, with a fixed
        // body.
        Draft d;
        d.accountId = account.id;
        d.to = {MailAddress{QStringLiteral("Ann"), to}};
        d.subject = subject;
        d.body = QStringLiteral("Hi there.");
        return d;
    }

    // Waits until the item's delivery has been tried `attempts` times.
    OutboxItem afterAttempt(qint64 id, qint64 attempts)
    {
        // Polls the store until the item shows the wanted number of attempts and is no longer
        // sending. On a 30-second time-out it returns the last item seen, or a default item when
        // none was found, so the checks that follow fail rather than crash.
        std::optional<OutboxItem> item;
        QTest::qWaitFor([&] {
            item = rig.store->outboxItem(id);
            return item && item->attempts >= attempts && item->state != QLatin1String("sending");
        }, 30000);
        return item.value_or(OutboxItem());
    }

    // Empty when offline, since no server was started.
    QList<SmtpServer::Received> received() const { return server ? server->received() : QList<SmtpServer::Received>{}; }
    QStringList subjectsReceived() const
    {
        QStringList subjects;
        for (const auto &message : received()) {
            // Finds the first Subject header; 11 is the length of CR LF plus "Subject: ". For
            // "\r\nSubject: Now\r\n" starting at index 40, the text starts at 51 and runs up to
            // the next CR LF, giving Now.
            const qsizetype at = message.data.indexOf("\r\nSubject: ");
            subjects.append(QString::fromUtf8(message.data.mid(at + 11, message.data.indexOf("\r\n", at + 2) - at - 11)));
        }
        return subjects;
    }

    // Lets the timer fire (delay 0 on the manual clock) and waits for the
    // pass to settle: no pending or sending item left, or the time is up.
    bool settle(int ms = 30000)
    {
        return QTest::qWaitFor(
            [&] {
                // advance(0) moves no time: it only fires timers already due on the manual clock,
                // so items due later stay where they are.
                rig.clock->advance(0);
                return rig.store->outbox(QStringLiteral("pending")).isEmpty() &&
                       rig.store->outbox(QStringLiteral("sending")).isEmpty();
            },
            ms);
    }
};

// Counts the activity rows of one kind inside a read transaction; the tests use kind "sent" to
// check that a message counted as sent exactly once.
qint64 activityCount(Store &store, const QString &kind)
{
    qint64 rows = 0;
    store.db().read([&](Sql::Connection &db) {
        auto statement = db.prepare("SELECT COUNT(*) FROM activity WHERE kind = ?");
        statement.bind(1, kind);
        statement.step();
        rows = statement.int64(0);
    });
    return rows;
}

// The account status texts for an item waiting for a retry and for one failed for good; tests
// compare the account's error with them.
const QString waitsText = QStringLiteral("A message could not be sent yet. It waits in the outbox and will be tried again.");
const QString failedText = QStringLiteral("A message could not be sent. It is kept under Failed so nothing is lost.");

// A scripted submission from the scripted account to ann@example.org:
// greeting, EHLO and sign-in, then `rest`.
QStringList signedIn(const QStringList &rest)
{
    // The SASL PLAIN token for user tester and password secret. The length 14 (1+6+1+6) is passed
    // because the literal's leading NUL would otherwise end it at its first byte.
    const QByteArray token = QByteArray("\0tester\0secret", 14).toBase64();
    return QStringList{QStringLiteral("S: 220 hello"), QStringLiteral("C: EHLO [127.0.0.1]"),
                       QStringLiteral("S: 250-hello"), QStringLiteral("S: 250 AUTH PLAIN"),
                       QStringLiteral("C: AUTH PLAIN ") + QString::fromLatin1(token), QStringLiteral("S: 235 ok"),
                       QStringLiteral("C: MAIL FROM:<A@example.org>"), QStringLiteral("S: 250 ok"),
                       QStringLiteral("C: RCPT TO:<ann@example.org>")} +
           rest;
}

QStringList afterContent(const QString &reply)
{
    // A full transaction in which the server accepts RCPT TO and DATA, takes the content and then
    // answers the final dot with reply before the client quits.
    return signedIn({QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"), QStringLiteral("S: 354 go ahead"),
                     QStringLiteral("CONTENT"), reply, QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")});
}

void setState(Store &store, qint64 id, const QString &state)
{
    // Forces an item's state directly in the store, with an empty error, to set up states the
    // engine would reach only in the middle of a send.
    store.setOutbox(id, state, QString());
}

} // namespace

class OutboxTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        VelkLog::setURL(m_dir.filePath(QStringLiteral("outbox.log")));
    }

    // Deliveries run on the global pool; its threads end here, before the
    // TLS library's own clean-up at exit, which would leave their state.
    void cleanupTestCase() { Velk::backgroundPool()->waitForDone(); }

    void queueAndTakeBack()
    {
        Outbox box;
        // With a delay of 8 seconds the item is due at now plus 8, as checked below.
        box.engine().setSendDelay(8);
        const double start = box.rig.clock->now();
        const OutboxItem item = box.engine().send(box.draft(QStringLiteral("ann@example.org")));
        QVERIFY(item.id);
        QCOMPARE(item.sendAt, start + 8);
        QCOMPARE(item.state, QStringLiteral("pending"));
        QCOMPARE(box.engine().scheduled().size(), 1);
        // One sleeper on the manual clock: the timer for the only queued item.
        QCOMPARE(box.rig.clock->sleepers(), 1);

        // At 5 seconds the item is still 3 seconds from its due time, so it can still be taken
        // back.
        box.rig.clock->advance(5);
        const std::optional<OutboxItem> back = box.engine().cancelSend(*item.id);
        QVERIFY(back);
        QCOMPARE(back->id, item.id);
        QCOMPARE(box.rig.clock->sleepers(), 0); // the only item gone: no timer
        // A second take-back and an id never used both return nothing.
        QVERIFY(!box.engine().cancelSend(*item.id));
        QVERIFY(!box.engine().cancelSend(4242));

        // Past the old due time nothing goes out, since the item is no longer in the outbox.
        box.rig.clock->advance(30);
        QTest::qWait(50);
        QVERIFY(box.received().isEmpty());
        QVERIFY(box.engine().scheduled().isEmpty());
        QVERIFY(box.engine().failedSends().isEmpty());
    }

    // The write runs on a pool thread: the item is due from the moment of
    // the call; its timer stands before a later item's, and that one's
    // stands again after the pass; a store that refuses the item throws at
    // the await.
    void queueOffTheCallersThread()
    {
        Outbox box;
        box.engine().setSendDelay(8);
        const double start = box.rig.clock->now();
        // An item due an hour later is queued first, so its timer is the one standing when Now
        // arrives.
        box.engine().send(box.draft(QStringLiteral("ann@example.org"), QStringLiteral("Later")),
                          dateFromSeconds(start + 3600));
        auto queueing = box.engine().queueSend(box.draft(QStringLiteral("ann@example.org"), QStringLiteral("Now")));
        // The clock moves 2 seconds before the await, yet sendAt is still start plus 8, fixed when
        // queueSend was called.
        box.rig.clock->advance(2);
        const OutboxItem item = finished(std::move(queueing));
        QVERIFY(item.id);
        QCOMPARE(item.sendAt, start + 8);
        QCOMPARE(box.engine().scheduled().size(), 2);
        // From start plus 2, another 5.9 seconds reach start plus 7.9, a tenth short of Now's due
        // time, so nothing is sent yet.
        box.rig.clock->advance(5.9);
        QTest::qWait(50);
        QVERIFY(box.received().isEmpty());
        box.rig.clock->advance(0.1);
        QTRY_COMPARE_WITH_TIMEOUT(box.subjectsReceived(), QStringList{QStringLiteral("Now")}, 30000);
        // After the pass only Later is still scheduled.
        QTRY_COMPARE_WITH_TIMEOUT(box.engine().scheduled().size(), 1, 30000);
        // From start plus 8 this reaches start plus 3600, Later's time.
        box.rig.clock->advance(3600 - 8);
        QVERIFY(box.settle());
        QCOMPARE(box.subjectsReceived(), (QStringList{QStringLiteral("Now"), QStringLiteral("Later")}));

        // With the outbox table gone the store refuses the write, and the exception comes out of
        // finished rather than out of queueSend itself.
        box.rig.store->db().write([](Sql::Connection &db) { db.executeScript(QStringLiteral("DROP TABLE outbox")); });
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 finished(box.engine().queueSend(box.draft(QStringLiteral("bob@example.org")))));
    }

    void cancelOnlyTakesWaitingItems_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("sending") << QStringLiteral("sending");
        QTest::newRow("failed") << QStringLiteral("failed");
    }
    void cancelOnlyTakesWaitingItems()
    {
        QFETCH(QString, state);
        Outbox box;
        const OutboxItem item = box.engine().send(box.draft(QStringLiteral("ann@example.org")));
        setState(*box.rig.store, *item.id, state);
        // Neither a sending nor a failed item can be taken back, and the refusal leaves its state
        // as it was.
        QVERIFY(!box.engine().cancelSend(*item.id));
        QCOMPARE(box.rig.store->outboxItem(*item.id)->state, state);
    }

    void deliversThroughTls_data()
    {
        QTest::addColumn<SmtpServer::Security>("security");
        QTest::newRow("STARTTLS") << SmtpServer::Security::startTls;
        QTest::newRow("implicit TLS") << SmtpServer::Security::implicitTls;
    }
    void deliversThroughTls()
    {
        QFETCH(SmtpServer::Security, security);
        Outbox box(security);
        EngineNetwork network = box.engine().network();
        // Sets the loopback security to the server's mode and keeps the CA the fixture already
        // set.
        network.loopbackSecurity = security == SmtpServer::Security::implicitTls
                                       ? Net::TransportSecurity::implicitTls
                                       : Net::TransportSecurity::startTls;
        box.engine().setNetwork(network);

        const Folder inbox = box.rig.folder(box.account.id, FolderRole::inbox);
        const Folder sent = box.rig.folder(box.account.id, FolderRole::sent);
        MessageRecord original = testMessage(box.account, inbox, 7, QStringLiteral("t1"));
        original.messageId = QStringLiteral("orig@example.org");
        // The 7 given to testMessage is the number that the setFlag journal entry below is checked
        // for.
        original = box.rig.store->insertHeaders({original}, FolderRole::inbox).value(0);
        QVERIFY(original.id);

        Draft draft = box.draft(QStringLiteral("ann@example.org"), QStringLiteral("Re: Plans"));
        draft.bcc = {MailAddress{QString(), QStringLiteral("hidden@example.org")}};
        draft.inReplyTo = QStringLiteral("orig@example.org");
        // The references come with stray spaces and one id without angle brackets; the sent header
        // must list both ids in brackets, separated by one space.
        draft.references = QStringLiteral("  first@example.org   <orig@example.org> ");
        box.engine().send(draft, box.rig.clock->nowDate().addSecs(-60)); // in the past: out at once
        QVERIFY(box.settle());

        const auto received = box.received();
        QCOMPARE(received.size(), 1);
        // The Bcc address is among the envelope recipients but must not appear anywhere in the
        // message data.
        QCOMPARE(received[0].recipients, (QStringList{QStringLiteral("ann@example.org"), QStringLiteral("hidden@example.org")}));
        QVERIFY(!received[0].data.contains("hidden@example.org"));
        QVERIFY(received[0].data.contains("\r\nIn-Reply-To: <orig@example.org>\r\n"));
        QVERIFY(received[0].data.contains("\r\nReferences: <first@example.org> <orig@example.org>\r\n"));
        QVERIFY(box.rig.store->outbox(QStringLiteral("failed")).isEmpty());
        QCOMPARE(activityCount(*box.rig.store, QStringLiteral("sent")), 1);

        // Sent copy, answered mark, then the Sent folder brought up to date.
        QTRY_VERIFY_WITH_TIMEOUT(box.rig.sessions.journal(box.account.id, QStringLiteral("fetchBodies")).size() == 1, 30000);
        const QStringList journal = box.rig.sessions.journal(box.account.id);
        QCOMPARE(journal.filter(QStringLiteral("appendToSent")).size(), 1);
        // The answered flag goes to the message named by In-Reply-To, and the stored record shows
        // it as answered.
        QCOMPARE(journal.filter(QStringLiteral("setFlag +answered 7 INBOX")).size(), 1);
        QVERIFY(journal.contains(QStringLiteral("sync %1 400 reconcile").arg(*sent.id)));
        QVERIFY(journal.contains(QStringLiteral("fetchBodies %1 5").arg(*sent.id)));
        QVERIFY(box.rig.store->message(*original.id)->isAnswered);
        // A good delivery leaves no account error.
        QVERIFY(!box.engine().status().value(box.account.id).error);
    }

    void providerFilingItsOwnCopyGetsNone()
    {
        Outbox box(SmtpServer::Security::startTls, QStringLiteral("gmail"));
        box.engine().send(box.draft(QStringLiteral("ann@example.org")), box.rig.clock->nowDate());
        QVERIFY(box.settle());
        QCOMPARE(box.received().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(box.rig.sessions.journal(box.account.id, QStringLiteral("fetchBodies")).size() == 1, 30000);
        // For this provider no copy is appended to Sent, though the Sent folder is still synced
        // once.
        QVERIFY(box.rig.sessions.journal(box.account.id, QStringLiteral("appendToSent")).isEmpty());
        QCOMPARE(box.rig.sessions.journal(box.account.id, QStringLiteral("sync")).size(), 1);
    }

    void failuresKeepTheItem_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("words");
        QTest::newRow("refused recipient") << QStringLiteral("refuse@example.org") << SmtpServer::password()
                                           << QStringLiteral("The mail server refused the message: ");
        QTest::newRow("wrong password") << QStringLiteral("ann@example.org") << QStringLiteral("wrong")
                                        << QStringLiteral("The mail server did not accept this user name and password.");
        QTest::newRow("server stops answering") << QStringLiteral("stall@example.org") << SmtpServer::password()
                                                << QStringLiteral("The mail server did not answer in time.");
    }
    void failuresKeepTheItem()
    {
        QFETCH(QString, to);
        QFETCH(QString, password);
        QFETCH(QString, words);
        Outbox box;
        box.rig.passwords.insert(box.account.id, password);
        const OutboxItem first = box.engine().send(box.draft(to, QStringLiteral("First")), box.rig.clock->nowDate());
        // The second item is due a second later; advance(1) makes both due before the settle.
        const OutboxItem second = box.engine().send(box.draft(QStringLiteral("bob@example.org"), QStringLiteral("Second")),
                                                    box.rig.clock->nowDate().addSecs(1));
        box.rig.clock->advance(1);
        QVERIFY(box.settle());

        const QList<OutboxItem> failed = box.engine().failedSends();
        // With the right password only the first item fails; with the wrong one no sign-in works,
        // so both items fail and nothing arrives.
        if (password == SmtpServer::password()) {
            // The second item still goes out after the first failed.
            QCOMPARE(failed.size(), 1);
            QCOMPARE(box.subjectsReceived(), QStringList{QStringLiteral("Second")});
        } else {
            QCOMPARE(failed.size(), 2);
            QVERIFY(box.received().isEmpty());
        }
        QCOMPARE(failed[0].id, first.id);
        QVERIFY2(failed[0].lastError.startsWith(words), qPrintable(failed[0].lastError));
        // The stored reason must not contain the password.
        QVERIFY(!failed[0].lastError.contains(SmtpServer::password()));
        QCOMPARE(box.engine().status().value(box.account.id).error,
                 QStringLiteral("A message could not be sent. It is kept under Failed so nothing is lost."));

        // Failed is final: no later pass touches it.
        box.engine().send(box.draft(QStringLiteral("carl@example.org"), QStringLiteral("Third")), box.rig.clock->nowDate());
        QVERIFY(box.settle());
        QCOMPARE(box.rig.store->outboxItem(*first.id)->state, QStringLiteral("failed"));
        Q_UNUSED(second);
    }

    void temporaryAndFinalFailures_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("script"); // empty: nothing listens on the port
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("words");
        QTest::addColumn<QString>("opening"); // what the reason starts with
        const QString ann = QStringLiteral("ann@example.org");
        const QString refused = QStringLiteral("The mail server refused the message: ");
        const QString later = QStringLiteral("The mail server asked to try again later (");
        const QString unavailable = QStringLiteral("The mail server is unavailable (");
        const QString late = QStringLiteral("The mail server did not answer in time.");
        const QStringList quit = {QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")};
        const QStringList greeting = {QStringLiteral("S: 220 hello"), QStringLiteral("C: EHLO [127.0.0.1]"),
                                      QStringLiteral("S: 250-hello"), QStringLiteral("S: 250 AUTH PLAIN")};
        // The same PLAIN token that signedIn sends, for rows whose script has to stop before or at
        // the sign-in.
        const QString auth = QStringLiteral("C: AUTH PLAIN ") + QString::fromLatin1(QByteArray("\0tester\0secret", 14).toBase64());

        // Replies in the 4xx range leave the item pending. A 421 is reported as the server being
        // unavailable; the others say it asked to try again later.
        QTest::newRow("450 on RCPT") << ann << signedIn(QStringList{QStringLiteral("S: 450 4.7.1 Greylisted, try again in 60 seconds")} + quit)
                                     << "pending" << "450 4.7.1 Greylisted" << later;
        QTest::newRow("421 at the greeting") << ann << QStringList{QStringLiteral("S: 421 4.3.2 too busy, closing"), QStringLiteral("CLOSE")}
                                             << "pending" << "(421 4.3.2 too busy, closing)." << unavailable;
        QTest::newRow("421 to MAIL FROM")
            << ann << greeting + QStringList{auth, QStringLiteral("S: 235 ok"), QStringLiteral("C: MAIL FROM:<A@example.org>"),
                                             QStringLiteral("S: 421 4.3.2 Service shutting down"), QStringLiteral("CLOSE")}
            << "pending" << "(421 4.3.2 Service shutting down)." << unavailable;
        QTest::newRow("451 to DATA") << ann << signedIn(QStringList{QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"),
                                                                    QStringLiteral("S: 451 4.3.0 try later")} + quit)
                                     << "pending" << "451 4.3.0 try later" << later;
        QTest::newRow("451 after the content") << ann << afterContent(QStringLiteral("S: 451 4.3.0 queue full")) << "pending"
                                               << "451 4.3.0 queue full" << later;
        QTest::newRow("connection refused") << ann << QStringList() << "pending" << "connection refused"
                                            << "The mail server could not be reached: ";
        QTest::newRow("no reply to RCPT in time") << ann << signedIn({QStringLiteral("STALL")}) << "pending"
                                                  << "did not answer in time" << late;
        QTest::newRow("connection lost before the content")
            << ann << signedIn({QStringLiteral("CLOSE")}) << "pending" << "closed"
            << "The connection to the mail server was lost: ";
        // Replies in the 5xx range, to RCPT or after the content, fail the item for good as a
        // refusal.
        QTest::newRow("550 on RCPT") << ann << signedIn(QStringList{QStringLiteral("S: 550 5.1.1 no such user")} + quit)
                                     << "failed" << "550 5.1.1 no such user" << refused;
        QTest::newRow("552 after the content") << ann << afterContent(QStringLiteral("S: 552 5.3.4 too big")) << "failed"
                                               << "552 5.3.4 too big" << refused;
        QTest::newRow("554 after the content") << ann << afterContent(QStringLiteral("S: 554 5.7.1 spam")) << "failed"
                                               << "554 5.7.1 spam" << refused;
        // The server may have the message: a second copy is worse.
        QTest::newRow("no reply after the final dot")
            << ann << signedIn({QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"), QStringLiteral("S: 354 go ahead"),
                                QStringLiteral("CONTENT"), QStringLiteral("STALL")})
            << "failed" << "did not answer in time" << late;
        QTest::newRow("connection lost after the content")
            << ann << signedIn({QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"), QStringLiteral("S: 354 go ahead"),
                                QStringLiteral("CONTENT"), QStringLiteral("CLOSE")})
            << "failed" << "closed" << "The connection to the mail server was lost: ";
        // A sign-in refused is about the password, not the message.
        QTest::newRow("535 to the sign-in")
            << ann << greeting + QStringList{auth, QStringLiteral("S: 535 5.7.8 Authentication credentials invalid")} + quit
            << "failed" << "535 5.7.8" << "The mail server did not accept this user name and password.";
        // The client's own refusals: the server was never asked.
        QTest::newRow("local part outside ASCII, no SMTPUTF8")
            << QStringLiteral("jörg@example.org") << greeting + QStringList{auth, QStringLiteral("S: 235 ok")} + quit
            << "failed" << ""
            << "This server cannot send to addresses with non-Latin letters before the @ (\"jörg@example.org\").";
        // The EHLO reply offers no AUTH line, so the client gives up before signing in and the
        // reason names the host.
        QTest::newRow("no sign-in this program knows")
            << ann << QStringList{QStringLiteral("S: 220 hello"), QStringLiteral("C: EHLO [127.0.0.1]"), QStringLiteral("S: 250 hello")} + quit
            << "failed" << "offers no sign-in this program knows" << "The mail server for host 127.0.0.1";
    }

    // A temporary refusal puts the item back to wait for the first retry,
    // saying when that is; a final one, or silence after the content, fails
    // it for good.
    void temporaryAndFinalFailures()
    {
        QFETCH(QString, to);
        QFETCH(QStringList, script);
        QFETCH(QString, state);
        QFETCH(QString, words);
        QFETCH(QString, opening);
        std::optional<Velk::Test::FakeImapServer> server;
        quint16 port = 0;
        // With no script, a probe server takes a free port and closes at the end of this block, so
        // nothing listens there and the connection is refused.
        if (script.isEmpty()) {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        } else {
            // The scripted server plays the row's exchange; finish below reports any step that
            // went differently.
            server.emplace(script);
            port = server->port();
        }
        Outbox box(port);
        const double start = box.rig.clock->now();
        const OutboxItem sent = box.engine().send(box.draft(to), box.rig.clock->nowDate());
        box.rig.clock->advance(0);
        // Waits for the first attempt to finish, whatever state it ends in.
        const OutboxItem item = box.afterAttempt(*sent.id, 1);

        QCOMPARE(item.attempts, 1);
        QCOMPARE(item.state, state);
        QVERIFY2(item.lastError.startsWith(opening), qPrintable(item.lastError));
        // The words are checked separately for every opening except the time-out one.
        if (opening != u"The mail server did not answer in time.")
            QVERIFY2(item.lastError.contains(words), qPrintable(item.lastError));
        // Only a refusal by the server may say "refused the"; time-outs, lost connections and the
        // client's own refusals must be worded otherwise.
        QVERIFY2(!item.lastError.contains(QLatin1String("refused the")) || opening == u"The mail server refused the message: ",
                 qPrintable(item.lastError));
        // The first retry falls 60 seconds after start, written as the local short time; a pending
        // item's reason must end with that sentence.
        const QString nextTry = QStringLiteral(" The next try is at %1.")
                                    .arg(QLocale().toString(dateFromSeconds(start + 60).toLocalTime().time(), QLocale::ShortFormat));
        if (state == QLatin1String("pending")) {
            QVERIFY2(item.lastError.endsWith(nextTry), qPrintable(item.lastError));
            QCOMPARE(item.retryAt, start + 60);
            QCOMPARE(box.engine().scheduled().size(), 1);
            QCOMPARE(box.rig.clock->sleepers(), 1); // the timer stands on the retry
            QCOMPARE(box.engine().status().value(box.account.id).error, waitsText);
        } else {
            QVERIFY2(!item.lastError.contains(QLatin1String("next try")), qPrintable(item.lastError));
            QCOMPARE(box.engine().status().value(box.account.id).error, failedText);
            // Never tried again.
            box.rig.clock->advance(2 * 86400);
            QTest::qWait(100);
            QCOMPARE(box.rig.store->outboxItem(*sent.id)->attempts, 1);
            QCOMPARE(box.rig.store->outboxItem(*sent.id)->state, state);
        }
        if (server) {
            // Any difference means the client sent something other than the script expected, or
            // stopped early.
            const QStringList differences = server->finish();
            QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
        }
    }

    // Greylisting: the first attempt is put off, the one after the first
    // wait goes out, and nothing goes out twice.
    void greylistedMessageGoesOutOnItsSecondAttempt()
    {
        Outbox box;
        const OutboxItem sent = box.engine().send(box.draft(QStringLiteral("greylist@example.org")), box.rig.clock->nowDate());
        box.rig.clock->advance(0);
        const OutboxItem waiting = box.afterAttempt(*sent.id, 1);
        QCOMPARE(waiting.state, QStringLiteral("pending"));
        QVERIFY2(waiting.lastError.contains(QStringLiteral("450 4.7.1 Greylisted")), qPrintable(waiting.lastError));
        QCOMPARE(box.engine().status().value(box.account.id).error, waitsText);

        // 59 seconds is one short of the 60-second first wait, so no second attempt has been made
        // yet.
        box.rig.clock->advance(59);
        QTest::qWait(100);
        QVERIFY(box.received().isEmpty());
        QCOMPARE(box.rig.store->outboxItem(*sent.id)->attempts, 1);

        box.rig.clock->advance(1);
        QVERIFY(box.settle());
        QCOMPARE(box.received().size(), 1);
        // A day later the message has still arrived only once and was counted as sent once.
        box.rig.clock->advance(86400);
        QTest::qWait(200);
        QCOMPARE(box.received().size(), 1);
        QCOMPARE(activityCount(*box.rig.store, QStringLiteral("sent")), 1);
        QVERIFY(box.engine().failedSends().isEmpty());
        // Sent: the notice that it would be tried again is gone.
        QVERIFY(!box.engine().status().value(box.account.id).error);
    }

    // What the user reads of each outcome against the real server, and what
    // is left to do: the item is listed under Failed, nothing is tried
    // again, and discarding it (only a failed one) ends the listing and the
    // account's notice. "Refused" is said only of the server's own answer;
    // the certificate's reason names the host, never a port.
    void outcomesTheUserSees_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("reason");
        QTest::newRow("refused recipient")
            << "refuse" << "^The mail server refused the message: .*550 5\\.1\\.1 <refuse@example\\.org>";
        QTest::newRow("refused size") << "size" << "^The message is \\d\\.\\d MB; this server accepts at most 1\\.0 MB\\.$";
        QTest::newRow("untrusted certificate")
            << "certificate"
            << "^The certificate of 127\\.0\\.0\\.1 is not trusted: it was issued by an authority this computer does "
               "not trust\\.$";
    }

    void outcomesTheUserSees()
    {
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        // Only the size row gives the server a limit, 1,000,000 bytes.
        Outbox box(SmtpServer::Security::startTls, QStringLiteral("imap"), false, outcome == u"size" ? 1'000'000 : 0);
        if (outcome == u"certificate") {
            // A network with no extra CA, so the test server's certificate is not trusted and the
            // certificate row fails during STARTTLS.
            EngineNetwork trustingNothingOfOurs;
            trustingNothingOfOurs.loopbackSecurity = Net::TransportSecurity::startTls;
            box.engine().setNetwork(trustingNothingOfOurs);
        }
        Draft draft = box.draft(outcome == u"refuse" ? QStringLiteral("refuse@example.org") : QStringLiteral("ann@example.org"));
        if (outcome == u"size") {
            QFile file(m_dir.filePath(QStringLiteral("outcome-large.bin")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 1,500,000 bytes, over the limit; the regex accepts any size of the form d.d MB.
            file.write(QByteArray(1'500'000, 'x'));
            file.close();
            draft.attachmentPaths = {file.fileName()};
        }
        const OutboxItem sent = box.engine().send(draft, box.rig.clock->nowDate());
        QVERIFY(box.settle());

        const QList<OutboxItem> failed = box.engine().failedSends();
        QCOMPARE(failed.size(), 1);
        QVERIFY2(QRegularExpression(reason).match(failed[0].lastError).hasMatch(), qPrintable(failed[0].lastError));
        QVERIFY2(outcome != u"certificate" || !failed[0].lastError.contains(QStringLiteral("port")), qPrintable(failed[0].lastError));
        QCOMPARE(box.engine().status().value(box.account.id).error, failedText);
        // An hour later the item still has one attempt: none of these outcomes is tried again.
        box.rig.clock->advance(3600);
        QTest::qWait(100);
        QCOMPARE(box.rig.store->outboxItem(*sent.id)->attempts, 1);
        QVERIFY(box.received().isEmpty());

        // An id that names no item is not discarded.
        QVERIFY(!box.engine().discardFailedSend(*sent.id + 1000));
        QVERIFY(box.engine().discardFailedSend(*sent.id));
        QVERIFY(box.engine().failedSends().isEmpty());
        // Discarding deletes the item from the store and clears the account's failed notice.
        QVERIFY(!box.rig.store->outboxItem(*sent.id));
        QVERIFY(!box.engine().status().value(box.account.id).error);
        QVERIFY(box.received().isEmpty());
    }

    // Only a failed item is discarded: a waiting one is left to its send.
    void discardTakesOnlyFailedItems()
    {
        Outbox box;
        const OutboxItem waiting = box.engine().send(box.draft(QStringLiteral("ann@example.org")),
                                                     box.rig.clock->nowDate().addSecs(3600));
        // A pending item is refused and stays scheduled.
        QVERIFY(!box.engine().discardFailedSend(*waiting.id));
        QCOMPARE(box.engine().scheduled().size(), 1);
    }

    // Each retry waits longer; after the last one the item is failed with
    // the server's latest words.
    void temporaryFailuresRunOutInFailed()
    {
        Outbox box;
        // Four waits allow five attempts; the failure of the fifth fails the item for good.
        const QList<double> waits = {60, 120, 300, 600};
        box.engine().setRetryWaits(waits);
        const OutboxItem sent = box.engine().send(box.draft(QStringLiteral("busy@example.org")), box.rig.clock->nowDate());
        box.rig.clock->advance(0);
        for (int attempt = 1; attempt <= 5; ++attempt) {
            const OutboxItem item = box.afterAttempt(*sent.id, attempt);
            QCOMPARE(item.attempts, attempt);
            QVERIFY2(item.lastError.contains(QStringLiteral("451 4.3.0 Busy, attempt %1").arg(attempt)), qPrintable(item.lastError));
            if (attempt == 5)
                break;
            QCOMPARE(item.state, QStringLiteral("pending"));
            // Each retry is due at the current time plus that attempt's wait: after attempt 1 at t
            // it is t+60, and after attempt 2 at t+60 it is t+180.
            QCOMPARE(item.retryAt, box.rig.clock->now() + waits[attempt - 1]);
            box.rig.clock->advance(waits[attempt - 1]);
        }
        QCOMPARE(box.rig.store->outboxItem(*sent.id)->state, QStringLiteral("failed"));
        QCOMPARE(box.engine().failedSends().size(), 1);
        QCOMPARE(box.engine().status().value(box.account.id).error, failedText);
        QVERIFY(box.received().isEmpty());
    }

    // The server announces its limit: a larger message is failed for good
    // without being uploaded. The file goes base64, a third larger.
    void messageAboveTheServersLimitFails()
    {
        Outbox box(SmtpServer::Security::startTls, QStringLiteral("imap"), false, 1'000'000);
        const QString path = m_dir.filePath(QStringLiteral("large.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 1,500,000 bytes in base64 grow by a third to about 2,000,000, so the reason reads
        // 2.something MB against the 1.0 MB limit.
        file.write(QByteArray(1'500'000, 'x'));
        file.close();
        Draft draft = box.draft(QStringLiteral("ann@example.org"));
        draft.attachmentPaths = {path};
        box.engine().send(draft, box.rig.clock->nowDate());
        QVERIFY(box.settle());
        const QList<OutboxItem> failed = box.engine().failedSends();
        QCOMPARE(failed.size(), 1);
        static const QRegularExpression text(
            QStringLiteral("^The message is 2\\.\\d MB; this server accepts at most 1\\.0 MB\\.$"));
        QVERIFY2(text.match(failed[0].lastError).hasMatch(), qPrintable(failed[0].lastError));
        // The size is refused on the first attempt, with nothing uploaded or retried.
        QCOMPARE(failed[0].attempts, 1);
        QVERIFY(box.received().isEmpty());
    }

    void scheduledItemWaitsForItsTime()
    {
        Outbox box;
        box.engine().send(box.draft(QStringLiteral("ann@example.org")), box.rig.clock->nowDate().addSecs(3600));
        // A tenth of a second before the hour, so nothing goes out yet.
        box.rig.clock->advance(3599.9);
        QTest::qWait(50);
        QVERIFY(box.received().isEmpty());
        QCOMPARE(box.engine().scheduled().size(), 1);
        box.rig.clock->advance(0.1);
        QVERIFY(box.settle());
        QCOMPARE(box.received().size(), 1);
    }

    void dueWindowOfAPass()
    {
        Outbox box;
        const double now = box.rig.clock->now();
        // A is due now, B 0.04 seconds later and C 0.2 seconds later; the pass fired now takes B
        // together with A but leaves C.
        box.engine().send(box.draft(QStringLiteral("ann@example.org"), QStringLiteral("A")), dateFromSeconds(now));
        box.engine().send(box.draft(QStringLiteral("ann@example.org"), QStringLiteral("B")), dateFromSeconds(now + 0.04));
        box.engine().send(box.draft(QStringLiteral("ann@example.org"), QStringLiteral("C")), dateFromSeconds(now + 0.2));
        box.rig.clock->advance(0);
        QTRY_COMPARE_WITH_TIMEOUT(box.received().size(), 2, 30000);
        QCOMPARE(box.subjectsReceived(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
        QTRY_COMPARE_WITH_TIMEOUT(box.engine().scheduled().size(), 1, 30000); // C waits for the next timer
        // 0.2 seconds reach C's due time.
        box.rig.clock->advance(0.2);
        QVERIFY(box.settle());
        QCOMPARE(box.subjectsReceived(), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    }

    // A send while a pass is busy re-arms the timer at once; a second pass
    // beside the first would take items the first one still means to send.
    void noSecondPassBesideARunningOne()
    {
        Outbox box;
        const QDateTime now = box.rig.clock->nowDate();
        box.engine().send(box.draft(QStringLiteral("stall@example.org"), QStringLiteral("Slow")), now);
        box.engine().send(box.draft(QStringLiteral("ann@example.org"), QStringLiteral("Second")), now);
        box.rig.clock->advance(0);
        QTRY_COMPARE_WITH_TIMEOUT(box.rig.store->outbox(QStringLiteral("sending")).size(), 1, 30000); // the stalled one
        // Third is queued while Slow is still sending, and the advance(0) that follows must not
        // start a second pass.
        box.engine().send(box.draft(QStringLiteral("bob@example.org"), QStringLiteral("Third")), now);
        box.rig.clock->advance(0);
        QVERIFY(box.settle());
        // The server's record of what it took may trail the outbox.
        const auto subjects = [&] {
            QStringList received = box.subjectsReceived();
            received.sort();
            return received;
        };
        QTRY_COMPARE_WITH_TIMEOUT(subjects(), (QStringList{QStringLiteral("Second"), QStringLiteral("Third")}), 30000);
        // Only Slow fails, on its time-out.
        QCOMPARE(box.engine().failedSends().size(), 1);
    }

    // A message due a few seconds after another goes at its time, whatever
    // holds the first one: its own account's IMAP server hung after the
    // submission, or the first account's SMTP server keeping the reply to
    // its content. Each goes out exactly once.
    void aDueMessageWaitsForNoOtherServer_data()
    {
        QTest::addColumn<QString>("firstTo");
        QTest::addColumn<QString>("held"); // the fake session's operation held, if any
        QTest::addColumn<bool>("sameAccount"); // the second message is sent from the first's account
        QTest::newRow("IMAP hung after the submission, another account")
            << "ann@example.org" << "appendToSent@A" << false;
        QTest::newRow("IMAP hung after the submission, the same account")
            << "ann@example.org" << "appendToSent@A" << true;
        QTest::newRow("SMTP holding the content, another account") << "hold@example.org" << QString() << false;
    }
    void aDueMessageWaitsForNoOtherServer()
    {
        QFETCH(QString, firstTo);
        QFETCH(QString, held);
        QFETCH(bool, sameAccount);
        Outbox box;
        // A second account on the same SMTP server, with the same user name and password.
        Account other = box.rig.storeAccount(QStringLiteral("B"));
        other.smtpHost = box.account.smtpHost;
        other.smtpPort = box.account.smtpPort;
        other.username = box.account.username;
        box.rig.store->save(other);
        box.rig.passwords.insert(other.id, SmtpServer::password());
        // A fresh engine is made after account B is stored, with the network set again below.
        MailEngine &engine = box.makeEngine();
        EngineNetwork network = engine.network();
        // 120 seconds, so the held reply or append never turns into a time-out during the test.
        network.smtpLimits.finalReply = std::chrono::milliseconds(120'000); // a hold, not a time-out
        engine.setNetwork(network);
        // Holds that operation of the fake session until it is released; "appendToSent@A" names
        // the Sent append of account A.
        if (!held.isEmpty())
            box.rig.sessions.hold(held);

        const QDateTime start = box.rig.clock->nowDate();
        engine.send(box.draft(firstTo, QStringLiteral("First")), start);
        Draft second = box.draft(QStringLiteral("bob@example.org"), QStringLiteral("Second"));
        second.accountId = sameAccount ? box.account.id : other.id;
        // Second is due 5 seconds later, from account A or B as the row says.
        engine.send(second, start.addSecs(5));
        box.rig.clock->advance(0);
        // Waits until First is really held, at the server or in the append, before the clock
        // reaches Second's time.
        if (held.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(box.server->holding(), 30000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(box.rig.sessions.waiting(held), 1, 30000);

        // 5 seconds reach Second's due time; it must arrive while First is still held.
        box.rig.clock->advance(5);
        QTRY_VERIFY_WITH_TIMEOUT(box.subjectsReceived().contains(QStringLiteral("Second")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(box.rig.store->outbox(QStringLiteral("pending")).isEmpty(), 30000);

        box.server->releaseHeld();
        if (!held.isEmpty())
            box.rig.sessions.release(held);
        QVERIFY(box.settle());
        QTRY_COMPARE_WITH_TIMEOUT(box.received().size(), 2, 30000);
        QStringList subjects = box.subjectsReceived();
        subjects.sort();
        QCOMPARE(subjects, (QStringList{QStringLiteral("First"), QStringLiteral("Second")}));
        // Each message ends with one Sent append, counted over all accounts.
        QTRY_COMPARE_WITH_TIMEOUT(box.rig.sessions.journal({}, QStringLiteral("appendToSent")).size(), 2, 30000);
        QVERIFY(engine.failedSends().isEmpty());
        QCOMPARE(activityCount(*box.rig.store, QStringLiteral("sent")), 2);
    }

    // The copy for Sent is kept from the moment the SMTP server took the
    // message: one the IMAP server could not take is saved once it answers
    // (an inbox check), or by a new engine on the same store.
    void aSentCopyIsKeptUntilSaved_data()
    {
        QTest::addColumn<int>("cause");
        QTest::addColumn<bool>("restart");
        // The causes are an unreachable server, a dropped connection and a refused sign-in; with
        // restart a new engine on the same store picks the copy up, otherwise a sync call does.
        const auto away = int(MailError::Cause::unreachable);
        QTest::newRow("server away, it answers") << away << false;
        QTest::newRow("server away, a new engine") << away << true;
        QTest::newRow("connection dropped") << int(MailError::Cause::dropped) << false;
        QTest::newRow("sign-in refused, a new engine") << int(MailError::Cause::signInRefused) << true;
    }
    void aSentCopyIsKeptUntilSaved()
    {
        QFETCH(int, cause);
        QFETCH(bool, restart);
        Outbox box;
        QList<QByteArray> saved;
        bool away = true;
        // While away, each Sent append throws with the row's cause; afterwards it keeps the
        // appended bytes.
        box.rig.sessions.onAppendToSent = [&](FakeSession &, const QByteArray &message) {
            if (away)
                throw MailError::server(QStringLiteral("Away."), MailError::Cause(cause));
            saved.append(message);
        };
        box.engine().send(box.draft(QStringLiteral("ann@example.org")), box.rig.clock->nowDate());
        QVERIFY(box.settle());
        QTRY_COMPARE_WITH_TIMEOUT(box.engine().status().value(box.account.id).error,
                                  std::optional(QStringLiteral("A message was sent, but its copy could not be saved "
                                                               "to Sent. Away.")),
                                  30000);
        // The copy is kept in the store once the SMTP server has taken the message.
        QCOMPARE(box.rig.store->sentCopies(box.account.id).size(), 1);

        away = false;
        if (restart) {
            box.makeEngine().start();
        } else {
            box.engine().sync(box.account.id, true);
        }
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 30000);
        // The saved copy is byte for byte what the SMTP server received.
        QCOMPARE(saved.first(), box.received().value(0).data);
        QVERIFY(box.rig.store->sentCopies(box.account.id).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!box.engine().status().value(box.account.id).error, 30000);
        // Further syncs of both kinds do not save it again.
        box.engine().sync(box.account.id, true);
        box.engine().sync(box.account.id, false);
        QTRY_VERIFY_WITH_TIMEOUT(!box.engine().status().value(box.account.id).syncing, 30000);
        QCOMPARE(saved.size(), 1);
        QCOMPARE(box.received().size(), 1);
    }

    // A Sent copy the server refuses (over quota) is kept with its notice,
    // also through a new engine. Other answers of the server ask nothing
    // again; each good full sync asks the oldest once, and its refusal ends
    // that try for the others. Once the server takes them the notice goes.
    void aRefusedSentCopyIsKeptAndAskedAgainAtAFullSync()
    {
        Outbox box;
        bool full = true;
        QList<QByteArray> saved;
        // While full, each append is refused as over quota; afterwards the bytes are kept.
        box.rig.sessions.onAppendToSent = [&](FakeSession &, const QByteArray &message) {
            if (full)
                throw MailError::server(QStringLiteral("Quota exceeded."), MailError::Cause::refused);
            saved.append(message);
        };
        const std::optional<QString> notice =
            QStringLiteral("A message was sent, but its copy could not be saved to Sent. Quota exceeded.");
        auto appends = [&] { return box.rig.sessions.journal(box.account.id, QStringLiteral("appendToSent")).size(); };
        auto error = [&] { return box.engine().status().value(box.account.id).error; };
        auto refusals = [&] {
            QStringList words;
            for (const Store::SentCopy &copy : box.rig.store->sentCopies(box.account.id))
                words.append(copy.refusal.value_or(QStringLiteral("none")));
            return words;
        };
        // To its end, known by its time.
        auto fullSync = [&] {
            // The clock moves a second first, so a lastSync equal to this time marks the end of
            // this very sync.
            box.rig.clock->advance(1);
            const QDateTime at = box.rig.clock->nowDate();
            box.engine().sync(box.account.id, false);
            return QTest::qWaitFor([&] { return box.engine().status().value(box.account.id).lastSync == at; }, 30000);
        };

        const QDateTime now = box.rig.clock->nowDate();
        box.engine().send(box.draft(QStringLiteral("ann@example.org"), QStringLiteral("First")), now);
        QVERIFY(box.settle());
        QTRY_COMPARE_WITH_TIMEOUT(appends(), 1, 30000);
        box.engine().send(box.draft(QStringLiteral("bob@example.org"), QStringLiteral("Second")), now);
        QVERIFY(box.settle());
        QTRY_COMPARE_WITH_TIMEOUT(appends(), 2, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(error(), notice, 30000);
        // Each send tried its append once and was refused, and both copies are kept with the
        // refusal as their reason.
        QCOMPARE(refusals(), QStringList(2, QStringLiteral("Quota exceeded.")));

        // This sync asks nothing again; the full sync then asks for the oldest copy once, and its
        // refusal ends the try for the second, giving 3 appends.
        box.engine().sync(box.account.id, true);
        QVERIFY(fullSync());
        QTRY_COMPARE_WITH_TIMEOUT(appends(), 3, 30000);
        QCOMPARE(error(), notice);

        // A new engine shows it from the store before it asks again.
        box.rig.sessions.hold(QStringLiteral("appendToSent"));
        box.makeEngine().start();
        QTRY_COMPARE_WITH_TIMEOUT(box.rig.sessions.waiting(QStringLiteral("appendToSent")), 1, 30000);
        QCOMPARE(error(), notice);
        box.rig.sessions.release(QStringLiteral("appendToSent"));
        QCOMPARE(refusals(), QStringList(2, QStringLiteral("Quota exceeded.")));
        // The released append was refused as well, one more: 4.
        QCOMPARE(appends(), 4);
        QCOMPARE(error(), notice);

        full = false;
        // Now the oldest is taken and the second after it, two more appends for 6 in all; a
        // further full sync asks nothing.
        QVERIFY(fullSync());
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 2, 30000);
        QCOMPARE(saved, (QList<QByteArray>{box.received().value(0).data, box.received().value(1).data}));
        QVERIFY(box.rig.store->sentCopies(box.account.id).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!error(), 30000);
        QVERIFY(fullSync());
        QCOMPARE(appends(), 6);
        QCOMPARE(box.received().size(), 2);
    }

    // "sending" at start means the process ended before the server took
    // the message (a taken one leaves the outbox at once): it goes out.
    void interruptedSendGoesOutAfterRestart()
    {
        Outbox box;
        const OutboxItem item = box.engine().send(box.draft(QStringLiteral("ann@example.org")), box.rig.clock->nowDate());
        // The engine is dropped and the item forced to sending, as a process that ended mid-send
        // would leave it.
        box.rig.engine.reset();
        setState(*box.rig.store, *item.id, QStringLiteral("sending"));
        // A new engine on the same store sends it once started.
        box.makeEngine().start();
        QVERIFY(box.settle());
        QCOMPARE(box.received().size(), 1);
        QVERIFY(box.engine().failedSends().isEmpty());
    }

    // The process ends while the Sent folder is refreshed after a delivery:
    // the message had already left the outbox, so the next start sends
    // nothing more.
    void killedDuringSentRefreshSendsNothingMore()
    {
        Outbox box;
        // Holding sync stops the engine at the Sent refresh after the delivery.
        box.rig.sessions.hold(QStringLiteral("sync"));
        box.engine().send(box.draft(QStringLiteral("ann@example.org")), box.rig.clock->nowDate());
        box.rig.clock->advance(0);
        QTRY_COMPARE_WITH_TIMEOUT(box.rig.sessions.waiting(QStringLiteral("sync")), 1, 30000);
        QCOMPARE(box.received().size(), 1);
        // By then the item has left the outbox: it is neither sending nor pending.
        QVERIFY(box.rig.store->outbox(QStringLiteral("sending")).isEmpty());
        QVERIFY(box.rig.store->outbox(QStringLiteral("pending")).isEmpty());

        box.rig.engine.reset();
        box.rig.sessions.release(QStringLiteral("sync"));
        box.makeEngine().start();
        // 60 seconds pass the first retry wait, so anything left behind would have been sent
        // again.
        box.rig.clock->advance(60);
        QTest::qWait(200);
        QCOMPARE(box.received().size(), 1);
        QCOMPARE(activityCount(*box.rig.store, QStringLiteral("sent")), 1);
    }

    // The engine goes (the app quits) while the submission is under way and
    // the server then accepts: the item still leaves the outbox, so the next
    // start does not send it again.
    void engineGoneDuringSubmission()
    {
        Outbox box;
        box.engine().send(box.draft(QStringLiteral("hold@example.org")), box.rig.clock->nowDate());
        box.rig.clock->advance(0);
        // advance(0) has already moved the item to sending.
        QCOMPARE(box.rig.store->outbox(QStringLiteral("sending")).size(), 1);
        // The server has the message and has not answered yet.
        QTRY_VERIFY_WITH_TIMEOUT(box.server->holding(), 30000);
        // The engine is destroyed while the server holds; the release then lets the server accept
        // the message.
        box.rig.engine.reset();
        box.server->releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(box.received().size(), 1, 30000);
        // The item still leaves sending with no engine left.
        QTRY_VERIFY_WITH_TIMEOUT(box.rig.store->outbox(QStringLiteral("sending")).isEmpty(), 30000);

        box.makeEngine().start();
        box.rig.clock->advance(60);
        QTest::qWait(200);
        QCOMPARE(box.received().size(), 1);
        QCOMPARE(activityCount(*box.rig.store, QStringLiteral("sent")), 1);
    }

    void offlineCountsAsSentAfterAPause()
    {
        Outbox box(SmtpServer::Security::startTls, QStringLiteral("imap"), true);
        box.engine().start();
        box.engine().send(box.draft(QStringLiteral("ann@example.org")), box.rig.clock->nowDate());
        // At 0.29 seconds the item is out of the schedule but not yet counted as sent; at 0.30 it
        // is.
        box.rig.clock->advance(0.29);
        QCOMPARE(box.engine().scheduled().size(), 0); // taken by the pass
        QCOMPARE(activityCount(*box.rig.store, QStringLiteral("sent")), 0);
        box.rig.clock->advance(0.01);
        QVERIFY(box.settle());
        QCOMPARE(activityCount(*box.rig.store, QStringLiteral("sent")), 1);
        // Offline, no session was ever made.
        QVERIFY(box.rig.sessions.made.isEmpty());
    }

    void removedAccountAndMissingPassword_data()
    {
        QTest::addColumn<bool>("removeAccount");
        QTest::addColumn<QString>("error");
        QTest::newRow("account removed") << true << QStringLiteral("The sending account was removed.");
        QTest::newRow("no password")
            << false << QStringLiteral("No password is saved for this account. Open Settings and enter it again.");
    }
    void removedAccountAndMissingPassword()
    {
        QFETCH(bool, removeAccount);
        QFETCH(QString, error);
        Outbox box;
        Draft draft = box.draft(QStringLiteral("ann@example.org"));
        // Either the draft names an account that does not exist, or the password is removed from
        // the rig.
        if (removeAccount)
            draft.accountId = QStringLiteral("gone");
        else
            box.rig.passwords.remove(box.account.id);
        box.engine().send(draft, box.rig.clock->nowDate());
        QVERIFY(box.settle());
        QCOMPARE(box.engine().failedSends().size(), 1);
        // The failed item's reason is exactly the row's text.
        QCOMPARE(box.engine().failedSends()[0].lastError, error);
        QVERIFY(box.received().isEmpty());
    }

    void unreadableAttachmentFailsBeforeConnecting()
    {
        Outbox box;
        Draft draft = box.draft(QStringLiteral("ann@example.org"));
        // The attachment path names no file, so the item fails, its reason names the file, and
        // nothing reaches the server.
        draft.attachmentPaths = {m_dir.filePath(QStringLiteral("missing.pdf"))};
        box.engine().send(draft, box.rig.clock->nowDate());
        QVERIFY(box.settle());
        QCOMPARE(box.engine().failedSends().size(), 1);
        QVERIFY2(box.engine().failedSends()[0].lastError.contains(QStringLiteral("missing.pdf")),
                 qPrintable(box.engine().failedSends()[0].lastError));
        QVERIFY(box.received().isEmpty());
    }
};

QTEST_GUILESS_MAIN(OutboxTest)
#include "tst_outbox.moc"
