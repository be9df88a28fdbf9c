// The conversation list and its neighbours: the count line, the empty
// state, the selection kept exact through Qt's habits, the one-list click,
// the code capsule, paging, swipes, the tabs' form and the sidebar with its
// status line.

#include "WindowRig.h"

#include "MainWindow/SidebarView.h"
#include "MainWindow/TabBar.h"
#include "MainWindow/ThreadListView.h"
#include "MainWindow/ThreadRow.h"
#include "Model/Format.h"
#include "Model/ThreadListModel.h"

#include "Store/Store.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QStandardItemModel>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

QList<ThreadSummary> rows(int total, int unread)
{
    QList<ThreadSummary> list;
    for (int i = 0; i < total; ++i) {
        ThreadSummary row;
        row.message.threadId = QString::number(i);
        row.count = 1;
        row.unread = i < unread ? 1 : 0;
        list.append(row);
    }
    return list;
}

QPoint rowCenter(ThreadListView &view, int row)
{
    return view.list()->visualRect(view.rows()->index(row)).center();
}

void click(ThreadListView &view, int row, Qt::KeyboardModifiers modifiers = {})
{
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, modifiers, rowCenter(view, row));
}

// Sideways scroll steps on a row, then the end of the gesture.
void swipe(ThreadListView &view, int row, qreal total, bool phases)
{
    QWidget *viewport = view.list()->viewport();
    const QPointF at = rowCenter(view, row);
    const int steps = 10;
    for (int i = 0; i <= steps; ++i) {
        const bool last = i == steps;
        const QPoint delta(last ? 0 : int(total / steps), 0);
        const Qt::ScrollPhase phase = !phases ? Qt::NoScrollPhase
                                      : i == 0 ? Qt::ScrollBegin
                                      : last   ? Qt::ScrollEnd
                                               : Qt::ScrollUpdate;
        if (last && !phases)
            break;
        QWheelEvent event(at, viewport->mapToGlobal(at), delta, delta * 2, Qt::NoButton, Qt::NoModifier, phase, false);
        QCoreApplication::sendEvent(viewport, &event);
    }
}

} // namespace

class ConversationListTest : public QObject {
    Q_OBJECT
private slots:
    void countLine_data()
    {
        QTest::addColumn<bool>("searching");
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("unread");
        QTest::addColumn<QString>("text");
        QTest::newRow("search, none") << true << 0 << 0 << "No results";
        QTest::newRow("search, one") << true << 1 << 1 << "1 result";
        QTest::newRow("search, many") << true << 1234 << 3 << "1,234 results";
        QTest::newRow("3 unread of 40") << false << 40 << 3 << "3 unread";
        QTest::newRow("1 unread") << false << 5 << 1 << "1 unread";
        QTest::newRow("one read") << false << 1 << 0 << "1 conversation";
        QTest::newRow("1234 read") << false << 1234 << 0 << "1,234 conversations";
        QTest::newRow("none") << false << 0 << 0 << "0 conversations";
    }

    void countLine()
    {
        QFETCH(bool, searching);
        QFETCH(int, total);
        QFETCH(int, unread);
        QFETCH(QString, text);
        QCOMPARE(ThreadListView::countText(searching, rows(total, unread)), text);
    }

    void emptyState_data()
    {
        QTest::addColumn<bool>("searching");
        QTest::addColumn<MailboxScope>("scope");
        QTest::addColumn<ListFilter>("filter");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        const QString switchToAll = QStringLiteral("Switch to All to see everything in this mailbox.");
        QTest::newRow("needs reply, unread") << false << MailboxScope::needsReply() << ListFilter::unread()
                                             << "checkmark.circle" << "Nothing under Unread" << switchToAll;
        QTest::newRow("removed tab") << false << MailboxScope::ofRole(FolderRole::inbox)
                                     << ListFilter::custom(QStringLiteral("gone"))
                                     << "line.3.horizontal.decrease.circle" << "Nothing under this tab" << switchToAll;
        QTest::newRow("flagged") << false << MailboxScope::flagged() << ListFilter::all() << "tray" << "No mail here"
                                 << QString();
        QTest::newRow("inbox") << false << MailboxScope::ofRole(FolderRole::inbox, QStringLiteral("a"))
                               << ListFilter::all() << "tray" << "Inbox zero" << "Everything is dealt with.";
        QTest::newRow("snoozed") << false << MailboxScope::snoozed() << ListFilter::all() << "clock"
                                 << "Nothing snoozed" << "Press H on a conversation to send it away until later.";
        QTest::newRow("search") << true << MailboxScope::snoozed() << ListFilter::primary() << "magnifyingglass"
                                << "No mail matches"
                                << "Searched every account on this computer. Try fewer words, or from: and subject: "
                                   "to narrow it.";
    }

    void emptyState()
    {
        QFETCH(bool, searching);
        QFETCH(MailboxScope, scope);
        QFETCH(ListFilter, filter);
        QFETCH(QString, icon);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        QCOMPARE(ThreadListView::emptyIcon(searching, scope, filter), icon);
        QCOMPARE(ThreadListView::emptyTitle(searching, scope, filter, {}), title);
        QCOMPARE(ThreadListView::emptyDetail(searching, scope, filter), detail);
    }

    void statusLine_data()
    {
        QTest::addColumn<bool>("demo");
        QTest::addColumn<int>("accounts");
        QTest::addColumn<StatusMap>("statuses");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("dot");
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
        auto status = [](bool syncing, std::optional<QString> error, std::optional<QDateTime> last,
                         std::optional<QString> progress = std::nullopt) {
            AccountStatus s;
            s.syncing = syncing;
            s.error = std::move(error);
            s.lastSync = std::move(last);
            s.progress = std::move(progress);
            return s;
        };
        const int green = int(SidebarView::Dot::green), accent = int(SidebarView::Dot::accent),
                  orange = int(SidebarView::Dot::orange);
        QTest::newRow("demo") << true << 2 << StatusMap{{"a", status(false, "x", {})}} << "Demo mailbox" << orange;
        QTest::newRow("no accounts") << false << 0 << StatusMap{} << "No accounts yet" << green;
        QTest::newRow("error beats syncing")
            << false << 2 << StatusMap{{"a", status(true, {}, {})}, {"b", status(false, "<b>denied</b>", {})}}
            << "Account b needs attention" << orange;
        QTest::newRow("unknown account's error")
            << false << 1 << StatusMap{{"zz", status(false, "lost", {})}, {"a", status(true, {}, {}, "Checking Sent")}}
            << "Checking Sent" << orange;
        QTest::newRow("syncing, no progress") << false << 1 << StatusMap{{"a", status(true, {}, {})}}
                                              << "Checking for mail" << accent;
        QTest::newRow("connecting") << false << 2 << StatusMap{{"a", status(false, {}, {})}} << "Connecting" << green;
        QTest::newRow("89 s") << false << 2
                              << StatusMap{{"a", status(false, {}, now.addSecs(-89))},
                                           {"b", status(false, {}, now.addSecs(-4000))}}
                              << "Up to date" << green;
        QTest::newRow("future") << false << 1 << StatusMap{{"a", status(false, {}, now.addSecs(30))}} << "Up to date"
                                << green;
        QTest::newRow("90 s") << false << 1 << StatusMap{{"a", status(false, {}, now.addSecs(-90))}}
                              << QStringLiteral("Updated ") + Format::listDate(now.addSecs(-90), now) << green;
    }

    void statusLine()
    {
        QFETCH(bool, demo);
        QFETCH(int, accounts);
        QFETCH(StatusMap, statuses);
        QFETCH(QString, text);
        QFETCH(int, dot);
        QList<Account> list;
        for (const char *id : {"a", "b"}) {
            if (list.size() == accounts)
                break;
            Account account;
            account.id = QString::fromLatin1(id);
            account.name = QStringLiteral("Account ") + account.id;
            list.append(account);
        }
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
        QCOMPARE(SidebarView::statusText(demo, list, statuses, now), text);
        QCOMPARE(int(SidebarView::statusDot(statuses)), dot);
    }

    void accountHelpAndArchive()
    {
        Account account;
        account.email = QStringLiteral("ann@example.org");
        QCOMPARE(SidebarView::accountHelp(account, 0), QStringLiteral("ann@example.org  (Ctrl+1)"));
        QCOMPARE(SidebarView::accountHelp(account, 8), QStringLiteral("ann@example.org  (Ctrl+9)"));
        QCOMPARE(SidebarView::accountHelp(account, 9), QStringLiteral("ann@example.org"));
        Folder all, archive;
        all.role = QStringLiteral("all");
        archive.role = QStringLiteral("archive");
        QCOMPARE(SidebarView::archiveScope({}), MailboxScope::ofRole(FolderRole::archive));
        QCOMPARE(SidebarView::archiveScope({all}), MailboxScope::ofRole(FolderRole::all));
        QCOMPARE(SidebarView::archiveScope({all, archive}), MailboxScope::ofRole(FolderRole::archive));
        QCOMPARE(SidebarView::folderSymbol(QStringLiteral("weird")), QStringLiteral("folder"));
    }

    void tabForm_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("valid");
        QTest::newRow("blank name") << "  " << "invoice" << false;
        QTest::newRow("tab name") << "\t" << "invoice" << false;
        QTest::newRow("no terms") << "Receipts" << "!!!" << false;
        QTest::newRow("switch only") << "Unread" << "is:unread" << true;
        QTest::newRow("words") << " Receipts " << "invoice has:attachment" << true;
    }

    void tabForm()
    {
        QFETCH(QString, name);
        QFETCH(QString, query);
        QFETCH(bool, valid);
        QCOMPARE(TabBar::isValid(name, query), valid);
    }

    // A popup, not a dialog: Return in the name field adds nothing; the
    // query is kept as typed, the name trimmed.
    void addTab()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        TabBar *bar = window.threadList()->tabBar();
        QVERIFY(bar);
        bar->plusButton()->click();
        QWidget *popover = bar->popover();
        QVERIFY(popover);
        QVERIFY(popover->windowFlags().testFlag(Qt::Popup));
        QTest::keyClicks(bar->nameField(), QStringLiteral(" Receipts "));
        QTest::keyClick(bar->nameField(), Qt::Key_Return);
        QVERIFY(rig.model->customTabs().isEmpty());
        QVERIFY(!bar->addButton()->isEnabled());
        bar->queryField()->setText(QStringLiteral(" invoice "));
        QVERIFY(bar->addButton()->isEnabled());
        QTest::keyClick(bar->queryField(), Qt::Key_Return);
        QCOMPARE(rig.model->customTabs().size(), 1);
        QCOMPARE(rig.model->customTabs().first().name, QStringLiteral("Receipts"));
        QCOMPARE(rig.model->customTabs().first().query, QStringLiteral(" invoice "));
        QCOMPARE(rig.model->filter(), ListFilter::custom(rig.model->customTabs().first().id));
        QTRY_VERIFY(!bar->popover());
        // The new tab sits after Social, before All.
        QStringList titles;
        for (TabPill *pill : bar->pills())
            titles.append(pill->accessibleName());
        QCOMPARE(titles, QStringList({"Primary", "Updates", "Promotions", "Social", "Receipts", "All", "Unread"}));
        // Leaving the inbox drops the bar.
        QPointer<TabBar> old = bar;
        rig.model->select(MailboxScope::flagged());
        QTRY_VERIFY(!old);
    }

    // At the window's usual and least width, and with the list at its
    // least, every pill shows whole: those that do not fit go on to a next
    // row; only a name wider than the whole row is elided.
    void tabsFit_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("listWidth");
        QTest::addColumn<QString>("customName");
        QTest::newRow("usual window") << 1240 << 0 << QString();
        QTest::newRow("least window") << 960 << 0 << QString();
        QTest::newRow("list at its least") << 960 << 300 << QString();
        QTest::newRow("a name wider than the row") << 960 << 300 << QString(60, u'W');
    }
    void tabsFit()
    {
        QFETCH(int, width);
        QFETCH(int, listWidth);
        QFETCH(QString, customName);
        WindowRig rig;
        rig.makeModel();
        if (!customName.isEmpty())
            rig.model->addCustomTab(customName, u"invoice"_qs);
        rig.model->setFilter(ListFilter::all());
        MainWindow &window = rig.makeWindow();
        window.resize(width, 700);
        QCoreApplication::processEvents();
        if (listWidth > 0) {
            QSplitter *splitter = window.currentSplitter();
            QList<int> sizes = splitter->sizes();
            sizes[2] += sizes[1] - listWidth;
            sizes[1] = listWidth;
            splitter->setSizes(sizes);
            QCoreApplication::processEvents();
        }
        TabBar *bar = window.threadList()->tabBar();
        QVERIFY(bar);
        QTRY_COMPARE(bar->viewport()->height(), bar->height()); // the header made room for the rows
        QCOMPARE(bar->horizontalScrollBar()->maximum(), 0);
        QCOMPARE(bar->verticalScrollBar()->maximum(), 0);
        const QRect room = bar->viewport()->rect();
        QList<QWidget *> items;
        for (TabPill *pill : bar->pills()) {
            items << pill;
            const bool whole = pill->accessibleName() != customName;
            QCOMPARE(pill->shownTitle() == pill->accessibleName(), whole);
            QCOMPARE(pill->toolTip().isEmpty(), whole);
        }
        items << bar->plusButton();
        for (QWidget *item : items)
            QVERIFY2(room.contains(QRect(item->mapTo(bar->viewport(), QPoint()), item->size())),
                     qPrintable(item->accessibleName()));
        QVERIFY(bar->height() > 24); // more than one row at these widths
    }

    // J twice (the key filter's next) selects and scrolls the row in.
    void nextSelectsAndScrolls()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        window.resize(1000, 620);
        QCoreApplication::processEvents();
        ThreadListView &view = *window.threadList();
        QVERIFY(view.rows()->rowCount() > 10);
        view.list()->verticalScrollBar()->setValue(view.list()->verticalScrollBar()->maximum());
        rig.model->moveSelection(1);
        rig.model->moveSelection(1);
        const QString second = rig.model->visibleThreads().at(1).id();
        QCOMPARE(rig.model->selection(), ThreadIdSet{second});
        const QModelIndex index = view.rows()->index(1);
        QVERIFY(view.list()->selectionModel()->isSelected(index));
        QVERIFY(view.list()->viewport()->rect().contains(view.list()->visualRect(index)));
        QVERIFY(!rig.model->conversation().isEmpty());
    }

    // Qt reports the removal of a selected row as a selection change; the
    // model's selection stays.
    void reloadKeepsSelection()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        rig.model->setFilter(ListFilter::unread());
        QVERIFY(view.rows()->rowCount() > 1);
        click(view, 0);
        const ThreadIdSet selected = rig.model->selection();
        QCOMPARE(selected.size(), 1);
        rig.engine().setRead(true, rig.store().messages(*selected.cbegin()));
        rig.reloadAfterNotices();
        QCOMPARE(view.rows()->row(*selected.cbegin()), -1);
        QCOMPARE(rig.model->selection(), selected);
    }

    // A right press selects nothing; a menu closed without a choice
    // changes nothing.
    void rightClickThenDismiss()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        click(view, 0);
        const ThreadIdSet before = rig.model->selection();
        const QPoint at = rowCenter(view, 2);
        QTest::mousePress(view.list()->viewport(), Qt::RightButton, {}, at);
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, view.list()->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(view.list()->viewport(), &menuEvent);
        QTest::mouseRelease(view.list()->viewport(), Qt::RightButton, {}, at);
        QMenu *menu = view.findChild<QMenu *>(QStringLiteral("rowMenu"));
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        QStringList entries;
        for (QAction *action : menu->actions())
            if (!action->isSeparator())
                entries.append(action->text());
        QCOMPARE(entries.mid(0, 2), QStringList({"Reply", "Forward"}));
        QCOMPARE(entries.mid(4, 4), QStringList({"Snooze", "Move to", "Archive", "Move to Trash"}));
        menu->close();
        QCOMPARE(rig.model->selection(), before);
        QVERIFY(!view.list()->selectionModel()->isSelected(view.rows()->index(2)));
    }

    // The capsule copies the code and leaves the row as it was.
    void codeCapsule()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        int row = -1;
        for (int i = 0; i < view.rows()->rowCount(); ++i)
            if (!view.rows()->rows().at(i).message.otpCode.isEmpty())
                row = i;
        QVERIFY2(row >= 0, "the demo mailbox has a sign-in code");
        const ThreadSummary thread = view.rows()->rows().at(row);
        view.list()->scrollTo(view.rows()->index(row));
        const QRectF capsule = view.rowDelegate()->codeRect(view.list()->visualRect(view.rows()->index(row)), thread);
        QVERIFY(!capsule.isEmpty());
        QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, capsule.center().toPoint());
        QVERIFY(rig.model->selection().isEmpty());
        QVERIFY(!view.list()->selectionModel()->isSelected(view.rows()->index(row)));
        QString copied = thread.message.otpCode;
        copied.remove(QRegularExpression(QStringLiteral("\\s")));
        QCOMPARE(QGuiApplication::clipboard()->text(), copied);
        QCOMPARE(rig.model->toast()->text, QStringLiteral("Code copied"));
    }

    // No type-ahead: "d" selects nothing.
    void letterSelectsNothing()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        view.list()->setFocus();
        QTest::keyClick(view.list(), Qt::Key_D);
        QTest::keyClick(view.list(), Qt::Key_A);
        QVERIFY(rig.model->selection().isEmpty());
        QVERIFY(view.list()->selectionModel()->selectedIndexes().isEmpty());
    }

    // One list: Shift-click only selects; Alt-click opens.
    void oneListClick()
    {
        WindowRig rig;
        rig.preferences.setValue(QStringLiteral("windowLayout"), QStringLiteral("focus"));
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        click(view, 1, Qt::ShiftModifier);
        QVERIFY(rig.model->selection().contains(view.rows()->rows().at(1).id()));
        QVERIFY(!rig.model->focusReading());
        click(view, 2, Qt::ControlModifier);
        QVERIFY(!rig.model->focusReading());
        click(view, 3, Qt::AltModifier);
        QCOMPARE(rig.model->selection(), ThreadIdSet{view.rows()->rows().at(3).id()});
        QVERIFY(rig.model->focusReading());
        QCOMPARE(rig.model->conversation().first().threadId, view.rows()->rows().at(3).id());
        QVERIFY(window.reader()->isVisible());
        QVERIFY(!view.isVisible());
    }

    // The last row coming into view asks for the next page, once per arrival.
    void pagingByLastRow()
    {
        WindowRig rig(false);
        const Account account = rig.engineRig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.engineRig.folder(account.id, FolderRole::inbox);
        QList<MessageRecord> messages;
        for (int i = 0; i < 260; ++i) {
            MessageRecord m(account.id, *inbox.id, i + 1);
            m.threadId = QStringLiteral("t%1").arg(i);
            m.messageId = QStringLiteral("<%1@example.org>").arg(i);
            m.subject = QStringLiteral("Subject %1").arg(i);
            m.fromAddress = QStringLiteral("bob@example.org");
            m.date = rig.clock().now() - 60 * i;
            m.isRead = true;
            messages.append(m);
        }
        rig.store().insertHeaders(messages, FolderRole::inbox);
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        QCOMPARE(view.rows()->rowCount(), 100);
        QCOMPARE(rig.model->listLimit(), 100);
        QScrollBar *bar = view.list()->verticalScrollBar();
        bar->setValue(bar->maximum());
        QCOMPARE(rig.model->listLimit(), 250);
        QTRY_COMPARE(view.rows()->rowCount(), 250);
        // Still at the old place: the new last row is not in view.
        QCOMPARE(rig.model->listLimit(), 250);
        QCoreApplication::processEvents();
        bar->setValue(bar->maximum());
        QCOMPARE(rig.model->listLimit(), 400);
        QTRY_COMPARE(view.rows()->rowCount(), 260);
        QCoreApplication::processEvents();
        bar->setValue(bar->maximum());
        QCOMPARE(rig.model->listLimit(), 400); // fewer than a page: nothing more
    }

    // A full sideways swipe to the left archives; without gesture phases
    // (xcb) the swipe ends after 200 ms of quiet.
    void swipes_data()
    {
        QTest::addColumn<bool>("phases");
        QTest::newRow("phases") << true;
        QTest::newRow("no phases") << false;
    }

    void swipes()
    {
        QFETCH(bool, phases);
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        const QString first = view.rows()->rows().first().id();
        const int width = view.list()->viewport()->width();
        // Short of 60 %: the buttons show, nothing runs.
        swipe(view, 0, -0.3 * width, phases);
        if (!phases)
            QTest::qWait(260);
        QCOMPARE(view.list()->swipeId(), first);
        QVERIFY(view.list()->swipeOffset() < 0);
        QVERIFY(!rig.model->toast());
        view.list()->endSwipe();
        // A click anywhere else closes it.
        click(view, 3);
        QVERIFY(view.list()->swipeId().isEmpty());
        rig.model->setSelection({});
        swipe(view, 0, -0.8 * width, phases);
        if (!phases)
            QTRY_VERIFY(rig.model->toast());
        QVERIFY(rig.model->toast());
        QVERIFY(!rig.model->selection().contains(first));
        rig.reloadAfterNotices();
        QTRY_COMPARE(view.rows()->row(first), -1);
    }

    // The sidebar writes the scope only from user input; during a search
    // no row is highlighted, and the former mailbox's row ends the search.
    void sidebarSelection()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        SidebarView &sidebar = *window.sidebar();
        const QModelIndex flagged = sidebar.indexOf(MailboxScope::flagged());
        QVERIFY(flagged.isValid());
        QTest::mouseClick(sidebar.tree()->viewport(), Qt::LeftButton, {}, sidebar.tree()->visualRect(flagged).center());
        QCOMPARE(rig.model->scope(), MailboxScope::flagged());
        rig.model->setSearchText(QStringLiteral("invoice"));
        QVERIFY(sidebar.tree()->selectionModel()->selectedIndexes().isEmpty());
        QCOMPARE(rig.model->scope(), MailboxScope::flagged());
        QTest::mouseClick(sidebar.tree()->viewport(), Qt::LeftButton, {}, sidebar.tree()->visualRect(flagged).center());
        QVERIFY(rig.model->searchText().isEmpty());
        QCOMPARE(rig.model->scope(), MailboxScope::flagged());
        // A section header is not a row to pick.
        QVERIFY(!(sidebar.rows()->index(0, 0).flags() & Qt::ItemIsSelectable));
        QCOMPARE(sidebar.statusLabel()->text(), QStringLiteral("Demo mailbox"));
        QVERIFY(!sidebar.spinning());
    }

    // Shown but with a wider tooltip: an account's error is never markup.
    void emptyListShowsWhy()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        rig.model->select(MailboxScope::needsReply());
        rig.model->setFilter(ListFilter::unread());
        ThreadListView &view = *window.threadList();
        if (view.rows()->rowCount() == 0) {
            QCOMPARE(view.findChild<QLabel *>(QStringLiteral("countLine"))->text(), QStringLiteral("0 conversations"));
            QVERIFY(view.findChild<QWidget *>(QStringLiteral("emptyState"))->isVisible());
        }
        rig.model->setSearchText(QStringLiteral("zzzzqqq"));
        rig.clock().advance(0.05);
        rig.settle();
        QTRY_COMPARE(view.findChild<QLabel *>(QStringLiteral("countLine"))->text(), QStringLiteral("No results"));
        QVERIFY(view.findChild<QWidget *>(QStringLiteral("emptyState"))->isVisible());
        QVERIFY(!view.findChild<QWidget *>(QStringLiteral("filterSwitch")));
    }
};

int main(int argc, char *argv[])
{
    useEnglish();
    QApplication app(argc, argv);
    ConversationListTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_conversation_list.moc"
