// Read and flag state (local at once, pushed per folder in the background)
// and snooze with its wake-up.

#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"
#include "Records/MailError.h"
#include "Store/Store.h"

#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

using namespace Velk;
using namespace Velk::Testing;

namespace {

// Three stored messages in thread "t1": uid 1 read and uid 2 unread in the inbox, uid 3 read in
// Sent; the engine is made last so it lists the account.
struct Mailbox {
    EngineRig rig;
    Account account;
    Folder inbox, sent;
    MessageRecord readInbox, unreadInbox, readSent;

    explicit Mailbox(bool offline = false)
    {
        account = rig.storeAccount(QStringLiteral("A"));
        inbox = rig.folder(account.id, FolderRole::inbox);
        sent = rig.folder(account.id, FolderRole::sent);
        readInbox = storeMessage(*rig.store, account, inbox, 1, QStringLiteral("t1"), true);
        unreadInbox = storeMessage(*rig.store, account, inbox, 2, QStringLiteral("t1"), false);
        readSent = storeMessage(*rig.store, account, sent, 3, QStringLiteral("t1"), true);
        rig.makeEngine(offline);
    }
    // Returns whatever engine rig holds now, so after a second makeEngine it is the new one.
    MailEngine &engine() { return *rig.engine; }
    // The MessageRecord fields are snapshots from insertion; this rereads the current state from
    // the store.
    MessageRecord stored(const MessageRecord &message) const { return *rig.store->message(*message.id); }
};

// Counts the activity rows of one kind; when amount is given it ends up holding the amount of the
// last row read, e.g. two "snoozed" rows with amounts 1 and 2 give 2 and amount 2.
qint64 activityCount(Store &store, const QString &kind, qint64 *amount = nullptr)
{
    qint64 rows = 0;
    store.db().read([&](Sql::Connection &db) {
        auto select = db.prepare("SELECT amount FROM activity WHERE kind = ?");
        select.bind(1, kind);
        while (select.step()) {
            ++rows;
            if (amount)
                *amount = select.int64(0);
        }
    });
    return rows;
}

} // namespace

class EngineFlagsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        VelkLog::setURL(m_dir.filePath(QStringLiteral("engine.log")));
    }

    void readState_data()
    {
        QTest::addColumn<bool>("read");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<int>("notices");
        // Marking all three read sends only uid 2, the one unread message; journal entries read
        // "setFlag ±flag uids folder".
        QTest::newRow("marking read: only the unread one changes")
            << true << QStringList{QStringLiteral("setFlag +seen 2 INBOX")} << 1;
        // Marking unread changes uid 1 in INBOX and uid 3 in Sent, one command per folder, while
        // the whole call gives one notice.
        QTest::newRow("marking unread: one command per folder")
            << false << QStringList{QStringLiteral("setFlag -seen 1 INBOX"), QStringLiteral("setFlag -seen 3 Sent")}
            << 1;
    }

    void readState()
    {
        QFETCH(bool, read);
        QFETCH(QStringList, commands);
        QFETCH(int, notices);
        Mailbox box;
        box.engine().setRead(read, {box.readInbox, box.unreadInbox, box.readSent});
        for (const auto &message : {box.readInbox, box.unreadInbox, box.readSent})
            QCOMPARE(box.stored(message).isRead, read);
        QCOMPARE(box.rig.sessions.journal(box.account.id), commands);
        QCOMPARE(box.rig.notices().size(), notices);
    }

    // Every given message already has the wanted state, so no session is made and no notice is
    // sent.
    void markingAlreadyReadMailDoesNothing()
    {
        Mailbox box;
        box.engine().setRead(true, {box.readInbox, box.readSent});
        QVERIFY(box.rig.sessions.made.isEmpty());
        QVERIFY(box.rig.notices().isEmpty());
    }

    // Unlike read state, flagging sends a command for a message already flagged, so INBOX uid 1
    // appears twice.
    void flaggingCountsEveryMessage()
    {
        Mailbox box;
        box.engine().setFlagged(true, {box.readInbox});
        box.engine().setFlagged(true, {box.readInbox, box.readSent});
        QVERIFY(box.stored(box.readSent).isFlagged);
        QCOMPARE(box.rig.sessions.journal(box.account.id),
                 (QStringList{QStringLiteral("setFlag +flagged 1 INBOX"), QStringLiteral("setFlag +flagged 1 INBOX"),
                              QStringLiteral("setFlag +flagged 3 Sent")}));
        // One notice per call.
        QCOMPARE(box.rig.notices().size(), 2);
        // An empty list gives no notice and no command.
        box.engine().setFlagged(true, {});
        QCOMPARE(box.rig.notices().size(), 2);
    }

    void offlineChangesStayLocal()
    {
        // Offline: both changes land in the store and give a notice each, with no session and no
        // account status.
        Mailbox box(true);
        box.engine().setRead(true, {box.unreadInbox});
        box.engine().setFlagged(true, {box.unreadInbox});
        QVERIFY(box.stored(box.unreadInbox).isRead);
        QVERIFY(box.stored(box.unreadInbox).isFlagged);
        QVERIFY(box.rig.sessions.made.isEmpty());
        QCOMPARE(box.rig.notices().size(), 2);
        QVERIFY(box.engine().status().isEmpty());
    }

    void failedPushKeepsTheLocalState()
    {
        Mailbox box;
        box.rig.sessions.onSetFlag = [](FakeSession &, SystemFlag, const QList<qint64> &, const QString &, bool) {
            // Thrown without a cause argument, a failure that the later tests show is neither kept
            // nor retried.
            throw MailError::server(QStringLiteral("The connection to the server was lost."));
        };
        box.engine().setRead(true, {box.unreadInbox});
        QVERIFY(box.stored(box.unreadInbox).isRead);
        // The account error names the message by its subject in curly quotes, followed by the
        // server's sentence.
        QCOMPARE(box.engine().status().value(box.account.id).error,
                 std::optional<QString>(QStringLiteral("A change to \u201cMessage 2\u201d could not be saved to the "
                                                       "server. The connection to the server was lost.")));
        QCOMPARE(box.rig.notices(), (QStringList{QStringLiteral("changed"), QStringLiteral("changed")}));
        // Nothing is kept to send again: the local state stays, but the change is dropped.
        QVERIFY(!box.engine().hasUnsentFlags());
    }

    // A change the server could not take because it was away is kept: the
    // syncs in between leave the user's state alone, and it is sent again
    // once the server answers. One the server dropped the connection on goes
    // again only with a sync that worked; one the server refuses ends there.
    void aChangeTheServerDidNotTakeReachesItWhenItAnswers_data()
    {
        QTest::addColumn<MailError::Cause>("cause");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("saidAtOnce");
        QTest::addColumn<bool>("sentByInboxCheck");
        // Unreachable: kept, reported at once and sent again by the first inbox check once the
        // server answers.
        QTest::newRow("server away") << MailError::Cause::unreachable << true << true << true;
        // Dropped: kept, not reported at once, and sent again only by a full sync.
        QTest::newRow("connection lost") << MailError::Cause::dropped << true << false << false;
        // Refused: reported at once and not kept, so the server's state wins at the next sync.
        QTest::newRow("refused") << MailError::Cause::refused << false << true << false;
    }
    void aChangeTheServerDidNotTakeReachesItWhenItAnswers()
    {
        QFETCH(MailError::Cause, cause);
        QFETCH(bool, kept);
        QFETCH(bool, saidAtOnce);
        QFETCH(bool, sentByInboxCheck);
        Mailbox box;
        bool serverUp = false;
        bool serverSeen = false; // the server's Seen of message 2
        box.rig.sessions.onSetFlag = [&](FakeSession &, SystemFlag, const QList<qint64> &, const QString &,
                                         bool enabled) {
            if (!serverUp)
                throw MailError::server(QStringLiteral("The connection to the mail server was lost."), cause);
            serverSeen = enabled;
        };
        // On a reconciling inbox sync the server reports uid 1 as read and uid 2 as serverSeen.
        box.rig.sessions.onSync = [&](FakeSession &session, const FakeSyncCall &call) {
            if (call.reconcile && call.folderId == *box.inbox.id)
                session.store->reconcile(*box.inbox.id, {{1, {true, false, false}}, {2, {serverSeen, false, false}}},
                                         {1, 2});
            return SyncOutcome{};
        };
        auto pushes = [&] { return box.rig.sessions.journal(box.account.id, QStringLiteral("setFlag")).size(); };
        // A full sync is done once the account has a lastSync and is no longer syncing.
        auto fullSync = [&] {
            box.engine().sync(box.account.id, false);
            QTRY_VERIFY_WITH_TIMEOUT(box.engine().status().value(box.account.id).lastSync, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!box.engine().status().value(box.account.id).syncing, 30000);
        };

        box.engine().setRead(true, {box.unreadInbox});
        QCOMPARE(box.engine().status().value(box.account.id).error.has_value(), saidAtOnce);
        // The server still has it unread; the reconcile keeps the user's state
        // while the change waits, and the sync's end tries it again.
        fullSync();
        // For kept causes the reconcile leaves uid 2 read against the server's unread; for refused
        // the server's unread is taken.
        QCOMPARE(box.stored(box.unreadInbox).isRead, kept);
        // A kept change is tried again at the end of the sync, making two pushes; a refused one
        // stays at one.
        QCOMPARE(pushes(), kept ? 2 : 1);
        QCOMPARE(box.engine().hasUnsentFlags(), kept);

        // The server answers: the change goes out once more.
        serverUp = true;
        box.engine().sync(box.account.id, true);
        QTRY_VERIFY_WITH_TIMEOUT(!box.engine().status().value(box.account.id).syncing, 30000);
        // A dropped change waits for a full sync, so the inbox check sent nothing and a full sync
        // follows.
        if (!sentByInboxCheck) {
            QCOMPARE(pushes(), kept ? 2 : 1);
            fullSync();
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverSeen, kept, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!box.engine().hasUnsentFlags(), 30000);
        // A kept change is pushed a third time and succeeds; a refused one was never retried.
        QCOMPARE(pushes(), kept ? 3 : 1);
        QVERIFY(box.stored(box.unreadInbox).isRead == kept);

        // Taken by the server, it holds nothing back: a change made elsewhere
        // comes in with the next sync.
        serverSeen = !kept;
        fullSync();
        // With nothing waiting, the next sync takes the server's value.
        QCOMPARE(box.stored(box.unreadInbox).isRead, !kept);
        QCOMPARE(pushes(), kept ? 3 : 1);
    }

    // A server that drops the connection on the command of a change, and
    // answers everything else: the change goes again only at syncs that
    // worked, a few times in all, and is then given up and said once. A
    // refusal costs one command.
    void aChangeTheServerFailsOnCostsLittle_data()
    {
        QTest::addColumn<MailError::Cause>("cause");
        QTest::addColumn<int>("commands");
        QTest::newRow("connection dropped") << MailError::Cause::dropped << 6;
        QTest::newRow("refused") << MailError::Cause::refused << 2;
    }
    void aChangeTheServerFailsOnCostsLittle()
    {
        QFETCH(MailError::Cause, cause);
        QFETCH(int, commands);
        Mailbox box;
        const QString words = QStringLiteral("The mail server closed the connection.");
        box.rig.sessions.onSetFlag = [&](FakeSession &, SystemFlag, const QList<qint64> &, const QString &, bool) {
            throw MailError::server(words, cause);
        };
        auto pushes = [&] { return box.rig.sessions.journal(box.account.id, QStringLiteral("setFlag")).size(); };
        QStringList said; // each new sentence the account showed
        // Appends each new error sentence the account shows, and an empty string when a shown
        // error goes away.
        auto note = [&] {
            const std::optional<QString> error = box.engine().status().value(box.account.id).error;
            if (error && (said.isEmpty() || said.last() != *error))
                said.append(*error);
            else if (!error && !said.isEmpty() && !said.last().isEmpty())
                said.append(QString());
        };
        box.engine().setFlagged(true, {box.readInbox});
        box.engine().setRead(true, {box.unreadInbox});
        note();
        // One command each for the flag and the read change.
        QCOMPARE(pushes(), 2);
        // Five rounds of three inbox checks and one full sync each.
        for (int round = 0; round < 5; ++round) {
            for (int check = 0; check < 3; ++check) {
                box.engine().sync(box.account.id, true);
                QTRY_VERIFY_WITH_TIMEOUT(!box.engine().status().value(box.account.id).syncing, 30000);
                note();
            }
            box.engine().sync(box.account.id, false);
            QTRY_VERIFY_WITH_TIMEOUT(box.engine().status().value(box.account.id).lastSync, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!box.engine().status().value(box.account.id).syncing, 30000);
            note();
        }
        // Dropped costs 6: each of the two changes is sent at first and then at the end of two
        // good full syncs before being given up; refused costs only the first 2.
        QCOMPARE(pushes(), commands);
        // Each change given up is said once, in the server's words.
        const QStringList notices = said.filter(words);
        QVERIFY(!notices.isEmpty());
        // No sentence appears twice in a row of notices, so each change given up is reported once.
        QCOMPARE(QSet<QString>(notices.cbegin(), notices.cend()).size(), notices.size());
        QVERIFY(!box.engine().hasUnsentFlags());
        // The user's state stays as it was set.
        QVERIFY(box.stored(box.readInbox).isFlagged);
        QVERIFY(box.stored(box.unreadInbox).isRead);
    }

    // A change given up names its message and the server's words, and the
    // notice outlasts the inbox checks and the start of the next full sync;
    // that sync, ending well, takes it away.
    void aChangeGivenUpIsSaidUntilTheNextGoodFullSync_data()
    {
        QTest::addColumn<MailError::Cause>("cause");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("notice");
        const QString words = QStringLiteral("The mail server closed the connection. The server said: bye");
        QTest::newRow("dropped too often")
            << MailError::Cause::dropped << QStringLiteral("Lunch on Friday")
            << QStringLiteral("A change to \u201cLunch on Friday\u201d could not be saved to the server. ") + words;
        QTest::newRow("refused") << MailError::Cause::refused << QStringLiteral("Lunch on Friday")
                                 << QStringLiteral("A change to \u201cLunch on Friday\u201d could not be saved to "
                                                   "the server. ") + words;
        QTest::newRow("refused, no subject")
            << MailError::Cause::refused << QString()
            << QStringLiteral("A change could not be saved to the server. ") + words;
    }
    void aChangeGivenUpIsSaidUntilTheNextGoodFullSync()
    {
        QFETCH(MailError::Cause, cause);
        QFETCH(QString, subject);
        QFETCH(QString, notice);
        Mailbox box;
        // Uid 4 gets the row's subject; an empty subject gives the notice without a quoted name.
        MessageRecord message = testMessage(box.account, box.inbox, 4, QStringLiteral("t4"));
        message.subject = subject;
        message = box.rig.store->insertHeaders({message}, FolderRole::inbox).value(0);
        box.rig.sessions.onSetFlag = [&](FakeSession &, SystemFlag, const QList<qint64> &, const QString &, bool) {
            throw MailError::server(QStringLiteral("The mail server closed the connection. The server said: bye"),
                                    cause);
        };
        const QString id = box.account.id;
        auto error = [&] { return box.engine().status().value(id).error; };
        auto fullSync = [&] {
            box.engine().sync(id, false);
            QTRY_VERIFY_WITH_TIMEOUT(box.engine().status().value(id).lastSync, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!box.engine().status().value(id).syncing, 30000);
        };

        box.engine().setFlagged(true, {message});
        // A dropped change is not reported at once; two good full syncs use up its retries before
        // the notice appears.
        if (cause == MailError::Cause::dropped) {
            QVERIFY(!error());
            fullSync();
            fullSync();
        }
        QTRY_COMPARE_WITH_TIMEOUT(error(), std::optional<QString>(notice), 30000);
        QVERIFY(!box.engine().hasUnsentFlags());

        // An inbox check that worked, its reconciling pass included.
        box.rig.sessions.clearJournal();
        box.engine().sync(id, true);
        // Waits for both sync entries of the inbox check before checking that the notice survived
        // it.
        QTRY_COMPARE_WITH_TIMEOUT(box.rig.sessions.journal(id, QStringLiteral("sync")).size(), 2, 30000);
        QCOMPARE(error(), std::optional<QString>(notice));

        // The held full sync has started but cannot end, so the notice must still show while
        // syncing.
        box.rig.sessions.hold(QStringLiteral("sync"));
        box.engine().sync(id, false);
        QTRY_COMPARE_WITH_TIMEOUT(box.rig.sessions.waiting(QStringLiteral("sync")), 1, 30000);
        QVERIFY(box.engine().status().value(id).syncing);
        QCOMPARE(error(), std::optional<QString>(notice));
        box.rig.sessions.release(QStringLiteral("sync"));
        QTRY_VERIFY_WITH_TIMEOUT(!box.engine().status().value(id).syncing, 30000);
        // The full sync ending well clears the notice entirely.
        QCOMPARE(error(), std::nullopt);
        // The user's state stays until a sync takes the server's.
        QVERIFY(box.stored(message).isFlagged);
    }

    // A server that made the change before it dropped the connection: the
    // sync's flags show the change made, and it ends there, unsaid and not
    // sent again.
    void aChangeTheServerHoldsIsNotSaid()
    {
        Mailbox box;
        bool serverFlagged = false;
        box.rig.sessions.onSetFlag = [&](FakeSession &, SystemFlag, const QList<qint64> &, const QString &,
                                         bool enabled) {
            // The server applies the flag and then drops the connection.
            serverFlagged = enabled;
            throw MailError::server(QStringLiteral("The mail server closed the connection."),
                                    MailError::Cause::dropped);
        };
        box.rig.sessions.onSync = [&](FakeSession &session, const FakeSyncCall &call) {
            if (call.reconcile && call.folderId == *box.inbox.id)
                session.store->reconcile(*box.inbox.id, {{1, {true, serverFlagged, false}}, {2, {false, false, false}}},
                                         {1, 2});
            return SyncOutcome{};
        };
        box.engine().setFlagged(true, {box.readInbox});
        // Three full syncs, none reporting an error and none sending the flag again; one setFlag
        // in all.
        for (int sync = 0; sync < 3; ++sync) {
            box.engine().sync(box.account.id, false);
            QTRY_VERIFY_WITH_TIMEOUT(box.engine().status().value(box.account.id).lastSync, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!box.engine().status().value(box.account.id).syncing, 30000);
            QCOMPARE(box.engine().status().value(box.account.id).error, std::nullopt);
        }
        QCOMPARE(box.rig.sessions.journal(box.account.id, QStringLiteral("setFlag")).size(), 1);
        QVERIFY(!box.engine().hasUnsentFlags());
        QVERIFY(box.stored(box.readInbox).isFlagged);
    }

    // Changes made while the server is away are kept in the store: a new
    // engine on it (the next start) holds them against the syncs and sends
    // them together once the server answers, one command per flag and state.
    void waitingChangesOutliveTheEngine()
    {
        Mailbox box;
        const MessageRecord third = storeMessage(*box.rig.store, box.account, box.inbox, 4, QStringLiteral("t4"));
        bool serverUp = false;
        // Server flags by uid; uid 4 starts flagged, uid 2 unread and unflagged.
        QHash<qint64, ServerFlags> server{{1, {true, false, false}}, {2, {false, false, false}}, {4, {false, true, false}}};
        box.rig.sessions.onSetFlag = [&](FakeSession &, SystemFlag flag, const QList<qint64> &uids, const QString &,
                                         bool enabled) {
            if (!serverUp)
                throw MailError::server(QStringLiteral("Away."), MailError::Cause::unreachable);
            for (qint64 uid : uids)
                (flag == SystemFlag::seen ? server[uid].isRead : server[uid].isFlagged) = enabled;
        };
        box.rig.sessions.onSync = [&](FakeSession &session, const FakeSyncCall &call) {
            if (call.reconcile && call.folderId == *box.inbox.id)
                session.store->reconcile(*box.inbox.id, server, {1, 4});
            return SyncOutcome{};
        };
        // Three waiting changes: uid 2 read, uids 1 and 2 flagged, uid 4 unflagged.
        box.engine().setRead(true, {box.unreadInbox});
        box.engine().setFlagged(true, {box.readInbox, box.unreadInbox});
        box.engine().setFlagged(false, {third});
        // The quit tries them once, and they stay.
        finished(box.engine().flush());
        QVERIFY(box.engine().hasUnsentFlags());

        // A new engine on the same store, which is all that carries the waiting changes over.
        box.rig.makeEngine();
        box.rig.sessions.clearJournal();
        box.engine().start();
        QTRY_VERIFY_WITH_TIMEOUT(box.engine().status().value(box.account.id).lastSync, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!box.engine().status().value(box.account.id).syncing, 30000);
        // The reconciling sync leaves uid 2 read and flagged and uid 4 unflagged although the
        // server reports otherwise.
        QVERIFY(box.stored(box.unreadInbox).isRead);
        QVERIFY(box.stored(box.unreadInbox).isFlagged);
        QVERIFY(!box.stored(third).isFlagged);

        serverUp = true;
        box.rig.sessions.clearJournal();
        box.engine().sync(box.account.id, true);
        QTRY_VERIFY_WITH_TIMEOUT(!box.engine().hasUnsentFlags(), 30000);
        // Sent together: one command per flag and state, uids 1 and 2 sharing the flagged one.
        QCOMPARE(box.rig.sessions.journal(box.account.id, QStringLiteral("setFlag")),
                 (QStringList{QStringLiteral("setFlag +seen 2 INBOX"), QStringLiteral("setFlag +flagged 1,2 INBOX"),
                              QStringLiteral("setFlag -flagged 4 INBOX")}));
        QCOMPARE(server.value(2), (ServerFlags{true, true, false}));
        QCOMPARE(server.value(1), (ServerFlags{true, true, false}));
        QCOMPARE(server.value(4), (ServerFlags{false, false, false}));
    }

    // At quit every change still waiting for the server is tried again,
    // each message with its latest state only; a server still away is
    // tried once, not once a change.
    void quitSendsTheLatestOfWaitingChanges()
    {
        Mailbox box;
        bool serverUp = false;
        box.rig.sessions.onSetFlag = [&](FakeSession &, SystemFlag, const QList<qint64> &, const QString &, bool) {
            if (!serverUp)
                throw MailError::server(QStringLiteral("Connection lost."), MailError::Cause::unreachable);
        };
        box.engine().setRead(true, {box.unreadInbox});
        box.engine().setFlagged(true, {box.readInbox});
        // box.stored gives uid 2 as now read; the snapshot in unreadInbox is still unread, and
        // passing it would look like no change, as markingAlreadyReadMailDoesNothing shows.
        box.engine().setRead(false, {box.stored(box.unreadInbox)});
        QVERIFY(box.engine().hasUnsentFlags());
        box.rig.sessions.clearJournal();
        finished(box.engine().flush());
        // Server away: a single command is tried before giving up for this quit, not one per
        // change.
        QCOMPARE(box.rig.sessions.journal(box.account.id).size(), 1);
        QVERIFY(box.engine().hasUnsentFlags());

        box.rig.sessions.clearJournal();
        serverUp = true;
        finished(box.engine().flush());
        // Only the latest state of uid 2 is sent: -seen, with no +seen before it.
        QCOMPARE(box.rig.sessions.journal(box.account.id),
                 (QStringList{QStringLiteral("setFlag +flagged 1 INBOX"), QStringLiteral("setFlag -seen 2 INBOX")}));
        QVERIFY(!box.engine().hasUnsentFlags());
        QVERIFY(!box.stored(box.unreadInbox).isRead);

        // A server that hangs is given ten seconds, not its time-outs.
        box.rig.sessions.hold(QStringLiteral("setFlag"));
        box.engine().setFlagged(false, {box.readInbox});
        QObject waiting; // the time moves on inside the wait, never after it
        // Advancing the clock by ten seconds from a zero timer moves the time while flush is
        // already waiting.
        QTimer::singleShot(0, &waiting, [&] { box.rig.clock->advance(10); });
        finished(box.engine().flush());
        // flush gave up on the held command, and the change is still waiting.
        QVERIFY(box.engine().hasUnsentFlags());
        box.rig.sessions.release(QStringLiteral("setFlag"));
        // Once released, the held command finishes and nothing is left waiting.
        QTRY_VERIFY_WITH_TIMEOUT(!box.engine().hasUnsentFlags(), 30000);

        // A staged archive and a flag change share the same ten seconds: the
        // quit does not wait out a server that never answers the move.
        box.rig.sessions.hold(QStringLiteral("move"));
        box.engine().setFlagged(true, {box.readInbox});
        // archive stages a move of thread "t1" and reports true.
        QVERIFY(box.engine().archive({QStringLiteral("t1")}));
        QTimer::singleShot(0, &waiting, [&] { box.rig.clock->advance(10); });
        finished(box.engine().flush());
        // The move is still held in the fake session after flush returned, while locally the
        // message is already hidden.
        QCOMPARE(box.rig.sessions.waiting(QStringLiteral("move")), 1);
        QVERIFY(box.rig.store->message(*box.readInbox.id)->hidden);
    }

    // A flag set while the server was away, then the conversation archived
    // once it is back: the flag goes before the move, so the copy at its new
    // place has it; a flag the server dropped the connection on goes along
    // with the copy, still waiting. The user's move is not the server's
    // change.
    void aFlagWaitingGoesWithTheArchive_data()
    {
        QTest::addColumn<MailError::Cause>("firstFailure");
        QTest::addColumn<bool>("sentFirst");
        QTest::newRow("sent before the move") << MailError::Cause::unreachable << true;
        QTest::newRow("carried along") << MailError::Cause::dropped << false;
    }
    void aFlagWaitingGoesWithTheArchive()
    {
        QFETCH(MailError::Cause, firstFailure);
        QFETCH(bool, sentFirst);
        Mailbox box;
        const Folder archive = box.rig.folder(box.account.id, FolderRole::archive);
        bool serverUp = false;
        QHash<qint64, bool> serverFlagged;
        QList<MessageRecord> archivedOnServer;
        box.rig.sessions.onSetFlag = [&](FakeSession &, SystemFlag, const QList<qint64> &uids, const QString &,
                                         bool enabled) {
            // In the dropped row every setFlag fails, even after the server is up.
            if (!serverUp || firstFailure == MailError::Cause::dropped)
                throw MailError::server(QStringLiteral("Lost."), firstFailure);
            for (qint64 uid : uids)
                serverFlagged[uid] = enabled;
        };
        // Builds the archive copies as the server would, uid 100 plus the old uid, carrying the
        // messageId and the server's flag.
        box.rig.sessions.onMove = [&](FakeSession &, const QList<qint64> &uids, const QString &, const QString &) {
            for (qint64 uid : uids) {
                const MessageRecord original = *box.rig.store->message(uid == 1 ? *box.readInbox.id
                                                                                : *box.unreadInbox.id);
                MessageRecord copy = testMessage(box.account, archive, 100 + uid, QStringLiteral("t1"));
                copy.messageId = original.messageId;
                copy.isFlagged = serverFlagged.value(uid);
                archivedOnServer.append(copy);
            }
        };
        // An archive folder sync brings in the copies the moves made.
        box.rig.sessions.onSync = [&](FakeSession &session, const FakeSyncCall &call) {
            SyncOutcome outcome;
            if (call.folderId == *archive.id)
                outcome.newMessages = session.store->insertHeaders(archivedOnServer, FolderRole::archive);
            return outcome;
        };
        // Flagged while the server is down, so the change is waiting when the archive runs.
        box.engine().setFlagged(true, {box.unreadInbox});
        serverUp = true;
        box.rig.sessions.clearJournal();
        QVERIFY(box.engine().archive({QStringLiteral("t1")}));
        // Passing the undo window lets the staged archive run.
        box.rig.clock->advance(box.engine().undoWindow());
        QTRY_VERIFY_WITH_TIMEOUT(!box.rig.sessions.journal(box.account.id, QStringLiteral("sync")).isEmpty(), 30000);

        // Folder lookup, the move of uids 2 and 1, then a reconciling sync of the archive; a
        // waiting unreachable change goes before the move, a dropped one is not sent.
        QStringList expected{QStringLiteral("archiveFolder"), QStringLiteral("move 2,1 INBOX>Archive"),
                             QStringLiteral("sync %1 400 reconcile").arg(*archive.id)};
        if (sentFirst)
            expected.insert(1, QStringLiteral("setFlag +flagged 2 INBOX"));
        QCOMPARE(box.rig.sessions.journal(box.account.id), expected);
        const QList<MessageRecord> moved =
            box.rig.store->copiesInFolder(box.account.id, *archive.id, box.unreadInbox.messageId);
        QCOMPARE(moved.size(), 1);
        // Flagged in both rows: from the server when sent first, otherwise from the waiting change
        // carried onto the copy.
        QVERIFY(moved[0].isFlagged);
        QCOMPARE(serverFlagged.value(2), sentFirst);
        QCOMPARE(box.engine().hasUnsentFlags(), !sentFirst);
        // The archive is not reported as a change made on the server.
        QVERIFY(!box.engine().status().value(box.account.id).error.value_or(QString()).contains(u"changed on the server"));
    }

    void snoozeMarksInboxCopiesOnly()
    {
        Mailbox box;
        // One hour past the rig's fake clock.
        const QDateTime until = box.rig.clock->nowDate().addSecs(3600);
        box.engine().snooze({QStringLiteral("t1")}, until);
        QCOMPARE(box.stored(box.readInbox).snoozedUntil, secondsFromDate(until));
        QCOMPARE(box.stored(box.unreadInbox).snoozedUntil, secondsFromDate(until));
        // The Sent copy of the thread is left unsnoozed.
        QCOMPARE(box.stored(box.readSent).snoozedUntil, 0.0);
        QCOMPARE(box.rig.store->count(MailboxScope::snoozed()), 1);
        // The snoozed inbox messages no longer count in the inbox total.
        QCOMPARE(box.rig.store->unreadCounts().inboxTotal, 0);
        QCOMPARE(box.rig.notices(), QStringList{QStringLiteral("changed")});
        // Snoozing is local only: no session is made.
        QVERIFY(box.rig.sessions.made.isEmpty());

        // Threads without inbox copies still count in the event.
        qint64 amount = 0;
        box.engine().snooze({QStringLiteral("nothing"), QStringLiteral("either")}, until);
        // Two rows, one per snooze call; the last amount is 2, the number of threads given though
        // none has inbox copies.
        QCOMPARE(activityCount(*box.rig.store, QStringLiteral("snoozed"), &amount), 2);
        QCOMPARE(amount, 2);
        QCOMPARE(box.rig.notices().size(), 2);

        box.engine().unsnooze({QStringLiteral("t1")});
        QCOMPARE(box.stored(box.readInbox).snoozedUntil, 0.0);
        // Unsnooze clears the time and leaves read state as it was, adding no activity row.
        QCOMPARE(box.stored(box.unreadInbox).snoozedUntil, 0.0);
        QVERIFY(box.stored(box.readInbox).isRead);
        QVERIFY(!box.stored(box.unreadInbox).isRead);
        QCOMPARE(activityCount(*box.rig.store, QStringLiteral("snoozed")), 2);
    }

    void wakeUp()
    {
        Mailbox box;
        // Thread t1 wakes 45 seconds from now; t4 gets an hour.
        box.engine().snooze({QStringLiteral("t1")}, box.rig.clock->nowDate().addSecs(45));
        const MessageRecord later = storeMessage(*box.rig.store, box.account, box.inbox, 4, QStringLiteral("t4"));
        box.engine().snooze({QStringLiteral("t4")}, box.rig.clock->nowDate().addSecs(3600));
        // Snapshots taken before the wake-up changes them, compared with the new-mail event below.
        const MessageRecord snoozedRead = box.stored(box.readInbox);
        const MessageRecord snoozedUnread = box.stored(box.unreadInbox);
        box.engine().start();
        box.rig.clearNotices();
        box.rig.sessions.clearJournal();

        // Thirty seconds is before the 45-second wake time, so nothing may happen.
        box.rig.clock->advance(30);
        QTest::qWait(50);
        QVERIFY(box.rig.notices().isEmpty());
        // Sixty seconds in, t1 wakes: its change, the new-mail event and a further change are
        // reported.
        box.rig.clock->advance(30);
        QTRY_COMPARE_WITH_TIMEOUT(box.rig.notices(),
                     (QStringList{QStringLiteral("changed"), QStringLiteral("new"), QStringLiteral("changed")}), 30000);
        QCOMPARE(box.rig.newMail.size(), 1);
        QVERIFY(box.rig.newMail[0].snoozed);
        // As they were before the wake-up changed them.
        QCOMPARE(box.rig.newMail[0].messages.size(), 2);
        QVERIFY(box.rig.newMail[0].messages.contains(snoozedRead));
        QVERIFY(box.rig.newMail[0].messages.contains(snoozedUnread));

        for (const auto &message : {box.readInbox, box.unreadInbox}) {
            QCOMPARE(box.stored(message).snoozedUntil, 0.0);
            QVERIFY(!box.stored(message).isRead);
        }
        // The thread snoozed for an hour is still asleep.
        QVERIFY(box.stored(later).snoozedUntil > 0);
        // Seen goes off on the server for every woken message, also the one
        // that was unread already.
        const QStringList flags = box.rig.sessions.journal(box.account.id, QStringLiteral("setFlag"));
        QCOMPARE(flags.size(), 1);
        // One command for both woken uids; their order is not fixed.
        QVERIFY(flags[0] == QLatin1String("setFlag -seen 1,2 INBOX") || flags[0] == QLatin1String("setFlag -seen 2,1 INBOX"));
    }
};

QTEST_GUILESS_MAIN(EngineFlagsTest)
#include "tst_engine_flags.moc"
