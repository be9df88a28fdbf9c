// The model over the demo mailbox and a real offline engine: reload and
// scopes, filters and tabs, selection, the actions with their notices and
// undo, replies, sending and taking a send back, invitations and codes.

#include "ModelRig.h"

#include "Model/Format.h"
#include "Model/ThreadListModel.h"

#include "Store/Store.h"

#include <QClipboard>
#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

// One account with six inbox conversations t1 (newest) to t6, one message
// each, all unread, and a sent and an archived conversation.
struct SixRows : ModelRig {
    // The single account every row belongs to; it is stored before makeModel runs, because the
    // engine reads only the accounts present when it is made.
    Account account;
    // Projects is a folder of the user's own, made by name and not by role; it serves as a move
    // target and as a scope whose title is its name.
    Folder inbox, sent, archive, trash, projects;

    // Starting without the demo mailbox means the list holds only the mail added below, so rowIds
    // can be compared with exact lists such as t1 to t6.
    SixRows() : ModelRig(false)
    {
        account = engineRig.storeAccount(QStringLiteral("A"));
        inbox = engineRig.folder(account.id, FolderRole::inbox);
        sent = engineRig.folder(account.id, FolderRole::sent);
        archive = engineRig.folder(account.id, FolderRole::archive);
        trash = engineRig.folder(account.id, FolderRole::trash);
        projects = engineRig.folder(account.id, QStringLiteral("Projects"));
        // Ages run from 1001 to 1006 seconds, so t1 is the newest inbox conversation and t6 the
        // oldest, which gives the list order t1, t2, ..., t6 checked by the tests.
        for (int i = 1; i <= 6; ++i)
            add(inbox, QStringLiteral("t%1").arg(i), 1000 + i);
        // Sent and archived mail is newer than the inbox mail but stays out of All Inboxes; it
        // exists so the Sent and Archive scopes and the inbox-only actions have something to act
        // on.
        add(sent, QStringLiteral("s1"), 500);
        add(archive, QStringLiteral("a1"), 400);
        // The model is made last, so its first load and its counts already see all eight
        // conversations; makeModel also settles the counts.
        makeModel();
    }

    // `age` seconds before now.
    MessageRecord add(const Folder &folder, const QString &thread, double age, bool read = false)
    {
        // uid is shared by every folder and incremented before use, so the first message gets 1
        // and no two messages share a uid, even across folders.
        MessageRecord m(account.id, *folder.id, ++uid);
        m.threadId = thread;
        // The message id is built from the same uid, so each one is unique within the store.
        m.messageId = QStringLiteral("<%1@example.org>").arg(uid);
        m.subject = QStringLiteral("Subject ") + thread;
        m.fromName = QStringLiteral("Bob Roe");
        m.fromAddress = QStringLiteral("bob@example.org");
        // The manual clock does not move on its own, so these dates stay fixed relative to now
        // until a test advances it.
        m.date = clock().now() - age;
        m.isRead = read;
        // The folder's raw role is turned back into a FolderRole for the insert; value(0) yields
        // the stored record, or a default one if the store returned an empty list.
        return store().insertHeaders({m}, FolderRoles::fromRawValue(folder.role).value()).value(0);
    }

    // Ids of the visible rows in list order, newest first; tests compare this with literal lists
    // after each reload.
    QStringList rowIds() const
    {
        QStringList ids;
        for (const ThreadSummary &row : model->visibleThreads())
            ids.append(row.id());
        return ids;
    }

    // Initialised before the constructor body runs, so the calls to add from the constructor count
    // up from 0.
    qint64 uid = 0;
};

// Renders a selection as its only id, or as its size in brackets, e.g. an empty selection gives
// "(0)" and two ids give "(2)", so one QCOMPARE checks both the count and the id.
QString only(const ThreadIdSet &selection)
{
    return selection.size() == 1 ? *selection.cbegin() : QStringLiteral("(%1)").arg(selection.size());
}

} // namespace

// Each slot builds its own rig over a fresh temporary directory, so no slot sees another's store,
// settings or clock.
class AppModelTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before every other slot, so no model exists yet when the XDG variables are
    // redirected into m_home and nothing is written to the user's own folders.
    void initTestCase()
    {
        // Each XDG directory is a path inside m_home, which need not exist yet; the folders are
        // created on demand.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("cache"))));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("config"))));
        // No calendar program anywhere.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("data"))));
        // The system-wide data and config lists point at folders that never get created, so
        // nothing installed on the machine is found either.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(m_home.filePath(QStringLiteral("nodata"))));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_home.filePath(QStringLiteral("noconfig"))));
    }

    // The demo mailbox has three accounts; the first load fills the threads, folders, tab counts
    // and the badge, which receives the unread total.
    void creationLoadsTheListAndCounts()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        QCOMPARE(model.accounts().size(), 3);
        QVERIFY(!model.threads().isEmpty());
        QCOMPARE(model.scopeTitle(), QStringLiteral("All Inboxes"));
        QCOMPARE(model.filter(), ListFilter::all());
        QVERIFY(model.unreadTotal() > 0);
        QCOMPARE(rig.badge.shown.last(), std::optional<qint64>(model.unreadTotal()));
        QVERIFY(!model.folders().isEmpty());
        QVERIFY(!model.tabUnread().isEmpty());
        // An unchanged store assigns nothing.
        QSignalSpy threads(&model, &AppModel::threadsChanged);
        QSignalSpy total(&model, &AppModel::unreadTotalChanged);
        QSignalSpy accounts(&model, &AppModel::accountsChanged);
        model.reload();
        // The counts run on the model's counts pool; settling waits for them and delivers their
        // results, so a late signal cannot arrive after the checks.
        ModelRig::settle();
        QCOMPARE(threads.size(), 0);
        QCOMPARE(total.size(), 0);
        QCOMPARE(accounts.size(), 0);
    }

    // The per-category counts cover the inbox shown: all accounts, or the
    // one; outside an inbox and during a search they keep the last inbox's
    // figures, and back in an inbox they are counted again.
    void tabCountsFollowTheInbox()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        QCOMPARE(model.tabUnread(), rig.store().unreadByCategory());
        // The loop keeps the last unread row that has a category; QVERIFY on its id confirms the
        // demo mailbox provided one.
        MessageRecord unread;
        for (const ThreadSummary &row : model.threads())
            if (!row.message.isRead && !row.message.category.isEmpty())
                unread = row.message;
        QVERIFY(unread.id);
        const QString account = unread.accountId;
        model.select(MailboxScope::ofRole(FolderRole::inbox, account));
        ModelRig::settle();
        // Own is one account's figures; the check below proves they differ from the all-accounts
        // figures, so the comparison really tells the two apart.
        const CountMap own = rig.store().unreadByCategory(account);
        QCOMPARE(model.tabUnread(), own);
        QVERIFY(own != rig.store().unreadByCategory());

        // Marks the message read in the store directly, bypassing the model, then reloads, as if
        // another client had read it.
        const auto readElsewhere = [&] {
            rig.store().setFlags(unread.folderId, unread.uid, true, unread.isFlagged, unread.isAnswered);
            model.reload();
            ModelRig::settle();
        };
        // From Sent the tab counts must stay at the inbox figures, although the store's own
        // figures have changed, as the next check but one shows.
        model.select(MailboxScope::ofRole(FolderRole::sent, account));
        ModelRig::settle();
        readElsewhere();
        QCOMPARE(model.tabUnread(), own);
        QVERIFY(rig.store().unreadByCategory(account) != own);

        // searchNow starts the search at once instead of waiting on the clock.
        model.setSearchText(QStringLiteral("invoice"));
        model.searchNow();
        ModelRig::settle();
        QCOMPARE(model.tabUnread(), own);
        // Clearing the search and going back to the account inbox recounts, so the figures now
        // match the store after the read.
        model.setSearchText(QString());
        model.searchNow();
        model.select(MailboxScope::ofRole(FolderRole::inbox, account));
        ModelRig::settle();
        QCOMPARE(model.tabUnread(), rig.store().unreadByCategory(account));
    }

    void peopleFirstOpensInboxesOnPrimary()
    {
        ModelRig rig;
        // Set before makeModel, so the model reads the preference when it is created.
        rig.preferences.setValue(QStringLiteral("peopleFirst"), true);
        AppModel &model = rig.makeModel();
        QCOMPARE(model.filter(), ListFilter::primary());
        for (const ThreadSummary &row : model.threads())
            QCOMPARE(row.message.category, QStringLiteral("primary"));
        // Outside an inbox the filter falls back to all; a later inbox, even a single account's,
        // opens on primary again.
        model.select(MailboxScope::ofRole(FolderRole::sent));
        QCOMPARE(model.filter(), ListFilter::all());
        model.select(MailboxScope::ofRole(FolderRole::inbox, QStringLiteral("demo-work")));
        QCOMPARE(model.filter(), ListFilter::primary());
        // The title of an account's inbox is the account's name followed by " Inbox".
        QCOMPARE(model.scopeTitle(), model.account(QStringLiteral("demo-work"))->name + QStringLiteral(" Inbox"));
    }

    void scopeTitlesAndRoles_data()
    {
        // Scope is an index into the list built in scopeTitlesAndRoles, so the row order here must
        // match that list's order.
        QTest::addColumn<int>("scope");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("role");
        QTest::newRow("all mail") << 0 << "Archive" << int(FolderRole::all);
        QTest::newRow("other") << 1 << "Mail" << int(FolderRole::other);
        QTest::newRow("inbox of an unknown account") << 2 << "Inbox" << int(FolderRole::inbox);
        // Waiting for Reply reports the sent role, Needs Reply and Flagged the inbox role.
        QTest::newRow("waiting") << 3 << "Waiting for Reply" << int(FolderRole::sent);
        QTest::newRow("needs reply") << 4 << "Needs Reply" << int(FolderRole::inbox);
        // Folder 999 does not exist, so the title is the generic "Folder" and the role is other.
        QTest::newRow("unknown folder") << 5 << "Folder" << int(FolderRole::other);
        QTest::newRow("projects folder") << 6 << "Projects" << int(FolderRole::other);
        QTest::newRow("flagged") << 7 << "Flagged" << int(FolderRole::inbox);
    }
    void scopeTitlesAndRoles()
    {
        QFETCH(int, scope);
        SixRows rig;
        // The eight scopes in the same order as the data rows 0 to 7; reordering either list pairs
        // each title with the wrong scope.
        const QList<MailboxScope> scopes = {
            MailboxScope::ofRole(FolderRole::all), MailboxScope::ofRole(FolderRole::other),
            MailboxScope::ofRole(FolderRole::inbox, QStringLiteral("gone")), MailboxScope::waiting(),
            MailboxScope::needsReply(), MailboxScope::ofFolder(999), MailboxScope::ofFolder(*rig.projects.id),
            MailboxScope::flagged()};
        // scopeTitle and scopeRole are read straight after select, without settling.
        rig.model->select(scopes.at(scope));
        QTEST(rig.model->scopeTitle(), "title");
        QTEST(int(rig.model->scopeRole()), "role");
    }

    void blankSearchIsNoSearch()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        // Spaces and tabs alone count as no search: the title stays All Inboxes and all six rows
        // stay.
        model.setSearchText(QStringLiteral(" \t "));
        // Moving the manual clock gives any timed step its turn; blank text still does not start a
        // search.
        rig.clock().advance(0.04);
        QVERIFY(!model.isSearching());
        QCOMPARE(model.scopeTitle(), QStringLiteral("All Inboxes"));
        QCOMPARE(rig.rowIds().size(), 6);
        // A line break is search text.
        model.setSearchText(QStringLiteral("\n"));
        // isSearching turns true at once for a line break, without moving the clock.
        QVERIFY(model.isSearching());
    }

    // A folder of the user's own, which the full sync passes over, over an
    // online engine whose server holds mail in it.
    void aFolderOfTheUsersOwnIsSyncedWhileOpen()
    {
        // No demo mailbox, and later an online engine, so all mail in Projects comes from the fake
        // server below.
        ModelRig rig(false);
        Velk::Testing::EngineRig &server = rig.engineRig;
        const Account account = server.storeAccount(QStringLiteral("A"));
        const Folder projects = server.folder(account.id, QStringLiteral("Projects"));
        // The journal line the fake session records for a sync of Projects; counting it tells how
        // often that folder was visited.
        const QString projectsSync = QStringLiteral("sync %1 300 reconcile").arg(*projects.id);
        // Both are captured by reference: each sync of Projects delivers messages stored+1 to
        // onServer, so raising onServer from 2 to 3 makes the next sync deliver exactly p3.
        qint64 onServer = 2;
        qint64 stored = 0;
        server.sessions.onSync = [&](Velk::Testing::FakeSession &session, const Velk::Testing::FakeSyncCall &call) {
            SyncOutcome outcome;
            // Syncs of any other folder return an empty outcome, so only Projects ever gains mail.
            if (call.folderId != *projects.id)
                return outcome;
            QList<MessageRecord> arrived;
            while (stored < onServer) {
                ++stored;
                arrived.append(Velk::Testing::testMessage(account, projects, stored, QStringLiteral("p%1").arg(stored)));
            }
            // The headers go into the session's store with the other role, as for a folder of the
            // user's own.
            outcome.newMessages = session.store->insertHeaders(arrived, FolderRole::other);
            return outcome;
        };
        // The engine is made after onSync is set and is online, so every sync it starts goes
        // through the fake sessions.
        AppModel &model = rig.makeModel(false);
        auto projectsSyncs = [&] { return int(server.sessions.journal(account.id).count(projectsSync)); };

        // Not open: the full sync does not visit it.
        rig.engine().sync(account.id, false);
        QCOMPARE(projectsSyncs(), 0);

        // Holding syncs keeps the Projects sync pending, so the scope is seen while it is still
        // loading and empty.
        server.sessions.hold(QStringLiteral("sync"));
        model.select(MailboxScope::ofFolder(*projects.id));
        QVERIFY(model.scopeLoading());
        QVERIFY(model.threads().isEmpty());
        // Released, the sync stores p1 and p2; reloadAfterNotices delivers the engine's notices
        // and the reload they ask for.
        server.sessions.release(QStringLiteral("sync"));
        rig.reloadAfterNotices();
        QVERIFY(!model.scopeLoading());
        QCOMPARE(model.threads().size(), 2);
        QCOMPARE(projectsSyncs(), 1);
        // Only headers: opening a message brings its body.
        QVERIFY(server.sessions.journal(account.id, QStringLiteral("fetchBodies")).filter(
                    QStringLiteral(" %1 ").arg(*projects.id)).isEmpty());

        // Open, it is kept fresh by every full sync.
        onServer = 3;
        // With Projects open, the full sync visits it again and brings the third message.
        rig.engine().sync(account.id, false);
        rig.reloadAfterNotices();
        QCOMPARE(model.threads().size(), 3);
        QCOMPARE(projectsSyncs(), 2);

        // Left, it costs the server nothing more.
        model.select(MailboxScope::ofRole(FolderRole::inbox));
        // Once another scope is selected, a full sync leaves the journal count at 2.
        rig.engine().sync(account.id, false);
        QCOMPARE(projectsSyncs(), 2);
    }

    void selectionAfterRemoval_data()
    {
        // removed goes to advanceSelection while t3 is selected; selected is the expected
        // selection as rendered by only().
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<bool>("conversationKept");
        // Removing t3 and t4 moves the selection to the row after the removed ones, t5.
        QTest::newRow("3, 4: former 5") << QStringList{"t3", "t4"} << "t5" << true;
        // With nothing after t5 and t6, the selection goes to the row before them, t4, although t3
        // itself was not removed.
        QTest::newRow("5, 6: 4") << QStringList{"t5", "t6"} << "t4" << true;
        // When every row goes, the selection is empty and the open conversation is cleared.
        QTest::newRow("all: none, conversation empty") << QStringList{"t1", "t2", "t3", "t4", "t5", "t6"} << "(0)"
                                                       << false;
        // s1 lives in Sent and "gone" in no folder, so no visible row is removed: the selection
        // empties but the conversation stays open.
        QTest::newRow("none visible: none, conversation kept") << QStringList{"s1", "gone"} << "(0)" << true;
    }
    void selectionAfterRemoval()
    {
        QFETCH(QStringList, removed);
        SixRows rig;
        AppModel &model = *rig.model;
        QCOMPARE(rig.rowIds(), (QStringList{"t1", "t2", "t3", "t4", "t5", "t6"}));
        // setSelection alone does not load the conversation; selectionChanged does, giving t3's
        // single message.
        model.setSelection({QStringLiteral("t3")});
        model.selectionChanged();
        QCOMPARE(model.conversation().size(), 1);
        // The removed list becomes a ThreadIdSet, the type advanceSelection takes.
        model.advanceSelection(ThreadIdSet(removed.cbegin(), removed.cend()));
        QTEST(only(model.selection()), "selected");
        QTEST(!model.conversation().isEmpty(), "conversationKept");
    }

    void moveSelectionUpAndDown()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        model.moveSelection(-1); // up from nothing: the last row
        QCOMPARE(only(model.selection()), QStringLiteral("t6"));
        model.moveSelection(1); // stops at the end
        QCOMPARE(only(model.selection()), QStringLiteral("t6"));
        QCOMPARE(model.conversation().size(), 1);
        // With two rows selected, moving down starts from the topmost one, t2, and lands on t3.
        model.setSelection({QStringLiteral("t2"), QStringLiteral("t4")});
        model.moveSelection(1); // from the topmost selected row
        QCOMPARE(only(model.selection()), QStringLiteral("t3"));
        // From an empty selection, moving down picks the first row, t1.
        model.setSelection({});
        model.moveSelection(1);
        QCOMPARE(only(model.selection()), QStringLiteral("t1"));
    }

    void openingMarksReadByLayout()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        // In the default layout selecting and loading a conversation marks its inbox copy read at
        // once.
        model.setSelection({QStringLiteral("t1")});
        model.selectionChanged();
        QVERIFY(rig.store().copies(QStringLiteral("t1"), FolderRole::inbox).first().isRead);

        // Setting the layout stores it in the preferences file under windowLayout.
        model.setLayout(WindowLayout::focus);
        QCOMPARE(rig.preferences.value(QStringLiteral("windowLayout")).toString(), QStringLiteral("focus"));
        model.setSelection({QStringLiteral("t2")});
        model.selectionChanged();
        // In the focus layout selection alone leaves the mail unread; openInPlace enters focus
        // reading and only then marks it read.
        QVERIFY(!rig.store().copies(QStringLiteral("t2"), FolderRole::inbox).first().isRead);
        model.openInPlace();
        QVERIFY(model.focusReading());
        QVERIFY(rig.store().copies(QStringLiteral("t2"), FolderRole::inbox).first().isRead);
        // Two selected: no conversation.
        model.setSelection({QStringLiteral("t1"), QStringLiteral("t2")});
        model.selectionChanged();
        QVERIFY(model.conversation().isEmpty());
        // Selecting any scope leaves focus reading.
        model.select(MailboxScope::ofRole(FolderRole::inbox));
        QVERIFY(!model.focusReading());
    }

    // Only the inbox copy is marked read in the inbox; an unread archived
    // copy of the same conversation stays unread.
    void openingInTheInboxLeavesOtherCopies()
    {
        SixRows rig;
        // The archived copy is older (2000 s) and joins t1 through the same thread id.
        const MessageRecord archived = rig.add(rig.archive, QStringLiteral("t1"), 2000);
        rig.model->setSelection({QStringLiteral("t1")});
        rig.model->selectionChanged();
        // Read through the store by id, so the inbox copy's read flag cannot hide the archived
        // copy's state.
        QVERIFY(!rig.store().message(*archived.id)->isRead);
    }

    void archiveWithToastAndUndo()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        // The undo window becomes the notice's duration: 10 seconds.
        rig.engine().setUndoWindow(10);
        model.setSelection({QStringLiteral("t3"), QStringLiteral("t4")});
        model.archiveSelection();
        // The selection moves past the archived rows at once; the list itself changes only after
        // the engine's notices and reload.
        QCOMPARE(only(model.selection()), QStringLiteral("t5"));
        QCOMPARE(model.conversation().value(0).threadId, QStringLiteral("t5"));
        QVERIFY(model.toast());
        QCOMPARE(model.toast()->text, QStringLiteral("2 conversations archived"));
        QCOMPARE(model.toast()->action, Toast::Action::undoChange());
        QCOMPARE(model.toast()->duration, 10.0);
        rig.reloadAfterNotices();
        QCOMPARE(rig.rowIds(), (QStringList{"t1", "t2", "t5", "t6"}));

        // Undo shows a two-second notice prefixed "Undone: " and, after the reload, all six rows
        // are back.
        model.undo();
        QCOMPARE(model.toast()->text, QStringLiteral("Undone: 2 conversations archived"));
        QCOMPARE(model.toast()->duration, 2.0);
        rig.reloadAfterNotices();
        QCOMPARE(rig.rowIds().size(), 6);
        QCOMPARE(only(model.selection()), QStringLiteral("t5")); // not selected again
        // Two seconds on the manual clock is exactly the undo notice's duration, so it is gone.
        rig.clock().advance(2);
        QVERIFY(!model.toast());
    }

    void actionsOutsideTheirMailbox()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        model.select(MailboxScope::ofRole(FolderRole::sent));
        model.setSelection({QStringLiteral("s1")});
        // Archiving from Sent is refused with a three-second notice and the selection stays where
        // it was.
        model.archiveSelection();
        QCOMPARE(model.toast()->text, QStringLiteral("Only mail in the inbox can be archived."));
        QCOMPARE(model.toast()->duration, 3.0);
        QCOMPARE(only(model.selection()), QStringLiteral("s1"));

        model.select(MailboxScope::ofRole(FolderRole::trash));
        // "x" is no row; the refusal depends on the Trash scope, not on the selected id.
        model.setSelection({QStringLiteral("x")});
        model.trashSelection();
        QCOMPARE(model.toast()->text, QStringLiteral("This mail is already in Trash."));

        // Searching from Sent archives the found conversations' inbox copies.
        model.select(MailboxScope::ofRole(FolderRole::sent));
        // The search finds t2 although its only copy is in the inbox; archiving acts on that inbox
        // copy.
        model.setSearchText(QStringLiteral("t2"));
        model.searchNow();
        model.setSelection({QStringLiteral("t2")});
        model.archiveSelection();
        QCOMPARE(model.toast()->text, QStringLiteral("Conversation archived"));
        // Nothing in the inbox to archive: no notice, the selection moved on.
        model.show(Toast(QStringLiteral("old"), Toast::Action::none(), 9));
        model.setSelection({QStringLiteral("a1")});
        model.archiveSelection();
        QCOMPARE(model.toast()->text, QStringLiteral("old"));
        QVERIFY(model.selection().isEmpty());
    }

    void snoozeToastOnlyCloses()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        const QDateTime until = rig.clock().nowDate().addDays(1);
        model.setSelection({QStringLiteral("t1")});
        // The archive of t1 is staged before the snooze, so a change is pending for the second
        // undo.
        model.archiveSelection();
        model.setSelection({QStringLiteral("t2")});
        model.snoozeSelection(until);
        QCOMPARE(model.toast()->text, QStringLiteral("Snoozed until ") + Format::longDate(until));
        QCOMPARE(model.toast()->action, Toast::Action::none());
        // The first undo only closes the snooze notice; one pending change remains, the archive,
        // as the second undo's notice shows.
        model.undo(); // closes the snooze notice only
        QVERIFY(!model.toast());
        QCOMPARE(rig.engine().pending().size(), 1);
        model.undo(); // no notice: the newest staged change comes back
        QCOMPARE(model.toast()->text, QStringLiteral("Undone: Conversation archived"));
        QCOMPARE(rig.engine().pending().size(), 0);
        rig.reloadAfterNotices();
        // After the archive is undone the snooze of t2 still stands: one conversation is snoozed.
        QCOMPARE(model.snoozedCount(), 1);
    }

    void toggleReadAndFlag()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        // t2 is marked read in the store directly, then reloaded, so of the two selected rows only
        // t1 has unread mail.
        rig.store().update({*rig.store().copies(QStringLiteral("t2"), FolderRole::inbox).first().id},
                           QStringLiteral("isRead"), Store::ColumnValue(true));
        model.reload();
        model.setSelection({QStringLiteral("t1"), QStringLiteral("t2")});
        model.toggleRead(); // one has unread mail: both read
        model.reload();
        QCOMPARE(model.selectedThreads().value(0).unread + model.selectedThreads().value(1).unread, 0);
        // With both read, toggling makes both unread; each has one message, so each counts 1.
        model.toggleRead();
        model.reload();
        QCOMPARE(model.selectedThreads().value(0).unread, 1);
        QCOMPARE(model.selectedThreads().value(1).unread, 1);

        // Flag toggles the same way; neither read nor flag changes raise a notice.
        model.toggleFlag();
        model.reload();
        QVERIFY(model.selectedThreads().value(0).message.isFlagged && model.selectedThreads().value(1).message.isFlagged);
        model.toggleFlag();
        model.reload();
        QVERIFY(!model.selectedThreads().value(0).message.isFlagged);
        QVERIFY(!model.toast());
    }

    void moveTargetsAndMoves()
    {
        SixRows rig;
        // A second account B with its own inbox and one message, b1, stored directly with uid 77.
        const Account other = rig.engineRig.storeAccount(QStringLiteral("B"));
        const Folder otherInbox = rig.engineRig.folder(other.id, FolderRole::inbox);
        MessageRecord foreign(other.id, *otherInbox.id, 77);
        foreign.threadId = QStringLiteral("b1");
        foreign.messageId = QStringLiteral("<b1@x>");
        foreign.date = rig.clock().now() - 10;
        rig.store().insertHeaders({foreign}, FolderRole::inbox);
        AppModel &model = *rig.model;
        model.reload();
        ModelRig::settle();
        // Without a selection there are no move targets.
        QVERIFY(model.moveTargets().isEmpty());
        model.setSelection({QStringLiteral("t1")});
        QStringList names;
        for (const Folder &folder : model.moveTargets())
            names.append(folder.name);
        // For t1 in account A the targets come in this order and leave out the Inbox and Sent.
        QCOMPARE(names, (QStringList{"Archive", "Junk", "Trash", "Projects"}));

        model.setSelection({QStringLiteral("b1")});
        // b1 belongs to B, so moving it to A's Projects is refused and the selection stays.
        model.moveSelection(rig.projects);
        QCOMPARE(model.toast()->text, QStringLiteral("Mail can only be moved to a folder in its own account."));
        QCOMPARE(only(model.selection()), QStringLiteral("b1"));

        // With b1 and t2 selected the move goes ahead and the notice counts both, yet after the
        // reload only t2 has left the list and b1 is still shown.
        model.setSelection({QStringLiteral("b1"), QStringLiteral("t2")});
        model.moveSelection(rig.projects);
        QCOMPARE(model.toast()->text, QStringLiteral("2 conversations moved to Projects"));
        rig.reloadAfterNotices();
        QVERIFY(!rig.rowIds().contains(QStringLiteral("t2")));
        QVERIFY(rig.rowIds().contains(QStringLiteral("b1")));
    }

    void filtersAndTabs()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        QSignalSpy reloads(&model, &AppModel::reloaded);
        // Setting the filter already in use emits no reloaded signal; a different one emits
        // exactly one.
        model.setFilter(ListFilter::all()); // the same filter: nothing
        QCOMPARE(reloads.size(), 0);
        model.setFilter(ListFilter::unread());
        QCOMPARE(reloads.size(), 1);
        for (const ThreadSummary &row : model.visibleThreads())
            QVERIFY(row.unread > 0);

        // Adding a tab selects it at once; its id is all upper case, its rows come only from
        // inboxes, and the tab list is saved to the preferences.
        model.addCustomTab(QStringLiteral("Planning"), QStringLiteral("planning"));
        const CustomTab tab = model.customTabs().last();
        QCOMPARE(tab.id, tab.id.toUpper());
        QCOMPARE(model.filter(), ListFilter::custom(tab.id));
        QVERIFY(!model.threads().isEmpty());
        for (const ThreadSummary &row : model.threads())
            QCOMPARE(row.message.role, QStringLiteral("inbox"));
        QCOMPARE(rig.preferences.customTabs(), model.customTabs());
        // A tab lists every account's inbox matches, whatever the scope.
        model.select(MailboxScope::ofRole(FolderRole::inbox, QStringLiteral("demo-studio")));
        model.setFilter(ListFilter::custom(tab.id));
        const QList<ThreadSummary> tabRows = model.threads();
        model.select(MailboxScope::ofRole(FolderRole::inbox));
        model.setFilter(ListFilter::custom(tab.id));
        QCOMPARE(model.threads(), tabRows);

        // With peopleFirst on, removing the active tab falls back to primary, and the saved list
        // becomes empty too.
        rig.preferences.setValue(QStringLiteral("peopleFirst"), true);
        model.removeCustomTab(tab.id);
        QCOMPARE(model.filter(), ListFilter::primary());
        QVERIFY(model.customTabs().isEmpty());
        QVERIFY(rig.preferences.customTabs().isEmpty());
    }

    void loadMorePages()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        // Scopes are switched before the checks; the demo inbox holds more than 100 conversations,
        // so the first page is full at 100.
        model.select(MailboxScope::ofRole(FolderRole::all));
        model.select(MailboxScope::ofRole(FolderRole::inbox));
        QCOMPARE(model.threads().size(), 100);
        model.loadMore();
        QCOMPARE(model.listLimit(), 250);
        QVERIFY(model.threads().size() > 100);
        // Below 250 rows there is nothing more to load, so a second loadMore keeps the limit at
        // 250.
        if (model.threads().size() < 250) {
            model.loadMore();
            QCOMPARE(model.listLimit(), 250);
        }
        // Another scope starts again at the first page of 100.
        model.select(MailboxScope::ofRole(FolderRole::sent));
        QCOMPARE(model.listLimit(), 100);
    }

    // Rows change by thread id: no reset, the view keeps its place.
    void threadListFollowsByThreadId()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        // The list model follows the model's reloads; the spies record how each change is passed
        // on to a view.
        ThreadListModel list(model);
        QCOMPARE(list.rowCount(), 6);
        QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
        QSignalSpy moved(&list, &QAbstractItemModel::rowsMoved);
        QSignalSpy removed(&list, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
        // t4 gets a message 1 s old and moves to the top; t7 at 1005.5 s falls between t5 (1005 s)
        // and t6 (1006 s); t2 becomes hidden.
        rig.add(rig.inbox, QStringLiteral("t4"), 1); // t4 now newest
        rig.add(rig.inbox, QStringLiteral("t7"), 1005.5);
        rig.store().update({*rig.store().copies(QStringLiteral("t2"), FolderRole::inbox).first().id},
                           QStringLiteral("hidden"), Store::ColumnValue(true));
        model.reload();
        QStringList shown;
        for (int i = 0; i < list.rowCount(); ++i)
            shown.append(list.data(list.index(i), ThreadListModel::ThreadIdRole).toString());
        // One move (t4), one insert (t7) and one removal (t2), with no reset.
        QCOMPARE(shown, (QStringList{"t4", "t1", "t3", "t5", "t7", "t6"}));
        QCOMPARE(resets.size(), 0);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(moved.size(), 1);

        // New rows side by side arrive as one insert, so a view lays out a page once.
        rig.add(rig.inbox, QStringLiteral("t8"), 0.5);
        rig.add(rig.inbox, QStringLiteral("t9"), 0.25);
        model.reload();
        QCOMPARE(inserted.size(), 2);
        QCOMPARE(inserted.last().at(1).toInt(), 0);
        QCOMPARE(inserted.last().at(2).toInt(), 1);
        QCOMPARE(list.data(list.index(1), ThreadListModel::ThreadIdRole).toString(), QStringLiteral("t8"));
        // Six rows plus two new ones gives 8.
        QCOMPARE(list.rowCount(), 8);
        // Every row is still unread, so switching to the unread filter changes no rows and resets
        // nothing.
        model.setFilter(ListFilter::unread());
        QCOMPARE(resets.size(), 0);
    }

    void repliesAndForwards()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        // The message is never stored; replySeed works from the record alone.
        MessageRecord message(QStringLiteral("A"), *rig.inbox.id, 500);
        message.subject = QStringLiteral("RE:plans");
        message.fromName = QStringLiteral("Bob Roe");
        message.fromAddress = QStringLiteral("bob@example.org");
        // To holds the own address and Ann; Cc holds Ann again, Bob exactly as the sender, and
        // Bobby with the sender's address.
        message.toList = MessageRecord::encodeAddresses(
            {{QStringLiteral("Me"), QStringLiteral("A@example.org")}, {QStringLiteral("Lee, Ann"), QStringLiteral("ann@example.org")}});
        message.ccList = MessageRecord::encodeAddresses(
            {{QStringLiteral("Lee, Ann"), QStringLiteral("ann@example.org")},
             {QStringLiteral("Bob Roe"), QStringLiteral("bob@example.org")},
             {QStringLiteral("Bobby"), QStringLiteral("bob@example.org")}});
        message.messageId = QStringLiteral("<m3@x>");
        message.refs = QStringLiteral("<m1@x> <m2@x>");
        message.bodyText = QStringLiteral("one\n\ntwo");
        // A fixed date keeps the quoted and forwarded headers stable.
        message.date = 1'700'000'000;

        // The reply goes to the sender alone; "RE:plans" keeps its prefix, references append the
        // message id to refs, and each body line gets "> ", a blank line becoming "> ".
        const ComposeSeed reply = model.replySeed(AppModel::ReplyKind::reply, message);
        QCOMPARE(reply.accountId, QStringLiteral("A"));
        QCOMPARE(reply.to, QStringLiteral("Bob Roe <bob@example.org>"));
        QCOMPARE(reply.cc, QString());
        QCOMPARE(reply.subject, QStringLiteral("RE:plans"));
        QCOMPARE(reply.inReplyTo, QStringLiteral("<m3@x>"));
        QCOMPARE(reply.references, QStringLiteral("<m1@x> <m2@x> <m3@x>"));
        QCOMPARE(reply.body, QStringLiteral("\n\nOn ") + Format::longDate(message.sentDate()) +
                                 QStringLiteral(", Bob Roe wrote:\n> one\n> \n> two"));

        // Reply all: the own address (any case) and an exact copy of the
        // sender are left out; the comma in a name stays inside quotes.
        const ComposeSeed all = model.replySeed(AppModel::ReplyKind::replyAll, message);
        // Ann stays twice and Bobby stays, since only an exact copy of the sender is dropped.
        QCOMPARE(all.cc, QStringLiteral("\"Lee, Ann\" <ann@example.org>, \"Lee, Ann\" <ann@example.org>, "
                                        "Bobby <bob@example.org>"));
        // The quoted comma is not split: three addresses, not four.
        QCOMPARE(AppModel::parseAddresses(all.cc).size(), 3);

        // Answering one's own message writes to its recipients again.
        MessageRecord own = message;
        // Same address as the own one except for case, so the reply goes to the original
        // recipients; an empty subject becomes "Re: " and empty refs leave only the message id.
        own.fromAddress = QStringLiteral("a@EXAMPLE.org");
        own.subject = QString();
        own.refs = QString();
        QCOMPARE(model.replySeed(AppModel::ReplyKind::reply, own).to,
                 QStringLiteral("Me <A@example.org>, \"Lee, Ann\" <ann@example.org>"));
        QCOMPARE(model.replySeed(AppModel::ReplyKind::reply, own).subject, QStringLiteral("Re: "));
        QCOMPARE(model.replySeed(AppModel::ReplyKind::reply, own).references, QStringLiteral("<m3@x>"));

        const ComposeSeed forward = model.replySeed(AppModel::ReplyKind::forward, message);
        // Forwarding adds "Fwd: ", has no recipients or threading headers, and quotes the original
        // unprefixed; a subject starting "fw: " is kept as it is.
        QCOMPARE(forward.subject, QStringLiteral("Fwd: RE:plans"));
        QVERIFY(forward.to.isEmpty() && forward.inReplyTo.isEmpty() && forward.references.isEmpty());
        QVERIFY(forward.body.startsWith(QStringLiteral(
            "\n\n---------- Forwarded message ----------\nFrom: Bob Roe <bob@example.org>\nDate: ")));
        QVERIFY(forward.body.endsWith(QStringLiteral("\nSubject: RE:plans\n\none\n\ntwo")));
        message.subject = QStringLiteral("fw: x");
        QCOMPARE(model.replySeed(AppModel::ReplyKind::forward, message).subject, QStringLiteral("fw: x"));

        QList<ComposeSeed> opened;
        model.reply(AppModel::ReplyKind::reply); // no conversation: nothing
        // Compose requests are collected; the reply with t1 open yields one seed with "Re: Subject
        // t1".
        model.setOpenCompose([&](const ComposeSeed &seed) { opened.append(seed); });
        model.setSelection({QStringLiteral("t1")});
        model.selectionChanged();
        model.reply(AppModel::ReplyKind::reply);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().subject, QStringLiteral("Re: Subject t1"));
    }

    void sendAndTakeBack()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        QList<ComposeSeed> opened;
        model.setOpenCompose([&](const ComposeSeed &seed) { opened.append(seed); });
        // A 15-second send delay becomes the notice's duration and makes its action an undo of the
        // send.
        rig.engine().setSendDelay(15);
        Draft draft;
        draft.accountId = QStringLiteral("A");
        draft.to = {{QStringLiteral("Lee, Ann"), QStringLiteral("ann@example.org")}};
        draft.cc = {{QString(), QStringLiteral("bob@example.org")}};
        draft.bcc = {{QStringLiteral("Carol"), QStringLiteral("carol@example.org")}};
        draft.subject = QStringLiteral("Plans");
        draft.body = QStringLiteral("See attached");
        draft.inReplyTo = QStringLiteral("<m1@x>");
        draft.references = QStringLiteral("<m0@x> <m1@x>");
        // finished gives the send task's result, true here once the message is queued.
        QVERIFY(Velk::Testing::finished(model.send(draft)));
        QCOMPARE(model.toast()->text, QStringLiteral("Sending"));
        QCOMPARE(model.toast()->duration, 15.0);
        QCOMPARE(model.toast()->action.kind, Toast::Action::Kind::undoSend);
        ModelRig::settle();
        // After the reload the queued message shows among the scheduled sends.
        model.reload();
        ModelRig::settle();
        QCOMPARE(model.scheduledSends().size(), 1);

        // Taking the send back closes the notice and reopens compose with the draft: the name with
        // a comma is quoted, a nameless address is bare, and Bcc and the threading headers come
        // back.
        model.undo();
        QVERIFY(!model.toast());
        QCOMPARE(opened.size(), 1);
        const ComposeSeed seed = opened.first();
        QCOMPARE(seed.accountId, QStringLiteral("A"));
        QCOMPARE(seed.to, QStringLiteral("\"Lee, Ann\" <ann@example.org>"));
        QCOMPARE(seed.cc, QStringLiteral("bob@example.org"));
        QCOMPARE(seed.bcc, QStringLiteral("Carol <carol@example.org>")); // kept, not lost
        QCOMPARE(seed.subject, QStringLiteral("Plans"));
        QCOMPARE(seed.inReplyTo, QStringLiteral("<m1@x>"));
        QCOMPARE(seed.references, QStringLiteral("<m0@x> <m1@x>"));
        QVERIFY(rig.engine().scheduled().isEmpty());

        // After the delay the message has gone: undo does nothing.
        const QDateTime later = rig.clock().nowDate().addSecs(3600);
        // A send for an hour later gets a six-second notice; a copy of its action is kept for
        // after the send has gone.
        QVERIFY(Velk::Testing::finished(model.send(draft, later)));
        QCOMPARE(model.toast()->text, QStringLiteral("Scheduled for ") + Format::longDate(later));
        QCOMPARE(model.toast()->duration, 6.0);
        const Toast scheduled = *model.toast();
        // The clock passes the scheduled time, then one more second, with settling in between, so
        // the engine sends and its schedule is empty.
        rig.clock().advance(3601);
        ModelRig::settle();
        rig.clock().advance(1);
        ModelRig::settle();
        QVERIFY(rig.engine().scheduled().isEmpty());
        // Performing the old notice's action now reopens nothing.
        model.perform(scheduled.action);
        QCOMPARE(opened.size(), 1);
    }

    // A store that refuses the outbox: the caller learns the message was not
    // queued and keeps its text.
    void sendThatCannotBeQueued()
    {
        SixRows rig;
        // Dropping the outbox table makes the queue write fail, so the task returns false and a
        // five-second notice gives the reason.
        rig.store().db().write([](Sql::Connection &db) { db.executeScript(QStringLiteral("DROP TABLE outbox")); });
        Draft draft;
        draft.accountId = QStringLiteral("A");
        draft.to = {{QString(), QStringLiteral("ann@example.org")}};
        QVERIFY(!Velk::Testing::finished(rig.model->send(draft)));
        QVERIFY(rig.model->toast()->text.startsWith(QStringLiteral("The message could not be queued: ")));
        QCOMPARE(rig.model->toast()->duration, 5.0);
    }

    // The notice waits for the write, which runs off the main thread; a
    // model that goes meanwhile leaves the message queued and is not touched.
    void sendReportsOnceWritten()
    {
        SixRows rig;
        Draft draft;
        draft.accountId = QStringLiteral("A");
        draft.to = {{QString(), QStringLiteral("ann@example.org")}};
        // With the store's writer held, the write waits meanwhile.
        std::optional<QCoro::Task<bool>> sending;
        // Inside batch the store's writer is held, so send returns its task before writing and no
        // notice appears yet.
        rig.store().db().batch([&] {
            sending = rig.model->send(draft);
            QVERIFY(!rig.model->toast());
        });
        // Running the task to the end performs the write, and only then is the Sending notice
        // shown.
        QVERIFY(Velk::Testing::finished(std::move(*sending)));
        QCOMPARE(rig.model->toast()->text, QStringLiteral("Sending"));

        rig.store().db().batch([&] {
            sending = rig.model->send(draft);
            // The model goes while the write waits; the task still finishes and both messages are
            // left scheduled.
            rig.model.reset();
        });
        QVERIFY(Velk::Testing::finished(std::move(*sending)));
        QCOMPARE(rig.engine().scheduled().size(), 2);
    }

    void invitations()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        rig.engine().setSendDelay(15);
        MessageRecord invitation;
        // The demo inbox has a conversation whose subject starts "Invitation:"; its full record is
        // read from the store for the invitation data.
        for (const ThreadSummary &row : model.threads())
            if (row.message.subject.startsWith(QLatin1String("Invitation:")))
                invitation = *rig.store().message(*row.message.id);
        QVERIFY(!invitation.invite.isEmpty());
        model.setSelection({invitation.threadId});
        model.selectionChanged();
        // Accepting shows a notice lasting the send delay, tied to the message by id, and updates
        // the open conversation's response at once; undo clears it.
        model.respondToInvite(invitation, QStringLiteral("ACCEPTED"));
        QCOMPARE(model.toast()->text, QStringLiteral("Accepted. Letting the organiser know"));
        QCOMPARE(model.toast()->duration, 15.0);
        QCOMPARE(model.toast()->action.messageId, *invitation.id);
        QCOMPARE(model.conversation().last().invitation()->response, QStringLiteral("ACCEPTED"));
        model.undo();
        QCOMPARE(model.toast()->text, QStringLiteral("Answer taken back"));
        QCOMPARE(model.conversation().last().invitation()->response, std::nullopt);

        // TENTATIVE, the empty string and lower-case "accepted" all give the maybe notice, unlike
        // the upper-case ACCEPTED above.
        for (const QString &status : {QStringLiteral("TENTATIVE"), QStringLiteral(""), QStringLiteral("accepted")}) {
            model.respondToInvite(invitation, status);
            QCOMPARE(model.toast()->text, QStringLiteral("Replied maybe. Letting the organiser know"));
            model.undo();
        }

        // No calendar program: the file is written and the notice says so
        // when the desktop has answered.
        const Invite invite = *invitation.invitation();
        // The event file is written with METHOD:PUBLISH in place of REQUEST; the notice comes when
        // the desktop has answered, so QTRY waits up to 30 s.
        model.addToCalendar(invite);
        QTRY_COMPARE_WITH_TIMEOUT(model.toast()->text, QStringLiteral("No calendar app opened the event."), 30000);
        QCOMPARE(model.toast()->duration, 4.0);
        QFile file(AppModel::invitationsFolder() + QLatin1Char('/') + AppModel::calendarFileName(invite.summary));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.contains("METHOD:PUBLISH\r\n"));
        QVERIFY(!text.contains("METHOD:REQUEST"));
        file.close();

        // A folder where the file should go: the write fails and says so.
        QVERIFY(QFile::remove(file.fileName()));
        // A folder now stands at the file's path, so the write fails with a five-second notice;
        // the folder is removed afterwards.
        QVERIFY(QDir().mkpath(file.fileName()));
        model.addToCalendar(invite);
        QVERIFY(model.toast()->text.startsWith(QStringLiteral("The event could not be saved: ")));
        QCOMPARE(model.toast()->duration, 5.0);
        QDir(file.fileName()).removeRecursively();
    }

    // The desktop's answer is not waited for: the window goes on meanwhile,
    // and a desktop that cannot answer is no calendar program.
    void addToCalendarDoesNotHoldTheWindow()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        // The scope guard restores PATH even when a check ends the slot early.
        const QByteArray path = qgetenv("PATH");
        const auto restore = qScopeGuard([&] { qputenv("PATH", path); });
        QTemporaryDir bin;
        // A desktop that answers once the test lets it (or after 30 s).
        const QString release = bin.filePath(QStringLiteral("release"));
        const QString answered = bin.filePath(QStringLiteral("answered"));
        // A fake xdg-mime first on PATH waits up to 600 × 0.05 s, that is 30 s, for the release
        // file, then creates the answered file.
        QFile slow(bin.filePath(QStringLiteral("xdg-mime")));
        QVERIFY(slow.open(QIODevice::WriteOnly));
        slow.write("#!/bin/sh\nfor i in $(seq 600); do [ -e '" + QFile::encodeName(release) +
                   "' ] && break; sleep 0.05; done\ntouch '" + QFile::encodeName(answered) + "'\n");
        slow.close();
        slow.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);

        Invite invite;
        invite.summary = QStringLiteral("Planning");
        invite.ics = QStringLiteral("BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n");
        // addToCalendar returns before the script ends: nothing is answered and no notice is
        // shown.
        model.addToCalendar(invite);
        QVERIFY(!QFile::exists(answered));
        QVERIFY(!model.toast());
        // Creating the release file lets the script finish; QTRY runs the event loop until the
        // notice arrives.
        QFile(release).open(QIODevice::WriteOnly);
        QTRY_VERIFY2_WITH_TIMEOUT(model.toast(), "the notice once the desktop has answered", 30000);
        QVERIFY(QFile::exists(answered));
        QCOMPARE(model.toast()->text, QStringLiteral("No calendar app opened the event."));

        // No such program at all: the same notice.
        model.show(Toast(QStringLiteral("before"), Toast::Action::none(), 4));
        // PATH now names a folder that does not exist, so xdg-mime cannot be found and the same
        // notice appears.
        qputenv("PATH", QFile::encodeName(bin.filePath(QStringLiteral("none"))));
        model.addToCalendar(invite);
        QTRY_COMPARE_WITH_TIMEOUT(model.toast()->text, QStringLiteral("No calendar app opened the event."), 30000);
    }

    void copyCode()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        QGuiApplication::clipboard()->setText(QStringLiteral("old"));
        model.copyCode(QStringLiteral(" 123 456\n7\u2003"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("1234567"));
        QCOMPARE(model.toast()->text, QStringLiteral("Code copied"));
        QCOMPARE(model.toast()->duration, 2.0);
        // An empty code still shows the two-second notice.
        model.copyCode(QString());
        QCOMPARE(model.toast()->text, QStringLiteral("Code copied"));
    }

    // Reads that fail count as empty: no rows, no conversation, no counts.
    void failingStoreReadsAreEmpty()
    {
        SixRows rig;
        AppModel &model = *rig.model;
        model.setSelection({QStringLiteral("t1")});
        model.selectionChanged();
        QVERIFY(!model.conversation().isEmpty());
        rig.store().db().write([](Sql::Connection &db) {
            // Renaming the message table makes every read of messages fail from the next reload
            // on.
            db.executeScript(QStringLiteral("ALTER TABLE message RENAME TO message_gone"));
        });
        model.reload();
        ModelRig::settle();
        QVERIFY(model.threads().isEmpty());
        QVERIFY(model.conversation().isEmpty());
        QCOMPARE(model.unreadTotal(), 0);
        // The unread total falls to 0 and the badge is cleared with nullopt rather than given a
        // zero.
        QCOMPARE(rig.badge.shown.last(), std::nullopt);
        QCOMPARE(model.folders().size(), 6); // the other counts still run
        // Nothing is selected in the empty list, so toggling and archiving change nothing and the
        // selection stays empty.
        model.toggleRead(); // nothing selected in the (empty) list
        model.archiveSelection();
        QVERIFY(model.selection().isEmpty());
    }

    void defaultAccount()
    {
        ModelRig rig;
        AppModel &model = rig.makeModel();
        // With All Inboxes the default account is the first account; a single account's inbox
        // makes it that account, and Flagged returns to the first.
        QCOMPARE(model.defaultAccountId(), model.accounts().first().id);
        model.select(MailboxScope::ofRole(FolderRole::inbox, QStringLiteral("demo-studio")));
        QCOMPARE(model.defaultAccountId(), QStringLiteral("demo-studio"));
        model.select(MailboxScope::flagged());
        QCOMPARE(model.defaultAccountId(), model.accounts().first().id);
    }

private:
    // Lives as long as the test object, so the XDG folders set in initTestCase stay valid for
    // every slot.
    QTemporaryDir m_home;
};

// Supplies main and the application object, which the clipboard and the event processing in the
// rigs rely on.
QTEST_MAIN(AppModelTest)
#include "tst_appmodel.moc"
