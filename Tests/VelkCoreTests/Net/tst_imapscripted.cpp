// The IMAP client against scripted servers: each test is the exact
// transcript of one server behaviour, and proves nothing else was sent.

#include "FakeImapServer.h"
#include "Net/ImapClient.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>

#include <thread>

using namespace Velk::Net;
using Velk::Test::FakeImapServer;

namespace {

// Shared greeting whose CAPABILITY code announces LITERAL+ and IDLE; with capabilities in the
// greeting the client sends no CAPABILITY command, so scripts using it start their commands at A1
// with the real request.
const QString greeting = QStringLiteral("S: * OK [CAPABILITY IMAP4rev1 LITERAL+ IDLE] ready");

// Points a plain-text client at the fake server's loopback port. The read time-out is set per test
// so the time-out tests can use 200 ms, while the connect time-out stays fixed at 3000 ms.
ImapOptions optionsFor(const FakeImapServer &server, int readTimeoutMs = 3000)
{
    ImapOptions o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = server.port();
    o.security = TransportSecurity::plain;
    o.readTimeoutMs = readTimeoutMs;
    o.connectTimeoutMs = 3000;
    return o;
}

// Runs `body` on a connected client, then checks the transcript.
template <typename Body>
void converse(const QStringList &script, Body body, int readTimeoutMs = 3000)
{
    // The server outlives the inner scope, so the client is destroyed and its socket closed before
    // finish() compares the transcript. Any mismatch, such as an unexpected or missing client
    // line, comes back as one problem string, and all of them are joined into the failure text.
    FakeImapServer server(script);
    {
        ImapClient client(optionsFor(server, readTimeoutMs));
        client.connect();
        body(client);
        client.disconnect();
    }
    const QStringList problems = server.finish();
    if (!problems.isEmpty())
        QFAIL(qPrintable(problems.join(QLatin1Char('\n'))));
}

// Returns the first NetError thrown by connect() or by the body. If nothing throws, it returns a
// network-kind error reading "no failure", so a caller's kind check fails instead of passing
// silently. The problems from finish() are dropped here, so these tests judge only the error and
// not the rest of the transcript.
template <typename Body>
NetError expectFailure(const QStringList &script, Body body, int readTimeoutMs = 3000)
{
    FakeImapServer server(script);
    ImapClient client(optionsFor(server, readTimeoutMs));
    try {
        client.connect();
        body(client);
    } catch (const NetError &e) {
        client.disconnect();
        server.finish();
        return e;
    }
    client.disconnect();
    server.finish();
    return NetError(NetError::Kind::network, QStringLiteral("no failure"));
}

} // namespace

// Each slot with a _data twin runs once per row added there; QFETCH reads the row's columns by
// name and type.
class TestImapScripted : public QObject {
    Q_OBJECT

private slots:
    void loginQuotesOrSendsLiteral_data();
    void loginQuotesOrSendsLiteral();
    void refusedLoginCarriesServerWordsNotPassword();
    void authenticatePlainWhenLoginIsDisabled_data();
    void authenticatePlainWhenLoginIsDisabled();
    void connectFailuresCarryTheirWords_data();
    void connectFailuresCarryTheirWords();
    void capabilityAskedWhenGreetingHasNone();
    void listAttributesWithoutSpacesAndNilDelimiter();
    void selectReadsCounts();
    void deleteAndRenameEncodeNamesAndKeepTheConnectionOnNo();
    void moveFallsBackWithoutMoveOrUidplus_data();
    void moveFallsBackWithoutMoveOrUidplus();
    void copyUidInUntaggedOkBeforeTaggedReply();
    void gmailThreadIdIsUnsigned64();
    void bodySectionSentAsQuotedString();
    void unsolicitedExpungeAndFetchMidCommand();
    void repliesOutOfOrderAndSplitOverLines();
    void pipelinedSectionsSkipMissingMessages();
    void appendWaitsForContinuationWithoutLiteralPlus();
    void byeMidCommandFails();
    void silentServerTimesOut();
    void shortLiteralFails_data();
    void shortLiteralFails();
    void oversizedResponseFails();
    void startTlsNotOfferedIsNeverPlainText();
    void idleReportsEventsAndStopsFromAnotherThread();
    void idleRenewsAfterInterval();
    void abortFromAnotherThreadEndsAHeldReply();
};

// Rows give the greeting's capabilities, the password and the exchange after the greeting. A quote
// or backslash in a password is escaped inside a quoted string. An 8-bit password goes as a
// literal whose count is in bytes: g, r and e take one byte each, and the two non-ASCII letters
// take two each in UTF-8, giving {7}. Without LITERAL+ the client waits for "+", and with it
// ({7+}) it sends the bytes at once.
void TestImapScripted::loginQuotesOrSendsLiteral_data()
{
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("exchange");
    QTest::newRow("plain ASCII, quoted with escapes")
        << "IMAP4rev1" << "pa\"ss\\word"
        << QStringList{"C: A1 LOGIN \"joe\" \"pa\\\"ss\\\\word\"", "S: A1 OK [CAPABILITY IMAP4rev1] in"};
    QTest::newRow("8-bit password, synchronising literal")
        << "IMAP4rev1" << QStringLiteral("gr\u00fc\u00dfe")
        << QStringList{"C: A1 LOGIN \"joe\" {7}", "S: + go on", QStringLiteral("C: gr\u00fc\u00dfe"),
                       "S: A1 OK [CAPABILITY IMAP4rev1] in"};
    QTest::newRow("8-bit password, LITERAL+")
        << "IMAP4rev1 LITERAL+" << QStringLiteral("gr\u00fc\u00dfe")
        << QStringList{"C: A1 LOGIN \"joe\" {7+}", QStringLiteral("C: gr\u00fc\u00dfe"),
                       "S: A1 OK [CAPABILITY IMAP4rev1] in"};
    // The tagged OK carries no CAPABILITY code here, so the client must ask with A2 CAPABILITY
    // before login returns.
    QTest::newRow("no capability in the reply: asked for")
        << "IMAP4rev1" << "secret"
        << QStringList{"C: A1 LOGIN \"joe\" \"secret\"", "S: A1 OK in", "C: A2 CAPABILITY",
                       "S: * CAPABILITY IMAP4rev1 MOVE", "S: A2 OK done"};
}

void TestImapScripted::loginQuotesOrSendsLiteral()
{
    QFETCH(QString, capabilities);
    QFETCH(QString, password);
    QFETCH(QStringList, exchange);
    // The greeting is built from the row, so the client picks quoting or literal form from exactly
    // those capabilities.
    converse(QStringList{"S: * OK [CAPABILITY " + capabilities + "] ready"} + exchange,
             [&](ImapClient &c) { c.login(QStringLiteral("joe"), password); });
}

void TestImapScripted::refusedLoginCarriesServerWordsNotPassword()
{
    // The refusal must surface as kind "no" with the server's text after the tag and NO. The
    // password must not appear in that text, even though it was in the refused command.
    const NetError e = expectFailure({greeting, "C: A1 LOGIN \"joe\" \"hunter2\"",
                                      "S: A1 NO [AUTHENTICATIONFAILED] Authentication failed."},
                                     [](ImapClient &c) { c.login(QStringLiteral("joe"), QStringLiteral("hunter2")); });
    QCOMPARE(e.kind(), NetError::Kind::no);
    QCOMPARE(e.text(), QStringLiteral("[AUTHENTICATIONFAILED] Authentication failed."));
    QVERIFY(!e.text().contains(QLatin1String("hunter2")));
}

// LOGINDISABLED forbids LOGIN, so the client must use AUTHENTICATE PLAIN. With SASL-IR the
// response rides on the command line. Without it the client waits for the "+ " challenge and sends
// the response as its own line.
void TestImapScripted::authenticatePlainWhenLoginIsDisabled_data()
{
    // "\0joe\0secret" in Base64.
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<QStringList>("exchange");
    QTest::newRow("with a challenge") << "LOGINDISABLED AUTH=PLAIN"
                                      << QStringList{"C: A1 AUTHENTICATE PLAIN", "S: + ", "C: AGpvZQBzZWNyZXQ=",
                                                     "S: A1 OK [CAPABILITY IMAP4rev1] in"};
    QTest::newRow("initial response") << "LOGINDISABLED AUTH=PLAIN SASL-IR"
                                      << QStringList{"C: A1 AUTHENTICATE PLAIN AGpvZQBzZWNyZXQ=",
                                                     "S: A1 OK [CAPABILITY IMAP4rev1] in"};
}

void TestImapScripted::authenticatePlainWhenLoginIsDisabled()
{
    QFETCH(QString, capabilities);
    QFETCH(QStringList, exchange);
    converse(QStringList{"S: * OK [CAPABILITY IMAP4rev1 " + capabilities + "] ready"} + exchange,
             [](ImapClient &c) { c.login(QStringLiteral("joe"), QStringLiteral("secret")); });
}

void TestImapScripted::connectFailuresCarryTheirWords_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("words");
    // Words are matched against the lower-cased error text with contains(), so each row's words
    // must be lower case and may be only a prefix of the message.
    QTest::newRow("connection refused") << "127.0.0.1" << int(NetError::Kind::refused) << "connection refused for host 127.0.0.1,";
    // The .invalid top-level name is reserved and never resolves, so this row fails at lookup
    // before the port matters.
    QTest::newRow("unknown host") << "no-such-host.invalid" << int(NetError::Kind::unknownHost)
                                  << "unknownhost: the name could not be found for host no-such-host.invalid,";
}

void TestImapScripted::connectFailuresCarryTheirWords()
{
    QFETCH(QString, host);
    QFETCH(int, kind);
    QFETCH(QString, words);
    // The probe listens on an ephemeral loopback port and closes when its scope ends, leaving a
    // port number that this test has just freed and that nothing here listens on.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    ImapOptions o;
    o.host = host;
    o.port = closedPort;
    o.security = TransportSecurity::plain;
    o.connectTimeoutMs = 5000;
    ImapClient client(o);
    try {
        client.connect();
        // Reached only if connect() returns, which would mean something accepted on the freed port
        // or the name resolved.
        QFAIL("connected");
    } catch (const NetError &e) {
        QCOMPARE(int(e.kind()), kind);
        QVERIFY2(e.text().toLower().contains(words), qPrintable(e.text()));
    }
}

void TestImapScripted::capabilityAskedWhenGreetingHasNone()
{
    // The greeting has no CAPABILITY code, so the client must send A1 CAPABILITY itself. The
    // lower-case "uidplus" query passing shows hasCapability compares without regard to case.
    converse({"S: * OK hello", "C: A1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 UIDPLUS X-GM-EXT-1", "S: A1 OK done"},
             [](ImapClient &c) {
                 QVERIFY(c.hasCapability("uidplus"));
                 QVERIFY(c.hasCapability("X-GM-EXT-1"));
                 QVERIFY(!c.hasCapability("MOVE"));
             });
}

void TestImapScripted::listAttributesWithoutSpacesAndNilDelimiter()
{
    // SPECIAL-USE in the greeting makes the client add RETURN (SPECIAL-USE) to LIST. The replies
    // cover attributes with no space between them, a NIL delimiter, a modified UTF-7 name with
    // "&-", and a name sent as a 5-byte literal on the next line.
    converse({"S: * OK [CAPABILITY IMAP4rev1 SPECIAL-USE] ready", "C: A1 LIST \"\" \"*\" RETURN (SPECIAL-USE)",
              "S: * LIST (\\HasNoChildren\\Sent) \"/\" \"Sent Items\"",
              "S: * LIST (\\Noselect \\HasChildren) NIL Archive",
              "S: * LIST () \".\" \"INBOX.&AMQ-pfel &- Birnen\"",
              "S: * LIST (\\Trash) \"/\" {5}", "S: Bin/X", "S: A1 OK listed"},
             [](ImapClient &c) {
                 const auto folders = c.list();
                 QCOMPARE(folders.size(), 4);
                 QCOMPARE(folders[0].name, QStringLiteral("Sent Items"));
                 // "(\HasNoChildren\Sent)" must split at each backslash into two attributes.
                 QCOMPARE(folders[0].attributes, (QStringList{"\\HasNoChildren", "\\Sent"}));
                 QCOMPARE(folders[0].delimiter, std::optional<QChar>(QLatin1Char('/')));
                 QVERIFY(folders[0].selectable());
                 // NIL gives an empty optional delimiter rather than a character, and \Noselect
                 // makes the folder not selectable.
                 QVERIFY(!folders[1].delimiter);
                 QVERIFY(!folders[1].selectable());
                 // The mailbox name comes back decoded, with "&-" turned into a plain "&".
                 QCOMPARE(folders[2].name, QStringLiteral("INBOX.\u00c4pfel & Birnen"));
                 QCOMPARE(folders[3].name, QStringLiteral("Bin/X"));
                 // The lower-case query matching "\Trash" shows hasAttribute ignores case.
                 QVERIFY(folders[3].hasAttribute(QStringLiteral("\\trash")));
             });
}

void TestImapScripted::selectReadsCounts()
{
    // The UNSEEN and READ-WRITE codes are in the reply but not checked. UIDVALIDITY 3857529045 is
    // above 2147483647, so it only fits if parsed as unsigned 32-bit.
    converse({greeting, "C: A1 SELECT \"INBOX\"", "S: * FLAGS (\\Seen \\Answered)", "S: * 172 EXISTS", "S: * 1 RECENT",
              "S: * OK [UNSEEN 12] first", "S: * OK [UIDVALIDITY 3857529045] ok", "S: * OK [UIDNEXT 4392] next",
              "S: * OK [PERMANENTFLAGS (\\Seen \\*)] ok", "S: A1 OK [READ-WRITE] SELECT completed"},
             [](ImapClient &c) {
                 const ImapSelectInfo s = c.select(QStringLiteral("INBOX"));
                 QCOMPARE(s.exists, 172u);
                 QCOMPARE(s.recent, 1u);
                 QCOMPARE(s.uidValidity, 3857529045u);
                 QCOMPARE(s.uidNext, 4392u);
                 QCOMPARE(s.flags, (QStringList{"\\Seen", "\\Answered"}));
                 QCOMPARE(s.permanentFlags, (QStringList{"\\Seen", "\\*"}));
             });
}

// Message 9 is \Deleted by another client: no move may expunge it.
void TestImapScripted::moveFallsBackWithoutMoveOrUidplus_data()
{
    // Five rows cover MOVE, COPY then UID EXPUNGE, and the two plain-COPY outcomes. The form
    // column holds the ImapMoveForm the client must report for each.
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<QStringList>("exchange");
    QTest::addColumn<int>("form");
    // Shared start of both rows without MOVE or UIDPLUS: copy, then mark the sources \Deleted.
    const QStringList copied{"C: A1 UID COPY 4:6 \"Archive\"", "S: A1 OK copied",
                             "C: A2 UID STORE 4:6 +FLAGS.SILENT (\\Deleted)", "S: A2 OK stored"};
    QTest::newRow("MOVE and UIDPLUS")
        << "MOVE UIDPLUS" << QStringList{"C: A1 UID MOVE 4:6 \"Archive\"", "S: A1 OK [COPYUID 7 4:6 20:22] moved"}
        << int(ImapMoveForm::move);
    QTest::newRow("a server with MOVE but without UIDPLUS")
        << "MOVE" << QStringList{"C: A1 UID MOVE 4:6 \"Archive\"", "S: A1 OK moved"} << int(ImapMoveForm::move);
    QTest::newRow("a server with UIDPLUS but without MOVE")
        << "UIDPLUS"
        << QStringList{"C: A1 UID COPY 4:6 \"Archive\"", "S: A1 OK [COPYUID 7 4:6 20:22] copied",
                       "C: A2 UID STORE 4:6 +FLAGS.SILENT (\\Deleted)", "S: A2 OK stored", "C: A3 UID EXPUNGE 4:6",
                       "S: A3 OK expunged"}
        << int(ImapMoveForm::copyAndUidExpunge);
    // SEARCH finds 9 deleted besides 4:6, and a plain EXPUNGE would remove 9 too. So the client
    // stops after marking and reports copyLeftDeleted, with no A4.
    QTest::newRow("a server without MOVE or UIDPLUS")
        << "" << (copied + QStringList{"C: A3 UID SEARCH DELETED", "S: * SEARCH 4 5 6 9", "S: A3 OK searched"})
        << int(ImapMoveForm::copyLeftDeleted);
    // Only the moved UIDs are deleted here, so a plain EXPUNGE removes nothing else and is sent.
    QTest::newRow("a server without MOVE or UIDPLUS, nothing else marked")
        << "" << (copied + QStringList{"C: A3 UID SEARCH DELETED", "S: * SEARCH 4 5 6", "S: A3 OK searched", "C: A4 EXPUNGE",
                                        "S: * 4 EXPUNGE", "S: A4 OK expunged"})
        << int(ImapMoveForm::copyAndExpunge);
}

void TestImapScripted::moveFallsBackWithoutMoveOrUidplus()
{
    QFETCH(QString, capabilities);
    QFETCH(QStringList, exchange);
    QFETCH(int, form);
    converse(QStringList{"S: * OK [CAPABILITY IMAP4rev1 " + capabilities + "] ready"} + exchange, [&](ImapClient &c) {
        // Value-initialised so a client that never writes the form leaves a value the row's
        // comparison can catch.
        ImapMoveForm how{};
        // The set is given out of order as 6, 4, 5 and must go out as the range 4:6, so the client
        // sorts the numbers and merges them into ranges.
        const auto copied = c.uidMove(ImapSet::fromNumbers({6, 4, 5}), QStringLiteral("Archive"), &how);
        QCOMPARE(int(how), form);
        // Only rows with UIDPLUS carry COPYUID, so only they are checked for destination UIDs. For
        // 4:6 mapped to 20:22 that gives 20, 21, 22.
        if (capabilities.contains(QLatin1String("UIDPLUS"))) {
            QVERIFY(copied);
            QCOMPARE(copied->destinationUids, (QList<quint32>{20, 21, 22}));
        }
    });
}

void TestImapScripted::deleteAndRenameEncodeNamesAndKeepTheConnectionOnNo()
{
    // Both names go out in modified UTF-7, with the non-ASCII letter encoded as "&APw-". The NO on
    // A3 must raise an error without dropping the link, and A4 NOOP proves the same connection
    // still answers.
    converse({greeting, "C: A1 RENAME \"Entw&APw-rfe\" \"Old/Entw&APw-rfe\"", "S: A1 OK renamed",
              "C: A2 DELETE \"Old/Entw&APw-rfe\"", "S: A2 OK deleted", "C: A3 DELETE \"Gone\"",
              "S: A3 NO [NONEXISTENT] Mailbox doesn't exist: Gone", "C: A4 NOOP", "S: A4 OK done"},
             [](ImapClient &c) {
                 c.renameMailbox(QStringLiteral("Entw\u00fcrfe"), QStringLiteral("Old/Entw\u00fcrfe"));
                 c.deleteMailbox(QStringLiteral("Old/Entw\u00fcrfe"));
                 try {
                     c.deleteMailbox(QStringLiteral("Gone"));
                     QFAIL("a refused DELETE passed");
                 } catch (const NetError &e) {
                     QCOMPARE(e.kind(), NetError::Kind::no);
                     QVERIFY(!e.connectionLost());
                     QVERIFY2(e.text().contains(QLatin1String("[NONEXISTENT]")), qPrintable(e.text()));
                 }
                 c.noop(); // still usable
             });
}

void TestImapScripted::copyUidInUntaggedOkBeforeTaggedReply()
{
    // COPYUID arrives in an untagged OK before the tagged reply. The client must keep it for the
    // result, and pass the EXPUNGE to the unsolicited handler as its only event.
    converse({"S: * OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] ready", "C: A1 UID MOVE 8 \"Trash\"",
              "S: * OK [COPYUID 1234 8 77] Moved UIDs.", "S: * 2 EXPUNGE", "S: A1 OK Move completed."},
             [](ImapClient &c) {
                 QList<ImapEvent> events;
                 c.setUnsolicitedHandler([&](const ImapEvent &e) { events << e; });
                 // A set can also be given as a string, and the form pointer can be left out.
                 const auto moved = c.uidMove("8", QStringLiteral("Trash"));
                 QVERIFY(moved);
                 QCOMPARE(moved->uidValidity, 1234u);
                 QCOMPARE(moved->sourceUids, QList<quint32>{8});
                 QCOMPARE(moved->destinationUids, QList<quint32>{77});
                 QCOMPARE(events.size(), 1);
                 QCOMPARE(events[0].kind, ImapEvent::Kind::expunge);
             });
}

void TestImapScripted::gmailThreadIdIsUnsigned64()
{
    // The first thread id equals the largest unsigned 64-bit value, and the item order differs
    // between the two replies. The parser must read 64-bit unsigned numbers in any order.
    converse({"S: * OK [CAPABILITY IMAP4rev1 X-GM-EXT-1] ready", "C: A1 UID FETCH 10:11 (UID X-GM-THRID)",
              "S: * 1 FETCH (X-GM-THRID 18446744073709551615 UID 10)", "S: * 2 FETCH (UID 11 X-GM-THRID 1266894439832287888)",
              "S: A1 OK done"},
             [](ImapClient &c) {
                 ImapFetchItems items;
                 items.gmThreadId = true;
                 const auto got = c.uidFetch("10:11", items);
                 QCOMPARE(got.size(), 2);
                 QCOMPARE(got[0].gmThreadId, std::optional<quint64>(18446744073709551615ull));
                 QCOMPARE(got[1].gmThreadId, std::optional<quint64>(1266894439832287888ull));
             });
}

void TestImapScripted::bodySectionSentAsQuotedString()
{
    // The section is requested with BODY.PEEK, which in IMAP leaves \Seen unset. The reply is a
    // quoted string whose backslash escapes must be removed from the returned bytes.
    converse({greeting, "C: A1 UID FETCH 5 (UID BODY.PEEK[1.2])", "S: * 3 FETCH (UID 5 BODY[1.2] \"hello \\\"world\\\"\")",
              "S: A1 OK done", "C: A2 UID FETCH 6 (UID BODY.PEEK[2])", "S: * 4 FETCH (UID 6 BODY[2] NIL)", "S: A2 OK done"},
             [](ImapClient &c) {
                 QCOMPARE(c.uidFetchSection(5, QStringLiteral("1.2")), std::optional<QByteArray>("hello \"world\""));
                 // NIL gives no part, not an empty one.
                 QCOMPARE(c.uidFetchSection(6, QStringLiteral("2")), std::optional<QByteArray>());
             });
}

void TestImapScripted::unsolicitedExpungeAndFetchMidCommand()
{
    // While UID FETCH runs, the server slips in an EXPUNGE, a FETCH for message 2 carrying only
    // FLAGS, and an EXISTS. Only the FETCH replies that carry a UID end up in the results; the
    // other three go to the handler in order.
    converse({greeting, "C: A1 UID FETCH 100:* (UID FLAGS RFC822.SIZE)", "S: * 1 FETCH (UID 100 FLAGS (\\Seen) RFC822.SIZE 10)",
              "S: * 3 EXPUNGE", "S: * 2 FETCH (FLAGS (\\Flagged))", "S: * 9 EXISTS",
              "S: * 2 FETCH (UID 101 FLAGS () RFC822.SIZE 20)", "S: A1 OK done"},
             [](ImapClient &c) {
                 QList<ImapEvent> events;
                 c.setUnsolicitedHandler([&](const ImapEvent &e) { events << e; });
                 ImapFetchItems items;
                 items.flags = items.size = true;
                 const auto got = c.uidFetch("100:*", items);
                 QCOMPARE(got.size(), 2);
                 QCOMPARE(got[0].uid, std::optional<quint32>(100));
                 QCOMPARE(got[1].uid, std::optional<quint32>(101));
                 QCOMPARE(got[1].size, std::optional<qint64>(20));
                 QCOMPARE(events.size(), 3);
                 QCOMPARE(events[0].kind, ImapEvent::Kind::expunge);
                 QCOMPARE(events[0].number, 3u);
                 QCOMPARE(events[1].kind, ImapEvent::Kind::fetch);
                 QCOMPARE(events[2].kind, ImapEvent::Kind::exists);
                 // The EXISTS also updates the selected-mailbox state, so exists reads 9 after the
                 // call.
                 QCOMPARE(c.selected().exists, 9u);
             });
}

void TestImapScripted::repliesOutOfOrderAndSplitOverLines()
{
    // Each message's items arrive split across several FETCH lines and out of order. The client
    // must merge them per sequence number and list the messages in order of first appearance: 2,
    // 3, 1, 4.
    converse({greeting, "C: A1 FETCH 1:4 (UID FLAGS RFC822.SIZE)", "S: * 2 FETCH (UID 12 FLAGS ())",
              "S: * 3 FETCH (UID 13 FLAGS ())", "S: * 2 FETCH (RFC822.SIZE 200)", "S: * 1 FETCH (UID 11 RFC822.SIZE 100)",
              "S: * 3 FETCH (RFC822.SIZE 300)", "S: * 1 FETCH (FLAGS (\\Seen))", "S: * 4 FETCH (UID 14 RFC822.SIZE 400 FLAGS ())",
              "S: A1 OK done"},
             [](ImapClient &c) {
                 ImapFetchItems items;
                 items.flags = items.size = true;
                 const auto got = c.fetch("1:4", items);
                 QStringList seen;
                 // Each message is formatted as sequence:uid:size:flags. An empty flag list gives
                 // nothing after the last colon, while "-" would show flags that are missing
                 // entirely; for message 1 the merge gives "1:11:100:\Seen".
                 for (const ImapMessage &m : got)
                     seen << QStringLiteral("%1:%2:%3:%4").arg(m.sequence).arg(m.uid.value_or(0)).arg(m.size.value_or(0))
                                 .arg(m.flags ? m.flags->join(QLatin1Char(',')) : QStringLiteral("-"));
                 QCOMPARE(seen, (QStringList{"2:12:200:", "3:13:300:", "1:11:100:\\Seen", "4:14:400:"}));
             });
}

void TestImapScripted::pipelinedSectionsSkipMissingMessages()
{
    // Every request goes out before the first reply; a message deleted
    // meanwhile answers with nothing.
    converse({greeting, "C: A1 UID FETCH 3 (UID BODY.PEEK[1] BODY.PEEK[2])", "C: A2 UID FETCH 4 (UID BODY.PEEK[1])",
              "C: A3 UID FETCH 9 (UID BODY.PEEK[1.1])", "S: * 1 FETCH (UID 3 BODY[1] {2}", "S: ab BODY[2] {0}", "S: )",
              "S: A1 OK done", "S: A2 OK done", "S: * 5 FETCH (UID 9 BODY[1.1] \"x\")", "S: A3 OK done"},
             [](ImapClient &c) {
                 // The result maps each UID to its (section, bytes) pairs. A UID with no reply is
                 // left out, and a {0} literal gives an empty but present section.
                 const auto got = c.uidFetchSections({{3, "1"}, {4, "1"}, {9, "1.1"}, {3, "2"}});
                 QCOMPARE(got.size(), 2);
                 QCOMPARE(got.value(3).size(), 2);
                 QCOMPARE(got.value(3)[0], (std::pair<QString, QByteArray>("1", "ab")));
                 QCOMPARE(got.value(3)[1], (std::pair<QString, QByteArray>("2", "")));
                 QVERIFY(!got.contains(4));
                 QCOMPARE(got.value(9)[0], (std::pair<QString, QByteArray>("1.1", "x")));
             });
}

void TestImapScripted::appendWaitsForContinuationWithoutLiteralPlus()
{
    // Without LITERAL+ the client must wait for "+ Ready" before sending the message. {10} is the
    // byte length of "Subject: x", and APPENDUID gives the new message's UIDVALIDITY and UID.
    converse({"S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready", "C: A1 APPEND \"Sent\" (\\Seen) {10}", "S: + Ready",
              "C: Subject: x", "S: A1 OK [APPENDUID 38505 3955] APPEND completed"},
             [](ImapClient &c) {
                 const auto uid = c.append(QStringLiteral("Sent"), {QStringLiteral("\\Seen")}, "Subject: x");
                 QVERIFY(uid);
                 QCOMPARE(uid->uidValidity, 38505u);
                 QCOMPARE(uid->uid, 3955u);
             });
}

void TestImapScripted::byeMidCommandFails()
{
    // The server says BYE and closes during SELECT. The error must be kind "closed" and keep the
    // server's reason.
    const NetError e = expectFailure({greeting, "C: A1 SELECT \"INBOX\"", "S: * BYE Server shutting down", "CLOSE"},
                                     [](ImapClient &c) { c.select(QStringLiteral("INBOX")); });
    QCOMPARE(e.kind(), NetError::Kind::closed);
    QVERIFY2(e.text().contains(QLatin1String("Server shutting down")), qPrintable(e.text()));
}

void TestImapScripted::silentServerTimesOut()
{
    // STALL keeps the link open but sends nothing more, so only the 200 ms read time-out can end
    // noop().
    FakeImapServer server({greeting, "C: A1 NOOP", "STALL"});
    ImapClient client(optionsFor(server, 200));
    client.connect();
    try {
        client.noop();
        QFAIL("no time-out");
    } catch (const NetError &e) {
        QCOMPARE(e.kind(), NetError::Kind::timedOut);
        QVERIFY2(e.text().contains(QLatin1String("timed out")), qPrintable(e.text()));
        QVERIFY(e.text().contains(QLatin1String("for host 127.0.0.1")));
    }
    // A time-out drops the connection, and calling disconnect() on a dropped client must still be
    // allowed.
    QVERIFY(!client.isConnected());
    client.disconnect();
    QCOMPARE(server.finish(), QStringList());
}

void TestImapScripted::shortLiteralFails_data()
{
    // Both rows announce a 100-byte literal and deliver fewer bytes. The read then ends either by
    // the 200 ms time-out or by the server closing, and each gives its own error kind.
    QTest::addColumn<QString>("ending");
    QTest::addColumn<int>("kind");
    QTest::newRow("server goes silent") << "STALL" << int(NetError::Kind::timedOut);
    QTest::newRow("server closes") << "CLOSE" << int(NetError::Kind::closed);
}

void TestImapScripted::shortLiteralFails()
{
    QFETCH(QString, ending);
    QFETCH(int, kind);
    const NetError e = expectFailure({greeting, "C: A1 UID FETCH 1 (UID BODY.PEEK[1])", "S: * 1 FETCH (UID 1 BODY[1] {100}",
                                      "S: only a few bytes", ending},
                                     [](ImapClient &c) { c.uidFetchSection(1, QStringLiteral("1")); }, 200);
    QCOMPARE(int(e.kind()), kind);
}

void TestImapScripted::oversizedResponseFails()
{
    // The untagged line is over 300 characters, longer than the 256-byte response limit set below.
    // The client must reject it as a protocol error rather than read it whole.
    FakeImapServer server({greeting, "C: A1 NOOP", "S: * OK " + QString(300, QLatin1Char('x')), "S: A1 OK done"});
    ImapOptions o = optionsFor(server);
    o.responseLimit = 256;
    ImapClient client(o);
    client.connect();
    try {
        client.noop();
        QFAIL("no failure");
    } catch (const NetError &e) {
        QCOMPARE(e.kind(), NetError::Kind::protocol);
    }
    client.disconnect();
    // The transcript problems are not checked, since the client gives up in the middle of the
    // reply.
    server.finish();
}

void TestImapScripted::startTlsNotOfferedIsNeverPlainText()
{
    // The script ends after the greeting, so any command, LOGIN included, would show up as a
    // problem in finish().
    FakeImapServer server({"S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready"});
    ImapOptions o = optionsFor(server);
    // STARTTLS is required, but the greeting does not offer it. The client must fail with a tls
    // error naming STARTTLS instead of going on in plain text.
    o.security = TransportSecurity::startTls;
    ImapClient client(o);
    try {
        client.connect();
        client.login(QStringLiteral("joe"), QStringLiteral("secret"));
        QFAIL("connected without TLS");
    } catch (const NetError &e) {
        QCOMPARE(e.kind(), NetError::Kind::tls);
        QVERIFY(e.text().contains(QLatin1String("STARTTLS")));
    }
    client.disconnect();
    QCOMPARE(server.finish(), QStringList());
}

void TestImapScripted::idleReportsEventsAndStopsFromAnotherThread()
{
    // The handler is called once for each untagged reply during IDLE. On the ALERT a second thread
    // calls stopIdle(), which must make the client send DONE and then read the tagged OK.
    converse({greeting, "C: A1 IDLE", "S: + idling", "S: * 4 EXISTS", "S: * 2 EXPUNGE", "S: * 3 FETCH (FLAGS (\\Seen))",
              "S: * VANISHED 5:7", "S: * OK [ALERT] maintenance", "C: DONE", "S: A1 OK IDLE terminated"},
             [](ImapClient &c) {
                 QList<ImapEvent::Kind> kinds;
                 std::thread stopper;
                 // idle() blocks until the tagged reply, so stopper has been started by the time
                 // idle() returns and join() runs.
                 c.idle([&](const ImapEvent &e) {
                     kinds << e.kind;
                     if (e.kind == ImapEvent::Kind::alert)
                         stopper = std::thread([&c] { c.stopIdle(); });
                 });
                 stopper.join();
                 // VANISHED and OK [ALERT] map to their own event kinds, and the order of the list
                 // matches the order the server sent them.
                 QCOMPARE(kinds, (QList<ImapEvent::Kind>{ImapEvent::Kind::exists, ImapEvent::Kind::expunge,
                                                         ImapEvent::Kind::fetch, ImapEvent::Kind::vanished,
                                                         ImapEvent::Kind::alert}));
             });
}

void TestImapScripted::idleRenewsAfterInterval()
{
    // With no event within 50 ms, the client ends the first IDLE with DONE and starts A2 IDLE. The
    // EXISTS arrives in the second IDLE, and stopIdle() called from inside the callback then ends
    // it.
    converse({greeting, "C: A1 IDLE", "S: + idling", "C: DONE", "S: A1 OK done", "C: A2 IDLE", "S: + idling",
              "S: * 1 EXISTS", "C: DONE", "S: A2 OK done"},
             [](ImapClient &c) {
                 ImapIdleOptions o;
                 o.renewAfterMs = 50;
                 // pollMs is set low along with the 50 ms renewal, so the test finishes quickly.
                 o.pollMs = 10;
                 int renewals = 0;
                 c.idle([&](const ImapEvent &e) {
                     if (e.kind == ImapEvent::Kind::exists && ++renewals == 1)
                         c.stopIdle();
                 }, o);
             });
}

// Defines main() with a QCoreApplication and runs each private slot.
QTEST_GUILESS_MAIN(TestImapScripted)
void TestImapScripted::abortFromAnotherThreadEndsAHeldReply()
{
    // The server starts a reply and holds the rest; the read time-out is far
    // longer than the test may take.
    FakeImapServer server({greeting, "C: A1 NOOP", "S: * 3 EXISTS", "STALL"});
    // A one-minute read time-out, so only abort() can end the wait within the 20-second bound
    // checked below.
    ImapClient client(optionsFor(server, 60'000));
    client.connect();
    std::thread aborter;
    // The handler fires on "* 3 EXISTS" while noop() still waits for its tagged reply, and it
    // calls abort() from a new thread.
    client.setUnsolicitedHandler([&](const ImapEvent &) { aborter = std::thread([&client] { client.abort(); }); });
    QElapsedTimer timer;
    timer.start();
    try {
        client.noop();
        QFAIL("the held reply did not fail");
    } catch (const NetError &e) {
        // An abort is reported as kind "closed" with connectionLost() set, and the text keeps the
        // host.
        QCOMPARE(e.kind(), NetError::Kind::closed);
        QVERIFY(e.connectionLost());
        QVERIFY2(e.text().contains(QLatin1String("for host 127.0.0.1")), qPrintable(e.text()));
    }
    // Joined before timing and state checks, so abort() has returned by then.
    aborter.join();
    QVERIFY2(timer.elapsed() < 20'000, "the abort did not end the wait");
    QVERIFY(!client.isConnected());
    // Final: a new connection on the same client is refused before any contact.
    try {
        client.connect();
        QFAIL("connected after abort");
    } catch (const NetError &e) {
        // After abort() the client refuses to connect again, failing with kind "closed".
        QCOMPARE(e.kind(), NetError::Kind::closed);
    }
    // An empty problem list shows the server saw nothing beyond NOOP, so the refused connect never
    // reached it.
    QCOMPARE(server.finish(), QStringList());
}

#include "tst_imapscripted.moc"
