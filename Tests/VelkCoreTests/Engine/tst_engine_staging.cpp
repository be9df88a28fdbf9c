// Staged archive, trash and move: hidden at once, committed after the undo
// window, taken back by undo, put back when the server refuses, and
// flushed in order at quit.

#include "Records/Background.h"
#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"
#include "Records/MailError.h"

#include <QCoroTask>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>

using namespace Velk;
using namespace Velk::Testing;

namespace {

// One row of the activity table; the defaulted equality lets QCOMPARE compare whole lists of rows,
// including the exact date.
struct Activity {
    QString kind;
    qint64 amount;
    qint64 bytes;
    double date;
    bool operator==(const Activity &) const = default;
};

// Reads every activity row inside a read callback and returns them, or an empty list when nothing
// was recorded.
QList<Activity> activities(Store &store)
{
    QList<Activity> rows;
    store.db().read([&](Sql::Connection &db) {
        // Ordering by rowid gives insertion order, so a test can compare against a fixed expected
        // list.
        auto select = db.prepare("SELECT kind, amount, bytes, date FROM activity ORDER BY rowid");
        while (select.step())
            rows.append({select.text(0), select.int64(1), select.int64(2), select.real(3)});
    });
    return rows;
}

// The store hands a thread's copies in no defined order: UIDs sorted.
QStringList moves(const FakeSessionFactory &sessions)
{
    // The journal lines have the form "move <uids> <from>><to>", e.g. "move 21,11,12
    // INBOX>Archive", which this rewrites to "move 11,12,21 INBOX>Archive" so the comparison does
    // not depend on the store's order.
    QStringList lines;
    for (const QString &line : sessions.journal({}, QStringLiteral("move"))) {
        QStringList parts = line.split(QLatin1Char(' '));
        // value(1) yields an empty string when a line has no second word, so the split gives one
        // empty UID.
        QStringList uids = parts.value(1).split(QLatin1Char(','));
        std::sort(uids.begin(), uids.end());
        parts[1] = uids.join(QLatin1Char(','));
        lines.append(parts.join(QLatin1Char(' ')));
    }
    return lines;
}

// Dereferences the looked-up message, so the row must still exist; tests that expect a committed
// row to be deleted call exists instead.
bool hidden(Store &store, const MessageRecord &message)
{
    return store.message(*message.id)->hidden;
}

// True while the row is in the store; a committed archive, trash or move deletes the local copies.
bool exists(Store &store, const MessageRecord &message)
{
    return store.message(*message.id).has_value();
}

// One account: thread t1 with two inbox copies and a sent copy, t2 with one
// inbox copy, t3 with a sent copy only.
struct Mailbox {
    // Owns the store, fake clock, fake sessions and engine; every test builds a fresh Mailbox, so
    // no state leaks between tests.
    EngineRig rig;
    Account account;
    Folder inbox, sent, archive, trash, projects;
    // The last storeMessage argument is the size that the activity rows sum: archiving t1 and t2
    // records 100 + 200 + 300 = 600 bytes.
    MessageRecord t1a, t1b, t1sent, t2, t3sent;

    // offline is passed to makeEngine; offlineCommitDeletesLocally uses true and expects no
    // session to be made.
    explicit Mailbox(bool offline = false)
    {
        account = rig.storeAccount(QStringLiteral("A"));
        inbox = rig.folder(account.id, FolderRole::inbox);
        sent = rig.folder(account.id, FolderRole::sent);
        archive = rig.folder(account.id, FolderRole::archive);
        trash = rig.folder(account.id, FolderRole::trash);
        projects = rig.folder(account.id, QStringLiteral("Projects"));
        t1a = storeMessage(*rig.store, account, inbox, 11, QStringLiteral("t1"), false, 100);
        t1b = storeMessage(*rig.store, account, inbox, 12, QStringLiteral("t1"), false, 200);
        t1sent = storeMessage(*rig.store, account, sent, 13, QStringLiteral("t1"), true, 400);
        t2 = storeMessage(*rig.store, account, inbox, 21, QStringLiteral("t2"), false, 300);
        t3sent = storeMessage(*rig.store, account, sent, 31, QStringLiteral("t3"), true, 500);
        // The engine is made only after all rows are stored, so it starts with the full mailbox.
        rig.makeEngine(offline);
    }
    MailEngine &engine() { return *rig.engine; }
};

} // namespace

class EngineStagingTest : public QObject {
    Q_OBJECT

private:
    // Holds the log file for the whole run; it must outlive every test, so it is a member rather
    // than a local.
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Sends the engine log into the temporary directory rather than a shared location.
        VelkLog::setURL(m_dir.filePath(QStringLiteral("engine.log")));
    }

    // hiddenRows must be listed in sorted order, since staging sorts what it finds before
    // comparing.
    void staging_data()
    {
        QTest::addColumn<QString>("operation"); // archive, trash-from-<role>
        QTest::addColumn<QStringList>("threads");
        QTest::addColumn<QString>("title");        // empty: nothing staged
        QTest::addColumn<QStringList>("hiddenRows"); // names of the Mailbox rows

        QTest::newRow("archive one") << "archive" << QStringList{"t1"} << "Conversation archived"
                                     << QStringList{"t1a", "t1b"};
        // The title counts all three requested threads even though t3 has only a sent copy and
        // hides nothing.
        QTest::newRow("archive three, two with inbox copies")
            << "archive" << QStringList{"t1", "t2", "t3"} << "3 conversations archived"
            << QStringList{"t1a", "t1b", "t2"};
        QTest::newRow("archive without inbox copies") << "archive" << QStringList{"t3"} << QString() << QStringList{};
        QTest::newRow("archive nothing") << "archive" << QStringList{} << QString() << QStringList{};
        QTest::newRow("archive three in the background")
            << "archive-in-background" << QStringList{"t1", "t2", "t3"} << "3 conversations archived"
            << QStringList{"t1a", "t1b", "t2"};
        QTest::newRow("archive without inbox copies in the background")
            << "archive-in-background" << QStringList{"t3"} << QString() << QStringList{};
        QTest::newRow("trash from Sent") << "trash-from-sent" << QStringList{"t1", "t3"}
                                         << "2 conversations moved to Trash" << QStringList{"t1sent", "t3sent"};
        QTest::newRow("trash one from the inbox") << "trash-from-inbox" << QStringList{"t2"}
                                                  << "Conversation moved to Trash" << QStringList{"t2"};
        // t1 has no copy in Trash, so nothing is staged and no rows are hidden.
        QTest::newRow("trash from Trash") << "trash-from-trash" << QStringList{"t1"} << QString() << QStringList{};
    }

    // Checks that a change exists exactly when a title is expected, that it posts one notice,
    // hides exactly the listed rows, commits six seconds after now, and is the only pending
    // change.
    void staging()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, threads);
        QFETCH(QString, title);
        QFETCH(QStringList, hiddenRows);

        Mailbox box;
        const QHash<QString, MessageRecord> rows{{"t1a", box.t1a}, {"t1b", box.t1b}, {"t1sent", box.t1sent},
                                                 {"t2", box.t2},   {"t3sent", box.t3sent}};
        std::optional<PendingChange> change;
        if (operation == QLatin1String("archive")) {
            change = box.engine().archive(threads);
        } else if (operation == QLatin1String("archive-in-background")) {
            auto archiving = box.engine().archiveInBackground(threads);
            change = QCoro::waitFor(archiving);
        } else {
            // "trash-from-" is 11 characters long, so "trash-from-sent".mid(11) gives "sent" for
            // FolderRoles::fromRawValue.
            change = box.engine().trash(threads, *FolderRoles::fromRawValue(operation.mid(11)));
        }

        QCOMPARE(change.has_value(), !title.isEmpty());
        QCOMPARE(box.rig.notices().size(), change ? 1 : 0);
        QStringList nowHidden;
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            if (hidden(*box.rig.store, *it))
                nowHidden.append(it.key());
        // QHash iteration order is undefined, so the collected names are sorted before the
        // comparison.
        nowHidden.sort();
        QCOMPARE(nowHidden, hiddenRows);
        if (!change) {
            QVERIFY(box.engine().pending().isEmpty());
            // With nothing staged, no commit timer may be waiting on the clock.
            QCOMPARE(box.rig.clock->sleepers(), 0);
            return;
        }
        QCOMPARE(change->title, title);
        QCOMPARE(change->messageIds.size(), hiddenRows.size());
        // The clock never advances here, so the commit time is exactly the six-second default
        // window from now.
        QCOMPARE(change->commitAt, box.rig.clock->nowDate().addSecs(6));
        QCOMPARE(box.engine().pending(), QList<PendingChange>{*change});
    }

    // Its rows stay hidden for the next start to show again, as those of
    // any change that never committed.
    void archiveInBackgroundForAnEngineGoneMeanwhileStagesNothing()
    {
        // The background archive is called for a live engine, but its worker runs only after the
        // engine is destroyed.
        Mailbox box;
        // The worker waits until the engine is gone.
        QThreadPool &pool = *Velk::backgroundPool();
        // Every pool thread is occupied by a task blocked on the semaphore, so the archive work
        // queued next cannot start.
        const int threads = pool.maxThreadCount();
        QSemaphore release;
        for (int i = 0; i < threads; ++i)
            pool.start([&release] { release.acquire(); });
        auto archiving = box.engine().archiveInBackground({QStringLiteral("t2")});
        box.rig.engine.reset();
        // Releases one permit per blocker, so every blocker returns and the archive task can run
        // against the destroyed engine.
        release.release(threads);
        const bool staged = QCoro::waitFor(archiving).has_value();
        pool.waitForDone(); // the blocked tasks hold the semaphore
        QVERIFY(!staged);
        QVERIFY(hidden(*box.rig.store, box.t2));
    }

    // Moving to a folder that already holds every given copy stages nothing; a mixed list keeps
    // only the copies that are elsewhere.
    void moveLeavesOutWhatIsThereAlready()
    {
        Mailbox box;
        QVERIFY(!box.engine().move({box.t1a, box.t2}, box.inbox.id.value(), QStringLiteral("Moved")));
        const auto change = box.engine().move({box.t1a, box.t1sent}, box.sent.id.value(), QStringLiteral("Moved"));
        QVERIFY(change);
        // t1sent is already in Sent, so only t1a is staged.
        QCOMPARE(change->messageIds, QList<qint64>{*box.t1a.id});
        QCOMPARE(change->kind, PendingChange::Kind::move(*box.sent.id));
    }

    // Undo pops changes from the newest, restores their rows, and leaves nothing to commit later.
    void undoTakesBackTheNewestFirst()
    {
        Mailbox box;
        box.engine().archive({QStringLiteral("t1")});
        box.engine().trash({QStringLiteral("t2")}, FolderRole::inbox);
        box.rig.clearNotices();

        QCOMPARE(box.engine().undoLast(), std::optional<QString>(QStringLiteral("Conversation moved to Trash")));
        QVERIFY(!hidden(*box.rig.store, box.t2));
        QVERIFY(hidden(*box.rig.store, box.t1a));
        QCOMPARE(box.engine().undoLast(), std::optional<QString>(QStringLiteral("Conversation archived")));
        QVERIFY(!hidden(*box.rig.store, box.t1a));
        QCOMPARE(box.engine().undoLast(), std::nullopt);
        // One notice per successful undo; the third call finds nothing and posts none.
        QCOMPARE(box.rig.notices(), (QStringList{QStringLiteral("changed"), QStringLiteral("changed")}));

        // Well past the six-second window: undone changes left no timers behind.
        box.rig.clock->advance(60);
        QVERIFY(box.rig.sessions.journal().isEmpty());
        QVERIFY(activities(*box.rig.store).isEmpty());
    }

    // The window in force at staging decides the commit time: 10 seconds here, despite the later
    // change to 1.
    void commitAfterTheWindow()
    {
        Mailbox box;
        box.engine().setUndoWindow(10);
        box.engine().archive({QStringLiteral("t1"), QStringLiteral("t2")});
        box.engine().setUndoWindow(1); // read at staging only
        box.rig.clearNotices();

        box.rig.clock->advance(9.9);
        QVERIFY(box.rig.sessions.journal().isEmpty());
        box.rig.clock->advance(0.1);
        // Three calls: archiveFolder, the move, then a sync of the archive folder.
        QCOMPARE(box.rig.sessions.journal().size(), 3);
        QCOMPARE(box.rig.sessions.journal().value(0), QStringLiteral("archiveFolder"));
        QCOMPARE(moves(box.rig.sessions), QStringList{QStringLiteral("move 11,12,21 INBOX>Archive")});
        QCOMPARE(box.rig.sessions.journal().value(2), QStringLiteral("sync %1 400 reconcile").arg(*box.archive.id));
        for (const auto &row : {box.t1a, box.t1b, box.t2})
            QVERIFY(!exists(*box.rig.store, row));
        QVERIFY(exists(*box.rig.store, box.t1sent));
        // amount is 2 conversations and bytes is 100 + 200 + 300 = 600, dated at the commit time.
        const QList<Activity> archived{{QStringLiteral("archived"), 2, 600, box.rig.clock->now()}};
        QCOMPARE(activities(*box.rig.store), archived);
        QVERIFY(box.engine().pending().isEmpty());
        QCOMPARE(box.rig.notices(), QStringList{QStringLiteral("changed")});
        // A clean commit leaves no status entry for the account.
        QVERIFY(!box.engine().status().contains(box.account.id));
    }

    // The move holds t1a from INBOX and t1sent from Sent; only the INBOX group is refused.
    void refusedGroupIsPutBackOthersGoOn()
    {
        Mailbox box;
        box.rig.sessions.onMove = [](FakeSession &, const QList<qint64> &, const QString &from, const QString &) {
            if (from == QLatin1String("INBOX"))
                throw MailError::server(QStringLiteral("The server refused the move."));
        };
        box.engine().move({box.t1a, box.t1sent}, *box.projects.id, QStringLiteral("Moved to Projects"));
        box.rig.clearNotices();
        box.rig.clock->advance(6);

        // The refused group is unhidden, while the Sent group was committed and deleted.
        QVERIFY(!hidden(*box.rig.store, box.t1a));
        QVERIFY(!exists(*box.rig.store, box.t1sent));
        QCOMPARE(box.engine().status().value(box.account.id).error,
                 std::optional<QString>(QStringLiteral(
                     "A change could not be saved to the server and was put back. The server refused the move.")));
        // One notice for the put-back and one for the commit.
        QCOMPARE(box.rig.notices(), (QStringList{QStringLiteral("changed"), QStringLiteral("changed")}));
        // Recorded before the server step, whatever it did.
        QCOMPARE(activities(*box.rig.store).value(0).kind, QStringLiteral("moved"));
        // 500 is t1a's 100 plus t1sent's 400, counting the refused copy too.
        QCOMPARE(activities(*box.rig.store).value(0).bytes, 500);
        QCOMPARE(box.rig.sessions.journal(box.account.id, QStringLiteral("sync")),
                 QStringList{QStringLiteral("sync %1 400 reconcile").arg(*box.projects.id)});
    }

    // The destination folder row is deleted between staging and the commit.
    void destinationGoneBeforeTheCommit()
    {
        Mailbox box;
        box.engine().move({box.t2}, *box.projects.id, QStringLiteral("Moved"));
        box.rig.store->db().write(
            [&](Sql::Connection &db) { db.run("DELETE FROM folder WHERE id = ?", *box.projects.id); });
        box.rig.clock->advance(6);
        QVERIFY(!hidden(*box.rig.store, box.t2));
        QCOMPARE(box.engine().status().value(box.account.id).error,
                 std::optional<QString>(QStringLiteral("A change could not be saved to the server and was put back. "
                                                       "This account has no destination folder.")));
        // With no destination, no move reaches the server.
        QVERIFY(box.rig.sessions.journal(box.account.id, QStringLiteral("move")).isEmpty());
    }

    void offlineCommitDeletesLocally()
    {
        Mailbox box(true);
        box.engine().trash({QStringLiteral("t1")}, FolderRole::inbox);
        box.rig.clock->advance(6);
        // Offline, the commit deletes both inbox copies of t1 without making any session.
        QVERIFY(!exists(*box.rig.store, box.t1a));
        QVERIFY(!exists(*box.rig.store, box.t1b));
        QVERIFY(box.rig.sessions.made.isEmpty());
        // One conversation, 100 + 200 = 300 bytes.
        const QList<Activity> trashed{{QStringLiteral("trashed"), 1, 300, box.rig.clock->now()}};
        QCOMPARE(activities(*box.rig.store), trashed);
    }

    // When the staged rows vanish before the commit, the change is dropped silently: no server
    // call, activity or notice.
    void changeWhoseRowsAreGoneCommitsNothing()
    {
        Mailbox box;
        box.engine().archive({QStringLiteral("t2")});
        box.rig.store->deleteMessages({*box.t2.id});
        box.rig.clearNotices();
        box.rig.clock->advance(6);
        QVERIFY(box.rig.sessions.journal().isEmpty());
        QVERIFY(activities(*box.rig.store).isEmpty());
        QVERIFY(box.rig.notices().isEmpty());
        QVERIFY(box.engine().pending().isEmpty());
    }

    // The first change is staged at t=0 and commits at t=6; the second is staged at t=3 and would
    // commit at t=9.
    void undoNeverReachesACommitUnderWay()
    {
        Mailbox box;
        box.rig.sessions.hold(QStringLiteral("move"));
        box.engine().archive({QStringLiteral("t1")});
        box.rig.clock->advance(3);
        box.engine().archive({QStringLiteral("t2")});
        box.rig.clock->advance(3); // the first change's commit begins
        QCOMPARE(box.rig.sessions.waiting(QStringLiteral("move")), 1);
        // Only the second change can be undone; the first is already being committed.
        QCOMPARE(box.engine().undoLast(), std::optional<QString>(QStringLiteral("Conversation archived")));
        QVERIFY(!hidden(*box.rig.store, box.t2));
        // The held first commit is out of undo's reach, so nothing is left.
        QCOMPARE(box.engine().undoLast(), std::nullopt);
        box.rig.sessions.release(QStringLiteral("move"));
        QVERIFY(!exists(*box.rig.store, box.t1a));
        // t2's change was undone and never committed, so its row remains.
        QVERIFY(exists(*box.rig.store, box.t2));
    }

    // Flush commits the pending changes one at a time in staging order, waiting for each move.
    void flushCommitsWhatIsStillPendingInOrder()
    {
        Mailbox box;
        box.rig.sessions.hold(QStringLiteral("move"));
        box.engine().archive({QStringLiteral("t1")});
        box.engine().trash({QStringLiteral("t2")}, FolderRole::inbox);
        box.engine().trash({QStringLiteral("t3")}, FolderRole::sent);

        auto flushing = box.engine().flush();
        // The first move is held, so flush cannot finish yet.
        QVERIFY(!flushing.isReady());
        QCOMPARE(box.rig.sessions.waiting(QStringLiteral("move")), 1);
        // Taken back while flush works on the first: it stays taken back.
        QCOMPARE(box.engine().undoLast(), std::optional<QString>(QStringLiteral("Conversation moved to Trash")));
        // releaseOne lets the t1 archive through; release then lets every later move pass.
        box.rig.sessions.releaseOne(QStringLiteral("move"));
        box.rig.sessions.release(QStringLiteral("move"));
        QTRY_VERIFY_WITH_TIMEOUT(flushing.isReady(), 30000);
        // Only two moves: the undone trash of t3 is never sent.
        QCOMPARE(moves(box.rig.sessions),
                 (QStringList{QStringLiteral("move 11,12 INBOX>Archive"), QStringLiteral("move 21 INBOX>Trash")}));
        QVERIFY(exists(*box.rig.store, box.t3sent));
        QVERIFY(!hidden(*box.rig.store, box.t3sent));
        QVERIFY(box.engine().pending().isEmpty());

        // Their timers are gone: nothing is committed a second time.
        box.rig.clock->advance(60);
        QCOMPARE(box.rig.sessions.journal(box.account.id, QStringLiteral("move")).size(), 2);
    }

    // Once the timer has started a commit, flush has nothing left to wait for and is ready at
    // once; the held commit still completes after release.
    void flushLeavesACommitItsTimerBegan()
    {
        Mailbox box;
        box.rig.sessions.hold(QStringLiteral("move"));
        box.engine().archive({QStringLiteral("t1")});
        box.rig.clock->advance(6);
        auto flushing = box.engine().flush();
        QVERIFY(flushing.isReady());
        box.rig.sessions.release(QStringLiteral("move"));
        QCOMPARE(box.rig.sessions.journal(box.account.id, QStringLiteral("move")).size(), 1);
        QCOMPARE(activities(*box.rig.store).size(), 1);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(EngineStagingTest)
#include "tst_engine_staging.moc"
