// The sync cycle against scripted sessions: which folders a run visits and
// how, how requests merge, what is announced as new mail, and what a
// failure leaves behind.

#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"
#include "Records/MailError.h"
#include "SessionFixtures.h"
#include "Sessions/MailSession.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Velk;
using namespace Velk::Testing;

namespace {

// Returns the folder's stored id in decimal, the form the fake sessions use for folders in their
// journal lines. It dereferences the id unchecked, so only pass folders read back from the store.
QString id(const Folder &folder)
{
    return QString::number(*folder.id);
}

} // namespace

// Each test builds its own EngineRig, scripts the fake sessions through their hooks, and then
// compares the session journal, the log lines, the account status, the change notices and the
// new-mail announcements with what the engine should have done.
class EngineSyncTest : public QObject {
    Q_OBJECT

private:
    // Holds the engine log file for the whole test object, so the path given to the log stays
    // valid through every test function.
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Points the engine log at a file in the temporary directory before the first test
        // function runs, so the log lines the rigs read are written there.
        VelkLog::setURL(m_dir.filePath(QStringLiteral("engine.log")));
    }

    // A first full sync lists the folders, then visits each special folder once, in a fixed order
    // and with a role-specific window. It ends with the inbox backfill. A folder with role other
    // is never visited.
    void fullSyncVisitsTheSpecialFoldersInOrder()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        // All Mail and Drafts are added so every role in the plan has a folder; storeAccount
        // provides the roles the plan looks up besides these two.
        rig.store->upsertFolder(account.id, QStringLiteral("All Mail"), QStringLiteral("All Mail"), FolderRole::all);
        rig.store->upsertFolder(account.id, QStringLiteral("Drafts"), QStringLiteral("Drafts"), FolderRole::drafts);
        // Odd does not appear in the expected journal, which shows that role other is skipped.
        rig.store->upsertFolder(account.id, QStringLiteral("Odd"), QStringLiteral("Odd"), FolderRole::other);
        // Every prefetch round finds bodies, so each folder takes its most.
        rig.sessions.onFetchBodies = [](FakeSession &, qint64, int limit) { return limit == 25 ? 1 : 0; };
        // The 60-limit body round after the backfill gets 0, so it runs once.
        MailEngine &engine = rig.makeEngine();

        engine.sync(account.id, false);
        // The first run of this engine starts with a listing because nothing has been synced yet.
        QStringList expected{QStringLiteral("refreshFolders")};
        // Each step gives a role, its sync window and the number of 25-limit prefetch rounds it
        // reaches when every round finds bodies. The inbox reaches 12, sent, drafts, archive and
        // all reach 4, and trash and junk get none at all.
        const struct {
            FolderRole role;
            int window;
            int rounds;
        } plan[] = {{FolderRole::inbox, 600, 12}, {FolderRole::sent, 300, 4},   {FolderRole::drafts, 300, 4},
                    {FolderRole::archive, 300, 4}, {FolderRole::all, 300, 4},    {FolderRole::trash, 100, 0},
                    {FolderRole::junk, 100, 0}};
        // The expected journal is built step by step. For example, an inbox with id 1 yields "sync
        // 1 600 reconcile" followed by twelve "fetchBodies 1 25" lines. Trash adds only its sync
        // line.
        for (const auto &step : plan) {
            const QString folder = id(rig.folder(account.id, step.role));
            expected.append(QStringLiteral("sync %1 %2 reconcile").arg(folder).arg(step.window));
            for (int round = 0; round < step.rounds; ++round)
                expected.append(QStringLiteral("fetchBodies %1 25").arg(folder));
        }
        // The backfill comes after every special folder has been visited, and only for the inbox.
        const QString inbox = id(rig.folder(account.id, FolderRole::inbox));
        expected.append(QStringLiteral("backfill %1 500").arg(inbox));
        expected.append(QStringLiteral("fetchBodies %1 60").arg(inbox));
        QCOMPARE(rig.sessions.journal(account.id), expected);
        // No onSync script is set here, and the summary line reports zero new inbox messages.
        QVERIFY(rig.logLines().contains(QStringLiteral("sync imap inboxOnly=false newInInbox=0")));

        // Later full syncs use the stored folder list.
        rig.sessions.clearJournal();
        engine.sync(account.id, false);
        // The journal's first entry is already the inbox sync, with no refreshFolders before it.
        QCOMPARE(rig.sessions.journal(account.id).value(0), QStringLiteral("sync %1 600 reconcile").arg(inbox));
    }

    // An inbox check syncs every folder with the inbox role, without reconcile and with one
    // 10-limit prefetch round each. It then makes a second, reconciling pass with window 400 on
    // the first inbox only. Sent is never touched.
    void inboxCheckVisitsEveryInboxAndReconcilesTheFirst()
    {
        EngineRig rig;
        // testAccount plus save stores the account without folders, unlike storeAccount, so the
        // check must list folders first.
        const Account account = testAccount(QStringLiteral("A"));
        rig.store->save(account);
        // Nothing stored yet: the check lists the server's folders first.
        rig.sessions.onRefreshFolders = [](FakeSession &session) {
            for (const QString &path : {QStringLiteral("INBOX"), QStringLiteral("Other Inbox")})
                session.store->upsertFolder(session.account.id, path, path, FolderRole::inbox);
            session.store->upsertFolder(session.account.id, QStringLiteral("Sent"), QStringLiteral("Sent"),
                                        FolderRole::sent);
            return session.store->folders(session.account.id);
        };
        // Every prefetch round reports 10 bodies, yet the expected journal has one round per
        // inbox. An inbox check therefore does not repeat rounds the way a full sync does.
        rig.sessions.onFetchBodies = [](FakeSession &, qint64, int) { return 10; };
        MailEngine &engine = rig.makeEngine();

        engine.sync(account.id, true);
        // First and second follow the listing order the script used, INBOX before Other Inbox.
        const QString first = id(rig.folder(account.id, QStringLiteral("INBOX")));
        const QString second = id(rig.folder(account.id, QStringLiteral("Other Inbox")));
        QCOMPARE(rig.sessions.journal(account.id),
                 (QStringList{QStringLiteral("refreshFolders"), QStringLiteral("sync %1 600").arg(first),
                              QStringLiteral("fetchBodies %1 10").arg(first), QStringLiteral("sync %1 600").arg(second),
                              QStringLiteral("fetchBodies %1 10").arg(second),
                              QStringLiteral("sync %1 400 reconcile").arg(first)}));
        // A successful check writes no status.
        QVERIFY(!engine.status().contains(account.id));

        // With folders stored, no listing.
        rig.sessions.clearJournal();
        engine.sync(account.id, true);
        // The folders stored by the listing are reused, so the first call is the first inbox's
        // sync.
        QCOMPARE(rig.sessions.journal(account.id).value(0), QStringLiteral("sync %1 600").arg(first));
    }

    // With folders stored but none of them an inbox, the check makes no session call at all, not
    // even a listing. It still writes its summary line with zero new messages.
    void accountWithoutInbox()
    {
        EngineRig rig;
        const Account account = testAccount(QStringLiteral("A"));
        rig.store->save(account);
        rig.store->upsertFolder(account.id, QStringLiteral("Sent"), QStringLiteral("Sent"), FolderRole::sent);
        MailEngine &engine = rig.makeEngine();
        engine.sync(account.id, true);
        QVERIFY(rig.sessions.journal(account.id).isEmpty());
        QCOMPARE(rig.logLines(), QStringList{QStringLiteral("sync imap inboxOnly=true newInInbox=0")});
    }

    // The status reports which folder the run is on while a sync call is held. Once the run ends,
    // it clears syncing, progress and error and stamps lastSync from the rig's clock.
    void fullSyncStatus()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        MailEngine &engine = rig.makeEngine();
        // The first run completes, so the held run below skips the listing and its first held call
        // is the inbox sync.
        engine.sync(account.id, false);

        rig.sessions.hold(QStringLiteral("sync"));
        // The clock moves 60 seconds ahead so the second run's lastSync can be told apart from the
        // first run's.
        rig.clock->advance(60);
        engine.sync(account.id, false);
        AccountStatus status = engine.status().value(account.id);
        QVERIFY(status.syncing);
        QCOMPARE(status.progress, std::optional<QString>(QStringLiteral("Checking Inbox")));
        // Letting the held inbox sync through moves the progress text to the next folder in the
        // plan, which is Sent.
        rig.sessions.releaseOne(QStringLiteral("sync"));
        QCOMPARE(engine.status().value(account.id).progress, std::optional<QString>(QStringLiteral("Checking Sent")));

        rig.sessions.release(QStringLiteral("sync"));
        status = engine.status().value(account.id);
        QVERIFY(!status.syncing);
        QVERIFY(!status.progress);
        QVERIFY(!status.error);
        // lastSync equals the clock's current time after the advance, so it is taken from the
        // injected clock when the run ends.
        QCOMPARE(status.lastSync, std::optional<QDateTime>(rig.clock->nowDate()));
    }

    // All calls are held, so every request below arrives while the first check is still waiting on
    // its inbox sync.
    void requestsMerge()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const QString inbox = id(rig.folder(account.id, FolderRole::inbox));
        MailEngine &engine = rig.makeEngine();
        const QString check = QStringLiteral("sync %1 600").arg(inbox);
        const QString full = QStringLiteral("sync %1 600 reconcile").arg(inbox);

        rig.sessions.hold(QStringLiteral("sync"));
        // The first check starts and blocks. The three checks after it fold into one follow-up,
        // which the count of two check syncs below confirms.
        engine.sync(account.id, true);
        engine.sync(account.id, true);
        engine.sync(account.id, true);
        engine.sync(account.id, true);
        // A full sync runs beside the check, on the other session; a second
        // one while it runs is dropped.
        engine.sync(account.id, false);
        engine.sync(account.id, false);
        // An unknown account id starts nothing, so the number of waiting calls stays two.
        engine.sync(QStringLiteral("nobody"), false);
        // The two waiting calls are the check's inbox sync and the full sync's inbox sync, one per
        // session.
        QCOMPARE(rig.sessions.waiting(QStringLiteral("sync")), 2);
        const auto sessions = rig.sessions.sessionsOf(account.id);
        QCOMPARE(sessions.size(), 2);

        rig.sessions.release(QStringLiteral("sync"));
        const QStringList syncs = rig.sessions.journal(account.id, QStringLiteral("sync"));
        // Four check requests give two runs: the first check and a single merged follow-up.
        QCOMPARE(syncs.count(check), 2); // the running check and one follow-up
        QCOMPARE(syncs.count(full), 1);

        // Once ended, a request starts a new run.
        engine.sync(account.id, false);
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("sync")).count(full), 2);
        engine.sync(account.id, true);
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("sync")).count(check), 3);
    }

    // Each row scripts one inbox check that stores new headers with uids counting up from 101. The
    // row gives the expected "new mail:" log line and the uids announced, in order.
    void newMailAnnouncement_data()
    {
        QTest::addColumn<bool>("firstSync");
        QTest::addColumn<QList<bool>>("readStates"); // of the new inbox messages
        QTest::addColumn<bool>("bulkFirst");
        QTest::addColumn<bool>("deleteFirst");       // before the announcement
        QTest::addColumn<bool>("codeInBodyOfLast");  // stored by the prefetch
        QTest::addColumn<QString>("newMailLine");
        QTest::addColumn<QList<qint64>>("announcedUids");

        // When the outcome is marked as a first sync, nothing is announced and no "new mail" line
        // is written. The second log line then reads as an empty string.
        QTest::newRow("first sync of the inbox is history")
            << true << QList<bool>{false, false} << false << false << false << QString() << QList<qint64>{};
        // Uids 101, 102 and 103 arrive, and 102 is read. 101 is bulk but unread, so it is still
        // announced, while the read 102 is left out.
        QTest::newRow("unread mail, one bulk")
            << false << QList<bool>{false, true, false} << true << false << false
            << "new mail: 3 arrived, 2 unread, 1 bulk, 0 with code" << QList<qint64>{101, 103};
        // Read mail is counted in the log line but never announced, so no NewMail is emitted.
        QTest::newRow("all read")
            << false << QList<bool>{true, true} << false << false << false
            << "new mail: 2 arrived, 0 unread, 0 bulk, 0 with code" << QList<qint64>{};
        // 101 is deleted during the prefetch, so only 102 is counted unread and announced. The
        // arrival count stays 2.
        QTest::newRow("deleted before the announcement")
            << false << QList<bool>{false, false} << false << true << false
            << "new mail: 2 arrived, 1 unread, 0 bulk, 0 with code" << QList<qint64>{102};
        // The code lands on 102 during the prefetch and is counted, so the counts come from the
        // records as they stand after the prefetch.
        QTest::newRow("code from the body fetched after the headers")
            << false << QList<bool>{false, false} << false << false << true
            << "new mail: 2 arrived, 2 unread, 0 bulk, 1 with code" << QList<qint64>{101, 102};
    }

    // The sync hook stores the headers and reports them as new. The prefetch hook can then change
    // those records before the engine announces them.
    void newMailAnnouncement()
    {
        QFETCH(bool, firstSync);
        QFETCH(QList<bool>, readStates);
        QFETCH(bool, bulkFirst);
        QFETCH(bool, deleteFirst);
        QFETCH(bool, codeInBodyOfLast);
        QFETCH(QString, newMailLine);
        QFETCH(QList<qint64>, announcedUids);

        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.folder(account.id, FolderRole::inbox);
        QList<MessageRecord> stored;
        rig.sessions.onSync = [&](FakeSession &session, const FakeSyncCall &call) {
            SyncOutcome outcome;
            // Folders other than the inbox, and the reconciling second pass of the check, return
            // an empty outcome, so the headers are stored only once.
            if (call.folderId != *inbox.id || call.reconcile)
                return outcome;
            QList<MessageRecord> headers;
            for (int i = 0; i < readStates.size(); ++i) {
                // Uids run 101, 102 and so on, one per entry in readStates, with each entry's read
                // state.
                MessageRecord header = testMessage(account, inbox, 101 + i, QStringLiteral("t%1").arg(i), readStates[i]);
                header.isBulk = bulkFirst && i == 0;
                headers.append(header);
            }
            // The records returned by the store carry the ids that the prefetch hook later needs
            // for setBody and deleteMessages.
            stored = session.store->insertHeaders(headers, FolderRole::inbox);
            outcome.newMessages = stored;
            outcome.firstSync = firstSync;
            return outcome;
        };
        rig.sessions.onFetchBodies = [&](FakeSession &session, qint64 folderId, int) {
            if (folderId != *inbox.id || stored.isEmpty())
                return 0;
            // The body is written before the delete, so in no row does the body change touch the
            // deleted record.
            if (codeInBodyOfLast)
                session.store->setBody(*stored.last().id, QStringLiteral("Your code is 123456"), QString(),
                                       QStringLiteral("Your code"), QStringLiteral("123456"), false, 1);
            if (deleteFirst)
                session.store->deleteMessages({*stored.first().id});
            return 0;
        };
        MailEngine &engine = rig.makeEngine();
        engine.sync(account.id, true);

        const QStringList log = rig.logLines();
        // newInInbox counts every stored header, including ones deleted later. For example, three
        // headers give newInInbox=3, and a first sync gives 0.
        QCOMPARE(log.value(0), QStringLiteral("sync imap inboxOnly=true newInInbox=%1")
                                   .arg(firstSync ? 0 : readStates.size()));
        QCOMPARE(log.value(1), newMailLine);
        QList<qint64> announced;
        for (const NewMail &mail : std::as_const(rig.newMail)) {
            QVERIFY(!mail.snoozed);
            // An announced message's record must equal the stored one, so a message deleted by the
            // prefetch is never among them.
            for (const MessageRecord &message : mail.messages) {
                announced.append(message.uid);
                // The records as re-read after the prefetch.
                QCOMPARE(message, *rig.store->message(*message.id));
            }
        }
        QCOMPARE(announced, announcedUids);
        // All announced messages come in a single NewMail. When nothing qualifies, no NewMail is
        // emitted.
        QCOMPARE(rig.newMail.size(), announcedUids.isEmpty() ? 0 : 1);
    }

    // Each row makes one call throw an unreachable server error during a full sync. That sync
    // already has new inbox mail, so the row shows what the failed run leaves behind.
    void failedRun_data()
    {
        QTest::addColumn<QString>("failingCall"); // the journal text of the call that fails
        QTest::addColumn<bool>("shortText");
        // folderSyncs is the number of sync calls the journal shows for the failed run, and zero
        // means the run stopped at the listing.
        QTest::addColumn<int>("folderSyncs"); // the folders still visited
        QTest::newRow("listing folders") << "refreshFolders" << true << 0;
        // A server that cannot be reached fails the run, though the other
        // folders go on, and the backfill starts once the inbox's headers are in.
        QTest::newRow("the junk folder, after new inbox mail") << "sync junk" << false << 5;
        // A failed inbox prefetch round still lets the run visit the remaining folders.
        QTest::newRow("a prefetch round") << "fetchBodies inbox" << true << 5;
    }

    void failedRun()
    {
        QFETCH(QString, failingCall);
        QFETCH(bool, shortText);
        QFETCH(int, folderSyncs);

        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.folder(account.id, FolderRole::inbox);
        const Folder junk = rig.folder(account.id, FolderRole::junk);
        // This text is 164 characters, 150 x's and then "0123456789TAIL". The status keeps all of
        // it, but the log line below is cut short.
        const QString longText = QStringLiteral("x").repeated(150) + QStringLiteral("0123456789TAIL");
        // The error is thrown from inside a session hook, so it reaches the engine as a failure of
        // that session call.
        auto fail = [&] {
            throw MailError::server(shortText ? QStringLiteral("The server could not be reached.") : longText,
                                    MailError::Cause::unreachable);
        };
        // A first full sync that succeeds, then one with new inbox mail.
        MailEngine &engine = rig.makeEngine();
        // One successful run and a cleared journal leave only the failed run for the journal
        // checks that follow.
        engine.sync(account.id, false);
        rig.sessions.clearJournal();
        EngineRig fresh; // marks where the log stands

        rig.sessions.onRefreshFolders = [&](FakeSession &session) {
            if (failingCall == QLatin1String("refreshFolders"))
                fail();
            return session.store->folders(session.account.id);
        };
        rig.sessions.onSync = [&](FakeSession &session, const FakeSyncCall &call) {
            SyncOutcome outcome;
            // Every inbox sync stores a header with uid 900, so the failed run has new inbox mail
            // that must still not be announced.
            if (call.folderId == *inbox.id)
                outcome.newMessages = session.store->insertHeaders(
                    {testMessage(account, inbox, 900, QStringLiteral("t"))}, FolderRole::inbox);
            if (call.folderId == *junk.id && failingCall == QLatin1String("sync junk"))
                fail();
            return outcome;
        };
        rig.sessions.onFetchBodies = [&](FakeSession &, qint64 folderId, int) {
            if (folderId == *inbox.id && failingCall == QLatin1String("fetchBodies inbox"))
                fail();
            return 0;
        };
        // Notices from the first run are dropped before the failing run.
        rig.clearNotices();
        // Forget the first run so the next one lists folders again.
        rig.makeEngine();
        // This runs on the newly made engine, which has never synced, so it starts with
        // refreshFolders.
        rig.engine->sync(account.id, false);

        const AccountStatus status = rig.engine->status().value(account.id);
        QVERIFY(!status.syncing);
        QVERIFY(!status.progress);
        // The engine has no successful run of its own, and the failed run does not set lastSync.
        QVERIFY(!status.lastSync);
        QCOMPARE(*status.error, shortText ? QStringLiteral("The server could not be reached.") : longText);
        const QStringList log = fresh.logLines();
        const QString failedLine = log.filter(QStringLiteral("sync imap failed: ")).value(0);
        // Only the first 160 characters of the log text are kept, counted from server(" onward.
        // The 8-character prefix plus 150 x's gives 158 characters, so the logged text ends in
        // "01" and the TAIL is lost. The short text fits whole.
        QCOMPARE(failedLine, QStringLiteral("sync imap failed: ") +
                                 (shortText ? QStringLiteral("server(\"The server could not be reached.\")")
                                            : QStringLiteral("server(\"%1\")").arg(longText).left(160)));
        // A failed run writes no summary line, so the stored header 900 is never reported as new.
        QVERIFY(log.filter(QStringLiteral("newInInbox")).isEmpty());
        QVERIFY(rig.newMail.isEmpty());
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("sync")).size(), folderSyncs);
        // The backfill still runs after a failure that comes after the folders are visited. It is
        // missing only when the listing itself fails.
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("backfill")).isEmpty(), folderSyncs == 0);

        // The next full sync lists the folders again and clears the error
        // when it starts.
        rig.sessions.onRefreshFolders = {};
        // Empty hooks put the fake sessions back on their default behaviour, so the next run
        // succeeds.
        rig.sessions.onSync = {};
        rig.sessions.onFetchBodies = {};
        rig.sessions.clearJournal();
        rig.engine->sync(account.id, false);
        QCOMPARE(rig.sessions.journal(account.id).value(0), QStringLiteral("refreshFolders"));
        QVERIFY(!rig.engine->status().value(account.id).error);
    }

    // A password changed on the server, with real sessions: one refused
    // login per full sync and none for inbox checks, a read mark or the
    // watch, which would each try on two connections otherwise; the account
    // says why from the first refusal.
    void aRefusedSignInIsTriedOncePerFullSync()
    {
        // Real MailSession connections go to a local server that refuses every login, and its
        // logins() counts the attempts.
        Test::RefusingImapServer server;
        EngineRig rig;
        // The account kind "custom" is the word that appears in this account's "sync custom
        // failed:" log lines.
        Account account = rig.storeAccount(QStringLiteral("A"), QStringLiteral("custom"));
        account.imapHost = QStringLiteral("127.0.0.1");
        account.imapPort = server.port();
        rig.store->save(account);
        // A stored password makes the sessions actually attempt a login.
        rig.passwords.insert(account.id, QStringLiteral("secret"));
        const MessageRecord message =
            storeMessage(*rig.store, account, rig.folder(account.id, FolderRole::inbox), 7, QStringLiteral("t"));
        MailSession::Options options;
        options.watchSecondMs = 2;
        // The engine is built directly with the real session factory instead of through
        // makeEngine, so no fake sessions are involved.
        rig.engine = std::make_unique<MailEngine>(rig.store, false, MailSession::factory(options), rig.keychain(),
                                                  rig.clock);
        EngineRig fresh; // marks where the log stands
        auto failedRuns = [&] { return fresh.logLines().filter(QStringLiteral("sync custom failed: ")).size(); };
        // This is the status text expected after a refusal. It keeps the server's own words at the
        // end.
        const std::optional<QString> refused =
            QStringLiteral("The mail server did not accept this user name and password. If the service uses app "
                           "passwords, use one of those, not your normal password. The server said: "
                           "[AUTHENTICATIONFAILED] Authentication failed.");

        rig.engine->start();
        // Waits up to 30 seconds for the first full sync, started by start(), to fail.
        QTRY_COMPARE_WITH_TIMEOUT(failedRuns(), 1, 30000);
        QCOMPARE(rig.engine->status().value(account.id).error, refused);
        QTRY_VERIFY_WITH_TIMEOUT(fresh.logLines().contains(
                                     QStringLiteral("push custom: the sign-in was refused, the inbox watch stops")),
                                 30000);
        // The first full sync and the watch start together: each may have met it.
        const int first = server.logins();
        // The full sync and the inbox watch race on separate connections, so either one or two
        // logins may have reached the server.
        QVERIFY2(first == 1 || first == 2, qPrintable(QString::number(first)));

        // The read mark is kept while sign-in is refused, and it adds no login attempt, as the
        // unchanged count below shows.
        rig.engine->setRead(true, {message});
        for (int check = 1; check <= 3; ++check) {
            rig.engine->sync(account.id, true);
            // Each inbox check is logged as a failed run, taking the count to 2, 3 and then 4,
            // without another login reaching the server.
            QTRY_COMPARE_WITH_TIMEOUT(failedRuns(), 1 + check, 30000);
        }
        QCOMPARE(server.logins(), first);
        QVERIFY(rig.engine->hasUnsentFlags()); // kept for a sign-in that works
        QCOMPARE(rig.engine->status().value(account.id).error, refused);

        for (int sync = 1; sync <= 2; ++sync) {
            rig.engine->sync(account.id, false);
            // Each full sync tries exactly one login, bringing the failed runs to 5 and 6 and the
            // logins to first plus one and first plus two.
            QTRY_COMPARE_WITH_TIMEOUT(failedRuns(), 4 + sync, 30000);
            QCOMPARE(server.logins(), first + sync);
            QCOMPARE(rig.engine->status().value(account.id).error, refused);
        }
        // Ends the engine and its real sessions before the function returns.
        rig.engine.reset();
    }

    // Only the check's pass lacks reconcile, so only the check fails, while the full sync's passes
    // succeed.
    void failedInboxCheckBesideAFullSync()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        rig.sessions.onSync = [](FakeSession &, const FakeSyncCall &call) {
            if (!call.reconcile)
                throw MailError::server(QStringLiteral("Connection lost."), MailError::Cause::dropped);
            return SyncOutcome{};
        };
        MailEngine &engine = rig.makeEngine();
        rig.sessions.hold(QStringLiteral("sync"));
        engine.sync(account.id, false);
        engine.sync(account.id, true);
        // Both inbox syncs are held: the full sync's first, then the check's.
        QCOMPARE(rig.sessions.waiting(QStringLiteral("sync")), 2);
        rig.sessions.releaseOne(QStringLiteral("sync")); // the full sync's inbox
        rig.sessions.releaseOne(QStringLiteral("sync")); // the failing check
        // After the check fails, the status shows not syncing and no progress, even though the
        // full sync is still held on Sent.
        AccountStatus status = engine.status().value(account.id);
        QVERIFY(!status.syncing);
        QVERIFY(!status.progress);
        QCOMPARE(status.error, std::optional<QString>(QStringLiteral("Connection lost.")));

        // The full sync goes on: progress again at its next folder, and
        // its end does not clear the check's error.
        rig.sessions.releaseOne(QStringLiteral("sync"));
        QCOMPARE(engine.status().value(account.id).progress,
                 std::optional<QString>(QStringLiteral("Checking Archive")));
        rig.sessions.release(QStringLiteral("sync"));
        status = engine.status().value(account.id);
        QVERIFY(!status.syncing);
        // The full sync still stamps lastSync when it ends, and the check's error stays.
        QVERIFY(status.lastSync);
        QCOMPARE(status.error, std::optional<QString>(QStringLiteral("Connection lost.")));
    }

    // The warning follows the account: once its server does its work again
    // (an inbox check, a message's body, the inbox watch up again) the
    // warning goes, and the window hears of it.
    void warningGoesOnceTheServerAnswersAgain_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("an inbox check") << "inbox check";
        QTest::newRow("a message's body") << "body";
        QTest::newRow("the inbox watch back up") << "watch";
    }

    // Every sync and every body load throw while down is true. start() already fails, which sets
    // the warning before the first comparison.
    void warningGoesOnceTheServerAnswersAgain()
    {
        QFETCH(QString, answer);
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.folder(account.id, FolderRole::inbox);
        const MessageRecord message = storeMessage(*rig.store, account, inbox, 7, QStringLiteral("t"));
        const QString lost = QStringLiteral("The connection to the mail server was lost.");
        bool down = true;
        rig.sessions.onSync = [&](FakeSession &, const FakeSyncCall &) {
            if (down)
                throw MailError::server(lost, MailError::Cause::unreachable);
            return SyncOutcome{};
        };
        rig.sessions.onEnsureBody = [&](FakeSession &, qint64) {
            if (down)
                throw MailError::server(lost, MailError::Cause::unreachable);
        };
        MailEngine &engine = rig.makeEngine();
        engine.start();
        QCOMPARE(engine.status().value(account.id).error, std::optional<QString>(lost));

        // Still down: nothing that failed takes the warning away.
        engine.sync(account.id, true);
        // A failed body load keeps the warning just as a failed check does.
        finished(engine.loadBody(*message.id));
        QCOMPARE(engine.status().value(account.id).error, std::optional<QString>(lost));

        down = false;
        // Earlier notices are dropped, so the "changed" checked below must come from the warning
        // being cleared.
        rig.clearNotices();
        if (answer == QLatin1String("inbox check")) {
            engine.sync(account.id, true);
        } else if (answer == QLatin1String("body")) {
            finished(engine.loadBody(*message.id));
        } else {
            // The session whose watching flag is set is the one running the inbox watch. Calling
            // its onWatchUp acts as the watch coming back.
            std::shared_ptr<FakeSession> watched;
            for (const auto &session : rig.sessions.sessionsOf(account.id))
                if (session->watching)
                    watched = session;
            QVERIFY(watched && watched->onWatchUp);
            watched->onWatchUp();
        }
        // QTRY waits because clearing the warning may be queued rather than done at once.
        QTRY_VERIFY(!engine.status().value(account.id).error);
        QVERIFY(rig.notices().contains(QStringLiteral("changed")));
        QVERIFY(!engine.status().value(account.id).syncing);
    }

    // Window 400 is the inbox check's second, reconciling pass. When that pass fails, no status
    // entry, no extra log line and no notice is left behind.
    void failedSecondInboxPassLeavesNoTrace()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        rig.sessions.onSync = [](FakeSession &, const FakeSyncCall &call) {
            if (call.initialWindow == 400)
                throw MailError::server(QStringLiteral("Connection lost."), MailError::Cause::dropped);
            return SyncOutcome{};
        };
        MailEngine &engine = rig.makeEngine();
        engine.sync(account.id, true);
        QVERIFY(!engine.status().contains(account.id));
        QCOMPARE(rig.logLines(), QStringList{QStringLiteral("sync imap inboxOnly=true newInInbox=0")});
        QVERIFY(rig.notices().isEmpty());
    }

    // A folder the server refuses at every sync: the account's status names
    // it with the server's words, through inbox checks too, and everything
    // else of the run goes on as in a good one.
    void aFolderThatKeepsFailingIsNamedAndHoldsNothingBack()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.folder(account.id, FolderRole::inbox);
        const Folder archive = rig.folder(account.id, FolderRole::archive);
        // This message's body load is made to fail first, so the next full sync has a failed body
        // to fetch again.
        const qint64 failedBody = *storeMessage(*rig.store, account, inbox, 1, QStringLiteral("old")).id;
        const QString refusal =
            QStringLiteral("The mail server could not carry out a request. The server said: Internal error occurred.");
        // The status text names the folder in curly quotes and then gives the server's refusal.
        const QString named = QStringLiteral("The folder \u201cArchive\u201d could not be checked. ") + refusal;
        bool archiveFails = true;
        qint64 nextUid = 10;
        // Only the Archive sync fails. Each inbox pass with window 600 stores one new header, with
        // uids 10, 11 and so on.
        rig.sessions.onSync = [&](FakeSession &session, const FakeSyncCall &call) {
            if (call.folderId == *archive.id && archiveFails)
                throw MailError::server(refusal, MailError::Cause::refused);
            SyncOutcome outcome;
            if (call.folderId == *inbox.id && call.initialWindow == 600)
                outcome.newMessages = session.store->insertHeaders(
                    {testMessage(account, inbox, nextUid++, QStringLiteral("new"))}, FolderRole::inbox);
            return outcome;
        };
        rig.sessions.onEnsureBody = [&](FakeSession &, qint64) {
            throw MailError::server(refusal, MailError::Cause::refused);
        };
        MailEngine &engine = rig.makeEngine();
        // The body load fails through the throwing hook, which is then reset so later body loads
        // succeed.
        finished(engine.loadBody(failedBody));
        rig.sessions.clearJournal();
        rig.sessions.onEnsureBody = {};

        engine.sync(account.id, false);
        const QString archiveSync = QStringLiteral("sync %1 300 reconcile").arg(id(archive));
        const QStringList firstRun = rig.sessions.journal(account.id);
        QVERIFY(firstRun.contains(archiveSync));
        // The run goes past the failed Archive to the junk sync.
        QVERIFY(firstRun.contains(QStringLiteral("sync %1 100 reconcile").arg(id(rig.folder(account.id, FolderRole::junk)))));
        // The failed body is fetched again after the full sync, possibly later, so the test waits
        // up to 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(rig.sessions.journal(account.id).contains(QStringLiteral("ensureBody %1").arg(failedBody)),
                                 30000);
        QVERIFY(firstRun.contains(QStringLiteral("backfill %1 500").arg(id(inbox))));
        AccountStatus status = engine.status().value(account.id);
        QCOMPARE(status.error, std::optional<QString>(named));
        QVERIFY(!status.syncing);
        // The run still stamps lastSync even though the Archive error stays.
        QVERIFY(status.lastSync);
        // The new inbox mail is announced as after a good run.
        QCOMPARE(rig.newMail.size(), 1);
        QVERIFY(rig.logLines().contains(QStringLiteral("sync imap inboxOnly=false newInInbox=1")));

        engine.sync(account.id, true); // an inbox check, which does not visit the archive
        QCOMPARE(engine.status().value(account.id).error, std::optional<QString>(named));
        rig.sessions.clearJournal();
        // With the Archive still failing, the full sync keeps the named error and reuses the
        // stored folder list.
        engine.sync(account.id, false);
        QCOMPARE(engine.status().value(account.id).error, std::optional<QString>(named));
        // The folder list is not asked for again because of one folder.
        QVERIFY(!rig.sessions.journal(account.id).contains(QStringLiteral("refreshFolders")));

        archiveFails = false;
        // One full sync in which the Archive succeeds clears the named error.
        engine.sync(account.id, false);
        QVERIFY(!engine.status().value(account.id).error);
    }

    void changeNoticesFollowWhatChanged()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.folder(account.id, FolderRole::inbox);
        QList<MessageRecord> batch;
        qint64 removedByReconcile = 0;
        rig.sessions.onSync = [&](FakeSession &, const FakeSyncCall &call) {
            // The same batch is handed to every pass that gives a batch callback. Passes without a
            // callback get nothing.
            call.onBatch ? call.onBatch(batch) : void();
            SyncOutcome outcome;
            // Only the reconciling pass reports removals, and it reports the current value of
            // removedByReconcile.
            if (call.reconcile)
                outcome.removed = removedByReconcile;
            return outcome;
        };
        MailEngine &engine = rig.makeEngine();

        // Nothing new: an inbox check posts nothing, empty batches included.
        engine.sync(account.id, true);
        // With an empty batch and zero removed, no "changed" notice is posted.
        QCOMPARE(rig.notices(), QStringList());

        // A stored batch posts once, from the main thread's queue; so does
        // a deletion found by the reconciling pass.
        batch = {testMessage(account, inbox, 5, QStringLiteral("t"))};
        removedByReconcile = 1;
        engine.sync(account.id, true);
        // The notices are exactly two, one for the stored batch and one for the single removal.
        QCOMPARE(rig.notices(), (QStringList{QStringLiteral("changed"), QStringLiteral("changed")}));
    }

    // Each column is read one round at a time. QList::value returns 0 past the end, so a list that
    // runs out stops the rounds.
    void backfill_data()
    {
        QTest::addColumn<QList<int>>("added"); // per round; -1 fails
        QTest::addColumn<QList<int>>("bodies");
        QTest::addColumn<int>("rounds");
        // Round 1 adds 500 with no bodies, so it goes on. Round 2 adds nothing but finds 60
        // bodies, so it goes on. Round 3 has neither, so it stops at 3.
        QTest::newRow("until a round brings nothing") << QList<int>{500, 0, 0, 500} << QList<int>{0, 60, 0, 0} << 3;
        // Round 1 finds bodies only and goes on, and round 2 has nothing, which gives two rounds.
        QTest::newRow("bodies alone go on") << QList<int>{0, 0, 500} << QList<int>{60, 0, 0} << 2;
        // Every round adds 500, but the rounds stop at eight.
        QTest::newRow("at most eight rounds") << QList<int>(10, 500) << QList<int>(10, 0) << 8;
        // A failed round goes on to the next, which starts where the stored mail ends.
        QTest::newRow("a failed round goes on") << QList<int>{-1, 500} << QList<int>{-1, 0} << 3;
    }

    void backfill()
    {
        QFETCH(QList<int>, added);
        QFETCH(QList<int>, bodies);
        QFETCH(int, rounds);
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        int round = 0;
        int bodyRound = 0;
        // round counts every backfill call, including ones that throw.
        rig.sessions.onBackfill = [&](FakeSession &, qint64, int) {
            const int n = added.value(round++);
            if (n < 0)
                throw MailError::server(QStringLiteral("gone"));
            return n;
        };
        // Only 60-limit fetches are the backfill's body rounds. The folders' 25-limit rounds
        // return 0 and consume no entry.
        rig.sessions.onFetchBodies = [&](FakeSession &, qint64, int limit) {
            if (limit != 60)
                return 0;
            const int n = bodies.value(bodyRound++);
            if (n < 0)
                throw MailError::server(QStringLiteral("gone"));
            return n;
        };
        MailEngine &engine = rig.makeEngine();
        rig.clearNotices();
        engine.sync(account.id, false);
        QCOMPARE(round, rounds);
        // The body fetch runs in every round, even after a backfill round that failed.
        QCOMPARE(bodyRound, rounds);
        // A failing backfill round leaves no error in the status.
        QVERIFY(!engine.status().value(account.id).error); // the backfill writes no status
    }

    // Every backfill round adds 500, so the backfill would keep going, and its first round is
    // held.
    void oneBackfillAtATimeAndCancelledWithItsAccount()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        rig.sessions.onBackfill = [](FakeSession &, qint64, int) { return 500; };
        rig.sessions.hold(QStringLiteral("backfill"));
        MailEngine &engine = rig.makeEngine();
        engine.sync(account.id, false);
        // The first run ended with its backfill still held, so this request runs instead of being
        // dropped.
        engine.sync(account.id, false);
        // Ten syncs are two runs of five folder syncs each, and the second run started no second
        // backfill.
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("sync")).size(), 10);
        QCOMPARE(rig.sessions.waiting(QStringLiteral("backfill")), 1);

        rig.sessions.releaseOne(QStringLiteral("backfill"));
        // After the released round, the next round starts, which is the second backfill call, and
        // it waits in turn.
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("backfill")).size(), 2);
        QCOMPARE(rig.sessions.waiting(QStringLiteral("backfill")), 1);

        // Removal cancels it: no round after the one under way.
        engine.removeAccount(account.id);
        rig.sessions.release(QStringLiteral("backfill"));
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("backfill")).size(), 2);
        // Only the first round's 60-limit body fetch ran. The round released after removal is
        // followed by no body fetch.
        QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("fetchBodies")).filter(QStringLiteral(" 60")).size(), 1);
    }
};

// Runs the tests with a QCoreApplication, without a GUI application.
QTEST_GUILESS_MAIN(EngineSyncTest)
#include "tst_engine_sync.moc"
