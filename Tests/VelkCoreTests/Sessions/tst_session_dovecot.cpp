// Mail sessions against a real Dovecot: folders and roles, header sync with
// changes made by a second client, a folder recreated elsewhere, backfill, bodies,
// invitations, inline images, a large attachment, server-side changes, the
// inbox watch, and the ingest of real messages written by others.

#include "Analysis/Detection.h"
#include "DovecotServer.h"
#include "DroppingProxy.h"
#include "Records/Log.h"
#include "Records/MailError.h"
#include "Sessions/MailSession.h"
#include "Net/ImapClient.h"
#include "SessionFixtures.h"
#include "Store/Store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace Velk;
using namespace Velk::Test;

namespace {

// Directory of sample messages shipped with Python's email test suite. The ingest test reads every
// msg_*.txt file in it and fails at once when the directory is absent.
const QString emailFolder = QStringLiteral("/usr/lib/python3.11/test/test_email/data");
// Each name gets a mailbox with the password "secret" when the server starts. Each test signs in
// as one of them, and tests that share a name work in different folders. Each Setup brings a fresh
// Store, so no local rows carry over from one test to the next.
const QStringList users{"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan", "judy", "mallory", "niaj",
                        "olivia", "oscar", "peggy", "percy", "rupert", "sybil", "trent", "victor"};

// Base64-encodes the bytes and breaks the text into lines of at most 76 characters, each ended by
// CRLF. The reserve adds two bytes per 76 characters (size / 38) plus slack. For example, 100
// input bytes give 136 characters, written as a 76-character line and a 60-character line: 140
// bytes in all.
QByteArray wrapped(const QByteArray &bytes)
{
    const QByteArray encoded = bytes.toBase64();
    QByteArray out;
    out.reserve(encoded.size() + encoded.size() / 38 + 4);
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76) + "\r\n";
    return out;
}

QByteArray multipart(const QString &subject, const QByteArray &contentType, const QList<QByteArray> &parts,
                     const QByteArray &extraHeaders = QByteArray())
{
    QByteArray out = "From: Sender <sender@example.org>\r\nTo: alice@example.org\r\nSubject: " + subject.toUtf8() +
                     "\r\nMessage-ID: <" + subject.toUtf8().replace(' ', '.') +
                     "@example.org>\r\nDate: Tue, 8 Dec 2026 09:30:00 +0000\r\n" + extraHeaders +
                     "MIME-Version: 1.0\r\nContent-Type: " + contentType + "; boundary=\"b\"\r\n\r\n";
    // Each part is followed by a CRLF, which the delimiter after it claims. A body that ends in
    // CRLF therefore keeps exactly that one line end.
    for (const QByteArray &part : parts)
        out += "--b\r\n" + part + "\r\n";
    return out + "--b--\r\n";
}

// Joins a part's headers and body with the blank line that ends the header block. The headers must
// already end with CRLF, or the first line of the body is read as one more header.
QByteArray part(const QByteArray &headers, const QByteArray &body)
{
    return headers + "\r\n" + body;
}

// A single VEVENT request. The invitation test compares its UID, and the own-parts test nests it
// inside a forwarded mail to show it is not taken up from there.
const QByteArray calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:plan-42@example.org\r\n"
                            "SUMMARY:Planning\r\nDTSTART:20261210T090000Z\r\nDTEND:20261210T100000Z\r\n"
                            "ORGANIZER;CN=Olga:mailto:olga@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// A second client doing what other mail programs do to the mailbox.
class Admin {
public:
    // Opens its own unencrypted connection to the test server and signs in at construction. Each
    // Admin is therefore an independent client, and the session under test can only learn of its
    // changes through the server.
    Admin(const DovecotServer &dovecot, const QString &user)
    {
        Net::ImapOptions options;
        options.host = QStringLiteral("127.0.0.1");
        options.port = dovecot.plainPort();
        options.security = Net::TransportSecurity::plain;
        client = std::make_unique<Net::ImapClient>(options);
        client->connect();
        client->login(user, QStringLiteral("secret"));
    }
    // Logging out happens when the Admin leaves scope. This is why tests wrap it in a block: the
    // connection is gone before the session looks at the mailbox.
    ~Admin() { client->logout(); }
    Net::ImapClient &operator*() { return *client; }
    Net::ImapClient *operator->() { return client.get(); }
    // Selects the folder first, which also leaves this connection on that folder for any later
    // command. Returns an empty list when the UID does not exist or the reply carries no flags.
    QStringList flagsOf(const QString &path, quint32 uid)
    {
        client->select(path);
        Net::ImapFetchItems items;
        items.flags = true;
        const auto messages = client->uidFetch(QByteArray::number(uid), items);
        return messages.isEmpty() ? QStringList() : messages.first().flags.value_or(QStringList());
    }

private:
    // Owned here alone, so the connection lives exactly as long as the Admin.
    std::unique_ptr<Net::ImapClient> client;
};

// Counts the rows the local store holds for a folder, apart from anything the session reports.
// Tests use it to check what was really kept after removals and retries.
qint64 storedCount(Store &store, qint64 folderId)
{
    return store.db().read([&](Sql::Connection &db) -> qint64 {
        auto select = db.prepare("SELECT COUNT(*) FROM message WHERE folderId = ?");
        select.bind(1, folderId);
        return select.step() ? select.int64(0) : -1;
    });
}

// What a folder holds: rows, distinct Message-IDs, the UID range and the
// bodies stored.
struct FolderTally {
    // distinct below count would mean one message was stored twice. lowest and highest give the
    // UID span covered, and loaded counts the rows whose bodyState is 1.
    qint64 count, distinct, lowest, highest, loaded;
};

FolderTally tally(Store &store, qint64 folderId)
{
    // Reads all five figures in one aggregate query. TOTAL over the comparison adds 1 for each row
    // whose bodyState is 1: three rows with states 1, 2 and 1 give loaded = 2.
    return store.db().read([&](Sql::Connection &db) {
        auto select = db.prepare("SELECT COUNT(*), COUNT(DISTINCT messageId), MIN(uid), MAX(uid), "
                                 "TOTAL(bodyState = 1) FROM message WHERE folderId = ?");
        select.bind(1, folderId);
        // An aggregate without GROUP BY always yields one row, so the result of step is not
        // checked.
        select.step();
        return FolderTally{select.int64(0), select.int64(1), select.int64(2), select.int64(3), select.int64(4)};
    });
}

// The stored row of a folder's UID.
MessageRecord storedMessage(Store &store, qint64 folderId, qint64 uid)
{
    // Turns the UID into a local id, or -1 when no row matches. A default-constructed record comes
    // back when store.message finds nothing, and tests read its unset id as "not stored".
    const qint64 id = store.db().read([&](Sql::Connection &db) -> qint64 {
        auto select = db.prepare("SELECT id FROM message WHERE folderId = ? AND uid = ?");
        select.bind(1, folderId);
        select.bind(2, uid);
        return select.step() ? select.int64(0) : -1;
    });
    return store.message(id).value_or(MessageRecord());
}

} // namespace

// One Dovecot server serves the whole run; it is started in initTestCase and shared by every test
// through its plain port.
class SessionDovecotTest : public QObject {
    Q_OBJECT
    std::unique_ptr<DovecotServer> m_dovecot;
    // Holds the log file that the watch tests read, and the files saved from messages.
    QTemporaryDir m_dir;

    // Bundles what one test works with: the account, its store, and a session built over both.
    struct Setup {
        Account account;
        std::shared_ptr<Store> store;
        std::unique_ptr<MailSession> session;
        Folder folder(const QString &path) const
        {
            for (const Folder &f : store->folders(account.id)) {
                if (f.path == path)
                    return f;
            }
            // A path not yet stored is created with the role inbox for INBOX and other for
            // anything else. This gives a folder id a test can sync without listing the server's
            // folders first.
            return store->upsertFolder(account.id, path, path, path == u"INBOX" ? FolderRole::inbox : FolderRole::other);
        }
    };

    // Each call makes a new Store and session for the user, with the account id "acct-" plus the
    // user name. The password callback always answers "secret". Options pass straight through to
    // the session; the restart test uses them to shorten its waits.
    Setup setup(const QString &user, const MailSession::Options &options = {})
    {
        Setup s;
        s.account = localAccount(m_dovecot->plainPort(), QStringLiteral("custom"), user);
        s.account.id = QStringLiteral("acct-") + user;
        s.store = std::make_shared<Store>();
        s.store->save(s.account);
        s.session = std::make_unique<MailSession>(s.account, s.store,
                                                  [] { return std::optional<QString>(QStringLiteral("secret")); },
                                                  options);
        return s;
    }

    QList<QByteArray> numbered(const QString &prefix, int from, int to)
    {
        QList<QByteArray> out;
        for (int n = from; n <= to; ++n)
            out.append(textMessage(QStringLiteral("%1 %2").arg(prefix).arg(n), QStringLiteral("Hello number %1.").arg(n),
                                   QStringLiteral("%1-%2@example.org").arg(prefix).arg(n)));
        return out;
    }

private slots:
    // The log path is set before any session exists, because the watch tests find their progress
    // in that file. A server that fails to start stops the whole run, reporting its error text.
    void initTestCase()
    {
        VelkLog::setURL(m_dir.filePath("velk.log"));
        QList<DovecotServer::User> accounts;
        for (const QString &user : users)
            accounts.append({user, QStringLiteral("secret")});
        m_dovecot = std::make_unique<DovecotServer>(accounts);
        QString error;
        QVERIFY2(m_dovecot->start(&error), qPrintable(error));
    }

    // Roles come from the server's listing. Each role goes to a single folder, and a name alone
    // ("Sent Items", "Old Trash") earns none. A stored folder that the listing no longer contains
    // loses its role.
    void foldersGetOneRoleEach()
    {
        Setup s = setup("alice");
        {
            // The Admin is scoped so that its connection is closed before the session lists the
            // folders.
            Admin admin(*m_dovecot, "alice");
            admin->create("Projects");
            admin->create("Projects/Old Trash");
            admin->create("Sent Items"); // named like Sent, but Sent carries the mark
        }
        // A stale folder from an earlier listing that claimed the archive role.
        s.store->upsertFolder(s.account.id, "Archives", "Archives", FolderRole::archive);
        // The returned list is the session's view after the refresh; roles are read from its
        // entries by path.
        const QList<Folder> folders = await(s.session->refreshFolders());
        QHash<QString, QString> roles;
        for (const Folder &f : folders)
            roles.insert(f.path, f.role);
        QCOMPARE(roles.value("INBOX"), QStringLiteral("inbox"));
        QCOMPARE(roles.value("Sent"), QStringLiteral("sent"));
        QCOMPARE(roles.value("Drafts"), QStringLiteral("drafts"));
        QCOMPARE(roles.value("Trash"), QStringLiteral("trash"));
        QCOMPARE(roles.value("Junk"), QStringLiteral("junk"));
        QCOMPARE(roles.value("Archive"), QStringLiteral("archive"));
        QCOMPARE(roles.value("Sent Items"), QStringLiteral("other"));
        QCOMPARE(roles.value("Projects/Old Trash"), QStringLiteral("other"));
        // The inbox keeps the path INBOX but is shown as "Inbox". A nested folder's name is the
        // last step of its path.
        const Folder inbox = s.folder("INBOX");
        QCOMPARE(inbox.name, QStringLiteral("Inbox"));
        QCOMPARE(s.folder("Projects/Old Trash").name, QStringLiteral("Old Trash"));
        // The folder the server no longer lists gave its role up.
        QCOMPARE(s.folder("Archives").role, QStringLiteral("other"));
        QCOMPARE(s.store->folder(s.account.id, FolderRole::archive)->path, QStringLiteral("Archive"));
        // An existing trash folder is found by the listing, not created.
        Setup fresh = setup("alice");
        QCOMPARE(await(fresh.session->ensuredFolder(FolderRole::trash)).path, QStringLiteral("Trash"));
        await(s.session->disconnect());
        await(fresh.session->disconnect());
    }

    void firstSyncThenNewMailThenChangesFromElsewhere()
    {
        Setup s = setup("bob");
        QString error;
        // The INBOX starts empty, so these 2000 messages get UIDs 1 to 2000.
        QVERIFY2(m_dovecot->deliver("bob", numbered("first", 1, 2000), &error), qPrintable(error));
        const Folder inbox = s.folder("INBOX");
        QList<int> batches;
        // The flag is atomic because the batch callback is expected to run off the main thread,
        // while the test reads the flag afterwards on the main thread.
        std::atomic<bool> offMainThread{true};
        // This asks for a window of 2000 with the fourth argument true; the later quiet call
        // passes false and, as its comment says, then removes nothing.
        const SyncOutcome first = await(s.session->sync(*inbox.id, 2000, true, [&](const QList<MessageRecord> &batch) {
            batches.append(batch.size());
            if (QThread::currentThread() == qApp->thread())
                offMainThread = false;
        }));
        QVERIFY(first.firstSync);
        QVERIFY(!first.folderChanged);
        QCOMPARE(first.newMessages.size(), 2000);
        // The 2000 headers arrive in batches of 150: thirteen full batches hold 1950, and a last
        // one holds the remaining 50. QList<int>(13, 150) is thirteen copies of 150.
        QCOMPARE(batches, (QList<int>(13, 150) << 50));
        QVERIFY(offMainThread);
        // Maps each server UID to its local id, because the later checks look up the messages the
        // Admin changed by their UIDs.
        QHash<qint64, qint64> idOfUid;
        for (const MessageRecord &m : first.newMessages) {
            idOfUid.insert(m.uid, *m.id);
            QVERIFY(!m.threadId.isEmpty());
        }
        auto state = s.store->folder(*inbox.id);
        // uidNext follows the server's next UID, here 2001. lowestUid 1 shows the whole mailbox
        // fitted in the window.
        QCOMPARE(state->uidNext, 2001);
        QCOMPARE(state->lowestUid, 1);

        // New mail, then another program reads, flags and deletes.
        QVERIFY(m_dovecot->deliver("bob", numbered("second", 1, 3), &error));
        {
            Admin admin(*m_dovecot, "bob");
            admin->select("INBOX");
            admin->uidStore("5", {"\\Seen"}, true);
            admin->uidStore("6", {"\\Flagged"}, true);
            // UIDs 7 and 8 are marked deleted, and the expunge that follows removes them from the
            // server.
            admin->uidStore("7:8", {"\\Deleted"}, true);
            admin->expunge();
        }
        const SyncOutcome later = await(s.session->sync(*inbox.id, 2000, true, {}));
        QVERIFY(!later.firstSync);
        QCOMPARE(later.newMessages.size(), 3);
        // Two rows go and three come, so 2000 - 2 + 3 = 2001 rows remain, as the count below
        // confirms.
        QCOMPARE(later.removed, 2);
        QVERIFY(s.store->message(idOfUid[5])->isRead);
        QVERIFY(s.store->message(idOfUid[6])->isFlagged);
        QVERIFY(!s.store->message(idOfUid[7]));
        QCOMPARE(storedCount(*s.store, *inbox.id), 2001);

        // Nothing new: no headers, and without reconcile nothing removed.
        const SyncOutcome quiet = await(s.session->sync(*inbox.id, 2000, false, {}));
        QVERIFY(quiet.newMessages.isEmpty());
        QCOMPARE(quiet.removed, 0);
        await(s.session->disconnect());
    }

    void reconciliationReachesTheNewest3001Only()
    {
        Setup s = setup("alice");
        QString error;
        QVERIFY2(m_dovecot->deliver("alice", numbered("deep", 1, 3100), &error), qPrintable(error));
        const Folder inbox = s.folder("INBOX");
        // A window of 3100 with the fourth argument false stores all 3100 messages, UIDs 1 to
        // 3100.
        QCOMPARE(await(s.session->sync(*inbox.id, 3100, false, {})).newMessages.size(), 3100);
        {
            Admin admin(*m_dovecot, "alice");
            admin->select("INBOX");
            // One flag change and one deletion fall on each side of the checked range: 60 and 50
            // below it, 3060 and 3050 inside it.
            admin->uidStore("60,3060", {"\\Flagged"}, true);
            admin->uidStore("50,3050", {"\\Deleted"}, true);
            admin->expunge();
        }
        // UIDs 100 to 3100 are checked: 3001 of them.
        const SyncOutcome outcome = await(s.session->sync(*inbox.id, 3100, true, {}));
        // Only the deletion of 3050 is seen. UID 50 lies below the range and stays stored.
        // Likewise, the flag on 60 goes unseen, while the flag on 3060 arrives.
        QCOMPARE(outcome.removed, 1);
        QCOMPARE(storedMessage(*s.store, *inbox.id, 50).uid, 50);
        QVERIFY(!storedMessage(*s.store, *inbox.id, 60).isFlagged);
        QVERIFY(storedMessage(*s.store, *inbox.id, 3060).isFlagged);
        QVERIFY(!storedMessage(*s.store, *inbox.id, 3050).id);
        await(s.session->disconnect());
    }

    void aNewUidValidityResetsTheFolder()
    {
        Setup s = setup("carol");
        {
            Admin admin(*m_dovecot, "carol");
            admin->create("Box");
            for (const QByteArray &m : numbered("old", 1, 3))
                admin->append("Box", {}, m);
        }
        const Folder box = s.folder("Box");
        const SyncOutcome first = await(s.session->sync(*box.id, 100, true, {}));
        QCOMPARE(first.newMessages.size(), 3);
        // The stored UIDVALIDITY is kept so the test can prove it changed after the folder was
        // recreated.
        const qint64 validity = s.store->folder(*box.id)->uidValidity;
        // Another program deletes the folder and makes a new one by the same
        // name: the server gives it a new UIDVALIDITY, and its UIDs start over.
        {
            Admin admin(*m_dovecot, "carol");
            admin->deleteMailbox("Box");
            admin->create("Box");
            for (const QByteArray &m : numbered("new", 1, 2))
                admin->append("Box", {}, m);
        }
        const SyncOutcome again = await(s.session->sync(*box.id, 100, true, {}));
        // The sync reports both folderChanged and firstSync: the old rows are dropped and the
        // folder is read again from nothing.
        QVERIFY(again.folderChanged);
        QVERIFY(again.firstSync);
        QCOMPARE(again.newMessages.size(), 2);
        QVERIFY(!s.store->message(*first.newMessages.first().id)); // the old rows went
        QCOMPARE(storedCount(*s.store, *box.id), 2);
        QVERIFY(s.store->folder(*box.id)->uidValidity != validity);
        // UID 1 now belongs to the new folder's first message. A leftover row with the same UID
        // would show "old 1" here instead.
        QCOMPARE(storedMessage(*s.store, *box.id, 1).subject, QStringLiteral("new 1"));
        await(s.session->disconnect());
    }

    void arrivalsThatVanishAndAnEmptiedFolder()
    {
        Setup s = setup("carol");
        // The Admin stays open for the whole test, and its later select of Box2 serves the store
        // and expunge commands after it.
        Admin admin(*m_dovecot, "carol");
        admin->create("Box2");
        for (const QByteArray &m : numbered("kept", 1, 3))
            admin->append("Box2", {}, m);
        const Folder box = s.folder("Box2");
        QCOMPARE(await(s.session->sync(*box.id, 100, false, {})).newMessages.size(), 3);
        // A message comes and goes before the next sync: the server's
        // answer to "4:*" is then its highest older message, which is no news.
        admin->append("Box2", {}, textMessage("brief", "gone soon", "brief@example.org"));
        admin->select("Box2");
        admin->uidStore("4", {"\\Deleted"}, true);
        admin->expunge();
        QList<QList<MessageRecord>> batches;
        const SyncOutcome quiet =
            await(s.session->sync(*box.id, 100, false, [&](const QList<MessageRecord> &b) { batches.append(b); }));
        QVERIFY(quiet.newMessages.isEmpty());
        // The callback still fires once, with an empty batch, even though no header was stored.
        QCOMPARE(batches.size(), 1);
        QVERIFY(batches.first().isEmpty());
        // uidNext moves past the vanished UID 4, even though nothing was stored for it.
        QCOMPARE(s.store->folder(*box.id)->uidNext, 5);
        // Emptied elsewhere: every stored message goes, even without reconcile.
        admin->uidStore("1:3", {"\\Deleted"}, true);
        admin->expunge();
        const SyncOutcome emptied = await(s.session->sync(*box.id, 100, false, {}));
        // All three rows are removed although the fourth argument is false, because the server's
        // folder is now empty.
        QCOMPARE(emptied.removed, 3);
        QVERIFY(!emptied.firstSync && !emptied.folderChanged);
        QCOMPARE(storedCount(*s.store, *box.id), 0);
        await(s.session->disconnect());
    }

    void backfillTakesOlderBlocks()
    {
        Setup s = setup("dave");
        QString error;
        QVERIFY2(m_dovecot->deliver("dave", numbered("old", 1, 400), &error), qPrintable(error));
        const Folder inbox = s.folder("INBOX");
        // A window of 100 keeps the newest messages, UIDs 301 to 400, so lowestUid is 301.
        QCOMPARE(await(s.session->sync(*inbox.id, 100, false, {})).newMessages.size(), 100);
        QCOMPARE(s.store->folder(*inbox.id)->lowestUid, 301);
        // Each backfill takes up to its count below lowestUid: asking for 150 stores UIDs 151 to
        // 300.
        QCOMPARE(await(s.session->backfill(*inbox.id, 150)), 150);
        QCOMPARE(s.store->folder(*inbox.id)->lowestUid, 151);
        // Asking for 200 returns only the 150 that are left (UIDs 1 to 150). Once lowestUid is 1,
        // the next call adds nothing.
        QCOMPARE(await(s.session->backfill(*inbox.id, 200)), 150);
        QCOMPARE(s.store->folder(*inbox.id)->lowestUid, 1);
        QCOMPARE(await(s.session->backfill(*inbox.id, 200)), 0);
        QCOMPARE(storedCount(*s.store, *inbox.id), 400);
        await(s.session->disconnect());
    }

    // A connection that drops every few commands: every sync fails part-way,
    // yet each keeps what it stored and the next continues from there.
    void aFirstSyncOnAFlakyServerCompletesWithoutDuplicates()
    {
        Setup s = setup("judy");
        QString error;
        QVERIFY2(m_dovecot->deliver("judy", numbered("flaky", 1, 700), &error), qPrintable(error));
        // Connections carry four commands and two in turn (the sign-in counts).
        DroppingProxy proxy(m_dovecot->plainPort(), [](int connection) { return connection % 2 ? 4 : 2; });
        s.account.imapPort = proxy.port();
        // The session is built after the port change, so its connections go through the proxy
        // while the store stays the same.
        MailSession session(s.account, s.store, [] { return std::optional<QString>(QStringLiteral("secret")); });
        const Folder inbox = s.folder("INBOX");
        int attempts = 0;
        bool done = false;
        // Up to ten tries. A MailError ends a try, but whatever that try stored stays in the
        // store.
        while (!done && attempts < 10) {
            ++attempts;
            try {
                // The loop stops at the first outcome that reports firstSync. The try that
                // completes still reports firstSync, even after earlier tries stored part of the
                // folder.
                done = await(session.sync(*inbox.id, 600, false, {})).firstSync;
            } catch (const MailError &) {
            }
        }
        QVERIFY2(done, qPrintable(QStringLiteral("no first sync after %1 attempts").arg(attempts)));
        // More than one attempt shows that the proxy really cut a sync short.
        QVERIFY(attempts > 1);
        // A connection that closes is the connection's fault: nothing is set aside.
        QVERIFY(s.store->setAside(*inbox.id, false).isEmpty());
        // A window of 600 out of 700 messages means UIDs 101 to 700, which is why uidNext is 701
        // and lowestUid 101 below.
        QCOMPARE(storedCount(*s.store, *inbox.id), 600);
        const qint64 distinct = s.store->db().read([&](Sql::Connection &db) -> qint64 {
            auto select = db.prepare("SELECT COUNT(DISTINCT messageId) FROM message WHERE folderId = ?");
            select.bind(1, *inbox.id);
            return select.step() ? select.int64(0) : -1;
        });
        // Distinct Message-IDs equal to the row count means no retry stored a message twice.
        QCOMPARE(distinct, 600);
        const Folder state = *s.store->folder(*inbox.id);
        QCOMPARE(state.uidNext, 701);
        QCOMPARE(state.lowestUid, 101);
        await(session.disconnect());
    }

    // A server that ends every connection after N commands (the sign-in
    // counts): each step of a folder's sync, the header window, the body
    // prefetch and the backfill, keeps what it stored when the connection
    // goes, and its next try starts after it. No step fails twice in a row,
    // and the folder ends complete.
    void aFlakyServerStillCompletesTheFolder_data()
    {
        // Each row uses its own user so mailboxes do not collide. budget is the number of commands
        // each connection carries, sign-in included.
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("budget");
        QTest::newRow("every 3rd command") << "peggy" << 3;
        QTest::newRow("every 5th command") << "rupert" << 5;
        QTest::newRow("every 7th command") << "sybil" << 7;
    }

    void aFlakyServerStillCompletesTheFolder()
    {
        QFETCH(QString, user);
        QFETCH(int, budget);
        Setup s = setup(user);
        // The window of 600, a full backfill block of 500 and a part of one.
        constexpr int total = 1200;
        QString error;
        QVERIFY2(m_dovecot->deliver(user, numbered("flaky", 1, total), &error), qPrintable(error));
        // Every connection gets the same budget, so drops recur at a fixed rhythm throughout the
        // test.
        DroppingProxy proxy(m_dovecot->plainPort(), [budget](int) { return budget; });
        s.account.imapPort = proxy.port();
        MailSession session(s.account, s.store, [] { return std::optional<QString>(QStringLiteral("secret")); });
        const Folder inbox = s.folder("INBOX");

        // Runs a step until it works, counting the tries; -1 after three failures.
        int calls = 0;
        // calls counts tries across all steps. It also bounds the prefetch loop below.
        auto step = [&](const std::function<int()> &run) {
            for (int tries = 0; tries < 3; ++tries) {
                ++calls;
                try {
                    return run();
                } catch (const MailError &) {
                }
            }
            return -1;
        };
        // The window takes UIDs 601 to 1200.
        QCOMPARE(step([&] { return int(await(session.sync(*inbox.id, 600, false, {})).newMessages.size()); }), 600);
        int rounds = 0;
        // Backfill runs in blocks of 500: first UIDs 101 to 600, then the last 100, then a round
        // that adds 0 and ends the loop. rounds counts all three.
        for (int added = 1; added > 0 && rounds < 10; ++rounds) {
            added = step([&] { return await(session.backfill(*inbox.id, 500)); });
            QVERIFY2(added >= 0, "a backfill round failed three times in a row");
        }
        QCOMPARE(rounds, 3); // 500, 100, and the round that finds nothing
        int bodies = 0;
        // Fetches 25 bodies per call until a call fetches none. The cap on calls keeps the loop
        // finite whatever fetchBodies returns.
        for (int fetched = 1; fetched > 0 && calls < 400;) {
            fetched = step([&] { return await(session.fetchBodies(*inbox.id, 25)); });
            QVERIFY2(fetched >= 0, "a prefetch failed three times in a row");
            bodies += fetched;
        }
        // The sum over all calls equals 1200 only if no body was counted twice and none was
        // missed.
        QCOMPARE(bodies, total);
        // More than ten connections shows the proxy really ended connections during the run.
        QVERIFY2(proxy.connections() > 10, "the server never went away");

        // The tally checks all 1200 rows: UIDs 1 to 1200, no duplicate Message-ID, and every body
        // loaded.
        const auto [count, distinct, lowest, highest, loaded] = tally(*s.store, *inbox.id);
        QCOMPARE(count, total);
        QCOMPARE(distinct, total);
        QCOMPARE(lowest, 1);
        QCOMPARE(highest, total);
        QCOMPARE(loaded, total);
        // The stored body keeps the CRLF with which the message was built.
        QCOMPARE(storedMessage(*s.store, *inbox.id, 567).bodyText, QStringLiteral("Hello number 567.\r\n"));
        await(session.disconnect());
    }

    // Backfill asks for the next two blocks while it stores the current one.
    // The server goes away with one of them in flight: it was never stored,
    // the resume point still stands below the stored blocks, and the rounds
    // after it leave no gap and no duplicate. Sign-in is one command; a
    // round on a new connection sends SELECT, the position and the block,
    // then asks ahead for the next block and the one below it; a block
    // behind one that failed is not asked for.
    void backfillLosesTheBlockAskedAhead_data()
    {
        // budgets gives each new connection, in order, its command allowance; connections beyond
        // the list get 1000. failedRounds is how many backfill calls in the loop throw.
        QTest::addColumn<QString>("user");
        QTest::addColumn<QList<int>>("budgets");
        QTest::addColumn<int>("failedRounds");
        // The block asked ahead dies on the first connection and on the
        // retry's; the next round asks for it again.
        QTest::newRow("the next round asks again") << "niaj" << QList<int>{5, 2} << 0;
        // The server stays away for the next round as well, which fails;
        // the round after it continues where the stored blocks end.
        QTest::newRow("the server away for a round") << "olivia" << QList<int>{5, 2, 1, 1} << 1;
        // The first block ahead is stored by the next round; the second dies,
        // and the round after asks for it again.
        QTest::newRow("the second block ahead dies") << "percy" << QList<int>{6, 2} << 0;
    }

    void backfillLosesTheBlockAskedAhead()
    {
        QFETCH(QString, user);
        QFETCH(QList<int>, budgets);
        QFETCH(int, failedRounds);
        Setup s = setup(user);
        QString error;
        QVERIFY2(m_dovecot->deliver(user, numbered("ahead", 1, 1000), &error), qPrintable(error));
        const Folder inbox = s.folder("INBOX");
        // A direct session stores UIDs 901 to 1000 and then disconnects, so every later connection
        // goes through the proxy.
        QCOMPARE(await(s.session->sync(*inbox.id, 100, false, {})).newMessages.size(), 100);
        await(s.session->disconnect());

        // Connection numbers start at 1, so budgets[connection - 1] is the allowance of the n-th
        // connection.
        DroppingProxy proxy(m_dovecot->plainPort(),
                            [budgets](int connection) { return connection <= budgets.size() ? budgets[connection - 1] : 1000; });
        s.account.imapPort = proxy.port();
        MailSession session(s.account, s.store, [] { return std::optional<QString>(QStringLiteral("secret")); });
        QCOMPARE(await(session.backfill(*inbox.id, 300)), 300);
        // lowestUid 601 shows the first block, UIDs 601 to 900, was stored in full through the
        // proxy.
        QCOMPARE(s.store->folder(*inbox.id)->lowestUid, 601);
        int failed = 0;
        QList<int> added;
        // Rounds go on until one adds nothing, with at most ten. A failed round appends nothing,
        // so added records only the rounds that returned.
        for (int round = 0; round < 10 && (added.isEmpty() || added.last() > 0); ++round) {
            try {
                added.append(await(session.backfill(*inbox.id, 300)));
            } catch (const MailError &) {
                ++failed;
            }
        }
        QCOMPARE(failed, failedRounds);
        // lowestUid goes from 601 to 301 to 1, then a round adds 0, whatever rounds failed in
        // between: no block was lost or stored twice.
        QCOMPARE(added, (QList<int>{300, 300, 0}));
        const auto [count, distinct, lowest, highest, loaded] = tally(*s.store, *inbox.id);
        QCOMPARE(count, 1000);
        QCOMPARE(distinct, 1000);
        QCOMPARE(lowest, 1);
        QCOMPARE(highest, 1000);
        QCOMPARE(s.store->folder(*inbox.id)->lowestUid, 1);
        await(session.disconnect());
    }

    // A text part over the size rule gives way to a smaller text part of
    // the message, in the prefetch and when the message is opened; with no
    // other, the message counts as too large to show, nothing of it is
    // downloaded when opened, and it can be saved whole as a file.
    void aLargeHtmlPartGivesWayToItsPlainAlternative()
    {
        Setup s = setup("trent");
        // About 2.9 MB of HTML, which is over the size rule. The plain alternative is about 2 KB.
        const QByteArray html = "<html><body><p>" + QByteArray(2'900'000, 'x') + "</p></body></html>\r\n";
        const QByteArray plain = QByteArray("The short version.\r\n").repeated(100); // about 2 KB
        auto alternative = [&](const QString &subject) {
            return multipart(subject, "multipart/alternative",
                             {part("Content-Type: text/plain; charset=utf-8\r\n", plain),
                              part("Content-Type: text/html; charset=utf-8\r\n", html)});
        };
        // A single HTML part with no smaller text part to fall back on.
        const QByteArray htmlOnly =
            "From: Sender <sender@example.org>\r\nTo: trent@example.org\r\nSubject: Only HTML\r\n"
            "Message-ID: <only.html@example.org>\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html;
        QString error;
        QVERIFY2(m_dovecot->deliver("trent", {alternative("Prefetched"), alternative("Opened"), htmlOnly}, &error),
                 qPrintable(error));
        const Folder inbox = s.folder("INBOX");
        QHash<QString, qint64> ids;
        for (const MessageRecord &m : await(s.session->sync(*inbox.id, 10, false, {})).newMessages)
            ids.insert(m.subject, *m.id);
        QCOMPARE(ids.size(), 3);
        // Opening this message marks it bodyTooLarge and stores no text.
        await(s.session->ensureBody(ids.value("Only HTML")));
        QCOMPARE(s.store->message(ids.value("Only HTML"))->bodyState, MessageRecord::bodyTooLarge);
        QCOMPARE(s.store->message(ids.value("Only HTML"))->bodyText, QString());
        const QString saved = m_dir.filePath(QStringLiteral("trent/whole/message.eml"));
        // An empty section saves the whole message, here to a nested path under m_dir.
        await(s.session->saveAttachment(ids.value("Only HTML"), QString(), saved));
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        QVERIFY(whole.contains("Subject: Only HTML\r\n"));
        // The file ends with the exact HTML bytes, which shows it holds the raw message.
        QVERIFY(whole.endsWith(html));
        await(s.session->ensureBody(ids.value("Opened")));
        // "Opened" was already loaded by ensureBody, and "Only HTML" is marked too large. The
        // prefetch therefore has only "Prefetched" left to fetch, hence 1.
        QCOMPARE(await(s.session->fetchBodies(*inbox.id, 10)), 1);
        for (const char *subject : {"Opened", "Prefetched"}) {
            const MessageRecord row = *s.store->message(ids.value(subject));
            // Opening and prefetching end the same way: state 1, the plain text stored, and the
            // HTML left empty.
            QCOMPARE(row.bodyState, 1);
            QCOMPARE(row.bodyText, QString::fromUtf8(plain));
            QCOMPARE(row.bodyHTML, QString());
        }
        await(s.session->disconnect());
    }

    // A large quoted-printable attachment comes in slices: escapes and soft
    // line breaks cut by a slice's end are read whole.
    void aLargeQuotedPrintableAttachmentInSlices()
    {
        Setup s = setup("victor");
        // Lines long enough for soft breaks; the first 4 MB slice ends
        // inside an escape ("=C", its "3" comes with the next slice).
        QByteArray original;
        // Each line holds "a=b café " eight times, which gives '=' and two non-ASCII bytes to
        // escape. Lines are added until the text passes 9,000,000 bytes.
        for (int n = 0; original.size() < 9'000'000; ++n)
            original += "line " + QByteArray::number(n) + " " + QByteArray("a=b caf\xC3\xA9 ").repeated(8) + "end\r\n";
        QByteArray encoded;
        int column = 0;
        for (char c : original) {
            const uchar u = uchar(c);
            // '=' and every byte from 0x80 up become "=" plus two upper-case hex digits; all other
            // bytes pass through unchanged. For example, 'é' (C3 A9 in UTF-8) becomes "=C3=A9",
            // and '=' becomes "=3D".
            const QByteArray piece = (u == '=' || u >= 0x80) ? "=" + QByteArray::number(u, 16).toUpper() : QByteArray(1, c);
            // A hard line end resets the column. Otherwise, a piece that would take the line past
            // 75 characters goes after a soft break "=\r\n". An escape is thus never split across
            // encoded lines, and no line exceeds 76 characters with its '='.
            if (c == '\n')
                column = 0;
            else if (column + piece.size() > 75) {
                encoded += "=\r\n";
                column = 0;
            }
            encoded += piece;
            if (c != '\n')
                column += int(piece.size());
        }
        // Part 1 is the visible text and part 2 the attachment, hence section "2" below.
        const QByteArray message =
            multipart("Quoted file", "multipart/mixed",
                      {part("Content-Type: text/plain\r\n", "Attached.\r\n"),
                       part("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                            "Content-Disposition: attachment; filename=\"notes.txt\"\r\n",
                            encoded)});
        QString error;
        QVERIFY2(m_dovecot->deliver("victor", {message}, &error), qPrintable(error));
        const Folder inbox = s.folder("INBOX");
        const QList<MessageRecord> listed = await(s.session->sync(*inbox.id, 10, false, {})).newMessages;
        QCOMPARE(listed.size(), 1);
        // Streamed into its file, as the reader saves it.
        const QString saved = m_dir.filePath(QStringLiteral("victor/notes.txt"));
        // The attachment must come back decoded to exactly the original bytes, both in size and in
        // content.
        await(s.session->saveAttachment(*listed.first().id, "2", saved));
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        QCOMPARE(data.size(), original.size());
        QVERIFY(data == original);
        await(s.session->disconnect());
    }

    // A Content-Type without its slash is read as plain text (RFC 2045).
    void aBrokenContentTypeIsReadAsPlainText()
    {
        Setup s = setup("mallory");
        QByteArray broken = textMessage(QStringLiteral("Broken type"), QStringLiteral("The text is here."),
                                        QStringLiteral("broken@example.org"));
        // This replaces the header that textMessage writes. If that exact text were not found, the
        // message would stay well-formed, and the test would no longer exercise the broken type.
        broken.replace("Content-Type: text/plain; charset=utf-8", "Content-Type: text plain");
        QString error;
        QVERIFY2(m_dovecot->deliver("mallory", {broken}, &error), qPrintable(error));
        const Folder inbox = s.folder("INBOX");
        QCOMPARE(await(s.session->sync(*inbox.id, 10, false, {})).newMessages.size(), 1);
        QCOMPARE(await(s.session->fetchBodies(*inbox.id, 10)), 1);
        // Mallory's inbox starts empty, so the one message is UID 1.
        QCOMPARE(storedMessage(*s.store, *inbox.id, 1).bodyText, QStringLiteral("The text is here.\r\n"));
        await(s.session->disconnect());
    }

    // Only the message's own parts make its body and its invitation: a
    // forwarded mail is the attachment it is, a large own text with a small
    // forwarded one is too large to show. Broken delimiters still show the
    // text, and a part without a name that the reader cannot show is listed.
    void aMessageIsReadFromItsOwnParts()
    {
        Setup s = setup("oscar");
        // A forwarded mail holding its own text and the calendar. It is placed inside the outer
        // messages as a message/rfc822 part.
        const QByteArray forwarded = "From: Olga <olga@example.org>\r\nSubject: Planning\r\nMIME-Version: 1.0\r\n"
                                     "Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n"
                                     "--in\r\nContent-Type: text/plain\r\n\r\nOlga's own words.\r\n"
                                     "--in\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n\r\n" +
                                     calendar + "--in--\r\n";
        // About 2.1 MB of HTML: large enough to be too large to show, even with a small forwarded
        // text beside it.
        const QByteArray html = "<html><body><p>" + QByteArray(2'100'000, 'x') + "</p></body></html>\r\n";
        // The boundary lines are written "b1" without the leading "--", so no part delimiter is
        // ever found.
        const QByteArray brokenText = "b1\r\nContent-Type: text/plain\r\n\r\nThe minutes are all here.\r\nb1--\r\n";
        const QByteArray broken = "From: Sender <sender@example.org>\r\nTo: oscar@example.org\r\nSubject: Broken\r\n"
                                  "Message-ID: <broken@example.org>\r\nMIME-Version: 1.0\r\n"
                                  "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" +
                                  brokenText;
        QString error;
        // Delivered in this order, the messages get UIDs 1 to 4: forwarded invitation, forwarded
        // below, broken, PostScript.
        QVERIFY2(m_dovecot->deliver(
                     "oscar",
                     {multipart("Forwarded invitation", "multipart/mixed",
                                {part("Content-Type: text/plain; charset=utf-8\r\n", "See Olga's plan below.\r\n"),
                                 part("Content-Type: message/rfc822\r\n", forwarded)}),
                      multipart("Forwarded below", "multipart/mixed",
                                {part("Content-Type: text/html; charset=utf-8\r\n", html),
                                 part("Content-Type: message/rfc822\r\n", forwarded)}),
                      broken,
                      multipart("PostScript", "multipart/mixed",
                                {part("Content-Type: text/plain; charset=utf-8\r\n", "The poster.\r\n"),
                                 part("Content-Type: application/postscript\r\n", "%!PS\r\nshowpage\r\n")})},
                     &error),
                 qPrintable(error));
        const Folder inbox = s.folder("INBOX");
        QCOMPARE(await(s.session->sync(*inbox.id, 10, false, {})).newMessages.size(), 4);
        auto row = [&](qint64 uid) { return storedMessage(*s.store, *inbox.id, uid); };
        // Prefetch first, then open each message, so every row reflects both paths.
        await(s.session->fetchBodies(*inbox.id, 10));
        for (qint64 uid = 1; uid <= 4; ++uid)
            await(s.session->ensureBody(*row(uid).id));

        QCOMPARE(row(1).bodyText.trimmed(), QStringLiteral("See Olga's plan below."));
        QVERIFY(row(1).invite.isEmpty());
        // ensureInvite answers false: the calendar belongs to the forwarded mail, not to this
        // message.
        QVERIFY(!await(s.session->ensureInvite(*row(1).id)));
        QCOMPARE(row(1).attachmentList().size(), 1);
        // The forwarded mail is listed as the attachment from section 2, under a generated .eml
        // name.
        QCOMPARE(row(1).attachmentList().first().filename, QStringLiteral("part_2.eml"));

        QCOMPARE(row(2).bodyState, MessageRecord::bodyTooLarge);
        QCOMPARE(row(2).bodyText, QString());
        QVERIFY(row(2).invite.isEmpty());

        QCOMPARE(row(3).bodyState, 1);
        QVERIFY2(row(3).bodyText.contains(QStringLiteral("The minutes are all here.")), qPrintable(row(3).bodyText));

        const QList<AttachmentInfo> listed = row(4).attachmentList();
        QCOMPARE(listed.size(), 1);
        // The unnamed part gets a name from its section and type: part_2.ps.
        QCOMPARE(listed.first().filename, QStringLiteral("part_2.ps"));
        // attachmentData returns the part's bytes exactly as they were delivered.
        QCOMPARE(await(s.session->attachmentData(*row(4).id, listed.first().section)), QByteArray("%!PS\r\nshowpage\r\n"));
        await(s.session->disconnect());
    }

    void bodiesInvitationsImagesAndAttachments()
    {
        Setup s = setup("erin");
        // The decoded bytes go into both image parts and are compared with the inline image data
        // URL below.
        const QByteArray png = QByteArray::fromBase64(
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
        // 30 MiB filled with a pattern that depends on the offset, so a dropped, doubled or
        // misplaced slice changes bytes that the final comparison sees. Qt::Uninitialized skips
        // zero-filling, because every byte is written in the loop.
        QByteArray large(30 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < large.size(); ++i)
            large[i] = char((i * 7919 + (i >> 13)) & 0xff);
        const QList<QByteArray> messages{
            // 1: both text forms: the HTML is chosen
            multipart("alternative", "multipart/alternative",
                      {part("Content-Type: text/plain; charset=utf-8\r\n", "plain words\r\n"),
                       part("Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                            "<p>Caf=C3=A9 at noon. Can you send the report by Friday?</p>\r\n")}),
            // 2: the only text part is an attachment
            textMessage("attached text", "just a file", "attached@example.org",
                        "Content-Disposition: attachment; filename=notes.txt\r\n"),
            // 3: an invitation beside the text
            multipart("invitation", "multipart/mixed",
                      {part("Content-Type: text/plain; charset=utf-8\r\n", "See the invitation.\r\n"),
                       part("Content-Type: text/calendar; charset=utf-8; method=REQUEST\r\n", calendar)}),
            // 4: bulk mail ending with a question
            textMessage("newsletter", "Would you like to hear more?", "news@example.org",
                        "List-Unsubscribe: <mailto:leave@example.org>\r\n"),
            // 5: an HTML page with an inline image, and a photo attached
            multipart("related", "multipart/related",
                      {part("Content-Type: text/html; charset=utf-8\r\n", "<p>Logo <img src=\"cid:logo@x\"></p>\r\n"),
                       part("Content-Type: image/png; name=logo.png\r\nContent-ID: <logo@x>\r\n"
                            "Content-Transfer-Encoding: base64\r\n",
                            wrapped(png)),
                       part("Content-Type: image/png\r\nContent-Disposition: attachment; filename=photo.png\r\n"
                            "Content-Transfer-Encoding: base64\r\n",
                            wrapped(png))}),
            // 6: thirty megabytes attached
            multipart("large", "multipart/mixed",
                      {part("Content-Type: text/plain\r\n", "The data is attached.\r\n"),
                       part("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                            "filename=data.bin\r\nContent-Transfer-Encoding: base64\r\n",
                            wrapped(large))}),
        };
        {
            // Appended in order into a new folder, the messages get UIDs 1 to 6 following the
            // list.
            Admin admin(*m_dovecot, "erin");
            admin->create("Bodies");
            for (const QByteArray &m : messages)
                admin->append("Bodies", {}, m);
        }
        const Folder folder = s.folder("Bodies");
        QCOMPARE(await(s.session->sync(*folder.id, 100, false, {})).newMessages.size(), 6);
        auto row = [&](qint64 uid) { return storedMessage(*s.store, *folder.id, uid); };
        // The attachment facts come from the header sync, before any body has been fetched.
        QVERIFY(row(6).hasAttachments);
        QCOMPARE(row(6).attachmentList().first().filename, QStringLiteral("data.bin"));
        QCOMPARE(row(5).attachmentList().size(), 1); // the photo, not the inline logo

        // The prefetch of up to 10 reports 5 for the six messages in the folder.
        QCOMPARE(await(s.session->fetchBodies(*folder.id, 10)), 5);
        QCOMPARE(row(1).bodyState, 1);
        // The quoted-printable HTML is decoded: =C3=A9 becomes é.
        QCOMPARE(row(1).bodyHTML, QStringLiteral("<p>Café at noon. Can you send the report by Friday?</p>\r\n"));
        QVERIFY(row(1).bodyText.contains(QStringLiteral("Café at noon")));
        // The HTML text asks "Can you send the report by Friday?", so asksQuestion is set.
        QVERIFY(row(1).asksQuestion);
        QVERIFY(!row(1).snippet.isEmpty());
        // After the prefetch, the message whose only text part is an attachment is left in state
        // 2.
        QCOMPARE(row(2).bodyState, 2);
        QCOMPARE(row(3).invitation()->uid, QStringLiteral("plan-42@example.org"));
        QCOMPARE(row(3).bodyText.trimmed(), QStringLiteral("See the invitation."));
        // The newsletter ends with a question but carries List-Unsubscribe, and it is not marked
        // as asking.
        QVERIFY(!row(4).asksQuestion);
        QVERIFY(!row(1).isRead); // prefetching leaves mail unread on the server too
        {
            Admin admin(*m_dovecot, "erin");
            // The server's view is checked separately, through a new Admin connection.
            QVERIFY(!admin.flagsOf("Bodies", 1).contains("\\Seen"));
        }
        // Opening the message whose text is an attachment stores an empty body.
        await(s.session->ensureBody(*row(2).id));
        QCOMPARE(row(2).bodyState, 1);
        QVERIFY(row(2).bodyText.isEmpty());

        const QHash<QString, QString> images = await(s.session->inlineImages(*row(5).id));
        // The key is the Content-ID without its angle brackets. The value is a data URL holding
        // the image bytes in base64.
        QCOMPARE(images.keys(), QStringList{"logo@x"});
        QCOMPARE(images.value("logo@x"), QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64()));

        // Section "2" is the 30 MiB attachment, compared whole against the original.
        const QByteArray data = await(s.session->attachmentData(*row(6).id, "2"));
        QCOMPARE(data.size(), large.size());
        QVERIFY(data == large);
        QString missing;
        try {
            await(s.session->attachmentData(*row(6).id, "9"));
        } catch (const MailError &error) {
            missing = error.description();
        }
        // Section 9 does not exist, and the MailError carries this description.
        QCOMPARE(missing, QStringLiteral("The attachment could not be found on the server."));
        await(s.session->disconnect());
    }

    void flagsMovesArchiveAndSent()
    {
        Setup s = setup("heidi");
        {
            Admin admin(*m_dovecot, "heidi");
            for (const QByteArray &m : numbered("keep", 1, 3))
                admin->append("INBOX", {}, m);
        }
        await(s.session->refreshFolders());
        // A temporary Admin selects INBOX for its UIDVALIDITY and logs out at the end of the
        // statement. The session's commands below carry this value.
        const quint32 validity = Admin(*m_dovecot, "heidi")->select("INBOX").uidValidity;
        // This sets \Seen on UIDs 1 and 2; the next call clears it on 2, so only 1 ends seen.
        await(s.session->setFlag(SystemFlag::seen, {1, 2}, "INBOX", true, validity));
        await(s.session->setFlag(SystemFlag::seen, {2}, "INBOX", false, validity));
        // Moving UID 3 leaves two messages in INBOX and one in Archive.
        await(s.session->move({3}, "INBOX", "Archive", validity));
        const Folder archive = await(s.session->archiveFolder());
        QCOMPARE(archive.path, QStringLiteral("Archive"));
        // The copy is appended with a null QDateTime as its date.
        await(s.session->appendToSent(textMessage("sent copy", "as sent", "copy@example.org"), QDateTime()));
        Admin admin(*m_dovecot, "heidi");
        QVERIFY(admin.flagsOf("INBOX", 1).contains("\\Seen"));
        QVERIFY(!admin.flagsOf("INBOX", 2).contains("\\Seen"));
        QCOMPARE(admin->select("INBOX").exists, 2u);
        QCOMPARE(admin->select("Archive").exists, 1u);
        QCOMPARE(admin->select("Sent").exists, 1u);
        // The copy appended to Sent carries \Seen.
        QVERIFY(admin.flagsOf("Sent", 1).contains("\\Seen"));
        await(s.session->disconnect());
    }

    void watchReportsNewMail()
    {
        Setup s = setup("frank");
        // The counter is atomic because the callback may come from another thread while the test
        // reads it.
        std::atomic<int> changes{0};
        await(s.session->startWatchingInbox([&] { ++changes; }));
        const QString path = m_dir.filePath("velk.log");
        // Waits until the log is written, then looks for the line the watch writes once it is in
        // place. "custom" is the string passed to localAccount in setup.
        auto watching = [&] {
            VelkLog::waitUntilWritten();
            QFile file(path);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains("push custom: watching the inbox");
        };
        QTRY_VERIFY_WITH_TIMEOUT(watching(), 30000);
        {
            Admin admin(*m_dovecot, "frank");
            // This append comes only after the log line has appeared, so it happens while the
            // watch is in place.
            admin->append("INBOX", {}, textMessage("pushed", "hello", "pushed@example.org"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(changes.load() >= 1, 30000);
        await(s.session->disconnect());
        // The count at disconnect is the baseline; any callback after it would raise the count.
        const int seen = changes.load();
        {
            Admin admin(*m_dovecot, "frank");
            admin->append("INBOX", {}, textMessage("unheard", "hello", "unheard@example.org"));
        }
        // Gives a late callback 300 ms to show up before the count is compared.
        QTest::qWait(300);
        QCOMPARE(changes.load(), seen); // no callback after disconnect()

        // A session released while it watches stops its watch on the way out.
        Setup other = setup("frank");
        await(other.session->startWatchingInbox([] {}));
        QTest::qWait(100);
        // Destroying the session while it watches must return; the test passes when reset
        // completes.
        other.session.reset();
    }

    void watchRestartsAfterTheServerGoes()
    {
        MailSession::Options options;
        options.watchSecondMs = 10; // the pause and back-off waits, shortened
        Setup s = setup("ivan", options);
        const QString path = m_dir.filePath("velk.log");
        auto watchings = [&] {
            VelkLog::waitUntilWritten();
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? int(file.readAll().count("push custom: watching the inbox")) : 0;
        };
        const int earlier = watchings(); // earlier tests' watches wrote it too
        std::atomic<int> changes{0};
        await(s.session->startWatchingInbox([&] { ++changes; }));
        // Waits for the first watch to start, counting from the occurrences already in the log.
        QTRY_VERIFY_WITH_TIMEOUT(watchings() > earlier, 30000);
        const int before = watchings();
        // Same ports and mail: the watch has to find its way back by itself.
        m_dovecot->stop();
        QString error;
        QVERIFY2(m_dovecot->start(&error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(watchings() > before, 30000);
        // The counter is reset so that only mail appended after the restart counts.
        changes = 0;
        {
            Admin admin(*m_dovecot, "ivan");
            admin->append("INBOX", {}, textMessage("after restart", "hello", "after-restart@example.org"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(changes.load() >= 1, 30000);
        await(s.session->disconnect());
    }

    // IMAP serves every line ended in CR LF: the rules that read lines must
    // see the same lines as in a LF text, and the stored body keeps its bytes.
    void bodiesFromTheServerReadByTheirLines_data()
    {
        // The columns are: the subject; the body with CRLF line ends; the snippet expected;
        // whether the message counts as asking; and the one-time code expected, or empty for none.
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("snippet");
        QTest::addColumn<bool>("asks");
        QTest::addColumn<QString>("code");
        // The snippet is only the new first line. The questions inside the quoted history do not
        // count as asking.
        QTest::newRow("reply over a quoted history")
            << "Re: Friday" << "Sounds good, see you then.\r\n\r\nOn Mon, 7 Dec 2026, Ann wrote:\r\n"
                                 "> Can we meet on Friday?\r\n> > Or Thursday?"
            << "Sounds good, see you then." << false << "";
        QTest::newRow("quoted question without a header")
            << "Re: report" << "Done.\r\n> Could you check the report?" << "Done." << false << "";
        QTest::newRow("question in the signature")
            << "Notes" << "Thanks for today.\r\n-- \r\nAnn\r\nQuestions? Call me." << "Thanks for today." << false
            << "";
        QTest::newRow("new question above the quote")
            << "Re: plan" << "Can you send it again?\r\n> Here it is." << "Can you send it again?" << true << "";
        // The snippet joins the lines with single spaces, and the code on its own line is found.
        QTest::newRow("sign-in code on a line of its own")
            << "Your sign-in code" << "Use this code:\r\n\r\n482913\r\n\r\nIt expires in 10 minutes."
            << "Use this code: 482913 It expires in 10 minutes." << false << "482913";
    }
    void bodiesFromTheServerReadByTheirLines()
    {
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(QString, snippet);
        QFETCH(bool, asks);
        QFETCH(QString, code);
        Setup s = setup("victor");
        // Each row gets its own folder, named from its data tag with spaces as hyphens, for
        // example "question-in-the-signature". Its one message is therefore UID 1 there, although
        // all rows share victor.
        const QString folderName = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
        {
            Admin admin(*m_dovecot, "victor");
            admin->create(folderName);
            admin->append(folderName, {}, textMessage(subject, body, folderName + "@example.org"));
        }
        const Folder folder = s.folder(folderName);
        QCOMPARE(await(s.session->sync(*folder.id, 10, false, {})).newMessages.size(), 1);
        QCOMPARE(await(s.session->fetchBodies(*folder.id, 10)), 1);
        const MessageRecord row = storedMessage(*s.store, *folder.id, 1);
        // The stored text keeps the CRLF line ends the server served.
        QVERIFY2(row.bodyText.contains(u"\r\n"_qs), "the stored body keeps the server's line ends");
        QCOMPARE(row.snippet, snippet);
        QCOMPARE(row.asksQuestion, asks);
        QCOMPARE(row.otpCode, code);
        // strippingQuotes must give the same result for the CRLF body and its LF form.
        QCOMPARE(Detection::strippingQuotes(row.bodyText),
                 Detection::strippingQuotes(Detection::withLfLineEnds(row.bodyText)));
        await(s.session->disconnect());
    }

    void ingestsRealMessagesWrittenByOthers()
    {
        QVERIFY2(QDir(emailFolder).exists(), "libpython3.11-testsuite is not installed (make setup)");
        QList<QByteArray> messages;
        // Files are sorted by name, so delivery order and UIDs are the same on every run.
        for (const QString &name : QDir(emailFolder).entryList({"msg_*.txt"}, QDir::Files, QDir::Name)) {
            QFile file(QDir(emailFolder).filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            messages.append(file.readAll());
        }
        // Checks the directory holds the full set of samples, more than forty messages.
        QVERIFY(messages.size() > 40);
        Setup s = setup("grace");
        QString error;
        QVERIFY2(m_dovecot->deliver("grace", messages, &error), qPrintable(error));
        const Folder inbox = s.folder("INBOX");
        // A window of 1000 exceeds the number of messages, so one sync takes them all.
        const SyncOutcome outcome = await(s.session->sync(*inbox.id, 1000, false, {}));
        QCOMPARE(outcome.newMessages.size(), messages.size());
        await(s.session->fetchBodies(*inbox.id, 1000));
        for (const MessageRecord &inserted : outcome.newMessages) {
            const MessageRecord m = *s.store->message(*inserted.id);
            // Each check is labelled with the message's subject, so a failure names the sample.
            QVERIFY2(!m.threadId.isEmpty(), qPrintable(m.subject));
            QVERIFY2(!m.category.isEmpty(), qPrintable(m.subject));
            // After the prefetch, every message must end in state 1 or state 2.
            QVERIFY2(m.bodyState == 1 || m.bodyState == 2, qPrintable(m.subject));
            // A snippet is required only when the stored text is not blank.
            if (m.bodyState == 1 && !m.bodyText.trimmed().isEmpty())
                QVERIFY2(!m.snippet.isEmpty(), qPrintable(m.subject));
        }
        await(s.session->disconnect());
    }
};

// Runs the tests with a non-GUI application object. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(SessionDovecotTest)
#include "tst_session_dovecot.moc"
