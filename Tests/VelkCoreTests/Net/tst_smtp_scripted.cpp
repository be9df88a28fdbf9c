// The SMTP client against scripted servers: the exact lines it must send,
// and what it does when a server misbehaves in ways a real one rarely shows.

#include "FakeImapServer.h"
#include "Net/SmtpClient.h"

#include <QTest>

using namespace Velk::Net;
using Velk::Test::FakeImapServer;
using namespace std::chrono_literals;

namespace {

// Shared by every row. The password holds a space and a non-ASCII letter, so its UTF-8 encoding is
// exercised, and transcript() checks that it never appears in an error text.
const QString user = QStringLiteral("tester");
const QString password = QStringLiteral("pässword 1");

// Base64 output is pure ASCII, so reading it as Latin-1 loses nothing.
QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// The AUTH PLAIN initial response as RFC 4616 lays it out: an empty authorization identity, NUL,
// the user, NUL, the password, all as UTF-8 and then base64-encoded.
QString plainToken()
{
    return base64(QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + password.toUtf8());
}

// Greeting and EHLO up to the point of signing in, with the given AUTH line.
QStringList opening(const QString &authLine)
{
    return {QStringLiteral("RAW: 220-smtp.example.org ESMTP\\r\\n220 second greeting line\\r\\n"),
            QStringLiteral("C: EHLO [127.0.0.1]"),
            QStringLiteral("S: 250-smtp.example.org"),
            QStringLiteral("S: 250-PIPELINING"),
            QStringLiteral("S: 250-") + authLine,
            QStringLiteral("S: 250 8BITMIME")};
}

// Plain text to the scripted server, every reply awaited 3 s at most.
SmtpSettings scriptedSettings(quint16 port)
{
    // All eight reply limits are set to 3 s. A client that waits for a reply the script never
    // sends then fails within seconds instead of hanging the test run.
    SmtpSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.security = TransportSecurity::plain;
    settings.limits.greeting = settings.limits.ehlo = settings.limits.auth = settings.limits.mailFrom =
        settings.limits.rcptTo = settings.limits.data = settings.limits.finalReply = settings.limits.quit = 3s;
    return settings;
}

// The envelope and content after sign-in. The 251 reply to the second RCPT TO must count as
// acceptance. The content lines show the dot-stuffing of the body "Subject:
// dots\n\n.hidden\n.\nbye" given in transcript(): each LF ends a line, ".hidden" goes out as
// "..hidden", a lone "." as "..", and a final "." ends the data. Entries 0 to 13 run from MAIL
// FROM to that final ".".
QStringList submission()
{
    return {QStringLiteral("C: MAIL FROM:<tester@example.org>"), QStringLiteral("S: 250 2.1.0 ok"),
            QStringLiteral("C: RCPT TO:<bob@example.net>"),      QStringLiteral("S: 250 2.1.5 ok"),
            QStringLiteral("C: RCPT TO:<carol@example.net>"),    QStringLiteral("S: 251 2.1.5 will forward"),
            QStringLiteral("C: DATA"),                           QStringLiteral("S: 354 go ahead"),
            QStringLiteral("C: Subject: dots"),                  QStringLiteral("C: "),
            QStringLiteral("C: ..hidden"),                       QStringLiteral("C: .."),
            QStringLiteral("C: bye"),                            QStringLiteral("C: ."),
            QStringLiteral("S: 250 2.0.0 queued"),               QStringLiteral("C: QUIT"),
            QStringLiteral("S: 221 bye")};
}

} // namespace

// Each test runs the client against a FakeImapServer that plays a script. finish() returns the
// differences between the script and what the client really sent, so an empty list means an exact
// transcript.
class SmtpScriptedTest : public QObject {
    Q_OBJECT

private slots:
    // Each row holds a whole script and the text the resulting error must contain.
    void transcript_data()
    {
        QTest::addColumn<QStringList>("script");
        // Empty when the submission succeeds; else words of the error.
        QTest::addColumn<QString>("failure");

        // LOGIN is also offered, but PLAIN is expected, with the token on the AUTH line itself, so
        // sign-in takes one round trip.
        QTest::newRow("a server offering AUTH PLAIN")
            << (opening(QStringLiteral("AUTH PLAIN LOGIN")) + QStringList{QStringLiteral("C: AUTH PLAIN ") + plainToken(),
                                                                          QStringLiteral("S: 235 2.7.0 ok")} +
                submission())
            << QString();
        // "AUTH=LOGIN" is the older capability spelling, which the client must also recognise.
        // Each 334 challenge is answered with base64 text: first the user, then the password.
        QTest::newRow("a server offering only AUTH LOGIN, old style")
            << (opening(QStringLiteral("AUTH=LOGIN")) +
                QStringList{QStringLiteral("C: AUTH LOGIN"), QStringLiteral("S: 334 VXNlcm5hbWU6"),
                            QStringLiteral("C: ") + base64(user.toUtf8()), QStringLiteral("S: 334 UGFzc3dvcmQ6"),
                            QStringLiteral("C: ") + base64(password.toUtf8()), QStringLiteral("S: 235 2.7.0 ok")} +
                submission())
            << QString();
        // The server sends an empty 334 challenge even though an initial response was given. The
        // client must cancel with "*" and, after the 501, still send QUIT before it reports the
        // failure.
        QTest::newRow("a server that ignores the initial AUTH response")
            << (opening(QStringLiteral("AUTH PLAIN")) +
                QStringList{QStringLiteral("C: AUTH PLAIN ") + plainToken(), QStringLiteral("S: 334 "),
                            QStringLiteral("C: *"), QStringLiteral("S: 501 5.7.0 cancelled"), QStringLiteral("C: QUIT"),
                            QStringLiteral("S: 221 bye")})
            << QStringLiteral("authentication failed for host 127.0.0.1, port");
        // Without any AUTH capability, no credentials may be sent: the script goes straight to
        // QUIT.
        QTest::newRow("a server without AUTH")
            << (opening(QStringLiteral("SIZE 1000")) + QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")})
            << QStringLiteral("offers no sign-in");
        // A 554 greeting still gets a polite QUIT, and the error quotes the server's reply word
        // for word.
        QTest::newRow("a server that turns the session away")
            << QStringList{QStringLiteral("S: 554 5.7.1 no service for you"), QStringLiteral("C: QUIT"),
                           QStringLiteral("S: 221 bye")}
            << QStringLiteral("refused the session at its greeting: 554 5.7.1 no service for you");
        // The continuation line says 220 but the last line says 250. The script ends right there,
        // so after calling the reply malformed the client must send nothing at all, not even QUIT.
        QTest::newRow("a reply whose lines change their code")
            << QStringList{QStringLiteral("RAW: 220-hello\\r\\n250 other\\r\\n")}
            << QStringLiteral("malformed reply to the greeting");
        // "CLOSE" drops the connection just after RCPT TO arrives. The error must name the host
        // and the port.
        QTest::newRow("a server that closes during RCPT TO")
            << (opening(QStringLiteral("AUTH PLAIN")) +
                QStringList{QStringLiteral("C: AUTH PLAIN ") + plainToken(), QStringLiteral("S: 235 ok"),
                            QStringLiteral("C: MAIL FROM:<tester@example.org>"), QStringLiteral("S: 250 ok"),
                            QStringLiteral("C: RCPT TO:<bob@example.net>"), QStringLiteral("CLOSE")})
            << QStringLiteral("closed the connection for host 127.0.0.1, port");
        // submission().mid(0, 14) keeps everything up to and including the terminating ".". The
        // 554 then takes the place of "250 2.0.0 queued", and the client must still QUIT.
        QTest::newRow("a server refusing the content")
            << (opening(QStringLiteral("AUTH PLAIN")) +
                QStringList{QStringLiteral("C: AUTH PLAIN ") + plainToken(), QStringLiteral("S: 235 ok")} +
                submission().mid(0, 14) +
                QStringList{QStringLiteral("S: 554 5.6.0 message looks like spam"), QStringLiteral("C: QUIT"),
                            QStringLiteral("S: 221 bye")})
            << QStringLiteral("refused the message: 554 5.6.0 message looks like spam");
    }

    // The client sends exactly the script's lines (and nothing after it),
    // and a failure names the host and carries the server's words.
    void transcript()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, failure);
        // The server listens on a port of its own choosing, and the settings point the client at
        // that port.
        FakeImapServer server(script);
        const SmtpSettings settings = scriptedSettings(server.port());
        QString error;
        try {
            // Two recipients, matching the two RCPT TO lines in the scripts. Rows that fail
            // earlier never reach the second one.
            SmtpClient::deliver(settings, user, password, QStringLiteral("tester@example.org"),
                                {QStringLiteral("bob@example.net"), QStringLiteral("carol@example.net")},
                                "Subject: dots\n\n.hidden\n.\nbye");
        } catch (const NetError &e) {
            error = QString::fromUtf8(e.what());
        }
        // An empty expected failure means the delivery must not throw at all.
        if (failure.isEmpty())
            QVERIFY2(error.isEmpty(), qPrintable(error));
        else
            QVERIFY2(error.contains(failure), qPrintable(error));
        // Checked for every row, successful or not.
        QVERIFY(!error.contains(password));
        // Differences also include lines the client sent after the script ended and lines it never
        // sent.
        const QStringList differences = server.finish();
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    }

    // Columns: the last EHLO capability line, the message, the script after sign-in, and the text
    // of the expected error.
    void mailFromDeclaresSizeAndBody_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QStringList>("rest");
        QTest::addColumn<QString>("failure");
        // The header is 16 bytes and each added line is 100. After 19,999 lines the size is
        // 1,999,916, still below 2,000,000, so the loop adds one more: 16 + 20,000 × 100 =
        // 2,000,016.
        QByteArray big = "Subject: big\r\n\r\n";
        while (big.size() < 2'000'000)
            big += QByteArray(98, 'x') + "\r\n";
        // 2,000,016 bytes on the wire, as `big` is.
        const QString declared = QStringLiteral("C: MAIL FROM:<tester@example.org> SIZE=2000016");
        // Past MAIL FROM the server turns the message away before the content,
        // so the test need not upload two megabytes to show there was no check.
        const QStringList envelope = {QStringLiteral("S: 250 ok"), QStringLiteral("C: RCPT TO:<bob@example.net>"),
                                      QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"),
                                      QStringLiteral("S: 554 5.3.0 not today"), QStringLiteral("C: QUIT"),
                                      QStringLiteral("S: 221 bye")};
        // 2,000,016 exceeds 1,000,000, so the client refuses before MAIL FROM and only QUITs. Both
        // sizes are shown in units of 1,000,000 bytes, here with one decimal.
        QTest::newRow("a server announcing 1 MB: nothing of the message is sent")
            << QStringLiteral("SIZE 1000000") << big << QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")}
            << QStringLiteral("The message is 2.0 MB; this server accepts at most 1.0 MB.");
        // The limit is above the message size, so SIZE is declared and the envelope goes ahead.
        // The 554 to DATA is where the failure comes from, and its text is the server's.
        QTest::newRow("a server announcing 3 MB") << QStringLiteral("SIZE 3000000") << big << QStringList{declared} + envelope
                                                  << QStringLiteral("554 5.3.0 not today");
        // A SIZE of 0 sets no limit, yet the client still declares the size.
        QTest::newRow("a server announcing SIZE 0, no limit")
            << QStringLiteral("SIZE 0") << big << QStringList{declared} + envelope << QStringLiteral("554 5.3.0 not today");
        // A SIZE without a number is also treated as no limit, and the size is still declared.
        QTest::newRow("a server announcing SIZE without a number")
            << QStringLiteral("SIZE") << big << QStringList{declared} + envelope << QStringLiteral("554 5.3.0 not today");
        // With no SIZE offered, MAIL FROM carries no SIZE parameter.
        QTest::newRow("a server announcing no SIZE")
            << QStringLiteral("8BITMIME") << big
            << QStringList{QStringLiteral("C: MAIL FROM:<tester@example.org>")} + envelope
            << QStringLiteral("554 5.3.0 not today");
        // At one decimal, 2.000016 and 1.99999 would both read 2.0, and at four they would both
        // read 2.0000. Only at five decimals do they differ: 2.00002 against 1.99999.
        QTest::newRow("sizes that round alike get more decimals")
            << QStringLiteral("SIZE 1999990") << big << QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")}
            << QStringLiteral("The message is 2.00002 MB; this server accepts at most 1.99999 MB.");
        // RFC 6152: 8-bit content goes only where the server takes it, declared.
        const QByteArray eightBit = "Subject: x\r\n\r\nGr\xc3\xbc\xc3\x9f\x65\r\n";
        // The body holds bytes above 0x7F, so BODY=8BITMIME is declared. There is no SIZE
        // parameter because this row announces only 8BITMIME.
        QTest::newRow("8-bit body to a server with 8BITMIME")
            << "8BITMIME" << eightBit
            << QStringList{QStringLiteral("C: MAIL FROM:<tester@example.org> BODY=8BITMIME")} + envelope
            << "554 5.3.0 not today";
        // BODY is declared only when the content needs it, not just because the server offers it.
        QTest::newRow("7-bit body to a server with 8BITMIME")
            << "8BITMIME" << QByteArray("Subject: x\r\n\r\nplain\r\n")
            << QStringList{QStringLiteral("C: MAIL FROM:<tester@example.org>")} + envelope << "554 5.3.0 not today";
        // The client refuses before MAIL FROM, so none of the content is sent.
        QTest::newRow("8-bit body to a server without 8BITMIME: nothing is sent")
            << "PIPELINING" << eightBit << QStringList{QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")}
            << "This server cannot take 8-bit text in a message (it does not offer 8BITMIME).";
    }

    // RFC 1870: the size goes on MAIL FROM where the server takes it, and a
    // message above the server's limit fails at once, for good; so does 8-bit
    // content to a server without 8BITMIME.
    void mailFromDeclaresSizeAndBody()
    {
        QFETCH(QString, announced);
        QFETCH(QByteArray, message);
        QFETCH(QStringList, rest);
        QFETCH(QString, failure);
        const QStringList auth = {QStringLiteral("C: AUTH PLAIN ") + plainToken(), QStringLiteral("S: 235 ok")};
        // The greeting is a single line, and the EHLO reply always offers AUTH PLAIN, with the
        // row's capability on its final line.
        QStringList script = {QStringLiteral("S: 220 hello"), QStringLiteral("C: EHLO [127.0.0.1]"),
                              QStringLiteral("S: 250-hello"), QStringLiteral("S: 250-AUTH PLAIN"),
                              QStringLiteral("S: 250 ") + announced};
        FakeImapServer server(script + auth + rest);
        const SmtpSettings settings = scriptedSettings(server.port());
        try {
            // Every row ends in an error, either the client's own refusal or the server's 554.
            SmtpClient::deliver(settings, user, password, QStringLiteral("tester@example.org"),
                                {QStringLiteral("bob@example.net")}, message);
            QFAIL("delivered");
        } catch (const SmtpError &error) {
            QVERIFY2(error.text().contains(failure), qPrintable(error.text()));
            // Both kinds of failure count as permanent: isTemporary() must be false.
            QVERIFY(!error.isTemporary());
        }
        const QStringList differences = server.finish();
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    }

    // One bound on a reply line, whether the line came in one read or in
    // many: 64 KiB passes, a byte more does not.
    void replyLineBoundHoldsHoweverItArrives_data()
    {
        // The length counts the reply line's text plus its CR, but not the LF.
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<qsizetype>("piece");
        // A piece of 0 means the whole reply in one read. The other sizes feed the reply in many
        // reads.
        for (const qsizetype piece : {qsizetype(0), qsizetype(1000), qsizetype(64 * 1024)}) {
            const QByteArray how = piece == 0 ? QByteArray("at once") : "in pieces of " + QByteArray::number(piece);
            QTest::newRow("64 KiB, " + how) << qsizetype(64 * 1024) << piece;
            QTest::newRow("a byte more, " + how) << qsizetype(64 * 1024 + 1) << piece;
            QTest::newRow("70,000 bytes, " + how) << qsizetype(70'000) << piece;
        }
    }
    void replyLineBoundHoldsHoweverItArrives()
    {
        QFETCH(qsizetype, length);
        QFETCH(qsizetype, piece);
        // The line as counted: its text and the CR before its LF.
        const QByteArray reply = "250 " + QByteArray(length - 5, 'x') + "\r\n";
        const qsizetype step = piece == 0 ? reply.size() : piece;
        QByteArray buffer;
        bool refused = false;
        std::optional<SmtpReplies::Reply> taken;
        // take() is called again after every read on the growing buffer. The loop stops at the
        // first parsed reply or refusal; an empty result means the reply is not yet complete.
        for (qsizetype at = 0; at < reply.size() && !refused && !taken; at += step) {
            buffer += reply.mid(at, step);
            try {
                taken = SmtpReplies::take(buffer, "EHLO", QStringLiteral("for host x"));
            } catch (const NetError &error) {
                QVERIFY2(error.text().contains(QLatin1String("overlong reply line")), qPrintable(error.text()));
                refused = true;
            }
        }
        // The bound is inclusive: exactly 65,536 passes, and anything longer must be refused,
        // whatever the piece size.
        QCOMPARE(refused, length > 64 * 1024);
        // Any line within the bound must have been parsed by the time its last piece arrives.
        QCOMPARE(bool(taken), !refused);
    }

    // Bytes that arrive with the 220 to STARTTLS came before encryption and
    // may have been put there on the way: the client stops, signs in nowhere.
    void dataInjectedBeforeTheHandshakeIsRefused()
    {
        // The RAW reply carries two EHLO-like lines in the same write as the 220 to STARTTLS.
        // Because the script ends there, the client may send nothing further, and in particular no
        // AUTH.
        FakeImapServer server({QStringLiteral("S: 220 hello"), QStringLiteral("C: EHLO [127.0.0.1]"),
                               QStringLiteral("S: 250-hello"), QStringLiteral("S: 250 STARTTLS"),
                               QStringLiteral("C: STARTTLS"),
                               QStringLiteral("RAW: 220 go ahead\\r\\n250-injected\\r\\n250 AUTH PLAIN\\r\\n")});
        SmtpSettings settings;
        // STARTTLS towards 127.0.0.1 only because the test asks for it.
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = server.port();
        settings.security = TransportSecurity::startTls;
        // Only the three phases this test reaches get a limit.
        settings.limits.greeting = settings.limits.ehlo = settings.limits.startTls = 3s;
        // connect() alone covers greeting, EHLO and STARTTLS, so no message is needed here.
        SmtpClient client(settings);
        try {
            client.connect();
            QFAIL("the client went on after injected data");
        } catch (const NetError &error) {
            // The injected bytes must be reported as a TLS error, not as a protocol or timeout
            // error.
            QCOMPARE(error.kind(), NetError::Kind::tls);
        }
        const QStringList differences = server.finish();
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(SmtpScriptedTest)
#include "tst_smtp_scripted.moc"
