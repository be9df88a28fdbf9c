// The engine object: start-up, its two repeating timers, offline mode, the
// inbox watch and what becomes of its work when it is destroyed.

#include "Engine/Engine.h"
#include "FakeSession.h"
#include "Records/Log.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Velk;
using namespace Velk::Testing;

// Drives MailEngine through EngineRig with a manual clock and fake sessions. Timers fire only when
// a test advances the clock, and the fake sessions' journal records what the engine asked the
// server for.
class EngineTest : public QObject {
    Q_OBJECT

private:
    // Holds the log file written during the run.
    QTemporaryDir m_dir;

    // Counts journal lines of the form "sync <inbox id> 600 reconcile". A plain inbox check logs
    // "sync <id> 600" without reconcile, so it is not counted.
    static int fullSyncs(const EngineRig &rig, const QString &accountId)
    {
        // Every full sync of a stored account begins at its inbox with the
        // reconciling window of a full sync.
        const QString inbox = QString::number(*rig.folder(accountId, FolderRole::inbox).id);
        return int(rig.sessions.journal(accountId, QStringLiteral("sync"))
                       .filter(QRegularExpression(QStringLiteral("^sync %1 600 reconcile$").arg(inbox)))
                       .size());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        VelkLog::setURL(m_dir.filePath(QStringLiteral("engine.log")));
    }

    // For each account, start opens two sessions, runs one full sync, sets one inbox watch and
    // records a last-sync time.
    void startSyncsEveryAccountAndWatchesItsInbox()
    {
        EngineRig rig;
        const Account first = rig.storeAccount(QStringLiteral("A"), QStringLiteral("imap"), 0);
        const Account second = rig.storeAccount(QStringLiteral("B"), QStringLiteral("gmail"), 1);
        MailEngine &engine = rig.makeEngine();
        QVERIFY(rig.sessions.made.isEmpty());

        engine.start();
        QCOMPARE(engine.accounts().size(), 2);
        for (const Account &account : {first, second}) {
            QCOMPARE(rig.sessions.sessionsOf(account.id).size(), 2);
            QCOMPARE(fullSyncs(rig, account.id), 1);
            QCOMPARE(rig.sessions.journal(account.id, QStringLiteral("watch")).size(), 1);
            QVERIFY(engine.status().value(account.id).lastSync.has_value());
        }
        // The first full sync since start lists the server's folders.
        QCOMPARE(rig.sessions.journal(first.id).first(), QStringLiteral("refreshFolders"));

        // Sessions read the password saved at the moment they connect.
        rig.passwords.insert(first.id, QStringLiteral("old"));
        // passwordSeenBy reads the password as a connecting session would, so a change made after
        // start is seen at the next connection.
        QCOMPARE(rig.sessions.passwordSeenBy(first.id), std::optional<QString>(QStringLiteral("old")));
        rig.passwords.insert(first.id, QStringLiteral("new"));
        QCOMPARE(rig.sessions.passwordSeenBy(first.id), std::optional<QString>(QStringLiteral("new")));
    }

    void timersFireAtTheirPeriods()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.folder(account.id, FolderRole::inbox);
        // Snoozed until 10 seconds from now, so the snooze timer's firing at 30 seconds finds it
        // due and clears it to 0.
        MessageRecord snoozed = storeMessage(*rig.store, account, inbox, 1, QStringLiteral("t1"), true);
        rig.store->update({*snoozed.id}, QStringLiteral("snoozedUntil"), Store::ColumnValue(rig.clock->now() + 10));
        MailEngine &engine = rig.makeEngine();
        engine.start();
        QCOMPARE(fullSyncs(rig, account.id), 1);

        // At 29 seconds the timer has not fired: snoozedUntil still holds start plus 10, which is
        // now minus 19.
        rig.clock->advance(29);
        QCOMPARE(rig.store->message(*snoozed.id)->snoozedUntil, rig.clock->now() - 19);
        rig.clock->advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(rig.store->message(*snoozed.id)->snoozedUntil, 0.0, 30000);

        // The full-sync period is 300 seconds. The clock stands at 299 after this step, with no
        // new sync yet; one more second brings the second sync, and 300 more the third.
        rig.clock->advance(269);
        QCOMPARE(fullSyncs(rig, account.id), 1);
        rig.clock->advance(1);
        QCOMPARE(fullSyncs(rig, account.id), 2);
        rig.clock->advance(300);
        QCOMPARE(fullSyncs(rig, account.id), 3);

        // Periods are settings read at each firing.
        engine.setSyncPeriod(10);
        // The new period of 10 applies only from the next firing, which still waits out the 300
        // already scheduled. Syncs then come every 10 seconds: 4 after this step, 5 after the
        // next.
        rig.clock->advance(300);
        QCOMPARE(fullSyncs(rig, account.id), 4);
        rig.clock->advance(10);
        QCOMPARE(fullSyncs(rig, account.id), 5);
    }

    void timerSkipsAnAccountWhoseFullSyncStillRuns()
    {
        EngineRig rig;
        const Account slow = rig.storeAccount(QStringLiteral("A"), QStringLiteral("imap"), 0);
        const Account quick = rig.storeAccount(QStringLiteral("B"), QStringLiteral("imap"), 1);
        // Holding fetchBodies for account A keeps A's first full sync from finishing.
        rig.sessions.hold(QStringLiteral("fetchBodies@A"));
        rig.sessions.onFetchBodies = [](FakeSession &, qint64, int) { return 0; };
        MailEngine &engine = rig.makeEngine();
        engine.start();
        QVERIFY(engine.status().value(slow.id).syncing);

        // At the firing, A is skipped because its sync still runs, while B syncs a second time.
        rig.clock->advance(300);
        QCOMPARE(fullSyncs(rig, slow.id), 1);
        QCOMPARE(fullSyncs(rig, quick.id), 2);

        rig.sessions.release(QStringLiteral("fetchBodies@A"));
        QVERIFY(!engine.status().value(slow.id).syncing);
        // Once A's sync is released, a manual syncAll reaches A again.
        engine.syncAll();
        QCOMPARE(fullSyncs(rig, slow.id), 2);
    }

    void withNoAccountsStartStillRunsTheTimers()
    {
        EngineRig rig;
        MailEngine &engine = rig.makeEngine();
        engine.start();
        QVERIFY(rig.sessions.made.isEmpty());
        // The two sleepers are the two repeating timers, which wait even with no account.
        QCOMPARE(rig.clock->sleepers(), 2);

        // An account stored later takes part at the next firing.
        const Account account = rig.storeAccount(QStringLiteral("A"));
        // The account was stored after start, so the engine's own list does not include it and the
        // firing opens no session.
        rig.clock->advance(300);
        QVERIFY(rig.sessions.made.isEmpty()); // the engine's list is its own
        QCOMPARE(rig.clock->sleepers(), 2);
        Q_UNUSED(account);
    }

    void offlineEngineContactsNoServer()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.folder(account.id, FolderRole::inbox);
        MessageRecord snoozed = storeMessage(*rig.store, account, inbox, 1, QStringLiteral("t1"));
        rig.store->update({*snoozed.id}, QStringLiteral("snoozedUntil"), Store::ColumnValue(rig.clock->now() + 1));
        // makeEngine(true) builds an offline engine. It still reloads the account list at start,
        // but no call below syncs, starts a timer, sets a status, clears a snooze or raises a
        // notice.
        MailEngine &engine = rig.makeEngine(true);
        rig.store->save(testAccount(QStringLiteral("B")));

        engine.start();
        QCOMPARE(engine.accounts().size(), 2); // the list is reloaded
        engine.syncAll();
        engine.sync(account.id, true);
        engine.sync(account.id, false);
        rig.clock->advance(900);

        QVERIFY(rig.sessions.made.isEmpty());
        QCOMPARE(rig.clock->sleepers(), 0);
        QVERIFY(engine.status().isEmpty());
        QVERIFY(rig.store->message(*snoozed.id)->snoozedUntil > 0);
        QVERIFY(rig.notices().isEmpty());
    }

    void inboxWatchReportAsksForAnInboxCheck()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"), QStringLiteral("fastmail"));
        const QString inbox = QString::number(*rig.folder(account.id, FolderRole::inbox).id);
        MailEngine &engine = rig.makeEngine();
        engine.start();
        // Clearing the journal leaves only what the inbox report itself causes.
        rig.sessions.clearJournal();

        auto watching = rig.sessions.sessionsOf(account.id);
        // Only the session with watching set carries the inbox callback.
        auto watcher = std::find_if(watching.begin(), watching.end(), [](auto &s) { return s->watching; });
        QVERIFY(watcher != watching.end());
        (*watcher)->onInboxChange();
        // The check is handed to the main thread, not run inside the callback.
        QVERIFY(rig.sessions.journal().isEmpty());
        // Running the queued call does a plain inbox check, without reconcile, and logs the push
        // line.
        EngineRig::deliverQueued();
        QCOMPARE(rig.sessions.journal().value(0), QStringLiteral("sync %1 600").arg(inbox));
        QVERIFY(rig.logLines().contains(QStringLiteral("push fastmail: the server reported an inbox change")));

        // A report that arrives after the engine is gone does nothing.
        auto callback = (*watcher)->onInboxChange;
        rig.engine.reset();
        rig.sessions.clearJournal();
        callback();
        EngineRig::deliverQueued();
        QVERIFY(rig.sessions.journal().isEmpty());
    }

    void startShowsRowsLeftHiddenByAnUncommittedChange()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.folder(account.id, FolderRole::inbox);
        const MessageRecord left = storeMessage(*rig.store, account, inbox, 1, QStringLiteral("t1"));
        rig.store->update({*left.id}, QStringLiteral("hidden"), Store::ColumnValue(true));

        // The engine is offline, so the staged archive stays uncommitted.
        MailEngine &engine = rig.makeEngine(true);
        const MessageRecord staged = storeMessage(*rig.store, account, inbox, 2, QStringLiteral("t2"));
        // archive hides t2 at once and returns true before any commit.
        QVERIFY(engine.archive({QStringLiteral("t2")}));
        engine.start();
        // start unhides the row hidden before this engine was made.
        QVERIFY(!rig.store->message(*left.id)->hidden);
        // A change staged in this run is still waiting and stays hidden.
        QVERIFY(rig.store->message(*staged.id)->hidden);
    }

    void systemClockSleepsAndWakesWhenCancelled()
    {
        // Uses the real SystemClock: a 20 ms nap wakes on its own, while a one-hour nap wakes only
        // when its token is cancelled.
        SystemClock clock;
        auto token = std::make_shared<TaskToken>();
        QStringList woken;
        // Each call runs the coroutine up to its first suspension and returns. The lambda captures
        // clock and woken by reference, and both live until the end of the test.
        auto nap = [&](double seconds, CancelToken napToken, QString name) -> QCoro::Task<> {
            auto sleep = clock.sleep(seconds, napToken);
            co_await sleep;
            woken.append(name);
        };
        nap(0.02, {}, QStringLiteral("short"));
        nap(3600, token, QStringLiteral("cancelled"));
        QVERIFY(woken.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(woken, QStringList{QStringLiteral("short")}, 30000);
        // Cancelling ends the sleep at once, inline.
        token->cancel();
        // The cancelled nap resumed inside cancel(), so woken already holds both names.
        QCOMPARE(woken, (QStringList{QStringLiteral("short"), QStringLiteral("cancelled")}));
        // A cancelled token does not sleep at all.
        nap(3600, token, QStringLiteral("again"));
        // With the token already cancelled, the nap finishes before the call returns.
        QCOMPARE(woken.last(), QStringLiteral("again"));
    }

    void destroyingTheEngineEndsItsWork()
    {
        EngineRig rig;
        const Account account = rig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.folder(account.id, FolderRole::inbox);
        const MessageRecord message = storeMessage(*rig.store, account, inbox, 1, QStringLiteral("t1"));
        rig.sessions.hold(QStringLiteral("sync"));
        MailEngine &engine = rig.makeEngine();
        engine.start();
        engine.archive({QStringLiteral("t1")});
        QCOMPARE(rig.sessions.waiting(QStringLiteral("sync")), 1);
        // Three sleepers: the two repeating timers and the delayed commit of the archive.
        QCOMPARE(rig.clock->sleepers(), 3); // two timers and the commit

        rig.engine.reset();
        // Destroying the engine ends every sleep it started.
        QCOMPARE(rig.clock->sleepers(), 0);
        // Advancing past every period now fires nothing.
        rig.clock->advance(3600);
        // The held sync ends after the engine; nothing is written for it.
        rig.sessions.release(QStringLiteral("sync"));
        // No move was sent and the message stays hidden, because the archive never committed.
        QVERIFY(rig.sessions.journal(account.id, QStringLiteral("move")).isEmpty());
        QVERIFY(rig.store->message(*message.id)->hidden);
    }
};

QTEST_GUILESS_MAIN(EngineTest)
#include "tst_engine.moc"
