// The SMTP submission client against a real server (aiosmtpd) on 127.0.0.1:
// delivery over STARTTLS and implicit TLS, and the failures a user meets,
// each with the words its error text must carry.

#include "Records/MailError.h"
#include "Sessions/MailSession.h"
#include "Net/SmtpClient.h"
#include "Sessions/OutgoingMessage.h"
#include "SmtpServer.h"

#include <QTcpServer>
#include <QTest>

using namespace Velk;
using namespace Velk::Net;
using Velk::Test::SmtpServer;
using namespace std::chrono_literals;

// Registering these enums as metatypes is what lets QTest::addColumn and QFETCH carry them in the
// data-driven rows below; without it the data functions that use them would not compile.
Q_DECLARE_METATYPE(SmtpServer::Security)
Q_DECLARE_METATYPE(SmtpServer::Auth)
Q_DECLARE_METATYPE(Velk::Net::TransportSecurity)

namespace {

// Points the client at the running test server's host and port, and adds the server's CA
// certificates as extra trust so its certificate verifies; untrustedCertificateIsRefused clears
// that list again to watch verification fail.
SmtpSettings settingsFor(const SmtpServer &server, TransportSecurity security)
{
    SmtpSettings settings;
    settings.host = server.host();
    settings.port = server.port();
    settings.security = security;
    settings.extraCaCertificates = server.caCertificates();
    return settings;
}

// Only implicitTls maps to implicitTls; every other server mode, none included, maps to startTls,
// so missingStartTlsIsAnErrorNeverPlainText asks for STARTTLS from a server that lacks it.
TransportSecurity clientSide(SmtpServer::Security security)
{
    return security == SmtpServer::Security::implicitTls ? TransportSecurity::implicitTls : TransportSecurity::startTls;
}

// One recipient in each of To, Cc and Bcc, the Cc one with an empty display name. The body holds a
// lone dot line, a line starting with two dots and one starting with one dot, the lines that
// DATA's dot rule can break, and is written with bare \n so the tests expect CRLF on arrival.
OutgoingMessage letter()
{
    OutgoingMessage message;
    message.from = {QStringLiteral("Tess Tester"), QStringLiteral("tester@example.org")};
    message.to = {{QStringLiteral("Bob"), QStringLiteral("bob@example.net")}};
    message.cc = {{QString(), QStringLiteral("carol@example.net")}};
    message.bcc = {{QStringLiteral("Secret Sam"), QStringLiteral("sam@example.net")}};
    message.subject = QStringLiteral("Quarterly numbers");
    message.body = QStringLiteral("Hello,\n.\n..two dots\n.one dot\nbye\n");
    return message;
}

// One whole submission; gives the failure.
std::optional<NetError> submit(const SmtpSettings &settings, const QString &password, const BuiltMessage &message)
{
    // Turns a thrown NetError into a returned value so rows can check success or failure with
    // QVERIFY instead of try/catch. The user name is always SmtpServer::userName() and only the
    // password varies. Exceptions of other types still propagate.
    try {
        SmtpClient::deliver(settings, SmtpServer::userName(), password, message.sender, message.recipients, message.bytes);
        return std::nullopt;
    } catch (const NetError &error) {
        return error;
    }
}

} // namespace

// Most slots start their own SmtpServer, so received() only holds what that slot sent, and an
// empty received() proves nothing reached any recipient.
class SmtpClientTest : public QObject {
    Q_OBJECT

private slots:
    // Both TLS modes with PLAIN and LOGIN offered, plus STARTTLS with only AUTH LOGIN offered, so
    // delivery must also succeed when PLAIN is unavailable.
    void deliversOverTls_data()
    {
        QTest::addColumn<SmtpServer::Security>("security");
        QTest::addColumn<SmtpServer::Auth>("auth");
        QTest::newRow("STARTTLS") << SmtpServer::Security::startTls << SmtpServer::Auth::plainAndLogin;
        QTest::newRow("implicit TLS") << SmtpServer::Security::implicitTls << SmtpServer::Auth::plainAndLogin;
        QTest::newRow("STARTTLS, AUTH LOGIN only") << SmtpServer::Security::startTls << SmtpServer::Auth::loginOnly;
    }

    // Every recipient gets it, the Bcc one only through the envelope, and
    // the body's dotted lines arrive as they were written.
    void deliversOverTls()
    {
        QFETCH(SmtpServer::Security, security);
        QFETCH(SmtpServer::Auth, auth);
        SmtpServer server(security, auth);
        // QVERIFY2 carries server.error() so a server that fails to start reports its reason
        // rather than a bare false.
        QVERIFY2(server.start(), qPrintable(server.error()));

        // The built message is kept so its bytes can be compared exactly with what the server
        // stored.
        const BuiltMessage built = letter().build();
        const auto failure = submit(settingsFor(server, clientSide(security)), SmtpServer::password(), built);
        // The ternary keeps the message argument from dereferencing an empty optional when
        // delivery succeeded.
        QVERIFY2(!failure, failure ? failure->what() : "");

        const auto received = server.received();
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].sender, QStringLiteral("tester@example.org"));
        // QStringList comparison is order-sensitive, so this also pins the envelope order: To,
        // then Cc, then Bcc.
        QCOMPARE(received[0].recipients, (QStringList{QStringLiteral("bob@example.net"), QStringLiteral("carol@example.net"),
                                                      QStringLiteral("sam@example.net")}));
        QCOMPARE(received[0].data, built.bytes);
        // Sam's address reaches the server only in the envelope; its absence from the data shows
        // the Bcc header is not sent.
        QVERIFY(!received[0].data.contains("sam@example.net"));
        // The body's bare \n lines arrive as CRLF, and any dot-stuffing added on the wire has been
        // removed again by the server, so the dotted lines match the text as written.
        QVERIFY(received[0].data.contains("\r\n.\r\n..two dots\r\n.one dot\r\n"));
    }

    // Bare line ends become CRLF, and a line holding a single dot (which
    // would end DATA early) or starting with dots survives.
    void rawContentIsMadeCrlfAndDotStuffed()
    {
        // Drives SmtpClient directly in the order connect, login, two sends, disconnect, to check
        // that one session can carry several messages.
        SmtpServer server(SmtpServer::Security::startTls);
        QVERIFY2(server.start(), qPrintable(server.error()));
        SmtpClient client(settingsFor(server, TransportSecurity::startTls));
        client.connect();
        client.login(SmtpServer::userName(), SmtpServer::password());
        // The content mixes bare \n, a bare \r before "old mac line", a CRLF and a last line with
        // no end at all; each must become one CRLF.
        client.send(QStringLiteral("tester@example.org"), {QStringLiteral("bob@example.net")},
                    "Subject: dots\n\n.\n..\n.leading\rold mac line\r\nlast line without end");
        // Content already in CRLF form must pass unchanged, with no doubled CR, and the second
        // send shows the session is still usable after the first.
        client.send(QStringLiteral("tester@example.org"), {QStringLiteral("carol@example.net")}, "Subject: second\r\n\r\nok\r\n");
        client.disconnect();

        const auto received = server.received();
        QCOMPARE(received.size(), 2);
        // Traced: "\n.\n" becomes "\r\n.\r\n", the bare \r becomes "\r\n", the existing "\r\n"
        // stays single, and a "\r\n" is appended after "last line without end".
        QCOMPARE(received[0].data,
                 QByteArray("Subject: dots\r\n\r\n.\r\n..\r\n.leading\r\nold mac line\r\nlast line without end\r\n"));
        QCOMPARE(received[1].data, QByteArray("Subject: second\r\n\r\nok\r\n"));
    }

    void internationalAddresses_data()
    {
        // Whether the server announces SMTPUTF8 in its EHLO reply.
        QTest::addColumn<bool>("smtpUtf8");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("recipient");
        // What the server receives; an empty sender when nothing may go out.
        QTest::addColumn<QString>("wantSender");
        QTest::addColumn<QString>("wantRecipient");
        QTest::addColumn<bool>("wantSmtpUtf8");
        // The domains arrive in IDNA ASCII form when the server lacks SMTPUTF8; the expected
        // strings are that converted form.
        QTest::newRow("ASCII domains without SMTPUTF8")
            << false << "tester@bücher.example" << "bob@münchen.example"
            << "tester@xn--bcher-kva.example" << "bob@xn--mnchen-3ya.example" << false;
        // Empty wantSender and wantRecipient mark rows where the submission must fail: a local
        // part outside ASCII has no ASCII form to fall back on.
        QTest::newRow("local part outside ASCII without SMTPUTF8")
            << false << "tester@example.org" << "jörg@example.net" << QString() << QString() << false;
        QTest::newRow("sender's local part outside ASCII without SMTPUTF8")
            << false << "zoë@example.org" << "bob@example.net" << QString() << QString() << false;
        QTest::newRow("UTF-8 with SMTPUTF8")
            << true << "tester@example.org" << "jörg@bücher.example"
            << "tester@example.org" << "jörg@bücher.example" << true;
        QTest::newRow("international domain with SMTPUTF8")
            << true << "tester@example.org" << "bob@münchen.example"
            << "tester@example.org" << "bob@münchen.example" << true;
        // Announced but not needed: with all-ASCII addresses wantSmtpUtf8 is false, so the client
        // adds the SMTPUTF8 option to MAIL FROM only when an address requires it.
        QTest::newRow("ASCII with SMTPUTF8 announced")
            << true << "tester@example.org" << "bob@example.net" << "tester@example.org" << "bob@example.net" << false;
    }

    // Without SMTPUTF8 everything on the wire is ASCII: an international
    // domain goes in IDNA form in the envelope and the headers alike, and a
    // local part that has no ASCII form stops the message before MAIL FROM.
    void internationalAddresses()
    {
        QFETCH(bool, smtpUtf8);
        QFETCH(QString, sender);
        QFETCH(QString, recipient);
        QFETCH(QString, wantSender);
        QFETCH(QString, wantRecipient);
        QFETCH(bool, wantSmtpUtf8);
        SmtpServer server(SmtpServer::Security::startTls);
        server.setSmtpUtf8(smtpUtf8);
        QVERIFY2(server.start(), qPrintable(server.error()));

        OutgoingMessage message = letter();
        message.from.address = sender;
        // The display name "Bö" is non-ASCII as well, so in the rows without SMTPUTF8 the
        // all-ASCII check below also requires the headers to carry that name in an ASCII encoding.
        message.to = {{QStringLiteral("Bö"), recipient}};
        // Clearing Cc and Bcc leaves one recipient, matching the one-element list compared below.
        message.cc.clear();
        message.bcc.clear();
        const BuiltMessage built = message.build();
        // The Message-ID must contain an @ and be pure ASCII even when the addresses are
        // international.
        QVERIFY(built.messageId.contains(QLatin1Char('@')));
        QVERIFY(std::all_of(built.messageId.begin(), built.messageId.end(), [](QChar c) { return c.unicode() < 0x80; }));
        const auto failure = submit(settingsFor(server, TransportSecurity::startTls), SmtpServer::password(), built);
        const auto received = server.received();
        if (wantSender.isEmpty()) {
            QVERIFY(failure);
            const QString text = QString::fromUtf8(failure->what());
            const QString refused = recipient.contains(u'ö') ? recipient : sender;
            // Ours to say, not the server's: no command of the submission went out.
            const QString opening = recipient.contains(u'ö') ? QStringLiteral("This server cannot send to addresses")
                                                              : QStringLiteral("This server cannot send from addresses");
            QCOMPARE(text, opening + QStringLiteral(" with non-Latin letters before the @ (\"%1\").").arg(refused));
            // describe passes this error's text through unchanged.
            QCOMPARE(MailSession::describe(*failure), text);
            QVERIFY(received.isEmpty());
            return;
        }
        QVERIFY2(!failure, failure ? failure->what() : "");
        QCOMPARE(received.size(), 1);
        QCOMPARE(received[0].sender, wantSender);
        QCOMPARE(received[0].recipients, QStringList{wantRecipient});
        // mailOptions holds the parameters the server saw on MAIL FROM.
        QCOMPARE(received[0].mailOptions.contains(QLatin1String("SMTPUTF8")), wantSmtpUtf8);
        QCOMPARE(received[0].data, built.bytes);
        if (!wantSmtpUtf8) {
            // Without SMTPUTF8 every byte of the message, headers included, is below 0x80.
            QVERIFY(std::all_of(built.bytes.begin(), built.bytes.end(), [](char c) { return uchar(c) < 0x80; }));
            // The recipient's IDNA form appears in the message bytes, so the headers use the same
            // form as the envelope.
            QVERIFY(built.bytes.contains(wantRecipient.toLatin1()));
        }
    }

    void failuresCarryTheirWords_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QStringList>("words");
        // What the user reads; empty where the server's own words are shown.
        QTest::addColumn<QString>("userText");
        // Wrong password: the text must carry the 535 reply code, while the user reads fixed
        // wording instead.
        QTest::newRow("wrong password")
            << "Wr0ng-Passw0rd" << "bob@example.net"
            << QStringList{"authentication failed", "for host 127.0.0.1,", "535"}
            << "The mail server did not accept this user name and password.";
        // An empty password column means the right one is used. Bob is accepted first and the
        // second recipient is refused with 550; userText is empty, so the user sees the raw text.
        QTest::newRow("refused recipient, with an accepted one before it")
            << QString() << "refuse-me@example.net"
            << QStringList{"refused the recipient <refuse-me@example.net>", "for host 127.0.0.1,", "550"} << QString();
        // The server goes silent after the content, so the failure is a timeout bounded by the
        // finalReply limit set below.
        QTest::newRow("server stops answering after the content")
            << QString() << "stall@example.net" << QStringList{"timed out", "for host 127.0.0.1,"}
            << "The mail server did not answer in time.";
    }

    // Nothing is delivered to anyone, and neither the password nor the AUTH
    // exchange shows in the text.
    void failuresCarryTheirWords()
    {
        QFETCH(QString, password);
        QFETCH(QString, recipient);
        QFETCH(QStringList, words);
        QFETCH(QString, userText);
        SmtpServer server(SmtpServer::Security::startTls);
        QVERIFY2(server.start(), qPrintable(server.error()));
        SmtpSettings settings = settingsFor(server, TransportSecurity::startTls);
        // Keeps the stall row to about 300 ms of waiting for the reply after the content.
        settings.limits.finalReply = 300ms;

        OutgoingMessage message = letter();
        // Bob comes first, so each failure happens after one recipient was already accepted; the
        // empty received() at the end then shows no partial delivery.
        message.to = {{QString(), QStringLiteral("bob@example.net")}, {QString(), recipient}};
        const QString tried = password.isEmpty() ? SmtpServer::password() : password;
        const auto failure = submit(settings, tried, message.build());
        QVERIFY(failure);
        const QString text = QString::fromUtf8(failure->what());
        // Case-insensitive so the words are checked without pinning the text's capitalisation.
        for (const QString &word : words)
            QVERIFY2(text.contains(word, Qt::CaseInsensitive), qPrintable(text));
        const QString shown = MailSession::describe(*failure);
        // Empty userText means the server's own words are shown as they are; otherwise only the
        // opening of the user's text is fixed.
        if (userText.isEmpty())
            QCOMPARE(shown, text);
        else
            QVERIFY2(shown.startsWith(userText), qPrintable(shown));
        QVERIFY(!text.contains(tried));
        // Rebuilds the AUTH PLAIN credential (NUL, user name, NUL, password) and base64-encodes
        // it, to check the password does not leak in that encoded form either.
        const QByteArray plain = QByteArray(1, '\0') + SmtpServer::userName().toUtf8() + QByteArray(1, '\0') + tried.toUtf8();
        QVERIFY(!text.contains(QString::fromLatin1(plain.toBase64())));
        QVERIFY(!text.contains(QLatin1String("AUTH PLAIN")));
        QVERIFY(server.received().isEmpty());
    }

    // A server that offers AUTH in plain text but no STARTTLS: the client
    // stops before sending anything, and says why in words about TLS.
    void missingStartTlsIsAnErrorNeverPlainText()
    {
        // Security::none gives a server that offers AUTH but never STARTTLS.
        SmtpServer server(SmtpServer::Security::none);
        QVERIFY2(server.start(), qPrintable(server.error()));
        const auto failure = submit(settingsFor(server, TransportSecurity::startTls), SmtpServer::password(), letter().build());
        QVERIFY(failure);
        // Reported as a TLS failure rather than falling back to plain text.
        QCOMPARE(failure->kind(), NetError::Kind::tls);
        const QString text = QString::fromUtf8(failure->what());
        QVERIFY2(text.contains(QLatin1String("STARTTLS")) && text.contains(QLatin1String("for host 127.0.0.1,")), qPrintable(text));
        QVERIFY(MailSession::describe(*failure).startsWith(QLatin1String("A secure connection to the mail server could not be set up.")));
        QVERIFY(server.received().isEmpty());
    }

    // Without the test's CA the server's certificate is not trusted: there
    // is no way around verification.
    void untrustedCertificateIsRefused_data()
    {
        QTest::addColumn<SmtpServer::Security>("security");
        QTest::newRow("STARTTLS") << SmtpServer::Security::startTls;
        QTest::newRow("implicit TLS") << SmtpServer::Security::implicitTls;
    }
    void untrustedCertificateIsRefused()
    {
        QFETCH(SmtpServer::Security, security);
        SmtpServer server(security);
        QVERIFY2(server.start(), qPrintable(server.error()));
        SmtpSettings settings = settingsFor(server, clientSide(security));
        // Removing the test CA leaves the server's certificate without a trusted issuer.
        settings.extraCaCertificates.clear();
        const auto failure = submit(settings, SmtpServer::password(), letter().build());
        QVERIFY(failure);
        QCOMPARE(failure->kind(), NetError::Kind::tls);
        QVERIFY2(QString::fromUtf8(failure->what()).contains(QLatin1String("certificate"), Qt::CaseInsensitive), failure->what());
        // The host and the reason, never the port: the port was right.
        QCOMPARE(MailSession::describe(*failure),
                 QStringLiteral("The certificate of 127.0.0.1 is not trusted: it was issued by an authority this "
                                "computer does not trust."));
        QVERIFY(server.received().isEmpty());
    }

    // Servers that never get as far as a reply, on plain 127.0.0.1.
    void unreachableServers()
    {
        SmtpSettings settings;
        settings.host = QStringLiteral("127.0.0.1");
        settings.security = TransportSecurity::plain;
        settings.limits.greeting = 200ms;

        // Listening but silent: the kernel completes the connection, and no
        // greeting ever comes.
        QTcpServer silent;
        // The QTcpServer listens but never answers, so the connection is made and the wait for the
        // greeting runs out.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        settings.port = silent.serverPort();
        SmtpClient quiet(settings);
        try {
            quiet.connect();
            QFAIL("a silent server gave a greeting");
        } catch (const NetError &error) {
            QCOMPARE(error.kind(), NetError::Kind::timedOut);
            QVERIFY2(QString::fromUtf8(error.what()).contains(QLatin1String("timed out for host 127.0.0.1,")), error.what());
        }

        // Nobody listening.
        settings.port = silent.serverPort();
        // Closing the listener after taking its port gives a port where nothing listens, so
        // connect meets a refusal.
        silent.close();
        SmtpClient nobody(settings);
        try {
            nobody.connect();
            QFAIL("a closed port accepted");
        } catch (const NetError &error) {
            // A refused connection has its own kind, separate from timedOut.
            QCOMPARE(error.kind(), NetError::Kind::refused);
            QVERIFY2(QString::fromUtf8(error.what()).contains(QLatin1String("connection refused for host 127.0.0.1,")), error.what());
            QVERIFY(MailSession::describe(error).startsWith(QLatin1String("127.0.0.1 refused the connection on that port.")));
        }
    }

    void securityByHostAndPort_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<TransportSecurity>("security");
        QTest::newRow("465 on localhost: the port decides first") << "localhost" << 465 << TransportSecurity::implicitTls;
        QTest::newRow("993 anywhere") << "mail.example.org" << 993 << TransportSecurity::implicitTls;
        QTest::newRow("587 on LOCALHOST") << "LOCALHOST" << 587 << TransportSecurity::plain;
        QTest::newRow("25 on 127.0.0.1") << "127.0.0.1" << 25 << TransportSecurity::plain;
        QTest::newRow("2525 on ::1") << "::1" << 2525 << TransportSecurity::plain;
        QTest::newRow("587 elsewhere") << "smtp.example.org" << 587 << TransportSecurity::startTls;
        QTest::newRow("127.0.0.2 is not this computer by name") << "127.0.0.2" << 587 << TransportSecurity::startTls;
    }

    void securityByHostAndPort()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(TransportSecurity, security);
        // The port is carried as int in the data table and narrowed to quint16 for securityFor.
        QCOMPARE(SmtpSettings::securityFor(host, quint16(port)), security);
    }

    // Plain text goes to this computer only, whatever the caller asks.
    void plainTextToAnotherHostIsRefused()
    {
        SmtpSettings settings;
        settings.host = QStringLiteral("smtp.example.org");
        settings.port = 25;
        // Plain security is requested outright for a remote host to check that connect refuses it
        // regardless.
        settings.security = TransportSecurity::plain;
        SmtpClient client(settings);
        try {
            client.connect();
            QFAIL("plain text to another host was allowed");
        } catch (const NetError &error) {
            // The refusal is reported with the tls kind, the same kind as a missing STARTTLS.
            QCOMPARE(error.kind(), NetError::Kind::tls);
        }
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication; the .moc include is needed because
// the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(SmtpClientTest)
#include "tst_smtp.moc"
