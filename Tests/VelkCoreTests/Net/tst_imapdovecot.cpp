// The IMAP client against a real Dovecot started for this test.

#include "DovecotServer.h"
#include "Net/ImapClient.h"
#include "Net/PartDecoding.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace Velk::Net;
using Velk::Test::DovecotServer;

namespace {

// Builds message n with an encoded-word subject, a References header folded over two lines and a
// List-ID, all with CRLF line ends. Because n is put into the sender, subject and ids, a fetched
// message can be checked against its sequence number.
QByteArray plainMessage(int n)
{
    return QStringLiteral("From: Sender %1 <sender%1@example.com>\r\n"
                          "To: alice@example.com\r\n"
                          "Subject: =?UTF-8?B?R3LDvMOfZQ==?= number %1\r\n"
                          "Date: Mon, 7 Dec 2026 10:00:00 +0100\r\n"
                          "Message-ID: <m%1@example.com>\r\n"
                          "References: <a%1@example.com>\r\n <b%1@example.com>\r\n"
                          "List-ID: <news.example.com>\r\n"
                          "\r\n"
                          "Hello number %1.\r\n")
        .arg(n)
        .toUtf8();
}

// Builds a mixed message: an alternative of plain text and quoted-printable HTML as section 1
// (1.1, 1.2), then a base64 PDF attachment as section 2 with an RFC 2231 file name. The sections
// are meant to come back in that order.
QByteArray multipartMessage(int n, const QByteArray &attachment = QByteArray("%PDF-1.4 tiny\n"))
{
    QByteArray encoded = attachment.toBase64();
    QByteArray wrapped;
    // Wraps the base64 into lines of at most 76 characters, each ending in CRLF. For example, 100
    // encoded characters become lines of 76 and 24.
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        wrapped += encoded.mid(i, 76) + "\r\n";
    return "From: =?ISO-8859-1?Q?J=F6rg?= <joerg@example.com>\r\n"
           "To: Team: anna@example.com, bob@example.com;\r\n"
           "Subject: Report " + QByteArray::number(n) + "\r\n"
           "Date: Tue, 8 Dec 2026 09:30:00 +0000\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
           "\r\n"
           "--outer\r\n"
           "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
           "\r\n"
           "--inner\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "\r\n"
           "plain\r\n"
           "--inner\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n"
           "\r\n"
           "<p>caf=C3=A9</p>\r\n"
           "--inner--\r\n"
           "--outer\r\n"
           "Content-Type: application/pdf\r\n"
           "Content-Disposition: attachment; filename*=utf-8''R%C3%A9sum%C3%A9.pdf\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n"
           + wrapped +
           "--outer--\r\n";
}

// A plain-text connection to the loopback plain port with a 60 s read time-out. The TLS options
// start from these, so they share the time-out.
ImapOptions plainOptions(const DovecotServer &d)
{
    ImapOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = d.plainPort();
    o.security = TransportSecurity::plain;
    o.readTimeoutMs = 60'000;
    return o;
}

// Implicit TLS on the server's TLS port. host can name something the certificate does not cover,
// and trustTestCa false leaves the test CA out, which is how refusesCertificate makes the two
// failures.
ImapOptions tlsOptions(const DovecotServer &d, const QString &host = QStringLiteral("127.0.0.1"), bool trustTestCa = true)
{
    ImapOptions o = plainOptions(d);
    o.host = host;
    o.port = d.tlsPort();
    o.security = TransportSecurity::implicitTls;
    if (trustTestCa)
        o.extraCaCertificates = {d.certificate()};
    return o;
}

} // namespace

// Slots run in declared order against one shared server. appendsAndFetchesThousandMessages expects
// bob's INBOX to hold exactly its 1000 messages, so abortEndsAnIdleOverTls, which appends to bob's
// INBOX, has to stay after it.
class TestImapDovecot : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void logsIn_data();
    void logsIn();
    void refusesCertificate_data();
    void refusesCertificate();
    void wrongPasswordGivesServerWords();
    void listsSpecialUses();
    void appendsAndFetchesThousandMessages();
    void fetchesTwentyMegabyteAttachmentWhole();
    void movesAndReportsNewUids();
    void idleReportsAppendOfSecondConnection();
    void abortEndsAnIdleOverTls();

private:
    std::unique_ptr<DovecotServer> m_dovecot;
};

void TestImapDovecot::initTestCase()
{
    // One server for the whole run, with four users. Tests that count messages (bob, carol, dave)
    // use mailboxes no earlier test has filled.
    m_dovecot = std::make_unique<DovecotServer>(
        QList<DovecotServer::User>{{"alice", "secret"}, {"bob", "secret"}, {"carol", "secret"}, {"dave", "secret"}});
    QString error;
    QVERIFY2(m_dovecot->start(&error), qPrintable(error));
}

void TestImapDovecot::logsIn_data()
{
    QTest::addColumn<int>("security");
    QTest::newRow("implicit TLS, test CA") << int(TransportSecurity::implicitTls);
    QTest::newRow("STARTTLS, test CA") << int(TransportSecurity::startTls);
    QTest::newRow("plain text") << int(TransportSecurity::plain);
}

void TestImapDovecot::logsIn()
{
    QFETCH(int, security);
    // STARTTLS starts from the plain options (the plain port) and only switches the security mode
    // and adds the test CA.
    ImapOptions o = security == int(TransportSecurity::implicitTls) ? tlsOptions(*m_dovecot) : plainOptions(*m_dovecot);
    if (security == int(TransportSecurity::startTls)) {
        o.security = TransportSecurity::startTls;
        o.extraCaCertificates = {m_dovecot->certificate()};
    }
    ImapClient client(o);
    client.connect();
    // STARTTLS is expected among the capabilities only on the plain connection. After implicit TLS
    // or a completed STARTTLS it must be gone.
    QCOMPARE(client.hasCapability("STARTTLS"), security == int(TransportSecurity::plain));
    client.login(QStringLiteral("alice"), QStringLiteral("secret"));
    // IDLE and MOVE are checked after login, because capabilities are expected to be read again at
    // that point.
    QVERIFY(client.hasCapability("IDLE"));
    QVERIFY(client.hasCapability("MOVE"));
    const ImapSelectInfo inbox = client.select(QStringLiteral("INBOX"));
    QVERIFY(inbox.uidValidity > 0);
    QVERIFY(inbox.uidNext > 0);
    client.logout();
    QVERIFY(!client.isConnected());
}

void TestImapDovecot::refusesCertificate_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("trusted");
    // The first row trusts the CA but connects as "localhost", a name the certificate does not
    // cover. The second uses the right address with no trusted CA. Both must fail as TLS errors
    // naming the host.
    QTest::newRow("certificate for another host name") << "localhost" << true;
    QTest::newRow("untrusted certificate") << "127.0.0.1" << false;
}

void TestImapDovecot::refusesCertificate()
{
    QFETCH(QString, host);
    QFETCH(bool, trusted);
    ImapClient client(tlsOptions(*m_dovecot, host, trusted));
    try {
        client.connect();
        QFAIL("the connection was accepted");
    } catch (const NetError &e) {
        QCOMPARE(e.kind(), NetError::Kind::tls);
        QVERIFY2(e.text().contains(QLatin1String("certificate")), qPrintable(e.text()));
        QVERIFY(e.text().contains(QLatin1String("for host ") + host));
    }
    // A refused handshake must leave the client disconnected, not half open.
    QVERIFY(!client.isConnected());
}

// The NO error has to pass the server's own text through, code included, and must not contain the
// password that was sent.
void TestImapDovecot::wrongPasswordGivesServerWords()
{
    ImapClient client(plainOptions(*m_dovecot));
    client.connect();
    try {
        client.login(QStringLiteral("alice"), QStringLiteral("wrong-password"));
        QFAIL("logged in");
    } catch (const NetError &e) {
        QCOMPARE(e.kind(), NetError::Kind::no);
        QVERIFY2(e.text().contains(QLatin1String("[AUTHENTICATIONFAILED] Authentication failed")), qPrintable(e.text()));
        QVERIFY(!e.text().contains(QLatin1String("wrong-password")));
    }
}

void TestImapDovecot::listsSpecialUses()
{
    ImapClient client(plainOptions(*m_dovecot));
    client.connect();
    client.login(QStringLiteral("alice"), QStringLiteral("secret"));
    // A nested folder with a non-ASCII name. listsSpecialUses expects it back from list() under
    // the same Unicode name, so it is converted on the way out and back in.
    client.create(QStringLiteral("Projekte/\u00c4pfel"));
    QMap<QString, QStringList> byName;
    for (const ImapFolderInfo &f : client.list()) {
        byName.insert(f.name, f.attributes);
        // Every listed folder reports '/' as its delimiter, wrapped in an optional.
        QCOMPARE(f.delimiter, std::optional<QChar>(QLatin1Char('/')));
    }
    QVERIFY(byName.contains(QStringLiteral("INBOX")));
    QVERIFY(byName.value(QStringLiteral("Sent")).contains(QStringLiteral("\\Sent")));
    QVERIFY(byName.value(QStringLiteral("Trash")).contains(QStringLiteral("\\Trash")));
    QVERIFY(byName.value(QStringLiteral("Junk")).contains(QStringLiteral("\\Junk")));
    QVERIFY(byName.value(QStringLiteral("Archive")).contains(QStringLiteral("\\Archive")));
    QVERIFY2(byName.contains(QStringLiteral("Projekte/\u00c4pfel")), qPrintable(byName.keys().join(',')));
}

void TestImapDovecot::appendsAndFetchesThousandMessages()
{
    ImapClient client(plainOptions(*m_dovecot));
    client.connect();
    client.login(QStringLiteral("bob"), QStringLiteral("secret"));
    QVERIFY(client.hasCapability("LITERAL+"));
    // Odd i gives a plain message flagged \Seen; even i gives the multipart with no flags. The
    // checks below branch on the same parity.
    for (int i = 1; i <= 1000; ++i) {
        const auto uid = client.append(QStringLiteral("INBOX"), i % 2 ? QStringList{QStringLiteral("\\Seen")} : QStringList{},
                                       i % 2 ? plainMessage(i) : multipartMessage(i));
        QVERIFY(uid);
    }
    const ImapSelectInfo inbox = client.select(QStringLiteral("INBOX"));
    QCOMPARE(inbox.exists, 1000u);
    // bob's INBOX started empty, so sequence numbers 1 to 1000 are exactly the messages appended
    // in the loop, and m.sequence equals the i used at append.
    const QList<ImapMessage> got = client.fetch("1:1000", ImapFetchItems::listing());
    QCOMPARE(got.size(), 1000);
    for (const ImapMessage &m : got) {
        QVERIFY(m.uid && m.envelope && m.internalDate && m.flags && m.size && m.hasBodyStructure);
        const int n = int(m.sequence);
        if (n % 2) {
            QCOMPARE(m.envelope->subject, QStringLiteral("Gr\u00fc\u00dfe number %1").arg(n));
            QVERIFY(m.flags->contains(QStringLiteral("\\Seen")));
            QCOMPARE(m.envelope->messageId, QStringLiteral("<m%1@example.com>").arg(n));
            // The header time 10:00 at +0100 has to come back as 09:00 UTC.
            QCOMPARE(m.envelope->date, QDateTime(QDate(2026, 12, 7), QTime(9, 0), Qt::UTC));
            QCOMPARE(m.parts.size(), 1);
            QCOMPARE(m.parts[0].sectionText(), QStringLiteral("1"));
            // The listing brings back two header fields. References is unfolded into one line with
            // a single blank between the ids.
            QCOMPARE(m.headerFields.size(), 2);
            QCOMPARE(m.headerFields[0].first, QStringLiteral("References"));
            QCOMPARE(m.headerFields[0].second, QStringLiteral("<a%1@example.com> <b%1@example.com>").arg(n));
            QCOMPARE(m.headerFields[1].second, QStringLiteral("<news.example.com>"));
        } else {
            // The From name comes from an ISO-8859-1 encoded word, and To is one group named Team
            // holding two mailboxes.
            QCOMPARE(m.envelope->from[0].mailboxes[0].name, QStringLiteral("J\u00f6rg"));
            QCOMPARE(m.envelope->to.size(), 1);
            QCOMPARE(m.envelope->to[0].group, std::optional<QString>(QStringLiteral("Team")));
            QCOMPARE(m.envelope->to[0].mailboxes.size(), 2);
            QStringList sections;
            for (const ImapBodyPart &p : m.parts)
                sections << p.sectionText() + QLatin1Char(' ') + QString::fromUtf8(p.type + '/' + p.subtype).toLower();
            // The multipart root has an empty section text, which is why the first entry starts
            // with a blank.
            QCOMPARE(sections, (QStringList{" multipart/mixed", "1 multipart/alternative", "1.1 text/plain",
                                            "1.2 text/html", "2 application/pdf"}));
            QCOMPARE(m.parts[4].filename, std::optional<QString>(QStringLiteral("R\u00e9sum\u00e9.pdf")));
            QCOMPARE(m.parts[4].disposition->toLower(), QStringLiteral("attachment"));
        }
    }
    // The same items by UID, and a search over all of them.
    const QList<quint32> uids = client.uidSearch("ALL");
    QCOMPARE(uids.size(), 1000);
    QCOMPARE(client.uidFetch(ImapSet::fromNumbers(uids.mid(0, 10)), ImapFetchItems::listing()).size(), 10);
    // Pipelined parts of several messages, decoded.
    const auto parts = client.uidFetchSections({{uids[1], "1.2"}, {uids[3], "2"}, {uids[5], "1.1"}});
    QCOMPARE(parts.size(), 3);
    QCOMPARE(PartDecoding::text(PartDecoding::undoTransferEncoding(parts.value(uids[1])[0].second, "quoted-printable"),
                                "text/html; charset=utf-8"),
             std::optional<QString>(QStringLiteral("<p>caf\u00e9</p>")));
    QCOMPARE(PartDecoding::undoTransferEncoding(parts.value(uids[3])[0].second, "base64"), QByteArray("%PDF-1.4 tiny\n"));
    // Flags.
    client.uidStore(ImapSet::fromNumbers({uids[1]}), {QStringLiteral("\\Flagged")}, true);
    ImapFetchItems flagsOnly;
    flagsOnly.flags = true;
    const auto flagged = client.uidFetch(QByteArray::number(uids[1]), flagsOnly);
    QCOMPARE(flagged.size(), 1);
    QVERIFY(flagged[0].flags->contains(QStringLiteral("\\Flagged")));
    QVERIFY(!flagged[0].flags->contains(QStringLiteral("\\Seen")));
}

void TestImapDovecot::fetchesTwentyMegabyteAttachmentWhole()
{
    // 20 MiB of seeded random bytes. fillRange writes size/4 words of 32 bits, which covers the
    // whole buffer because 20 MiB is a multiple of 4.
    QByteArray attachment(20 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32 *>(attachment.data()), attachment.size() / 4);
    ImapClient client(tlsOptions(*m_dovecot));
    client.connect();
    client.login(QStringLiteral("carol"), QStringLiteral("secret"));
    const auto appended = client.append(QStringLiteral("INBOX"), {}, multipartMessage(1, attachment));
    QVERIFY(appended);
    client.select(QStringLiteral("INBOX"));
    ImapFetchItems structure;
    structure.bodyStructure = true;
    const auto listed = client.uidFetch(QByteArray::number(appended->uid), structure);
    QCOMPARE(listed.size(), 1);
    // Base64 with a CRLF every 76 characters makes the stored part larger than the raw 20 MiB,
    // about 4/3 of it.
    QVERIFY(*listed[0].parts[4].size > 20 * 1024 * 1024);
    const auto bytes = client.uidFetchSection(appended->uid, QStringLiteral("2"));
    QVERIFY(bytes);
    // The fetched section has to be exactly the size the body structure announced, so no part of
    // it was lost or cut. Decoding it must then give back the random bytes.
    QCOMPARE(bytes->size(), *listed[0].parts[4].size);
    QVERIFY(PartDecoding::undoTransferEncoding(*bytes, QStringLiteral("BASE64")) == attachment);
}

void TestImapDovecot::movesAndReportsNewUids()
{
    ImapClient client(plainOptions(*m_dovecot));
    client.connect();
    client.login(QStringLiteral("dave"), QStringLiteral("secret"));
    QList<quint32> uids;
    for (int i = 0; i < 3; ++i)
        uids << client.append(QStringLiteral("INBOX"), {}, plainMessage(i))->uid;
    client.select(QStringLiteral("INBOX"));
    // Moves the first two of the three. The result must report the source UIDs in order and two
    // new UIDs in Archive, which was empty for dave before.
    const auto moved = client.uidMove(ImapSet::fromNumbers(uids.mid(0, 2)), QStringLiteral("Archive"));
    QVERIFY(moved);
    QCOMPARE(moved->sourceUids, uids.mid(0, 2));
    QCOMPARE(moved->destinationUids.size(), 2);
    QCOMPARE(client.uidSearch("ALL"), uids.mid(2));
    QCOMPARE(client.select(QStringLiteral("Archive")).exists, 2u);
    QCOMPARE(client.uidSearch("ALL"), moved->destinationUids);
}

void TestImapDovecot::idleReportsAppendOfSecondConnection()
{
    ImapClient watcher(plainOptions(*m_dovecot));
    watcher.connect();
    watcher.login(QStringLiteral("alice"), QStringLiteral("secret"));
    // The count before the other connection appends. Only an EXISTS above it counts as the report
    // of that append.
    const quint32 before = watcher.select(QStringLiteral("INBOX")).exists;

    std::atomic<qint64> appendedAt{0};
    QElapsedTimer clock;
    clock.start();
    // The writer runs on its own thread with its own connection and records when its append
    // finished, by the shared clock.
    std::thread other([&] {
        // Its own connection, made on its own thread.
        ImapClient writer(plainOptions(*m_dovecot));
        writer.connect();
        writer.login(QStringLiteral("alice"), QStringLiteral("secret"));
        writer.append(QStringLiteral("INBOX"), {}, plainMessage(7));
        appendedAt = clock.elapsed();
        writer.logout();
    });
    // Never hang the test: give up after 10 s.
    std::atomic<bool> finished{false};
    // The guard calls stopIdle once idle has returned (finished) or after 10 s, so a missing
    // report cannot leave idle waiting forever.
    std::thread guard([&] {
        while (!finished.load() && clock.elapsed() < 10'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        watcher.stopIdle();
    });
    qint64 existsAt = -1;
    quint32 count = 0;
    watcher.idle([&](const ImapEvent &e) {
        // Only the first EXISTS above the earlier count is taken. Its time and number are kept,
        // and the IDLE is stopped from inside the callback.
        if (e.kind == ImapEvent::Kind::exists && e.number > before && existsAt < 0) {
            existsAt = clock.elapsed();
            count = e.number;
            watcher.stopIdle();
        }
    });
    // Set only after idle has returned, so the guard can leave its loop. other and guard are
    // joined before the checks read what they wrote.
    finished = true;
    other.join();
    guard.join();
    QVERIFY(existsAt >= 0);
    QCOMPARE(count, before + 1);
    // The report must arrive within 2 s of the append finishing, which shows that IDLE pushed it
    // rather than a later poll.
    QVERIFY2(existsAt - std::max<qint64>(appendedAt.load(), 0) < 2000, qPrintable(QString::number(existsAt)));
}

void TestImapDovecot::abortEndsAnIdleOverTls()
{
    // The 60 s read time-out matters here: the abort must end the wait long before the time-out
    // could.
    ImapClient watcher(tlsOptions(*m_dovecot)); // a read time-out of 60 s
    watcher.connect();
    watcher.login(QStringLiteral("bob"), QStringLiteral("secret"));
    watcher.select(QStringLiteral("INBOX"));
    std::thread other([&] {
        ImapClient writer(plainOptions(*m_dovecot));
        writer.connect();
        writer.login(QStringLiteral("bob"), QStringLiteral("secret"));
        writer.append(QStringLiteral("INBOX"), {}, plainMessage(8));
        writer.logout();
    });
    // The first event proves the IDLE runs; the abort comes from another
    // thread while the watcher waits for the next.
    std::thread aborter;
    QElapsedTimer clock;
    clock.start();
    try {
        // The first event starts the aborter thread once. The joinable check keeps later events
        // from starting a second one. The abort from that thread must make idle throw a closed
        // error.
        watcher.idle([&](const ImapEvent &) {
            if (!aborter.joinable())
                aborter = std::thread([&watcher] { watcher.abort(); });
        });
        QFAIL("the IDLE ended without a failure");
    } catch (const NetError &e) {
        QCOMPARE(e.kind(), NetError::Kind::closed);
    }
    other.join();
    // aborter being joinable proves an event arrived, so the IDLE was running when the abort came.
    QVERIFY(aborter.joinable());
    aborter.join();
    // 20 s is far below the 60 s read time-out, so passing shows that the abort, not the time-out,
    // ended the wait.
    QVERIFY2(clock.elapsed() < 20'000, "the abort did not end the wait");
    QVERIFY(!watcher.isConnected());
}

QTEST_GUILESS_MAIN(TestImapDovecot)
#include "tst_imapdovecot.moc"
