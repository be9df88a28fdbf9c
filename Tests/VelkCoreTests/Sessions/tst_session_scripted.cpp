// Mail sessions against scripted servers: what a real test server does not
// show (refused sign-ins, servers without MOVE, Gmail thread ids, IDLE
// interrupted by the server) and failures before any server answers.

#include "Analysis/Detection.h"
#include "Net/ImapParser.h"
#include "Records/Log.h"
#include "Records/MailError.h"
#include "Sessions/MailSession.h"
#include "SessionFixtures.h"
#include "Store/Store.h"

#include <QFile>
#include <QLocale>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <atomic>

using namespace Velk;
using namespace Velk::Test;

namespace {

// The call counter sits behind a shared_ptr, so each copy of the provider reports to the same
// count. The test can read how often the session asked for the password.
struct Counted {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    QString password = QStringLiteral("secret");
    PasswordProvider provider() const
    {
        // The lambda captures by copy. It therefore outlives a temporary Counted, as in
        // Counted().provider(), and still counts every call.
        return [calls = calls, password = password]() -> std::optional<QString> {
            ++*calls;
            return password;
        };
    }
};

// Three-second connect and read timeouts keep failing cases short. The watch test below expects
// seven retries, logged as 910 seconds of waits in total, to appear within 30 s, so watchSecondMs
// must make a watch second far shorter than a real one.
MailSession::Options quick()
{
    MailSession::Options options;
    options.connectTimeoutMs = 3000;
    options.readTimeoutMs = 3000;
    options.watchSecondMs = 2;
    return options;
}

// The store holds only this account. Each test that needs folders adds them itself.
std::shared_ptr<Store> storeWith(const Account &account)
{
    auto store = std::make_shared<Store>();
    store->save(account);
    return store;
}

// Returns an empty string when the task succeeds and the MailError's text when it fails. Any other
// exception gets a prefix, so a comparison with the expected sentence fails visibly.
QString failureOf(QCoro::Task<> task)
{
    try {
        await(std::move(task));
    } catch (const MailError &error) {
        return error.description();
    } catch (const std::exception &error) {
        return QStringLiteral("not a MailError: ") + QString::fromUtf8(error.what());
    }
    return QString();
}

// Scripts the SELECT of INBOX under the given tag. UIDVALIDITY 7 and UIDNEXT 13 are the values the
// sync tests later read back from the stored folder.
QStringList select(const QString &tag, int exists = 2)
{
    return {QStringLiteral("C: %1 SELECT \"INBOX\"").arg(tag), QStringLiteral("S: * %1 EXISTS").arg(exists),
            QStringLiteral("S: * OK [UIDVALIDITY 7] ok"), QStringLiteral("S: * OK [UIDNEXT 13] ok"),
            QStringLiteral("S: %1 OK [READ-WRITE] selected").arg(tag)};
}

// A single text/plain part of 5 bytes, used wherever a message needs a readable body structure.
const QString plainStructure =
    QStringLiteral("(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 5 1 NIL NIL NIL NIL)");

// One message of a header fetch, as lines of the script; `headerBytes` over
// 2 announces a header block of that size made of filler.
QStringList fetchedLines(int sequence, int uid, const QString &messageId, const QString &structure = plainStructure,
                         qint64 headerBytes = 2)
{
    // The subject becomes "Hello " plus the UID, because %2 appears twice. The "\\r\\n" in the
    // text is a literal backslash sequence that the script turns into CRLF. The two-argument arg
    // fills %3 and %4 in one pass, which leaves %5 for the header size.
    const QString start =
        QStringLiteral(
            "RAW: * %1 FETCH (UID %2 FLAGS (\\Seen) INTERNALDATE \"07-Dec-2026 10:00:00 +0000\" RFC822.SIZE 120 "
            "ENVELOPE (\"Mon, 7 Dec 2026 10:00:00 +0000\" \"Hello %2\" ((\"Sender\" NIL \"sender\" \"example.org\")) "
            "((\"Sender\" NIL \"sender\" \"example.org\")) ((\"Sender\" NIL \"sender\" \"example.org\")) "
            "((\"Alice\" NIL \"alice\" \"example.org\")) NIL NIL NIL \"<%3>\") BODYSTRUCTURE %4 "
            "BODY[HEADER.FIELDS (References List-Unsubscribe List-Unsubscribe-Post List-ID Auto-Submitted "
            "Precedence)] {%5}\\r\\n")
            .arg(sequence)
            .arg(uid)
            .arg(messageId, structure)
            .arg(headerBytes);
    // With 2 bytes the header block is a bare CRLF, and the whole reply fits on one script line.
    // Larger sizes go through a FILL line of that many bytes, then the closing parenthesis.
    if (headerBytes == 2)
        return {start + QStringLiteral("\\r\\n)\\r\\n")};
    return {start, QStringLiteral("FILL: %1").arg(headerBytes), QStringLiteral("RAW: )\\r\\n")};
}

// A session on the inbox of a scripted server whose replies run to tens of
// megabytes: both sides wait long enough for them under the sanitizers.
struct LargeReplies {
    // Members are built in declaration order. The server exists before its port is read, and the
    // store and inbox exist before the session is built on the store's first account.
    explicit LargeReplies(const QStringList &script)
        : server({script}, 20'000), store(storeWith(localAccount(server.port()))),
          inbox(store->upsertFolder(store->accounts().constFirst().id, "INBOX", "Inbox", FolderRole::inbox)),
          session(store->accounts().constFirst(), store, Counted().provider(), options())
    {
    }
    // The read timeout is raised to 20 s to match the server's own 20 s wait passed above.
    static MailSession::Options options()
    {
        MailSession::Options options = quick();
        options.readTimeoutMs = 20'000;
        return options;
    }
    ScriptedImapServer server;
    std::shared_ptr<Store> store;
    Folder inbox;
    MailSession session;
};

// Stored messages of UIDs 1 to `count`, their bodies not fetched.
QList<MessageRecord> headersOnly(Store &store, const Account &account, const Folder &folder, int count)
{
    // Gives each row its own thread id. The rows returned by insertHeaders are the ones the tests
    // use, because those carry the ids assigned on insert.
    QList<MessageRecord> rows;
    for (int uid = 1; uid <= count; ++uid) {
        MessageRecord r(account.id, *folder.id, uid);
        r.threadId = QStringLiteral("t%1").arg(uid);
        rows.append(r);
    }
    return store.insertHeaders(rows, folder.folderRole());
}

// Only the first line is taken. This is correct only at the default 2-byte header size, where
// fetchedLines returns a single line.
QString fetched(int sequence, int uid, const QString &messageId)
{
    return fetchedLines(sequence, uid, messageId).first();
}

// These are the exact items of the session's header listing. Script lines are matched as text, so
// any change to the items sent must be made here as well.
const QString listing = QStringLiteral("(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE "
                                       "BODY.PEEK[HEADER.FIELDS (References List-Unsubscribe List-Unsubscribe-Post "
                                       "List-ID Auto-Submitted Precedence)])");

// The log is flushed first. Each line loses its first two space-separated fields, the stamp, so
// tests can compare bare messages. A missing log gives an empty list.
QStringList logLines(const QString &path)
{
    VelkLog::waitUntilWritten();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            lines.append(QString::fromUtf8(line).section(QLatin1Char(' '), 2)); // without the stamp
    }
    return lines;
}

} // namespace

class SessionScriptedTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // All tests write to this one log. Tests that read it first count the existing lines and look
    // only at the lines added after them.
    QString m_log;

private slots:
    // initTestCase runs once before any test slot, so every session in this file logs to the
    // temporary file.
    void initTestCase()
    {
        m_log = m_dir.filePath("velk.log");
        VelkLog::setURL(m_log);
    }

    // Another try would be refused the same way, and each one counts
    // towards a provider's lock-out.
    void aRefusedLoginIsNotTriedAgain()
    {
        // The first two sign-in lines are followed by a NO under tag A1 instead of the success
        // line.
        const QString refusal = QStringLiteral("S: A1 NO [AUTHENTICATIONFAILED] Authentication failed.");
        QStringList refused = signInScript().mid(0, 2) << refusal;
        ScriptedImapServer server({refused});
        const Account account = localAccount(server.port());
        Counted password;
        MailSession session(account, storeWith(account), password.provider(), quick());
        QCOMPARE(failureOf(session.verify()),
                 QStringLiteral("The mail server did not accept this user name and password. If the service uses app "
                                "passwords, use one of those, not your normal password. The server said: "
                                "[AUTHENTICATIONFAILED] Authentication failed."));
        // One password request and one connection show that the refusal was not retried.
        QCOMPARE(password.calls->load(), 1);
        QCOMPARE(server.finish(), QStringList());
        QCOMPARE(server.served(), 1);
    }

    // An UNAVAILABLE refusal is retried on a second connection. That connection then serves the
    // sync's SELECT and the later STORE, with no second SELECT.
    void aFirstFailureIsForgottenWhenTheRetryWorks()
    {
        QStringList refused = signInScript().mid(0, 2) << QStringLiteral("S: A1 NO [UNAVAILABLE] try again");
        // The folder the sync selected is still selected for the change.
        QStringList working = signInScript() + select(QStringLiteral("A2"), 0) +
                              QStringList{QStringLiteral("C: A3 UID STORE 3 +FLAGS.SILENT (\\Flagged)"),
                                          QStringLiteral("S: A3 OK done")};
        ScriptedImapServer server({refused, working});
        const Account account = localAccount(server.port());
        auto store = storeWith(account);
        MailSession session(account, store, Counted().provider(), quick());
        await(session.verify());
        // The connection that worked is kept for every later operation.
        const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        const SyncOutcome outcome = await(session.sync(*inbox.id, 10, false, {}));
        // The stored folder has no UIDVALIDITY yet, but the SELECT reports 0 messages, and this
        // sync is expected not to count as a first sync.
        QVERIFY(!outcome.firstSync);
        await(session.setFlag(SystemFlag::flagged, {3}, "INBOX", true, 0));
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
        QCOMPARE(server.served(), 2);
    }

    // Changes to one folder sent one after the other select it once, and a
    // NO is the server's answer: no new login to hear it again.
    void storesShareTheirSelectAndANoIsFinal()
    {
        // One connection carries both changes. The SELECT happens once, the NO for UID 3 ends only
        // that change, and UID 4's STORE follows on the same selection.
        const QStringList one = signInScript() + QStringList{
            QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("S: A2 OK selected"),
            QStringLiteral("C: A3 UID STORE 3 +FLAGS.SILENT (\\Flagged)"), QStringLiteral("S: A3 NO [CANNOT] not here"),
            QStringLiteral("C: A4 UID STORE 4 -FLAGS.SILENT (\\Seen)"), QStringLiteral("S: A4 OK stored")};
        ScriptedImapServer server({one});
        const Account account = localAccount(server.port());
        MailSession session(account, storeWith(account), Counted().provider(), quick());
        const QString refused = failureOf(session.setFlag(SystemFlag::flagged, {3}, "INBOX", true, 0));
        // The failure text must carry the server's own words from the NO reply.
        QVERIFY2(refused.contains(u"not here"), qPrintable(refused));
        QCOMPARE(failureOf(session.setFlag(SystemFlag::seen, {4}, "INBOX", false, 0)), QString());
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
        QCOMPARE(server.served(), 1);
    }

    void afterDisconnectTheNextOperationSignsInAgain()
    {
        QStringList again = signInScript() + QStringList{
            QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("S: A2 OK selected"),
            QStringLiteral("C: A3 UID STORE 8 -FLAGS.SILENT (\\Seen)"), QStringLiteral("S: A3 OK stored")};
        // Two connections are scripted. The first serves only the sign-in, and the second serves
        // the sign-in, SELECT and STORE after the disconnect.
        ScriptedImapServer server({signInScript(), again});
        const Account account = localAccount(server.port());
        Counted password;
        MailSession session(account, storeWith(account), password.provider(), quick());
        await(session.verify());
        await(session.verify()); // connected already: nothing is sent
        await(session.disconnect());
        await(session.setFlag(SystemFlag::seen, {8}, "INBOX", false, 0));
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
        QCOMPARE(server.served(), 2);
        // The password is asked once per sign-in: once before the disconnect and once after it.
        QCOMPARE(password.calls->load(), 2);
    }

    // Each row names the connection whose SELECT the server leaves unanswered, and whether the
    // operation is expected to fail in the end.
    void disconnectEndsAHeldReply_data()
    {
        QTest::addColumn<QList<QStringList>>("connections");
        QTest::addColumn<int>("heldOn"); // the connection whose SELECT gets no reply
        QTest::addColumn<bool>("fails");
        const QStringList held = signInScript() + QStringList{QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("STALL")};
        const QStringList closed = signInScript() + QStringList{QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("CLOSE")};
        const QStringList working = signInScript() + QStringList{
            QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("S: A2 OK selected"),
            QStringLiteral("C: A3 UID STORE 8 +FLAGS.SILENT (\\Seen)"), QStringLiteral("S: A3 OK stored")};
        // In the first attempt the abort is one more lost connection: the
        // retry on a new one does the work.
        QTest::newRow("first attempt") << QList<QStringList>{held, working} << 1 << false;
        // The first connection closes at the SELECT, so the retry runs on connection 2. Cutting
        // that retry leaves nothing more to try, and the lost-connection sentence comes through.
        QTest::newRow("the retry") << QList<QStringList>{closed, held} << 2 << true;
    }

    // A 5 ms timer watches for the SELECT on the held connection and calls disconnect from inside
    // its slot while setFlag is still waiting. The slot runs only because failureOf's await keeps
    // the event loop turning.
    void disconnectEndsAHeldReply()
    {
        QFETCH(QList<QStringList>, connections);
        QFETCH(int, heldOn);
        QFETCH(bool, fails);
        ScriptedImapServer server(connections);
        const Account account = localAccount(server.port());
        MailSession::Options options = quick();
        // With a 60 s read timeout, only the disconnect can end the wait within the 20 s checked
        // below.
        options.readTimeoutMs = 60'000; // a wait that ran into it would be a hang
        MailSession session(account, storeWith(account), Counted().provider(), options);
        QTimer poll;
        poll.setInterval(5);
        bool disconnected = false;
        // The flag makes the disconnect happen once. A later tick must not cut the retry's
        // connection again.
        connect(&poll, &QTimer::timeout, this, [&] {
            if (!disconnected && server.heard(heldOn, QStringLiteral("A2 SELECT \"INBOX\""))) {
                disconnected = true;
                // Returns at once, although the gate is busy.
                Test::await(session.disconnect());
            }
        });
        poll.start();
        QElapsedTimer timer;
        timer.start();
        const QString failure = failureOf(session.setFlag(SystemFlag::seen, {8}, "INBOX", true, 0));
        poll.stop();
        QVERIFY(disconnected);
        // Taking longer than 20 s would mean the held reply ran into the read timeout instead of
        // being cut.
        QVERIFY2(timer.elapsed() < 20'000, "the held reply was waited out");
        if (fails)
            QVERIFY2(failure.startsWith(QLatin1String("The connection to the mail server was lost.")), qPrintable(failure));
        else
            QCOMPARE(failure, QString());
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
        QCOMPARE(server.served(), 2);
    }

    void noPasswordFailsBeforeAnyContact()
    {
        // No connections are scripted. Any contact with the server would show as a served count
        // above zero.
        ScriptedImapServer server({});
        const Account account = localAccount(server.port());
        auto calls = std::make_shared<std::atomic<int>>(0);
        MailSession session(account, storeWith(account), [calls]() -> std::optional<QString> {
            // The first call returns no password and the second an empty one. Both must end in the
            // same sentence.
            return ++*calls == 1 ? std::optional<QString>() : std::optional<QString>(QString());
        }, quick());
        const QString sentence =
            QStringLiteral("No password is saved for this account. Open Settings and enter it again.");
        QCOMPARE(failureOf(session.verify()), sentence);
        QCOMPARE(failureOf(session.verify()), sentence); // an empty password is none either
        // The provider is asked on each verify, and the server is never contacted.
        QCOMPARE(calls->load(), 2);
        QCOMPARE(server.served(), 0);
    }

    void unreachableServers_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("unknown host") << "no-such-host.invalid" << 143
                                      << "There is no mail server called no-such-host.invalid. Check the server "
                                         "names under Server settings.";
        // closedPort() gives a local port with nothing listening, so the connection is refused
        // rather than timed out.
        QTest::newRow("refused port") << "127.0.0.1" << int(closedPort())
                                      << "127.0.0.1 refused the connection on that port. Check the port number, or "
                                         "whether the service has IMAP turned on.";
    }
    void unreachableServers()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, sentence);
        // The account is built on the port, then its host is replaced. The row's host and port are
        // then the only things that differ.
        Account account = localAccount(quint16(port));
        account.imapHost = host;
        MailSession session(account, storeWith(account), Counted().provider(), quick());
        QCOMPARE(failureOf(session.verify()), sentence);
    }

    // A server that answered a minute ago and is now down or hung: the port
    // and the name are not the mistake, so the sentence does not send the
    // user to them.
    void aServerThatWorkedIsDownNow_data()
    {
        QTest::addColumn<bool>("hung");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("stopped") << false
                                 << "127.0.0.1 refused the connection, though it answered before: the mail server may be "
                                    "restarting or down for a while. If this keeps happening, ask your mail provider.";
        QTest::newRow("hung") << true
                              << "The mail server did not answer in time, though it answered before. Check your "
                                 "internet connection; if it works, the server may be busy or down for a while.";
    }
    // A first session signs in once. For the stopped row, the server is then finished and
    // destroyed, so its port refuses connections. For the hung row, the extra STALL connections
    // accept but never answer.
    void aServerThatWorkedIsDownNow()
    {
        QFETCH(bool, hung);
        QFETCH(QString, sentence);
        const QStringList stalled{QStringLiteral("STALL")};
        auto server = std::make_unique<ScriptedImapServer>(
            hung ? QList<QStringList>{signInScript(), stalled, stalled} : QList<QStringList>{signInScript()});
        const Account account = localAccount(server->port());
        {
            MailSession session(account, storeWith(account), Counted().provider(), quick());
            QCOMPARE(failureOf(session.verify()), QString());
            await(session.disconnect());
        }
        if (!hung) {
            QCOMPARE(server->finish(), QStringList());
            server.reset();
        }
        // A new session on a new store still gets the "answered before" sentence, not the one that
        // sends the user to the server settings.
        MailSession session(account, storeWith(account), Counted().provider(), quick());
        QCOMPARE(failureOf(session.verify()), sentence);
    }

    // Message 9 was marked \Deleted by another client and must survive every move.
    void moveNeverExpungesOtherMessages_data()
    {
        // Each row gives the capabilities offered at sign-in and the commands expected after the
        // SELECT. Message 9 carries \Deleted from elsewhere, so an unrestricted EXPUNGE must be
        // sent only when the search shows no such message.
        QTest::addColumn<QString>("capabilities");
        QTest::addColumn<QStringList>("commands");
        const QStringList copied{QStringLiteral("C: A3 UID COPY 4:5 \"Archive\""), QStringLiteral("S: A3 OK copied"),
                                 QStringLiteral("C: A4 UID STORE 4:5 +FLAGS.SILENT (\\Deleted)"),
                                 QStringLiteral("S: A4 OK stored")};
        const QStringList moved{QStringLiteral("C: A3 UID MOVE 4:5 \"Archive\""), QStringLiteral("S: A3 OK moved")};
        QTest::newRow("MOVE and UIDPLUS") << "MOVE UIDPLUS" << moved;
        QTest::newRow("MOVE without UIDPLUS") << "MOVE" << moved;
        // With UIDPLUS but no MOVE, the move is done by COPY and \Deleted, then a UID EXPUNGE
        // limited to 4:5.
        QTest::newRow("UIDPLUS without MOVE")
            << "UIDPLUS"
            << (copied + QStringList{QStringLiteral("C: A5 UID EXPUNGE 4:5"), QStringLiteral("S: A5 OK gone")});
        // EXPUNGE would take message 9 too: the originals stay marked.
        QTest::newRow("neither")
            << "" << (copied + QStringList{QStringLiteral("C: A5 UID SEARCH DELETED"), QStringLiteral("S: * SEARCH 4 5 9"),
                                           QStringLiteral("S: A5 OK searched")});
        // When the search finds only 4 and 5, a plain EXPUNGE removes nothing else, so it is sent.
        QTest::newRow("neither, no other message marked")
            << "" << (copied + QStringList{QStringLiteral("C: A5 UID SEARCH DELETED"), QStringLiteral("S: * SEARCH 4 5"),
                                           QStringLiteral("S: A5 OK searched"), QStringLiteral("C: A6 EXPUNGE"),
                                           QStringLiteral("S: A6 OK gone")});
    }
    void moveNeverExpungesOtherMessages()
    {
        QFETCH(QString, capabilities);
        QFETCH(QStringList, commands);
        ScriptedImapServer server({signInScript(capabilities) + select(QStringLiteral("A2")) + commands});
        const Account account = localAccount(server.port());
        MailSession session(account, storeWith(account), Counted().provider(), quick());
        // An empty UID list returns before any connection is made. The script has no lines for it.
        await(session.move({}, "INBOX", "Archive", 7)); // nothing to move: no connection
        // The UIDs are given out of order as {5, 4}, yet the scripts expect the range 4:5.
        await(session.move({5, 4}, "INBOX", "Archive", 7));
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
    }

    // The folder was deleted and made again since the UIDs were read (its
    // UIDVALIDITY was 6): they may name other messages now, so after the
    // SELECT nothing at all is sent for them.
    void aFolderMadeAgainGetsNoChangeByOldUids()
    {
        // The session is expected to select INBOX once for each of the two refused changes (A2,
        // A3). The third change reuses the A3 selection.
        ScriptedImapServer server({signInScript("MOVE UIDPLUS") + select(QStringLiteral("A2")) +
                                   select(QStringLiteral("A3")) +
                                   QStringList{QStringLiteral("C: A4 UID STORE 3 +FLAGS.SILENT (\\Flagged)"),
                                               QStringLiteral("S: A4 OK stored")}});
        const Account account = localAccount(server.port());
        MailSession session(account, storeWith(account), Counted().provider(), quick());
        const QString replaced = QStringLiteral("The folder \u201cINBOX\u201d was replaced on the server.");
        // The last argument is the UIDVALIDITY the UIDs were read under. The SELECT reports 7, so
        // 6 is refused before any STORE. Other tests pass 0 and their changes go through.
        QCOMPARE(failureOf(session.setFlag(SystemFlag::flagged, {3}, "INBOX", true, 6)), replaced);
        QCOMPARE(failureOf(session.move({4, 5}, "INBOX", "Archive", 6)), replaced);
        // Under the validity it has now, the change goes out (the folder
        // selected for the move still is).
        QCOMPARE(failureOf(session.setFlag(SystemFlag::flagged, {3}, "INBOX", true, 7)), QString());
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
        // A replaced folder is refused on the same connection, and nothing signs in again.
        QCOMPARE(server.served(), 1);
    }

    // Only the gmail row expects a thread-id look-up after the listing. The server reply covers
    // UID 11 alone, and the expected key for 11 embeds the thread id from that reply.
    void gmailThreadIdsReplaceTheUsualKeys_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QStringList>("lookup");
        QTest::addColumn<QString>("firstKey");
        QTest::newRow("gmail") << "gmail"
                               << QStringList{QStringLiteral("C: A4 UID FETCH 11:12 (UID X-GM-THRID)"),
                                              QStringLiteral("S: * 1 FETCH (UID 11 X-GM-THRID 1234567890123456789)"),
                                              QStringLiteral("S: A4 OK fetched")}
                               << "acct-gmail:g:1234567890123456789";
        // The same server, but the account is not a Gmail one: no look-up.
        QTest::newRow("other provider") << "custom" << QStringList() << QString(); // the usual key
    }
    void gmailThreadIdsReplaceTheUsualKeys()
    {
        QFETCH(QString, provider);
        QFETCH(QStringList, lookup);
        QFETCH(QString, firstKey);
        // The folder is selected once for the whole sync, the look-up included.
        QStringList script = signInScript(QStringLiteral("X-GM-EXT-1")) + select(QStringLiteral("A2")) +
                             QStringList{QStringLiteral("C: A3 FETCH 1:2 ") + listing, fetched(1, 11, "m11@example.org"),
                                         fetched(2, 12, "m12@example.org"), QStringLiteral("S: A3 OK fetched")} +
                             lookup;
        ScriptedImapServer server({script});
        const Account account = localAccount(server.port(), provider);
        auto store = storeWith(account);
        const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        MailSession session(account, store, Counted().provider(), quick());
        QList<int> batches;
        const SyncOutcome outcome =
            await(session.sync(*inbox.id, 600, true, [&](const QList<MessageRecord> &batch) { batches.append(batch.size()); }));
        QVERIFY(outcome.firstSync);
        QCOMPARE(batches, QList<int>{2});
        QCOMPARE(outcome.newMessages.size(), 2);
        auto usualKey = [&](int uid) {
            return Detection::threadKey(account.id, QStringLiteral("<m%1@example.org>").arg(uid), QString(), {}, uid,
                                        *inbox.id);
        };
        // An empty firstKey stands for the usual key built from the Message-ID, UID and folder.
        QCOMPARE(outcome.newMessages[0].threadId, firstKey.isEmpty() ? usualKey(11) : firstKey);
        // A message missing from the server's answer keeps its usual key.
        QCOMPARE(outcome.newMessages[1].threadId, usualKey(12));
        const auto state = store->folder(*inbox.id);
        // UIDVALIDITY and UIDNEXT come from the SELECT helper. lowestUid is the smallest UID
        // listed, 11.
        QCOMPARE(state->uidValidity, 7);
        QCOMPARE(state->uidNext, 13);
        QCOMPARE(state->lowestUid, 11);
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
    }

    // The structures declare 2,000,001 bytes for UID 1 and 2,000,000 for UID 2. Only UID 2 is
    // downloaded, so exactly 2,000,000 is still within the limit.
    void prefetchAndOpeningSkipLargeBodies()
    {
        auto structure = [](int uid, const char *subtype, int size) {
            return QStringLiteral("S: * %1 FETCH (UID %1 BODYSTRUCTURE (\"text\" \"%2\" (\"charset\" \"utf-8\") NIL NIL "
                                  "\"7bit\" %3 1 NIL NIL NIL NIL))")
                .arg(uid)
                .arg(QLatin1String(subtype))
                .arg(size);
        };
        // The literal size is the character count of the text. This equals the byte count only
        // because the text is ASCII.
        auto body = [](int uid, const QString &text) {
            return QStringLiteral("RAW: * %1 FETCH (UID %1 BODY[1] {%2}\\r\\n%3)\\r\\n").arg(uid).arg(text.size()).arg(text);
        };
        QStringList script = signInScript() + QStringList{
            QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("S: A2 OK selected"),
            QStringLiteral("C: A3 UID FETCH 1:3 (UID BODYSTRUCTURE)"),
            structure(1, "html", 2'000'001), // over the limit: not downloaded
            structure(2, "plain", 2'000'000),
            // UID 3 was deleted on the server: no reply
            QStringLiteral("S: A3 OK fetched"),
            QStringLiteral("C: A4 UID FETCH 2 (UID BODY.PEEK[1])"), body(2, "Is the meeting at noon?"),
            QStringLiteral("S: A4 OK fetched"),
            // Opening the large one applies the same rule: it is not downloaded.
            QStringLiteral("C: A5 SELECT \"INBOX\""), QStringLiteral("S: A5 OK selected"),
            QStringLiteral("C: A6 UID FETCH 1 (UID BODYSTRUCTURE)"), structure(1, "html", 2'000'001),
            QStringLiteral("S: A6 OK fetched"),
            // Opening the missing one finds nothing, each time it is asked.
            QStringLiteral("C: A7 SELECT \"INBOX\""), QStringLiteral("S: A7 OK selected"),
            QStringLiteral("C: A8 UID FETCH 3 (UID BODYSTRUCTURE)"), QStringLiteral("S: A8 OK fetched"),
            QStringLiteral("C: A9 SELECT \"INBOX\""), QStringLiteral("S: A9 OK selected"),
            QStringLiteral("C: A10 UID FETCH 3 (UID BODYSTRUCTURE)"), QStringLiteral("S: A10 OK fetched")};
        ScriptedImapServer server({script});
        const Account account = localAccount(server.port());
        auto store = storeWith(account);
        const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        QList<MessageRecord> rows;
        for (int uid = 1; uid <= 3; ++uid) {
            MessageRecord r(account.id, *inbox.id, uid);
            r.messageId = QStringLiteral("<b%1@example.org>").arg(uid);
            r.threadId = account.id + r.messageId;
            r.date = 1000 + uid;
            rows.append(r);
        }
        rows = store->insertHeaders(rows, FolderRole::inbox);
        MailSession session(account, store, Counted().provider(), quick());
        // fetchBodies returns the number of bodies stored, here only UID 2's.
        QCOMPARE(await(session.fetchBodies(*inbox.id, 10)), 1);
        auto row = [&](int uid) { return *store->message(*rows[uid - 1].id); };
        // Neither the large UID 1 nor the vanished UID 3 is given a body; both end in state 2.
        QCOMPARE(row(1).bodyState, 2);
        QCOMPARE(row(2).bodyState, 1);
        QCOMPARE(row(2).bodyText, QStringLiteral("Is the meeting at noon?"));
        // The stored text is analysed as it is saved: this question sets asksQuestion.
        QVERIFY(row(2).asksQuestion);
        QCOMPARE(row(3).bodyState, 2);
        // Opening UID 1 selects and fetches its structure again, then stops without a body fetch
        // and marks the row bodyTooLarge.
        await(session.ensureBody(*rows[0].id));
        QCOMPARE(row(1).bodyState, MessageRecord::bodyTooLarge);
        await(session.ensureBody(*rows[0].id)); // too large to show: nothing is sent
        // Gone from the server: said so, and no empty body stored as fetched.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The lambda turns the ensureBody call into a QCoro::Task<>, the only form failureOf
            // accepts.
            QCOMPARE(failureOf([&]() -> QCoro::Task<> {
                         auto opening = session.ensureBody(*rows[2].id);
                         co_await opening;
                     }()),
                     QStringLiteral("This message is no longer on the server."));
            QCOMPARE(row(3).bodyState, 2);
        }
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
    }

    // A server that cannot give one message (its file unreadable, say)
    // answers that message's FETCH with NO or by leaving with BYE. The round
    // still brings its neighbours, sets the one aside without failing, and
    // costs a few commands; opening it tells the server's own words.
    void aMessageTheServerCannotGiveCostsOnlyItself_data()
    {
        QTest::addColumn<QList<QStringList>>("prefetch");
        QTest::addColumn<QList<QStringList>>("opening");
        QTest::addColumn<QString>("sentence");

        // Four single-part text messages, UIDs 1 to 4, all answered in one structure fetch.
        auto structures = [](const QString &tag) {
            QStringList lines{QStringLiteral("C: %1 UID FETCH 1:4 (UID BODYSTRUCTURE)").arg(tag)};
            for (int uid = 1; uid <= 4; ++uid)
                lines << QStringLiteral("S: * %1 FETCH (UID %1 BODYSTRUCTURE %2)").arg(uid).arg(plainStructure);
            return lines << QStringLiteral("S: %1 OK fetched").arg(tag);
        };
        auto body = [](const QString &tag, int uid) {
            return QStringList{QStringLiteral("C: %1 UID FETCH %2 (UID BODY.PEEK[1])").arg(tag).arg(uid),
                               QStringLiteral("RAW: * %1 FETCH (UID %1 BODY[1] {5}\\r\\nHello)\\r\\n").arg(uid),
                               QStringLiteral("S: %1 OK fetched").arg(tag)};
        };
        auto selected = [](const QString &tag) {
            return QStringList{QStringLiteral("C: %1 SELECT \"INBOX\"").arg(tag), QStringLiteral("S: %1 OK selected").arg(tag)};
        };
        // The templates keep %1 for the tag, so each scripted command can be given the tag it is
        // expected under.
        const QString all = QStringLiteral("C: %1 UID FETCH 1:4 (UID BODY.PEEK[1])");
        const QString third = QStringLiteral("C: %1 UID FETCH 3 (UID BODY.PEEK[1])");
        const QString refused = QStringLiteral("S: %1 NO [SERVERBUG] Internal error occurred.");
        const QStringList bye{QStringLiteral("S: * BYE Internal error occurred."), QStringLiteral("CLOSE")};
        // The opening path: sign in, select, fetch UID 3's structure, then ask for its part 1 and
        // meet the failure given.
        auto openThird = [&](const QStringList &failure) {
            return signInScript() + selected("A2") +
                   QStringList{QStringLiteral("C: A3 UID FETCH 3 (UID BODYSTRUCTURE)"),
                               QStringLiteral("S: * 3 FETCH (UID 3 BODYSTRUCTURE %1)").arg(plainStructure),
                               QStringLiteral("S: A3 OK fetched"), third.arg("A4")} +
                   failure;
        };

        // A NO leaves the connection usable: the same one goes on, one message a command.
        QTest::newRow("NO") << QList<QStringList>{signInScript() + selected("A2") + structures("A3") +
                                                  QStringList{all.arg("A4"), refused.arg("A4")} + body("A5", 1) +
                                                  body("A6", 2) + QStringList{third.arg("A7"), refused.arg("A7")} +
                                                  body("A8", 4)}
                            << QList<QStringList>{openThird({refused.arg("A4")}), openThird({refused.arg("A4")})}
                            << "The mail server could not carry out a request. The server said: Internal error occurred.";
        // A BYE may be the connection's own fault once; the second time on a
        // new connection it is the command's, and the messages go one by one.
        // What came before the BYE is not asked for again.
        auto arrived = [](int uid) {
            return QStringLiteral("RAW: * %1 FETCH (UID %1 BODY[1] {5}\\r\\nHello)\\r\\n").arg(uid);
        };
        // First connection: 1 and 2 arrive before the BYE. The second asks only for 3:4 and meets
        // a BYE again, and the third asks for 3 alone and meets it once more. With UID 3 blamed,
        // the fourth fetches 4 alone.
        QTest::newRow("BYE") << QList<QStringList>{signInScript() + selected("A2") + structures("A3") +
                                                       QStringList{all.arg("A4"), arrived(1), arrived(2)} + bye,
                                                   signInScript() + selected("A2") +
                                                       QStringList{QStringLiteral("C: A3 UID FETCH 3:4 (UID BODY.PEEK[1])")} +
                                                       bye,
                                                   signInScript() + selected("A2") + QStringList{third.arg("A3")} + bye,
                                                   signInScript() + selected("A2") + body("A3", 4)}
                             << QList<QStringList>{openThird(bye), openThird(bye)}
                             << "The mail server closed the connection. The server said: Internal error occurred.";
        // As Dovecot does: it begins the failing message's reply, then leaves.
        // That message is the one; the next connection asks for the rest only.
        QTest::newRow("BYE within a reply")
            << QList<QStringList>{signInScript() + selected("A2") + structures("A3") +
                                      QStringList{all.arg("A4"), arrived(1), arrived(2), "S: * 3 FETCH (UID 3)"} + bye,
                                  signInScript() + selected("A2") + body("A3", 4)}
            << QList<QStringList>{openThird(bye), openThird(bye)}
            << "The mail server closed the connection. The server said: Internal error occurred.";
    }
    // Prefetch and opening run against separate servers. The set-aside state is kept in the store
    // between them.
    void aMessageTheServerCannotGiveCostsOnlyItself()
    {
        QFETCH(QList<QStringList>, prefetch);
        QFETCH(QList<QStringList>, opening);
        QFETCH(QString, sentence);
        auto prefetching = std::make_unique<ScriptedImapServer>(prefetch);
        Account account = localAccount(prefetching->port());
        auto store = storeWith(account);
        const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        const QList<MessageRecord> rows = headersOnly(*store, account, inbox, 4);
        {
            MailSession session(account, store, Counted().provider(), quick());
            // Three of the four bodies are stored. UID 3 keeps an empty text in state 2.
            QCOMPARE(await(session.fetchBodies(*inbox.id, 10)), 3);
            await(session.disconnect());
        }
        QCOMPARE(prefetching->finish(), QStringList());
        for (int uid = 1; uid <= 4; ++uid) {
            const MessageRecord row = *store->message(*rows[uid - 1].id);
            QCOMPARE(row.bodyState, uid == 3 ? 2 : 1);
            QCOMPARE(row.bodyText, uid == 3 ? QString() : QStringLiteral("Hello"));
        }

        ScriptedImapServer opened(opening);
        // The new server listens on a different port, so the account handed to the new session is
        // pointed at it.
        account.imapPort = opened.port();
        MailSession session(account, store, Counted().provider(), quick());
        QCOMPARE(failureOf([&]() -> QCoro::Task<> {
                     auto opening = session.ensureBody(*rows[2].id);
                     co_await opening;
                 }()),
                 sentence);
        // A failed opening leaves the row in state 2. It is not marked as fetched.
        QCOMPARE(store->message(*rows[2].id)->bodyState, 2);
        await(session.disconnect());
        QCOMPARE(opened.finish(), QStringList());
    }

    // A message whose headers the server cannot give (its file unreadable)
    // fails the listing command with NO after the others, or with BYE. The
    // others are listed in the same pass, the run does not fail, and the one
    // is set aside: asked again once after a good full sync, also by a new
    // session on the same store, and listed once the server gives it.
    void aMessageWhoseHeadersTheServerCannotGiveStopsNoOther_data()
    {
        QTest::addColumn<bool>("backfill");
        QTest::addColumn<QList<QStringList>>("listing");
        QTest::addColumn<QList<int>>("listed");
        QTest::addColumn<int>("bad");

        const QStringList bye{QStringLiteral("S: * BYE Internal error occurred."), QStringLiteral("CLOSE")};
        auto selected = [](const QString &tag, int exists, int uidNext) {
            return QStringList{QStringLiteral("C: %1 SELECT \"INBOX\"").arg(tag), QStringLiteral("S: * %1 EXISTS").arg(exists),
                               QStringLiteral("S: * OK [UIDVALIDITY 7] ok"),
                               QStringLiteral("S: * OK [UIDNEXT %1] ok").arg(uidNext),
                               QStringLiteral("S: %1 OK [READ-WRITE] selected").arg(tag)};
        };
        // Scripts a UID-only FETCH reply. The closing OK takes its tag from the command's second
        // word, so "C: A4 ..." is answered under A4.
        auto uids = [](const QString &command, const QList<std::pair<int, int>> &found) {
            QStringList lines{command};
            for (const auto &[sequence, uid] : found)
                lines << QStringLiteral("S: * %1 FETCH (UID %2)").arg(sequence).arg(uid);
            return lines << QStringLiteral("S: %1 OK fetched").arg(command.section(QLatin1Char(' '), 1, 1));
        };
        // The folder is seeded with uidNext 11, so new mail is asked from 11 on.
        const QString newMail = QStringLiteral("C: A3 UID FETCH 11:* ") + listing;
        const QString oneByOne = QStringLiteral("C: A5 UID FETCH 12 ") + listing;

        // The good ones, then NO: one connection, the bad one a command of its own.
        QTest::newRow("new mail, NO")
            << false
            << QList<QStringList>{signInScript() + selected("A2", 4, 14) +
                                  QStringList{newMail, fetched(2, 11, "m11@example.org"), fetched(4, 13, "m13@example.org"),
                                              QStringLiteral("S: A3 NO [SERVERBUG] Internal error occurred.")} +
                                  uids(QStringLiteral("C: A4 UID FETCH 11:* (UID)"), {{2, 11}, {3, 12}, {4, 13}}) +
                                  QStringList{oneByOne, QStringLiteral("S: A5 NO [SERVERBUG] Internal error occurred.")}}
            << QList<int>{11, 13} << 12;
        // As Dovecot does: the bad one's reply begun, then BYE. That one is
        // the one; the next connection asks for the rest of the range.
        QTest::newRow("new mail, BYE within a reply")
            << false
            << QList<QStringList>{signInScript() + selected("A2", 4, 14) +
                                      QStringList{newMail, fetched(2, 11, "m11@example.org"), "S: * 3 FETCH (UID 12)"} + bye,
                                  signInScript() + selected("A2", 4, 14) +
                                      QStringList{QStringLiteral("C: A3 UID FETCH 13:* ") + listing,
                                                  fetched(4, 13, "m13@example.org"), "S: A3 OK fetched"}}
            << QList<int>{11, 13} << 12;
        // As Dovecot fails a header fetch: BYE where it stops, nothing of
        // the message begun. Once may be the connection's own fault; the
        // second time at the same place, the first message there is the one.
        QTest::newRow("new mail, BYE twice")
            << false
            << QList<QStringList>{signInScript() + selected("A2", 4, 14) +
                                      QStringList{newMail, fetched(2, 11, "m11@example.org")} + bye,
                                  signInScript() + selected("A2", 4, 14) +
                                      QStringList{QStringLiteral("C: A3 UID FETCH 12:* ") + listing} + bye,
                                  signInScript() + selected("A2", 4, 14) +
                                      uids(QStringLiteral("C: A3 UID FETCH 12:* (UID)"), {{3, 12}, {4, 13}}) +
                                      QStringList{QStringLiteral("C: A4 UID FETCH 13:* ") + listing,
                                                  fetched(4, 13, "m13@example.org"), "S: A4 OK fetched"}}
            << QList<int>{11, 13} << 12;
        // A backfill block, by sequence numbers, as Dovecot fails it.
        QTest::newRow("backfill block, BYE within a reply")
            << true
            << QList<QStringList>{signInScript() + selected("A2", 5, 21) + uids("C: A3 UID FETCH 20 (UID)", {{5, 20}}) +
                                      QStringList{QStringLiteral("C: A4 FETCH 1:4 ") + listing, fetched(1, 16, "m16@example.org"),
                                                  fetched(2, 17, "m17@example.org"), "S: * 3 FETCH (UID 18)"} +
                                      bye,
                                  signInScript() + selected("A2", 5, 21) +
                                      QStringList{QStringLiteral("C: A3 FETCH 4:4 ") + listing,
                                                  fetched(4, 19, "m19@example.org"), "S: A3 OK fetched"}}
            << QList<int>{16, 17, 19} << 18;
    }
    void aMessageWhoseHeadersTheServerCannotGiveStopsNoOther()
    {
        QFETCH(bool, backfill);
        QFETCH(QList<QStringList>, listing);
        QFETCH(QList<int>, listed);
        QFETCH(int, bad);
        auto failing = std::make_unique<ScriptedImapServer>(listing);
        Account account = localAccount(failing->port());
        auto store = storeWith(account);
        const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        // Matches the UIDNEXT each row's SELECT reports, so the stored high-water mark can be
        // checked against it.
        const qint64 uidNext = backfill ? 21 : 14;
        // The stored message is UID 20 for the backfill (the top, below which the backfill reads)
        // and 10 for a sync.
        MessageRecord known(account.id, *inbox.id, backfill ? 20 : 10);
        known.threadId = QStringLiteral("t");
        store->insertHeaders({known}, FolderRole::inbox);
        // Seeds the folder as if synced before: UIDVALIDITY 7, matching the scripts, and a
        // high-water mark of 11, or 21 for the backfill. The lowest stored UID is 10 or 20.
        store->updateFolderState(*inbox.id, 7, backfill ? uidNext : 11, backfill ? 20 : 10, std::nullopt);
        auto storedUids = [&] {
            QList<int> out;
            // messagesNeedingBody with a cap of 100 serves as a list of every stored row, since no
            // row in this test has a body.
            for (const MessageRecord &r : store->messagesNeedingBody(*inbox.id, 100)) // every row: none has a body
                out.append(int(r.uid));
            std::sort(out.begin(), out.end());
            return out;
        };
        const QList<int> before = storedUids();
        {
            MailSession session(account, store, Counted().provider(), quick());
            if (backfill) {
                // The count expected from the backfill is one more than the UIDs listed, so the
                // set-aside UID is counted too.
                QCOMPARE(await(session.backfill(*inbox.id, 4)), listed.size() + 1);
            } else {
                QList<int> added;
                for (const MessageRecord &r : await(session.sync(*inbox.id, 600, false, {})).newMessages)
                    added.append(int(r.uid));
                QCOMPARE(added, listed);
            }
            await(session.disconnect());
        }
        QCOMPARE(failing->finish(), QStringList());
        // Every scripted connection must have been used, which proves the reconnects the rows
        // describe.
        QCOMPARE(failing->served(), listing.size());
        QList<int> expected = QList<int>(before) << listed;
        std::sort(expected.begin(), expected.end());
        QCOMPARE(storedUids(), expected);
        QCOMPARE(store->setAside(*inbox.id, false), QList<qint64>{bad});
        // The high-water mark passes it; the resume point stays above nothing below it.
        QCOMPARE(store->folder(*inbox.id)->uidNext, uidNext);
        if (backfill)
            QCOMPARE(store->folder(*inbox.id)->lowestUid, listed.first());

        // After a restart: a sync before the next good full sync does not
        // ask for it; the first after does, once: one command while the
        // server still cannot give it, and it stays set aside; listed once
        // the server gives it.
        const QString select = QStringLiteral("C: %1 SELECT \"INBOX\"");
        auto selected = [&](const QString &tag) {
            return QStringList{select.arg(tag), QStringLiteral("S: * 5 EXISTS"), QStringLiteral("S: * OK [UIDVALIDITY 7] ok"),
                               QStringLiteral("S: * OK [UIDNEXT %1] ok").arg(uidNext), QStringLiteral("S: %1 OK selected").arg(tag)};
        };
        // The global is named with :: because the fetched column named listing shadows it inside
        // this method.
        const QString askBad = QStringLiteral("C: A4 UID FETCH %1 ").arg(bad) + ::listing;
        // Four syncs are served by five SELECTs. The BYE on the first connection ends the second
        // sync, whose run then selects once more on the second connection (A2) without asking
        // again. The third sync's ask (A4) succeeds, and the fourth only selects (A5).
        ScriptedImapServer readable({signInScript() + selected("A2") + selected("A3") + QStringList{askBad} +
                                         QStringList{QStringLiteral("S: * BYE Internal error occurred."), QStringLiteral("CLOSE")},
                                     signInScript() + selected("A2") + selected("A3") +
                                         QStringList{askBad, fetched(3, bad, QStringLiteral("m%1@example.org").arg(bad)),
                                                     QStringLiteral("S: A4 OK fetched")} +
                                         selected("A5")});
        account.imapPort = readable.port();
        MailSession session(account, store, Counted().provider(), quick());
        QVERIFY(await(session.sync(*inbox.id, 600, false, {})).newMessages.isEmpty());
        // The test calls setAsideDue directly, in place of the good full sync that makes the
        // set-aside UID due for one more ask.
        store->setAsideDue(account.id);
        QVERIFY(await(session.sync(*inbox.id, 600, false, {})).newMessages.isEmpty());
        QCOMPARE(store->setAside(*inbox.id, false), QList<qint64>{bad});
        // Queried with true, setAside is empty here, while the call with false above still returns
        // the UID.
        QVERIFY(store->setAside(*inbox.id, true).isEmpty());
        store->setAsideDue(account.id);
        const QList<MessageRecord> given = await(session.sync(*inbox.id, 600, false, {})).newMessages;
        QCOMPARE(given.size(), 1);
        QCOMPARE(given.first().uid, bad);
        // Once the message is listed it is no longer set aside and is not asked for again.
        QVERIFY(await(session.sync(*inbox.id, 600, false, {})).newMessages.isEmpty());
        QVERIFY(store->setAside(*inbox.id, false).isEmpty());
        await(session.disconnect());
        QCOMPARE(readable.finish(), QStringList());
        QCOMPARE(readable.served(), 2);
    }

    // A FETCH answer is taken only for a message the command asked for and
    // under the section it asked for; a section answered NIL is not given.
    // UID 1's text is part 2 (HTML beside plain), UID 2's part 1: one
    // command each, part 1 first.
    void aBodyAnswerIsTakenOnlyForWhatWasAsked_data()
    {
        QTest::addColumn<QStringList>("forTwo");   // answers to the command for UID 2's part 1
        QTest::addColumn<QStringList>("forOne");   // answers to the command for UID 1's part 2
        QTest::addColumn<QStringList>("bodies");   // of UIDs 1 and 2, empty when not stored
        auto part = [](int uid, const char *section, const QString &text) {
            return QStringLiteral("RAW: * %1 FETCH (UID %1 BODY[%2] {%3}\\r\\n%4)\\r\\n")
                .arg(uid)
                .arg(QLatin1String(section))
                .arg(text.size())
                .arg(text);
        };
        // While UID 1's part 2 is being fetched, the server also sends UID 2's part 2. UID 2 was
        // not asked for in that command, so its part 1 "Plain two" stays.
        QTest::newRow("another message of the round")
            << QStringList{part(2, "1", "Plain two")}
            << QStringList{part(1, "2", "HTML one"), part(2, "2", "<p>not two</p>")}
            << QStringList{"HTML one", "Plain two"};
        // Each answer names the other UID with the wrong section, so neither body is stored.
        QTest::newRow("two swapped UIDs") << QStringList{part(1, "1", "Plain one")} << QStringList{part(2, "2", "<p>two</p>")}
                                          << QStringList{QString(), QString()};
        QTest::newRow("NIL for a part that exists")
            << QStringList{QStringLiteral("S: * 2 FETCH (UID 2 BODY[1] NIL)")} << QStringList{part(1, "2", "HTML one")}
            << QStringList{"HTML one", QString()};
    }
    void aBodyAnswerIsTakenOnlyForWhatWasAsked()
    {
        QFETCH(QStringList, forTwo);
        QFETCH(QStringList, forOne);
        QFETCH(QStringList, bodies);
        // UID 1's structure is a plain part of 9 bytes beside an HTML part of 8, so its HTML part
        // 2 is the text to fetch.
        const QString alternative =
            QStringLiteral("((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 9 1 NIL NIL NIL NIL)"
                           "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 8 1 NIL NIL NIL NIL) "
                           "\"alternative\" (\"boundary\" \"b\") NIL NIL NIL)");
        // The script expects UID 2's part 1 (A4) before UID 1's part 2 (A5), because commands are
        // ordered by section.
        ScriptedImapServer server({signInScript() +
                                   QStringList{QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("S: A2 OK selected"),
                                               QStringLiteral("C: A3 UID FETCH 1:2 (UID BODYSTRUCTURE)"),
                                               QStringLiteral("S: * 1 FETCH (UID 1 BODYSTRUCTURE %1)").arg(alternative),
                                               QStringLiteral("S: * 2 FETCH (UID 2 BODYSTRUCTURE %1)").arg(plainStructure),
                                               QStringLiteral("S: A3 OK fetched"),
                                               QStringLiteral("C: A4 UID FETCH 2 (UID BODY.PEEK[1])")} +
                                   forTwo +
                                   QStringList{QStringLiteral("S: A4 OK fetched"),
                                               QStringLiteral("C: A5 UID FETCH 1 (UID BODY.PEEK[2])")} +
                                   forOne + QStringList{QStringLiteral("S: A5 OK fetched")}});
        const Account account = localAccount(server.port());
        auto store = storeWith(account);
        const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        const QList<MessageRecord> rows = headersOnly(*store, account, inbox, 2);
        MailSession session(account, store, Counted().provider(), quick());
        await(session.fetchBodies(*inbox.id, 10));
        for (int i = 0; i < 2; ++i) {
            const MessageRecord row = *store->message(*rows[i].id);
            QCOMPARE(row.bodyText, bodies[i]);
            // One not given is failed, as one the server refused, and asked again on those terms.
            QCOMPARE(row.bodyState, bodies[i].isEmpty() ? 2 : 1);
        }
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
    }

    // An HTML alternative with no words gives way to the plain one, at the
    // prefetch and at opening; a part answered NIL when opened is no body.
    void anEmptyHtmlAlternativeGivesWayToPlainWords_data()
    {
        // The HTML part as the server sends it ("\\r\\n" as the script writes
        // a line end, two bytes), and whether the plain words stand in for it.
        QTest::addColumn<QString>("htmlBody");
        QTest::addColumn<bool>("plainWins");
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("only white space") << QStringLiteral("  \\r\\n") << true;
        QTest::newRow("only tags") << QStringLiteral("<html><body></body></html>") << true;
        QTest::newRow("a line break in a div") << QStringLiteral("<div dir=\"ltr\"><br></div>") << true;
        QTest::newRow("a picture") << QStringLiteral("<div><img src=\"cid:a\"></div>") << false;
    }
    void anEmptyHtmlAlternativeGivesWayToPlainWords()
    {
        QFETCH(QString, htmlBody);
        QFETCH(bool, plainWins);
        // Each escaped "\\r\\n" is four characters of script text but two bytes on the wire, so it
        // is counted as two. For example, "  \\r\\n" gives 4.
        const int htmlSize = int(QString(htmlBody).replace(QStringLiteral("\\r\\n"), QStringLiteral("..")).size());
        // The HTML part's command, when it is asked for.
        const QStringList htmlFirst =
            htmlSize == 0 ? QStringList()
                          : QStringList{QStringLiteral("C: %1 UID FETCH 1 (UID BODY.PEEK[2])"),
                                        QStringLiteral("RAW: * 1 FETCH (UID 1 BODY[2] {%2}\\r\\n%3)\\r\\n")
                                            .arg(htmlSize)
                                            .arg(htmlBody),
                                        QStringLiteral("S: %1 OK fetched")};
        const QString structure =
            QStringLiteral("S: * 1 FETCH (UID 1 BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 5 "
                           "1 NIL NIL NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" %1 0 NIL NIL NIL "
                           "NIL) \"alternative\" (\"boundary\" \"b\") NIL NIL NIL))")
                .arg(htmlSize);
        // The tag is filled by text replacement, not arg, because the HTML body has already been
        // inserted into these lines.
        auto html = [&](const QString &tag) {
            QStringList lines;
            for (const QString &line : htmlFirst)
                lines << QString(line).replace(QStringLiteral("%1"), tag);
            return lines;
        };
        auto plain = [](const QString &tag) {
            return QStringList{QStringLiteral("C: %1 UID FETCH 1 (UID BODY.PEEK[1])").arg(tag),
                               QStringLiteral("RAW: * 1 FETCH (UID 1 BODY[1] {5}\\r\\nHello)\\r\\n"),
                               QStringLiteral("S: %1 OK fetched").arg(tag)};
        };
        // Tags counted from A4: the HTML part when asked, then the plain one
        // when it stands in.
        int tag = 4;
        // Tags advance for each command that is actually scripted: the HTML fetch when there is
        // one, then the plain fetch when the plain words win.
        auto bodies = [&] {
            QStringList lines = html(QStringLiteral("A%1").arg(tag));
            if (!htmlFirst.isEmpty())
                ++tag;
            if (plainWins)
                lines += plain(QStringLiteral("A%1").arg(tag++));
            return lines;
        };
        // An opening takes two tags, one for the SELECT and one for the structure fetch, before
        // any body command.
        auto opening = [&] {
            const int at = tag;
            tag += 2;
            return QStringList{QStringLiteral("C: A%1 SELECT \"INBOX\"").arg(at), QStringLiteral("S: A%1 OK selected").arg(at),
                               QStringLiteral("C: A%1 UID FETCH 1 (UID BODYSTRUCTURE)").arg(at + 1), structure,
                               QStringLiteral("S: A%1 OK fetched").arg(at + 1)};
        };
        // The script runs in this order: prefetch (A3 and its bodies), an opening with the same
        // bodies, then a second opening whose first chosen part is answered NIL.
        QStringList script = signInScript() + QStringList{QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("S: A2 OK selected"),
                                                          QStringLiteral("C: A3 UID FETCH 1 (UID BODYSTRUCTURE)"), structure,
                                                          QStringLiteral("S: A3 OK fetched")};
        script += bodies();
        script += opening();
        script += bodies();
        script += opening();
        // The part chosen first is answered NIL.
        const int chosen = htmlFirst.isEmpty() ? 1 : 2;
        script += QStringList{QStringLiteral("C: A%1 UID FETCH 1 (UID BODY.PEEK[%2])").arg(tag).arg(chosen),
                              QStringLiteral("S: * 1 FETCH (UID 1 BODY[%1] NIL)").arg(chosen),
                              QStringLiteral("S: A%1 OK fetched").arg(tag)};
        ScriptedImapServer server({script});
        const Account account = localAccount(server.port());
        auto store = storeWith(account);
        const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        MessageRecord r(account.id, *inbox.id, 1);
        r.threadId = QStringLiteral("t");
        const qint64 id = *store->insertHeaders({r}, FolderRole::inbox).first().id;
        MailSession session(account, store, Counted().provider(), quick());
        auto shown = [&] {
            const std::optional<MessageRecord> stored = store->message(id);
            return plainWins ? stored->bodyText : stored->bodyHTML;
        };
        const QString expected = plainWins ? QStringLiteral("Hello") : QStringLiteral("<div><img src=\"cid:a\"></div>");
        QCOMPARE(await(session.fetchBodies(*inbox.id, 10)), 1);
        QCOMPARE(shown(), expected);
        // Clearing the body with state 0 makes ensureBody fetch again. The outcome must match the
        // prefetch's.
        store->setBody(id, QString(), QString(), QString(), QString(), false, 0);
        await(session.ensureBody(id));
        QCOMPARE(shown(), expected);
        QCOMPARE(store->message(id)->bodyState, 1);
        // Opened once more, its part answered NIL: not stored as empty.
        store->setBody(id, QString(), QString(), QString(), QString(), false, 2);
        QCOMPARE(failureOf([&]() -> QCoro::Task<> {
                     auto opening = session.ensureBody(id);
                     co_await opening;
                 }()),
                 QStringLiteral("The mail server could not carry out a request. If this keeps happening, ask your mail "
                                "provider whether the server has a problem."));
        QCOMPARE(store->message(id)->bodyState, 2);
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
    }

    void aMailErrorOnTheRetryKeepsItsOwnSentence()
    {
        // The first attempt loses its connection; the second finds no such part.
        QStringList lost = signInScript() + QStringList{QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("CLOSE")};
        QStringList second = signInScript() + QStringList{
            QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("S: A2 OK selected"),
            QStringLiteral("C: A3 UID FETCH 5 (UID BODYSTRUCTURE)"),
            QStringLiteral("S: * 1 FETCH (UID 5 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1 NIL NIL NIL NIL))"),
            QStringLiteral("S: A3 OK fetched")};
        ScriptedImapServer server({lost, second});
        const Account account = localAccount(server.port());
        auto store = storeWith(account);
        const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        MessageRecord r(account.id, *inbox.id, 5);
        r.threadId = QStringLiteral("t");
        const qint64 id = *store->insertHeaders({r}, FolderRole::inbox).first().id;
        MailSession session(account, store, Counted().provider(), quick());
        QCOMPARE(failureOf([&]() -> QCoro::Task<> {
                     auto fetching = session.attachmentData(id, "2");
                     co_await fetching;
                 }()),
                 QStringLiteral("The attachment could not be found on the server."));
        QCOMPARE(failureOf([&]() -> QCoro::Task<> {
                     // A message id absent from the store fails locally. The server count stays at
                     // 2.
                     auto fetching = session.attachmentData(id + 100, "2");
                     co_await fetching;
                 }()),
                 QStringLiteral("That message is no longer on this computer."));
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
        QCOMPARE(server.served(), 2);
    }

    void sentIsCreatedOnceWhenTheServerHasNone()
    {
        // The LIST shows INBOX and a \Trash folder named Bin, but nothing marked as sent, so one
        // CREATE of "Sent" is expected.
        QStringList script = signInScript() + QStringList{
            QStringLiteral("C: A2 LIST \"\" \"*\""),
            QStringLiteral("S: * LIST (\\HasNoChildren) \"/\" \"INBOX\""),
            QStringLiteral("S: * LIST (\\HasNoChildren \\Trash) \"/\" \"Bin\""),
            QStringLiteral("S: A2 OK listed"),
            QStringLiteral("C: A3 CREATE \"Sent\""),
            QStringLiteral("S: A3 OK created"),
        };
        ScriptedImapServer server({script});
        const Account account = localAccount(server.port());
        auto store = storeWith(account);
        MailSession session(account, store, Counted().provider(), quick());
        const Folder sent = await(session.ensuredFolder(FolderRole::sent));
        QCOMPARE(sent.path, QStringLiteral("Sent"));
        QCOMPARE(sent.name, QStringLiteral("Sent"));
        QCOMPARE(sent.role, QStringLiteral("sent"));
        // Found in the store from now on, without a word to the server.
        QCOMPARE(await(session.ensuredFolder(FolderRole::sent)).id, sent.id);
        // Trash is resolved from the same LIST, by its mark, without a second LIST.
        QCOMPARE(await(session.ensuredFolder(FolderRole::trash)).path, QStringLiteral("Bin"));
        // Inbox and junk are never created.
        QCOMPARE(failureOf([&]() -> QCoro::Task<> {
                     // Junk is refused without any command, because it is never created.
                     auto ensuring = session.ensuredFolder(FolderRole::junk);
                     co_await ensuring;
                 }()),
                 QStringLiteral("This account has no junk folder."));
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
    }

    // The answer to an earlier APPEND was lost, and the server had stored it:
    // the copy is found by its Message-ID and not filed again.
    void aSentCopyTheServerHasIsNotAppendedAgain()
    {
        // The search finds UID 9 with the same Message-ID, so no APPEND follows.
        QStringList script = signInScript() + QStringList{
            QStringLiteral("C: A2 SELECT \"Sent\""), QStringLiteral("S: * 4 EXISTS"),
            QStringLiteral("S: A2 OK [READ-WRITE] selected"),
            QStringLiteral("C: A3 UID SEARCH HEADER Message-ID \"<m1@example.org>\""),
            QStringLiteral("S: * SEARCH 9"), QStringLiteral("S: A3 OK searched")};
        ScriptedImapServer server({script});
        const Account account = localAccount(server.port());
        auto store = storeWith(account);
        store->upsertFolder(account.id, "Sent", "Sent", FolderRole::sent);
        MailSession session(account, store, Counted().provider(), quick());
        await(session.appendToSent(textMessage(QStringLiteral("Hi"), QStringLiteral("Hello."),
                                                QStringLiteral("m1@example.org")),
                                    QDateTime()));
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
    }

    // A copy saved late still lists at its sending time: the APPEND gives the
    // message's own date, else the time it was kept, in UTC and with English
    // month names whatever the locale.
    void aSentCopyKeepsItsTime_data()
    {
        // The columns give the Date: header, empty for none, the INTERNALDATE the APPEND must
        // carry, and the server's reply to it.
        QTest::addColumn<QString>("dateHeader"); // empty: none
        QTest::addColumn<QString>("internalDate");
        QTest::addColumn<QString>("answer"); // the server's to the APPEND
        const QString ok = QStringLiteral("OK [APPENDUID 7 5] appended");
        QTest::newRow("its Date: header") << "Mon, 7 Dec 2026 10:00:00 +0000" << "07-Dec-2026 10:00:00 +0000" << ok;
        // A +0200 time of 01:05:09 on 2 September is 23:05:09 UTC on 1 September.
        QTest::newRow("a zone of its own") << "Wed, 2 Sep 2026 01:05:09 +0200" << "01-Sep-2026 23:05:09 +0000" << ok;
        QTest::newRow("no Date: header") << "" << "16-Dec-2026 18:19:32 +0000" << ok;
        // With no usable Date: header, the APPEND falls back to the QDateTime passed in, 16 Dec
        // 18:19:32 UTC.
        QTest::newRow("an unreadable Date: header") << "soon" << "16-Dec-2026 18:19:32 +0000" << ok;
        // Refused: said once, on the one connection, not sent again.
        QTest::newRow("a full mailbox") << "Mon, 7 Dec 2026 10:00:00 +0000" << "07-Dec-2026 10:00:00 +0000"
                                        << "NO [OVERQUOTA] Quota exceeded (mailbox for user is full)";
    }
    void aSentCopyKeepsItsTime()
    {
        QFETCH(QString, dateHeader);
        QFETCH(QString, internalDate);
        QFETCH(QString, answer);
        const QLocale before;
        // With a German default locale, a locale-dependent date would use German month names and
        // fail the script. The scope guard restores the locale even when a check fails.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
        QByteArray message = "From: Sender <sender@example.org>\r\nSubject: Hi\r\nMessage-ID: <m1@example.org>\r\n";
        if (!dateHeader.isEmpty())
            message += "Date: " + dateHeader.toUtf8() + "\r\n";
        message += "\r\nHello.\r\n";
        QStringList script = signInScript() + QStringList{
            QStringLiteral("C: A2 SELECT \"Sent\""), QStringLiteral("S: * 4 EXISTS"),
            QStringLiteral("S: A2 OK [READ-WRITE] selected"),
            QStringLiteral("C: A3 UID SEARCH HEADER Message-ID \"<m1@example.org>\""), QStringLiteral("S: * SEARCH"),
            QStringLiteral("S: A3 OK searched"),
            QStringLiteral("C: A4 APPEND \"Sent\" (\\Seen) \"%1\" {%2}").arg(internalDate).arg(message.size()),
            QStringLiteral("S: + Ready")};
        // The literal's lines, then the end of the command.
        for (const QByteArray &line : message.split('\n'))
            script.append(QStringLiteral("C: ") + QString::fromUtf8(line.trimmed()));
        script.append(QStringLiteral("S: A4 ") + answer);
        ScriptedImapServer server({script});
        const Account account = localAccount(server.port());
        auto store = storeWith(account);
        store->upsertFolder(account.id, "Sent", "Sent", FolderRole::sent);
        MailSession session(account, store, Counted().provider(), quick());
        const QString failure =
            failureOf(session.appendToSent(message, QDateTime(QDate(2026, 12, 16), QTime(18, 19, 32), Qt::UTC)));
        if (answer.startsWith(u"OK"))
            QCOMPARE(failure, QString());
        else
            QVERIFY2(failure.contains(u"Quota exceeded"), qPrintable(failure));
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
        // A refused APPEND is not retried on a new connection.
        QCOMPARE(server.served(), 1);
    }

    // Loose body structures of real servers: the message keeps what could be
    // read, the others are untouched, the connection stays.
    void aLooseBodyStructureCostsOnlyItsMessage_data()
    {
        // Each row gives a body structure for message 12 and the body text expected for it. Rows
        // that read as text/plain expect "loose"; the rest expect no body from the prefetch.
        QTest::addColumn<QString>("structure");
        QTest::addColumn<QString>("body"); // of the loose message; empty when it has none
        // A media type that does not read is text/plain in US-ASCII.
        QTest::newRow("type with a blank, no subtype") << "(\"TEXT PLAIN\" NIL NIL NIL NIL \"7BIT\" 5 1)" << "loose";
        QTest::newRow("NIL subtype") << "(\"BINARY\" NIL NIL NIL NIL \"7BIT\" 5)" << "loose";
        QTest::newRow("multipart without parts") << "(() \"ALTERNATIVE\" NIL NIL NIL)" << "";
        QTest::newRow("too few fields") << "(\"text\" \"plain\" NIL)" << "";
        QTest::newRow("NIL where a part belongs") << "(NIL \"MIXED\")" << "";
        QTest::newRow("empty") << "()" << "";
        QTest::newRow("a number for the structure") << "7" << "";
    }
    void aLooseBodyStructureCostsOnlyItsMessage()
    {
        QFETCH(QString, structure);
        QFETCH(QString, body);
        // Sequence numbers are the UID minus 10, which matches the listing of UIDs 11 to 13 at
        // sequences 1 to 3.
        auto bodyPart = [](int uid, const QString &text) {
            return QStringLiteral("RAW: * %1 FETCH (UID %2 BODY[1] {%3}\\r\\n%4)\\r\\n").arg(uid - 10).arg(uid).arg(text.size()).arg(text);
        };
        const QString good = plainStructure;
        QStringList script = signInScript() + select(QStringLiteral("A2"), 3) +
                             QStringList{QStringLiteral("C: A3 FETCH 1:3 ") + listing, fetched(1, 11, "m11@example.org")} +
                             fetchedLines(2, 12, "m12@example.org", structure) +
                             QStringList{fetched(3, 13, "m13@example.org"), QStringLiteral("S: A3 OK fetched")};
        // The next sync finds nothing new and fails nothing.
        script += select(QStringLiteral("A4"), 3);
        // The body prefetch takes the text of every message that has one, in
        // the folder the sync left selected.
        script += QStringList{QStringLiteral("C: A5 UID FETCH 11:13 (UID BODYSTRUCTURE)"),
                              QStringLiteral("S: * 1 FETCH (UID 11 BODYSTRUCTURE %1)").arg(good),
                              QStringLiteral("S: * 2 FETCH (UID 12 BODYSTRUCTURE %1)").arg(structure),
                              QStringLiteral("S: * 3 FETCH (UID 13 BODYSTRUCTURE %1)").arg(good),
                              QStringLiteral("S: A5 OK fetched")};
        // One command for the parts of one section.
        QList<int> fetchedUids{11, 13};
        // When message 12 has a readable part 1, the three UIDs form the range 11:13. Otherwise
        // the command names 11,13.
        if (!body.isEmpty())
            fetchedUids.insert(1, 12);
        script += QStringLiteral("C: A6 UID FETCH %1 (UID BODY.PEEK[1])").arg(body.isEmpty() ? "11,13" : "11:13");
        for (int uid : fetchedUids)
            script += bodyPart(uid, uid == 12 ? QStringLiteral("loose") : QStringLiteral("fine"));
        script += QStringLiteral("S: A6 OK fetched");
        // Opened, a message whose structure could not be read comes once
        // whole and is read by GMime.
        const QString whole = QStringLiteral(
            "Subject: Hello 12\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "Caf=C3=A9 ouvert\r\n--b--\r\n");
        // Only a message without a readable part is fetched whole on opening. It is then parsed,
        // and the test expects its quoted-printable text to read "Café ouvert".
        if (body.isEmpty())
            script += select(QStringLiteral("A7"), 3) +
                      QStringList{QStringLiteral("C: A8 UID FETCH 12 (UID BODYSTRUCTURE)"),
                                  QStringLiteral("S: * 2 FETCH (UID 12 BODYSTRUCTURE %1)").arg(structure),
                                  QStringLiteral("S: A8 OK fetched"),
                                  QStringLiteral("C: A9 UID FETCH 12 (UID BODY.PEEK[])"),
                                  QStringLiteral("RAW: * 2 FETCH (UID 12 BODY[] {%1}\\r\\n%2)\\r\\n")
                                      .arg(whole.size())
                                      .arg(QString(whole).replace(QStringLiteral("\r\n"), QStringLiteral("\\r\\n"))),
                                  QStringLiteral("S: A9 OK fetched")};
        ScriptedImapServer server({script});
        const Account account = localAccount(server.port());
        auto store = storeWith(account);
        const Folder inbox = store->upsertFolder(account.id, "INBOX", "Inbox", FolderRole::inbox);
        MailSession session(account, store, Counted().provider(), quick());
        const SyncOutcome outcome = await(session.sync(*inbox.id, 600, false, {}));
        QCOMPARE(outcome.newMessages.size(), 3);
        const MessageRecord loose = outcome.newMessages[1];
        QCOMPARE(loose.subject, QStringLiteral("Hello 12"));
        QCOMPARE(loose.attachments, QStringLiteral("[]"));
        QCOMPARE(await(session.sync(*inbox.id, 600, false, {})).newMessages.size(), 0);
        // The prefetch stores two bodies, or three when message 12's part reads.
        QCOMPARE(await(session.fetchBodies(*inbox.id, 10)), body.isEmpty() ? 2 : 3);
        const MessageRecord after = *store->message(*loose.id);
        QCOMPARE(after.bodyState, body.isEmpty() ? 2 : 1);
        QCOMPARE(after.bodyText, body);
        QCOMPARE(store->message(*outcome.newMessages[2].id)->bodyText, QStringLiteral("fine"));
        await(session.ensureBody(*loose.id));
        const MessageRecord opened = *store->message(*loose.id);
        QCOMPARE(opened.bodyState, 1);
        QCOMPARE(opened.bodyText, body.isEmpty() ? QStringLiteral("Café ouvert") : body);
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
        QCOMPARE(server.served(), 1);
    }

    // A literal larger than its item can use is read past, not kept: a
    // 100 MB header block costs its message's list headers, a 100 MB text
    // part is not downloaded when the message is opened, whether the body
    // structure declares its size or not.
    void hugeLiteralsAreReadPastNotKept()
    {
        // 100 MiB, far above anything the parser may hold at once.
        constexpr qint64 huge = 100 * 1024 * 1024;
        auto structure = [](qint64 size) {
            return QStringLiteral("(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" %1 1 NIL NIL NIL NIL)").arg(size);
        };
        // Message 12 gets a 100 MiB header block. Message 13's structure declares a 100 MiB text
        // part.
        QStringList script = signInScript() + select(QStringLiteral("A2"), 3) +
                             QStringList{QStringLiteral("C: A3 FETCH 1:3 ") + listing, fetched(1, 11, "m11@example.org")} +
                             fetchedLines(2, 12, "m12@example.org", plainStructure, huge) +
                             fetchedLines(3, 13, "m13@example.org", structure(huge)) +
                             QStringList{QStringLiteral("S: A3 OK fetched")};
        // Opening message 13, which says how large it is: nothing is fetched.
        script += QStringList{QStringLiteral("C: A4 SELECT \"INBOX\""), QStringLiteral("S: A4 OK selected"),
                              QStringLiteral("C: A5 UID FETCH 13 (UID BODYSTRUCTURE)"),
                              QStringLiteral("S: * 3 FETCH (UID 13 BODYSTRUCTURE %1)").arg(structure(huge)),
                              QStringLiteral("S: A5 OK fetched")};
        // Opening message 11, whose small declared size is not what comes.
        script += QStringList{QStringLiteral("C: A6 SELECT \"INBOX\""), QStringLiteral("S: A6 OK selected"),
                              QStringLiteral("C: A7 UID FETCH 11 (UID BODYSTRUCTURE)"),
                              QStringLiteral("S: * 1 FETCH (UID 11 BODYSTRUCTURE %1)").arg(structure(5)),
                              QStringLiteral("S: A7 OK fetched"), QStringLiteral("C: A8 UID FETCH 11 (UID BODY.PEEK[1])"),
                              QStringLiteral("RAW: * 1 FETCH (UID 11 BODY[1] {%1}\\r\\n").arg(huge),
                              QStringLiteral("FILL: %1").arg(huge), QStringLiteral("RAW: )\\r\\n"),
                              QStringLiteral("S: A8 OK fetched")};
        LargeReplies large(script);
        auto &[server, store, inbox, session] = large;
        // Resets the parser's high-water count so the check below covers only this test.
        Net::ImapResponseParser::resetMostHeld();
        const SyncOutcome outcome = await(session.sync(*inbox.id, 600, false, {}));
        QCOMPARE(outcome.newMessages.size(), 3);
        QCOMPARE(outcome.newMessages[1].subject, QStringLiteral("Hello 12"));
        // The oversized header block is read past, so message 12 loses its list headers but keeps
        // its subject from the envelope.
        QCOMPARE(outcome.newMessages[1].listUnsubscribe, QString());
        await(session.ensureBody(*outcome.newMessages[2].id));
        await(session.ensureBody(*outcome.newMessages[0].id));
        for (const MessageRecord &m : outcome.newMessages) {
            const MessageRecord row = *store->message(*m.id);
            QVERIFY(row.bodyText.size() + row.bodyHTML.size() + row.refs.size() < 1024);
            // Message 12 was never opened and stays in state 0. Messages 11 and 13 end as
            // bodyTooLarge, whether their size was declared or only found on arrival.
            QCOMPARE(row.bodyState, m.uid == 12 ? 0 : MessageRecord::bodyTooLarge);
        }
        // By the parser's own count (the process's size says little under the
        // sanitizers, which hold freed memory back): never near 100 MB, at
        // most a response's other bytes and what one read brought.
        const qsizetype held = Net::ImapResponseParser::mostHeld();
        qInfo("the parser held at most %lld bytes", qlonglong(held));
        // 16 MiB allows for the rest of a response and one read's bytes while staying far below
        // the 100 MiB literals.
        QVERIFY2(held < 16 * 1024 * 1024, qPrintable(QStringLiteral("held %1 MB").arg(held >> 20)));
        await(session.disconnect());
        QCOMPARE(server.finish(20'000), QStringList());
        QCOMPARE(server.served(), 1);
    }

    // An inline image is held to its declared size: one declared as 1,000
    // bytes that comes as 20 MB is read past, not kept, and not shown; the
    // small one beside it is.
    void anInlineImageLargerThanDeclaredIsNotKept()
    {
        // 20 MiB sent for an image whose structure declares 1,000 bytes.
        constexpr qint64 sent = 20 * 1024 * 1024;
        const QString structure = QStringLiteral(
            "((\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 20 1 NIL NIL NIL NIL)"
            "(\"image\" \"png\" (\"name\" \"logo.png\") \"<logo@example.org>\" NIL \"base64\" 1000 NIL NIL NIL NIL)"
            "(\"image\" \"gif\" NIL \"<dot@example.org>\" NIL \"base64\" 8 NIL NIL NIL NIL) "
            "\"related\" (\"boundary\" \"b\") NIL NIL NIL)");
        QStringList script = signInScript() + select(QStringLiteral("A2"), 1) +
                             QStringList{QStringLiteral("C: A3 FETCH 1:1 ") + listing, fetched(1, 11, "m11@example.org"),
                                         QStringLiteral("S: A3 OK fetched")};
        script += QStringList{QStringLiteral("C: A4 SELECT \"INBOX\""), QStringLiteral("S: A4 OK selected"),
                              QStringLiteral("C: A5 UID FETCH 11 (UID BODYSTRUCTURE)"),
                              QStringLiteral("S: * 1 FETCH (UID 11 BODYSTRUCTURE %1)").arg(structure),
                              QStringLiteral("S: A5 OK fetched"), QStringLiteral("C: A6 UID FETCH 11 (UID BODY.PEEK[2])"),
                              QStringLiteral("RAW: * 1 FETCH (UID 11 BODY[2] {%1}\\r\\n").arg(sent),
                              QStringLiteral("FILL: %1").arg(sent), QStringLiteral("RAW: )\\r\\n"),
                              QStringLiteral("S: A6 OK fetched"), QStringLiteral("C: A7 UID FETCH 11 (UID BODY.PEEK[3])"),
                              QStringLiteral("RAW: * 1 FETCH (UID 11 BODY[3] {8}\\r\\nR0lGODlh)\\r\\n"),
                              QStringLiteral("S: A7 OK fetched")};
        LargeReplies large(script);
        auto &[server, store, inbox, session] = large;
        const SyncOutcome outcome = await(session.sync(*inbox.id, 600, false, {}));
        QCOMPARE(outcome.newMessages.size(), 1);
        // Resets the parser's largest-kept count so that the check measures only the image
        // fetches.
        Net::ImapResponseParser::resetLargestLiteralKept();
        const QHash<QString, QString> images = await(session.inlineImages(*outcome.newMessages[0].id));
        // The oversized PNG is missing. The small GIF is keyed by its content id without the angle
        // brackets, as a data URL of its type and the base64 text as sent.
        QCOMPARE(images, (QHash<QString, QString>{{"dot@example.org", "data:image/gif;base64,R0lGODlh"}}));
        QVERIFY2(Net::ImapResponseParser::largestLiteralKept() <= 1000,
                 qPrintable(QString::number(Net::ImapResponseParser::largestLiteralKept())));
        await(session.disconnect());
        QCOMPARE(server.finish(20'000), QStringList());
        QCOMPARE(server.served(), 1);
    }

    // A session goes (the program quits) while its server answers nothing:
    // an operation waits for a reply, or the watch for its IDLE to end. Its
    // connections are cut instead of waited out.
    void aSessionGoesAtOnceWhateverItsServerDoes_data()
    {
        // Each row gives the connections, whether the inbox watch runs instead of an operation,
        // and the connection number and line heard last before the session is destroyed.
        QTest::addColumn<QList<QStringList>>("connections");
        QTest::addColumn<bool>("watch");
        QTest::addColumn<QString>("lastLine"); // heard from the server before the session goes
        const QStringList stalledSelect =
            signInScript() + QStringList{QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("STALL")};
        const QStringList stalledIdle = signInScript() + QStringList{
            QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("S: A2 OK [READ-WRITE] selected"),
            QStringLiteral("C: A3 IDLE"), QStringLiteral("S: + idling"), QStringLiteral("STALL")};
        QTest::newRow("an operation waiting for its reply")
            << QList<QStringList>{stalledSelect} << false << "1: A2 SELECT \"INBOX\"";
        QTest::newRow("the watch ending its IDLE") << QList<QStringList>{signInScript(), stalledIdle} << true
                                                   << "2: A3 IDLE";
    }
    // The read timeout is two minutes, so only cutting the connections can let the destruction
    // finish within the 5 s checked below.
    void aSessionGoesAtOnceWhateverItsServerDoes()
    {
        QFETCH(QList<QStringList>, connections);
        QFETCH(bool, watch);
        QFETCH(QString, lastLine);
        ScriptedImapServer server(connections);
        const Account account = localAccount(server.port());
        MailSession::Options options = quick();
        options.readTimeoutMs = 120'000; // a wait that ran into it would be the hang
        auto session = std::make_unique<MailSession>(account, storeWith(account), Counted().provider(), options);
        // The operation is started but awaited only after the session is gone. It has already sent
        // its SELECT by then, as the wait for that line shows.
        std::optional<QCoro::Task<>> operation;
        if (watch)
            await(session->startWatchingInbox([] {}));
        else
            operation = session->setFlag(SystemFlag::seen, {8}, "INBOX", true, 0);
        // "1: A2 SELECT ..." splits into connection 1 and the text after ": ".
        const int connection = lastLine.section(QLatin1Char(':'), 0, 0).toInt();
        const QString line = lastLine.section(QStringLiteral(": "), 1);
        QTRY_VERIFY_WITH_TIMEOUT(server.heard(connection, line), 30000);
        QElapsedTimer timer;
        timer.start();
        // Destroying the session is the event timed. Its connections must be cut rather than
        // waited out.
        session.reset();
        if (operation)
            QVERIFY(!failureOf(std::move(*operation)).isEmpty());
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        // finish(0) collects the server at once. The stalled scripts never complete, so their
        // lines are not checked.
        server.finish(0);
    }

    void watchIgnoresAlertsAndRestartsAfterBye()
    {
        // Both watch connections sign in, select INBOX and enter IDLE the same way.
        QStringList watchStart = signInScript() + QStringList{
            QStringLiteral("C: A2 SELECT \"INBOX\""), QStringLiteral("S: * 3 EXISTS"),
            QStringLiteral("S: A2 OK [READ-WRITE] selected"), QStringLiteral("C: A3 IDLE"),
            QStringLiteral("S: + idling")};
        // Within IDLE, an ALERT, a FLAGS line, an EXISTS, a FETCH and then a BYE arrive. The BYE
        // must restart the watch, not stop it.
        QStringList first = watchStart + QStringList{
            QStringLiteral("S: * OK [ALERT] maintenance at noon"), QStringLiteral("S: * FLAGS (\\Seen \\Flagged)"),
            QStringLiteral("S: * 4 EXISTS"), QStringLiteral("S: * 2 FETCH (FLAGS (\\Seen))"),
            QStringLiteral("S: * BYE shutting down"), QStringLiteral("CLOSE")};
        QStringList second = watchStart + QStringList{
            QStringLiteral("C: DONE"), QStringLiteral("S: A3 OK idle done"), QStringLiteral("C: A4 LOGOUT"),
            QStringLiteral("S: * BYE bye"), QStringLiteral("S: A4 OK done"), QStringLiteral("CLOSE")};
        ScriptedImapServer server({signInScript(), first, second});
        const Account account = localAccount(server.port());
        MailSession session(account, storeWith(account), Counted().provider(), quick());
        std::atomic<int> changes{0};
        std::atomic<int> up{0};
        const qsizetype before = logLines(m_log).size();
        await(session.startWatchingInbox([&] { ++changes; }, [&] { ++up; }));
        // A second start while the watch runs is ignored. Its callback would fail the test if it
        // were ever called.
        await(session.startWatchingInbox([] { QFAIL("a second watch must not start"); }));
        const QString watching = QStringLiteral("push custom: watching the inbox");
        QTRY_COMPARE_WITH_TIMEOUT(logLines(m_log).mid(before).count(watching), 2, 30000);
        // Only the EXISTS and the FETCH count as changes.
        QCOMPARE(changes.load(), 2); // the EXISTS and the FETCH, not the alert, FLAGS or BYE
        QTRY_COMPARE_WITH_TIMEOUT(up.load(), 2, 10000); // once for each start, the restart after BYE too
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
        QCOMPARE(logLines(m_log).mid(before).filter("could not watch"), QStringList());
    }

    // Each new try would be one more refused login: the watch ends, and
    // starts again only when asked.
    void watchStopsAtARefusedSignIn()
    {
        QStringList refused = signInScript().mid(0, 2) << QStringLiteral("S: A1 NO [AUTHENTICATIONFAILED] no");
        ScriptedImapServer server({refused, refused});
        const Account account = localAccount(server.port());
        MailSession session(account, storeWith(account), Counted().provider(), quick());
        const qsizetype before = logLines(m_log).size();
        const QString stops = QStringLiteral("push custom: the sign-in was refused, the inbox watch stops");
        await(session.startWatchingInbox([] {}));
        QTRY_COMPARE_WITH_TIMEOUT(logLines(m_log).mid(before), QStringList{stops}, 30000);
        QCOMPARE(server.served(), 1);
        await(session.startWatchingInbox([] {}));
        QTRY_COMPARE_WITH_TIMEOUT(logLines(m_log).mid(before), (QStringList{stops, stops}), 30000);
        await(session.disconnect());
        QCOMPARE(server.finish(), QStringList());
    }

    void watchBacksOffWhileTheServerIsUnavailable()
    {
        // The refusal text is 164 characters, so the log line's cut to 140 can be seen.
        const QString longRefusal = QStringLiteral("[UNAVAILABLE] ") + QString(150, QLatin1Char('x'));
        QStringList refused = signInScript().mid(0, 2) << QStringLiteral("S: A1 NO ") + longRefusal;
        // Seven refused connections, one for each retry logged below.
        ScriptedImapServer server(QList<QStringList>(7, refused));
        const Account account = localAccount(server.port());
        MailSession session(account, storeWith(account), Counted().provider(), quick());
        const qsizetype before = logLines(m_log).size();
        await(session.startWatchingInbox([] {}));
        QTRY_COMPARE_WITH_TIMEOUT(logLines(m_log).mid(before).size(), 7, 30000);
        await(session.disconnect());
        const QStringList lines = logLines(m_log).mid(before);
        QList<int> waits;
        static const QRegularExpression retry(QStringLiteral("^push custom: could not watch the inbox, retrying in (\\d+)s: (.*)$"));
        for (const QString &line : lines) {
            const auto match = retry.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            waits.append(match.captured(1).toInt());
            QCOMPARE(match.captured(2), longRefusal.left(140));
        }
        // The wait starts at 10 and doubles on each refusal until it is held at 300.
        QCOMPARE(waits, (QList<int>{10, 20, 40, 80, 160, 300, 300}));
        QCOMPARE(server.finish(), QStringList());
    }
};

QTEST_GUILESS_MAIN(SessionScriptedTest)
#include "tst_session_scripted.moc"
