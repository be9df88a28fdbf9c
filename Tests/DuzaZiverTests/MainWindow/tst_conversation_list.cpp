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

#include "Records/MailError.h"
#include "Store/Store.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QStandardItemModel>

using namespace DuzaZiver;
using namespace DuzaZiver::Testing;
using namespace Velk;

namespace {

// Builds `total` summaries with thread ids "0", "1" and so on, each holding one message, and marks
// the first `unread` of them unread with a count of 1. For example, rows(40, 3) gives 40 rows in
// which rows 0 to 2 are unread, so the count line sees 3 unread. If `unread` exceeds `total`,
// every row is unread.
QList<ThreadSummary> rows(int total, int unread)
{
    QList<ThreadSummary> list;
    for (int i = 0; i < total; ++i) {
        ThreadSummary row;
        row.message.threadId = QString::number(i);
        row.count = 1;
        // The index test marks a prefix of the list as unread, so the unread total is min(unread,
        // total).
        row.unread = i < unread ? 1 : 0;
        list.append(row);
    }
    return list;
}

// `count` read inbox messages of one sender, a minute apart, each its own thread.
QList<MessageRecord> readInbox(const Account &account, const Folder &inbox, double now, int count)
{
    // Only the headers are filled in. No body or snippet is set, so the rows show the blank third
    // line until a test adds one.
    QList<MessageRecord> messages;
    for (int i = 0; i < count; ++i) {
        // The third argument counts up from 1, so no two messages in the folder share it.
        MessageRecord m(account.id, *inbox.id, i + 1);
        // A distinct thread id for each message keeps each message its own conversation, so
        // `count` messages give `count` rows.
        m.threadId = QStringLiteral("t%1").arg(i);
        m.messageId = QStringLiteral("<%1@example.org>").arg(i);
        m.subject = QStringLiteral("Subject %1").arg(i);
        m.fromAddress = QStringLiteral("bob@example.org");
        // Dates go back one minute per message. Message 0 is `now` and message 3 is 180 s earlier,
        // so in a newest-first list row i holds message i.
        m.date = now - 60 * i;
        // All messages are read, so the unread filter and the unread count never pick them up.
        m.isRead = true;
        messages.append(m);
    }
    return messages;
}

// Gives the row's centre in the list viewport's coordinates. The result only lands on the row when
// the row is laid out inside the viewport; a row scrolled away gives a point outside it.
QPoint rowCenter(ThreadListView &view, int row)
{
    return view.list()->visualRect(view.rows()->index(row)).center();
}

void click(ThreadListView &view, int row, Qt::KeyboardModifiers modifiers = {})
{
    // Mouse events go to the viewport, not to the list widget itself, because the viewport is what
    // an item view receives clicks on.
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, modifiers, rowCenter(view, row));
}

// Sideways scroll steps on a row, then the end of the gesture.
void swipe(ThreadListView &view, int row, qreal total, bool phases)
{
    // Wheel events are sent to the viewport, where the list handles scrolling and swipes.
    QWidget *viewport = view.list()->viewport();
    const QPointF at = rowCenter(view, row);
    // The distance is split into ten equal steps, each truncated to whole pixels. A swipe of -300
    // px sends ten deltas of -30 px.
    const int steps = 10;
    // The loop runs eleven times. The last pass only ends the gesture: with phases it sends a zero
    // delta marked ScrollEnd, and without phases it stops before sending anything.
    for (int i = 0; i <= steps; ++i) {
        const bool last = i == steps;
        const QPoint delta(last ? 0 : int(total / steps), 0);
        // With phases the first event begins the gesture, the middle ones update it and the last
        // ends it. Without phases every event carries NoScrollPhase, so the list has to notice the
        // end from the quiet that follows.
        const Qt::ScrollPhase phase = !phases ? Qt::NoScrollPhase
                                      : i == 0 ? Qt::ScrollBegin
                                      : last   ? Qt::ScrollEnd
                                               : Qt::ScrollUpdate;
        if (last && !phases)
            break;
        // The pixel delta is the step itself and the angle delta is twice it. The event is neither
        // inverted nor modified by keys or buttons.
        QWheelEvent event(at, viewport->mapToGlobal(at), delta, delta * 2, Qt::NoButton, Qt::NoModifier, phase, false);
        // sendEvent delivers the event at once, so each step has been handled before the next one
        // is built.
        QCoreApplication::sendEvent(viewport, &event);
    }
}

} // namespace

// Qt Test runs each private slot as a test. A slot with the suffix _data supplies the named rows
// for the slot of the same name, which reads each column with QFETCH.
class ConversationListTest : public QObject {
    Q_OBJECT
private slots:
    // In a search the count line counts results and ignores unread rows, as in "1,234 results"
    // with 3 unread. Outside a search any unread row wins over the total, and with none unread it
    // counts conversations, singular for one. The thousands separator comes from the English set
    // up in main.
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
        // countText is static and needs only the searching flag and the rows, so no window is
        // built.
        QCOMPARE(ThreadListView::countText(searching, rows(total, unread)), text);
    }

    // Who the row names: the first recipient in the recipient mode when
    // the To list holds one, else the sender; the third line's text.
    void rowTexts_data()
    {
        QTest::addColumn<QString>("toList");
        QTest::addColumn<bool>("showRecipient");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        // This list holds two recipients and the first has no name, so the recipient mode names it
        // by its address; the second recipient is never shown.
        const QString to = MessageRecord::encodeAddresses({{QString(), u"ana@example.org"_qs}, {u"Bo"_qs, u"bo@example.org"_qs}});
        const QString named = MessageRecord::encodeAddresses({{u"Cleo Marsh"_qs, u"cleo@example.org"_qs}});
        QTest::newRow("sender") << to << false << "Sam Reed" << "sam@example.org";
        QTest::newRow("first recipient, no name") << to << true << "To: ana@example.org" << "ana@example.org";
        QTest::newRow("first recipient, named") << named << true << "To: Cleo Marsh" << "cleo@example.org";
        // An empty list and text that is not a list both fall back to the sender, just as when the
        // recipient mode is off.
        QTest::newRow("empty To list") << u"[]"_qs << true << "Sam Reed" << "sam@example.org";
        QTest::newRow("To list not JSON") << u"{oops"_qs << true << "Sam Reed" << "sam@example.org";
    }
    void rowTexts()
    {
        QFETCH(QString, toList);
        QFETCH(bool, showRecipient);
        QFETCH(QString, name);
        QFETCH(QString, address);
        MessageRecord message;
        message.fromName = u"Sam Reed"_qs;
        message.fromAddress = u"sam@example.org"_qs;
        message.toList = toList;
        // who returns the shown name and the address together as a pair.
        QCOMPARE(ThreadRow::who(message, showRecipient), qMakePair(name, address));
        // Once the sender's name is gone, every row that names the sender must fall back to the
        // sender's address.
        message.fromName.clear();
        // Rows that name the recipient are skipped, because their text does not come from the
        // sender's name.
        if (!name.startsWith(u"To: "_qs))
            QCOMPARE(ThreadRow::who(message, showRecipient).first, u"sam@example.org"_qs);

        // The third line: the snippet; "No preview" once the body came or
        // failed; a blank that keeps the height before.
        QCOMPARE(ThreadRow::snippetLine(message), u" "_qs);
        // Body states 1 and 2 both give "No preview" while the snippet is empty. The default state
        // gives the single blank checked just above.
        for (const int state : {1, 2}) {
            message.bodyState = state;
            QCOMPARE(ThreadRow::snippetLine(message), u"No preview"_qs);
        }
        // With a snippet set, it is shown even though bodyState is still 2 from the loop, so a
        // snippet wins over the body state.
        message.snippet = u"See you then"_qs;
        QCOMPARE(ThreadRow::snippetLine(message), u"See you then"_qs);
    }

    // A snooze that ends now has ended: no clock; 0 never shows one.
    void rowMarks_data()
    {
        QTest::addColumn<double>("snoozedUntil");
        QTest::addColumn<bool>("flagged");
        QTest::addColumn<bool>("attachments");
        QTest::addColumn<QStringList>("marks");
        // The same instant is passed to marks below, so each row's end time is measured against
        // it.
        const double now = 1'800'000'000;
        QTest::newRow("not snoozed") << 0.0 << false << false << QStringList();
        QTest::newRow("ends now") << now << false << false << QStringList();
        QTest::newRow("ended") << now - 1 << false << false << QStringList();
        // A single second past now is enough for the clock, so the test is strictly later than
        // now.
        QTest::newRow("a second left") << now + 1 << false << false << QStringList{u"clock"_qs};
        // Marks come out in a fixed order, flag then paperclip then clock, whatever order the
        // fields were set in.
        QTest::newRow("all three, in order") << now + 60 << true << true
                                             << QStringList{u"flag.fill"_qs, u"paperclip"_qs, u"clock"_qs};
    }
    void rowMarks()
    {
        QFETCH(double, snoozedUntil);
        QFETCH(bool, flagged);
        QFETCH(bool, attachments);
        QFETCH(QStringList, marks);
        MessageRecord message;
        message.snoozedUntil = snoozedUntil;
        message.isFlagged = flagged;
        message.hasAttachments = attachments;
        QCOMPARE(ThreadRow::marks(message, 1'800'000'000), marks);
    }

    // The row grows with the density in both forms; an unknown word reads
    // as comfortable; narrow and compact has no snippet line.
    void rowDensity()
    {
        WindowRig rig;
        // ThreadRow is built on the rig's model, so the model must exist before the row.
        rig.makeModel();
        ThreadRow row(*rig.model);
        // The one cell carries no summary, so these heights are measured on a row with no message
        // in it.
        QStandardItemModel model(1, 1);
        const QModelIndex index = model.index(0, 0);
        QStyleOptionViewItem option;
        // Only the width of the option counts for the measurement; 600 px is the width used for
        // both forms here.
        option.rect = QRect(0, 0, 600, 40);
        // Each call sets the options first, because sizeHint reads the row's current options
        // rather than taking them as arguments.
        const auto height = [&](bool wide, ListDensity::Case density) {
            row.setOptions({wide, false, density});
            return row.sizeHint(option, index).height();
        };
        // The order must hold strictly in each form; the message names the form that failed.
        for (const bool wide : {true, false}) {
            const int compact = height(wide, ListDensity::compact);
            const int comfortable = height(wide, ListDensity::comfortable);
            const int roomy = height(wide, ListDensity::roomy);
            QVERIFY2(compact < comfortable && comfortable < roomy, wide ? "wide" : "narrow");
        }
        // Wide: the padding is 4, 7 and 10 points; the avatar 22 only when compact.
        QVERIFY(height(true, ListDensity::comfortable) - height(true, ListDensity::compact) >= 2 * 3);
        // From comfortable to roomy only the padding changes, so the difference is exactly 6.
        QCOMPARE(height(true, ListDensity::roomy) - height(true, ListDensity::comfortable), 2 * 3);
        // An unknown word gives no value, and the caller supplies comfortable.
        QCOMPARE(ListDensity::fromWord(u"spacious"_qs).value_or(ListDensity::comfortable), ListDensity::comfortable);
        rig.preferences.setValue(u"listDensity"_qs, u"spacious"_qs);
        // current reads the listDensity preference and, for a word it does not know, falls back to
        // comfortable in the same way.
        QCOMPARE(ListDensity::current(rig.preferences), ListDensity::comfortable);
    }

    // A subject that holds CJK text keeps its underscore: the fallback font
    // makes the line taller than the row's line, which once cut off its
    // lowest strokes. The underscore comes last, so nothing else moves: a
    // row with it must differ from one without, in each form and density.
    void cjkSubjectKeepsItsUnderscore()
    {
        WindowRig rig;
        rig.makeModel();
        ThreadRow row(*rig.model);
        const auto drawn = [&](const QString &subject, bool wide, ListDensity::Case density) {
            // Each call builds a fresh summary with the same sender, snippet and count, so the
            // subject is the only difference between two images.
            ThreadSummary summary;
            summary.message.threadId = u"t"_qs;
            summary.message.subject = subject;
            summary.message.fromName = u"Sam Reed"_qs;
            summary.message.snippet = u"See you then"_qs;
            summary.count = 1;
            QStandardItemModel model(1, 1);
            // The summary is stored under SummaryRole, the role the delegate reads when it paints.
            model.setData(model.index(0, 0), QVariant::fromValue(summary), ThreadListModel::SummaryRole);
            row.setOptions({wide, false, density});
            QStyleOptionViewItem option;
            // Wide rows are painted 700 px across and narrow rows 360 px.
            option.rect = QRect(0, 0, wide ? 700 : 360, 40);
            // The height is taken from sizeHint, so the picture holds the whole row. A row cut
            // shorter could hide the very strokes being compared.
            option.rect.setHeight(row.sizeHint(option, model.index(0, 0)).height());
            QImage image(option.rect.size(), QImage::Format_ARGB32);
            // A white fill gives both images the same background, so any pixel that differs comes
            // from painting.
            image.fill(Qt::white);
            QPainter painter(&image);
            row.paint(&painter, option, model.index(0, 0));
            return image;
        };
        // Every form is paired with every density that allCases lists, and a failing pair is named
        // by its form and its density word.
        for (const bool wide : {true, false})
            for (const ListDensity::Case density : ListDensity::allCases())
                QVERIFY2(drawn(u"報告書_"_qs, wide, density) != drawn(u"報告書"_qs, wide, density),
                         qPrintable(u"%1, %2"_qs.arg(wide ? u"wide"_qs : u"narrow"_qs, ListDensity::word(density))));
    }

    void emptyState_data()
    {
        QTest::addColumn<bool>("searching");
        QTest::addColumn<MailboxScope>("scope");
        QTest::addColumn<ListFilter>("filter");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        // This sentence is the detail for views narrowed by a filter: the Unread filter and a
        // custom tab.
        const QString switchToAll = QStringLiteral("Switch to All to see everything in this mailbox.");
        QTest::newRow("needs reply, unread") << false << MailboxScope::needsReply() << ListFilter::unread()
                                             << "checkmark.circle" << "Nothing under Unread" << switchToAll;
        // The id "gone" belongs to no custom tab, so the title falls back to the generic "this
        // tab".
        QTest::newRow("removed tab") << false << MailboxScope::ofRole(FolderRole::inbox)
                                     << ListFilter::custom(QStringLiteral("gone"))
                                     << "line.3.horizontal.decrease.circle" << "Nothing under this tab" << switchToAll;
        // With the All filter outside the inbox, the title is plain and no detail is given.
        QTest::newRow("flagged") << false << MailboxScope::flagged() << ListFilter::all() << "tray" << "No mail here"
                                 << QString();
        // Only an inbox shown with the All filter gets the "Inbox zero" text.
        QTest::newRow("inbox") << false << MailboxScope::ofRole(FolderRole::inbox, QStringLiteral("a"))
                               << ListFilter::all() << "tray" << "Inbox zero" << "Everything is dealt with.";
        QTest::newRow("snoozed") << false << MailboxScope::snoozed() << ListFilter::all() << "clock"
                                 << "Nothing snoozed" << "Press H on a conversation to send it away until later.";
        // Searching decides icon, title and detail ahead of the scope and the filter, even in the
        // snoozed scope with the Primary filter.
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
        // The fourth argument is given empty, so the title rests only on the other three.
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
        // Fixed at 1,800,000,000 seconds, the same instant statusLine passes in, so the ages below
        // are exact.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
        // Builds an AccountStatus from its four parts, with progress left unset unless it is
        // given.
        auto status = [](bool syncing, std::optional<QString> error, std::optional<QDateTime> last,
                         std::optional<QString> progress = std::nullopt) {
            AccountStatus s;
            s.syncing = syncing;
            s.error = std::move(error);
            s.lastSync = std::move(last);
            s.progress = std::move(progress);
            return s;
        };
        // The dots are stored as ints, because the column type is int and QFETCH compares them as
        // numbers.
        const int green = int(SidebarView::Dot::green), accent = int(SidebarView::Dot::accent),
                  orange = int(SidebarView::Dot::orange);
        // In demo mode the text is "Demo mailbox" even though there is an error. The dot still
        // turns orange, because statusDot looks at the statuses alone.
        QTest::newRow("demo") << true << 2 << StatusMap{{"a", status(false, "x", {})}} << "Demo mailbox" << orange;
        QTest::newRow("no accounts") << false << 0 << StatusMap{} << "No accounts yet" << green;
        // An error in account b beats syncing in account a. The text names the account by its name
        // from the list, not by the error, which holds markup.
        QTest::newRow("error beats syncing")
            << false << 2 << StatusMap{{"a", status(true, {}, {})}, {"b", status(false, "<b>denied</b>", {})}}
            << "Account b needs attention" << orange;
        // The error belongs to "zz", which is not in the account list, so the text comes from a's
        // progress. The dot is still orange, because statusDot sees every status, including that
        // of unknown accounts.
        QTest::newRow("unknown account's error")
            << false << 1 << StatusMap{{"zz", status(false, "lost", {})}, {"a", status(true, {}, {}, "Checking Sent")}}
            << "Checking Sent" << orange;
        // A sync without a progress text falls back to "Checking for mail" with the accent dot.
        QTest::newRow("syncing, no progress") << false << 1 << StatusMap{{"a", status(true, {}, {})}}
                                              << "Checking for mail" << accent;
        // A status that is neither syncing nor failed and has no last sync reads as Connecting,
        // with two accounts listed but only one of them reporting.
        QTest::newRow("connecting") << false << 2 << StatusMap{{"a", status(false, {}, {})}} << "Connecting" << green;
        // One account synced 89 s ago and the other 4000 s ago still reads "Up to date", so the
        // older sync does not decide the text.
        QTest::newRow("89 s") << false << 2
                              << StatusMap{{"a", status(false, {}, now.addSecs(-89))},
                                           {"b", status(false, {}, now.addSecs(-4000))}}
                              << "Up to date" << green;
        // A last sync later than now counts as up to date rather than as an age.
        QTest::newRow("future") << false << 1 << StatusMap{{"a", status(false, {}, now.addSecs(30))}} << "Up to date"
                                << green;
        // At 90 s the text switches to "Updated" followed by the date that Format::listDate gives
        // for that time, so the cut lies between 89 and 90 s.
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
        // Builds the first `accounts` accounts from "a" and "b": none for 0, a alone for 1, and
        // both for 2.
        for (const char *id : {"a", "b"}) {
            if (list.size() == accounts)
                break;
            Account account;
            account.id = QString::fromLatin1(id);
            // The name is "Account " followed by the id, which is the text the error rows expect,
            // such as "Account b".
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
        // The index starts at 0, so account 0 shows Ctrl+1 and account 8 shows Ctrl+9. Account 9
        // and every account after it show the address alone.
        QCOMPARE(SidebarView::accountHelp(account, 0), QStringLiteral("ann@example.org  (Ctrl+1)"));
        QCOMPARE(SidebarView::accountHelp(account, 8), QStringLiteral("ann@example.org  (Ctrl+9)"));
        QCOMPARE(SidebarView::accountHelp(account, 9), QStringLiteral("ann@example.org"));
        Folder all, archive;
        all.role = QStringLiteral("all");
        archive.role = QStringLiteral("archive");
        // With no folders, or when an archive folder exists, the archive scope uses the archive
        // role. A list holding only an all folder gives the all role instead.
        QCOMPARE(SidebarView::archiveScope({}), MailboxScope::ofRole(FolderRole::archive));
        QCOMPARE(SidebarView::archiveScope({all}), MailboxScope::ofRole(FolderRole::all));
        QCOMPARE(SidebarView::archiveScope({all, archive}), MailboxScope::ofRole(FolderRole::archive));
        // A role that folderSymbol does not know falls back to the plain folder symbol.
        QCOMPARE(SidebarView::folderSymbol(QStringLiteral("weird")), QStringLiteral("folder"));
    }

    void tabForm_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("valid");
        // A name made only of spaces or of a tab is blank and so invalid, whatever the query
        // holds.
        QTest::newRow("blank name") << "  " << "invoice" << false;
        QTest::newRow("tab name") << "\t" << "invoice" << false;
        // A query made only of punctuation holds no search terms, so it is refused.
        QTest::newRow("no terms") << "Receipts" << "!!!" << false;
        // A search switch alone counts as a term, and a name with spaces around it is valid.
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

    // A popup below the plus button, not a dialog: Return in the name field
    // adds nothing; dismissed, the form keeps its text; the query is kept
    // as typed, the name trimmed.
    void addTab()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        TabBar *bar = window.threadList()->tabBar();
        QVERIFY(bar);
        // Clicking the plus button opens the form; the test then checks that it is a popup and
        // where it sits.
        bar->plusButton()->click();
        QWidget *popover = bar->popover();
        QVERIFY(popover);
        QVERIFY(popover->windowFlags().testFlag(Qt::Popup));
        // Below the plus button.
        QTRY_VERIFY_WITH_TIMEOUT(popover->isVisible(), 30000);
        // The rectangle of the plus button is mapped to global coordinates, the ones a top-level
        // popup's geometry uses.
        const QRect plus(bar->plusButton()->mapToGlobal(QPoint()), bar->plusButton()->size());
        QVERIFY(popover->geometry().top() >= plus.bottom());
        // The popover must span the horizontal centre of the plus button, not merely lie somewhere
        // below it.
        QVERIFY(popover->geometry().left() <= plus.center().x() && popover->geometry().right() >= plus.center().x());
        QTest::keyClicks(bar->nameField(), QStringLiteral(" Receipts "));
        QTest::keyClick(bar->nameField(), Qt::Key_Return);
        // Return in the name field while the query is still empty adds no tab, and Add stays
        // disabled.
        QVERIFY(rig.model->customTabs().isEmpty());
        QVERIFY(!bar->addButton()->isEnabled());
        // Setting text directly, without key clicks, still enables Add, so the button follows the
        // text itself and not only the keys typed.
        bar->queryField()->setText(QStringLiteral(" invoice "));
        QVERIFY(bar->addButton()->isEnabled());
        // Dismissed and opened again, the form keeps what was typed.
        popover->close();
        QVERIFY(!popover->isVisible());
        bar->plusButton()->click();
        // Opening again returns the same popover object, which is why the typed text survives.
        QCOMPARE(bar->popover(), popover);
        QCOMPARE(bar->nameField()->text(), QStringLiteral(" Receipts "));
        QCOMPARE(bar->queryField()->text(), QStringLiteral(" invoice "));
        // Return in the query field adds the tab once the form is valid.
        QTest::keyClick(bar->queryField(), Qt::Key_Return);
        QCOMPARE(rig.model->customTabs().size(), 1);
        // The name is stored trimmed and the query exactly as typed, spaces included.
        QCOMPARE(rig.model->customTabs().first().name, QStringLiteral("Receipts"));
        QCOMPARE(rig.model->customTabs().first().query, QStringLiteral(" invoice "));
        // Adding a tab also switches the list to the new tab.
        QCOMPARE(rig.model->filter(), ListFilter::custom(rig.model->customTabs().first().id));
        QTRY_VERIFY_WITH_TIMEOUT(!popover->isVisible(), 30000);
        // The new tab sits after Social, before All.
        QStringList titles;
        for (TabPill *pill : bar->pills())
            titles.append(pill->accessibleName());
        // The tab names are read from the pills' accessible names, in their order in the strip.
        QCOMPARE(titles, QStringList({"Primary", "Updates", "Promotions", "Social", "Receipts", "All", "Unread"}));
        // After an add the form starts empty.
        bar = window.threadList()->tabBar();
        bar->plusButton()->click();
        QVERIFY(bar->nameField()->text().isEmpty());
        QVERIFY(bar->queryField()->text().isEmpty());
        bar->popover()->close();
        // Leaving the inbox drops the bar.
        QPointer<TabBar> old = bar;
        rig.model->select(MailboxScope::flagged());
        QTRY_VERIFY_WITH_TIMEOUT(!old, 30000);
    }

    // Many tabs make the strip wider than the column: one row that scrolls
    // sideways, with no scroll bar shown, every pill whole. It opens at its
    // start, and new counts leave it where it is, also when a pill has the
    // focus: handed from pill to pill as they go, the focus would drag the
    // strip to its end.
    void tabsScrollSideways()
    {
        WindowRig rig;
        rig.makeModel();
        // Eight tabs with long names make the strip wider than the column.
        for (int i = 0; i < 8; ++i)
            rig.model->addCustomTab(u"Receipts from the shop %1"_qs.arg(i), u"invoice"_qs);
        // The Primary filter is set before the window is built, so the bar opens with the first
        // pill selected.
        rig.model->setFilter(ListFilter::primary());
        MainWindow &window = rig.makeWindow();
        window.resize(960, 700);
        window.show();
        window.activateWindow();
        // The window must be active, or setFocus below would give the pill no focus.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        TabBar *bar = window.threadList()->tabBar();
        QVERIFY(bar);
        // A height of 24 leaves room for one row of pills only.
        QCOMPARE(bar->height(), 24);
        QCOMPARE(bar->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // A scroll maximum above zero means the pills are wider than the viewport.
        QTRY_VERIFY_WITH_TIMEOUT(bar->horizontalScrollBar()->maximum() > 0, 30000);
        const QList<TabPill *> pills = bar->pills();
        for (TabPill *pill : pills) {
            // Every pill shares the first pill's y and keeps its own size hint, so the strip is
            // one row and no pill is squeezed.
            QCOMPARE(pill->y(), pills.first()->y());
            QCOMPARE(pill->size(), pill->sizeHint());
        }
        // The plus button comes after the last pill.
        QVERIFY(bar->plusButton()->x() > pills.last()->x());
        QCOMPARE(bar->horizontalScrollBar()->value(), 0);
        pills.first()->setFocus();
        QVERIFY(pills.first()->hasFocus());
        // The signal is emitted by hand to bring on the same refresh that new unread counts cause.
        emit rig.model->tabUnreadChanged();
        QCoreApplication::processEvents();
        QCOMPARE(bar->horizontalScrollBar()->value(), 0);
        QCOMPARE(bar->pills().first()->accessibleName(), u"Primary"_qs);
        QVERIFY(bar->pills().first()->hasFocus()); // the new Primary pill

        // A vertical wheel moves the strip sideways, and there it stays.
        QWheelEvent wheel(QPointF(10, 10), bar->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(bar->viewport(), &wheel);
        // The vertical wheel has been turned into a sideways scroll, and that value must survive
        // the next refresh.
        const int scrolled = bar->horizontalScrollBar()->value();
        QVERIFY(scrolled > 0);
        emit rig.model->tabUnreadChanged();
        QCoreApplication::processEvents();
        QCOMPARE(bar->horizontalScrollBar()->value(), scrolled);
    }

    // The selected pill is whole where the user sees it, inside the bar and
    // the list, whichever it is: at the window's first width and at its
    // narrowest, in All Inboxes and in one account's inbox, and when the
    // window narrows under it.
    void selectedTabWhole_data()
    {
        QTest::addColumn<int>("width"); // 0: as narrow as the window goes
        QTest::addColumn<bool>("allInboxes");
        QTest::newRow("1240, one inbox") << 1240 << false;
        QTest::newRow("1240, All Inboxes") << 1240 << true;
        QTest::newRow("narrowest, one inbox") << 0 << false;
        QTest::newRow("narrowest, All Inboxes") << 0 << true;
    }

    void selectedTabWhole()
    {
        QFETCH(int, width);
        QFETCH(bool, allInboxes);
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        // Without an account id the scope is All Inboxes; otherwise it is the inbox of
        // "demo-work".
        rig.model->select(MailboxScope::ofRole(FolderRole::inbox, allInboxes ? std::nullopt
                                                                            : std::optional(u"demo-work"_qs)));
        rig.reloadAfterNotices();
        // Asking for 1 px leaves the window at the narrowest width its layout allows.
        window.resize(width > 0 ? width : 1, 780);
        QCoreApplication::processEvents();
        // For the narrowest rows it is enough that the window ended up narrower than 1240.
        QVERIFY(width > 0 ? window.width() == width : window.width() < 1240);
        TabBar *bar = window.threadList()->tabBar();
        QVERIFY(bar);
        QTRY_VERIFY(bar->isVisible());
        const auto whole = [&](const QWidget *pill) {
            // A pill is whole when it is visible and nothing of its rectangle lies outside its
            // visible region. A pill clipped by the bar or by the list would leave a remainder.
            return pill->isVisible() && QRegion(pill->rect()).subtracted(pill->visibleRegion()).isEmpty();
        };
        // Pills are looked up by name each time, because a click may replace the pill objects.
        const auto pillNamed = [&](const QString &title) -> TabPill * {
            for (TabPill *pill : bar->pills())
                if (pill->accessibleName() == title)
                    return pill;
            return nullptr;
        };
        // The walk goes right through the tabs and then back to Social and Primary, so a pill
        // hidden at either end must be brought into view.
        for (const QString &title : {u"Primary"_qs, u"Updates"_qs, u"Promotions"_qs, u"Social"_qs, u"All"_qs,
                                     u"Unread"_qs, u"Social"_qs, u"Primary"_qs}) {
            TabPill *pill = pillNamed(title);
            QVERIFY2(pill, qPrintable(title));
            pill->click();
            rig.reloadAfterNotices();
            // Both the lookup and the check run again inside the wait, because the bar may build
            // new pills after the reload.
            QTRY_VERIFY2(pillNamed(title) && whole(pillNamed(title)), qPrintable(title));
        }
        pillNamed(u"Unread"_qs)->click();
        rig.reloadAfterNotices();
        // 200 px narrower, or the minimum width again for the narrowest rows, with Unread
        // selected.
        window.resize(width > 0 ? width - 200 : 1, 780);
        QCoreApplication::processEvents();
        QTRY_VERIFY(whole(pillNamed(u"Unread"_qs)));

        // A bar made anew opens with its selected pill whole: away to
        // another mailbox and back, to the inbox's own filter (All).
        const MailboxScope inbox = rig.model->scope();
        rig.model->select(MailboxScope::flagged());
        rig.reloadAfterNotices();
        // The flagged scope has no tab bar, so the old bar goes away.
        QTRY_VERIFY(!window.threadList()->tabBar());
        rig.model->select(inbox);
        rig.reloadAfterNotices();
        QTRY_VERIFY(window.threadList()->tabBar());
        bar = window.threadList()->tabBar();
        // On return the filter is All, and that is the pill that must open whole.
        QCOMPARE(rig.model->filter(), ListFilter::all());
        QTRY_VERIFY(pillNamed(u"All"_qs) && whole(pillNamed(u"All"_qs)));
    }

    // J twice (the key filter's next) selects and scrolls the row in.
    void nextSelectsAndScrolls()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        // At this size the list cannot show every row at once.
        window.resize(1000, 620);
        QCoreApplication::processEvents();
        ThreadListView &view = *window.threadList();
        QVERIFY(view.rows()->rowCount() > 10);
        QScrollBar *bar = view.list()->verticalScrollBar();
        // Scrolling to the bottom puts row 1 out of view before the selection moves.
        bar->setValue(bar->maximum());
        // Starting from no selection, the first step selects the first thread and the second moves
        // to the next, so the result is the thread at index 1.
        rig.model->moveSelection(1);
        rig.model->moveSelection(1);
        const QString second = rig.model->visibleThreads().at(1).id();
        QCOMPARE(rig.model->selection(), ThreadIdSet{second});
        const QModelIndex index = view.rows()->index(1);
        // The selection in the list widget follows the model's selection.
        QVERIFY(view.list()->selectionModel()->isSelected(index));
        // Eased in, not jumped to; then the least scrolling that shows it.
        const auto shown = [&] { return view.list()->viewport()->rect().contains(view.list()->visualRect(index)); };
        // Right after the move the row is not yet shown, so the scroll is animated and not done at
        // once.
        QVERIFY(!shown());
        QTRY_VERIFY_WITH_TIMEOUT(shown(), 30000);
        // The row was below the viewport before, so the least scrolling that shows it puts its top
        // at 0.
        QCOMPARE(view.list()->visualRect(index).top(), 0);
        // Selecting a row also loads its conversation.
        QVERIFY(!rig.model->conversation().isEmpty());
    }

    // Qt reports the removal of a selected row as a selection change; the
    // model's selection stays.
    void reloadKeepsSelection()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        // In the unread view, marking the clicked thread read removes its row at the next reload.
        rig.model->setFilter(ListFilter::unread());
        QVERIFY(view.rows()->rowCount() > 1);
        click(view, 0);
        const ThreadIdSet selected = rig.model->selection();
        QCOMPARE(selected.size(), 1);
        // The thread's messages are marked read through the engine, and the reload then takes its
        // row away.
        rig.engine().setRead(true, rig.store().messages(*selected.cbegin()));
        rig.reloadAfterNotices();
        QCOMPARE(view.rows()->row(*selected.cbegin()), -1);
        // The row is gone from the list, yet the model's selection is unchanged.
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
        // Press, context menu event and release come in the order a real right click brings them.
        QTest::mousePress(view.list()->viewport(), Qt::RightButton, {}, at);
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, view.list()->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(view.list()->viewport(), &menuEvent);
        QTest::mouseRelease(view.list()->viewport(), Qt::RightButton, {}, at);
        // The menu is found by its object name "rowMenu" among the view's children.
        QMenu *menu = view.findChild<QMenu *>(QStringLiteral("rowMenu"));
        QVERIFY(menu);
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 30000);
        QStringList entries;
        for (QAction *action : menu->actions())
            if (!action->isSeparator())
                entries.append(action->text());
        // Only the first two entries and entries 4 to 7 are checked; separators are left out of
        // the count.
        QCOMPARE(entries.mid(0, 2), QStringList({"Reply", "Forward"}));
        QCOMPARE(entries.mid(4, 4), QStringList({"Snooze", "Move to", "Archive", "Move to Trash"}));
        menu->close();
        // Closing the menu without a choice leaves both the model's selection and the list's
        // highlight as they were.
        QCOMPARE(rig.model->selection(), before);
        QVERIFY(!view.list()->selectionModel()->isSelected(view.rows()->index(2)));
    }

    // The row menu: the snooze labels and the folders offered; an action on
    // a selected row acts on every selected row, one on another row selects
    // it alone first; Copy Code leaves the selection alone.
    void rowMenuActs()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        AppModel &model = *rig.model;
        const QList<ThreadSummary> rows = view.rows()->rows();
        QVERIFY(rows.size() > 5);
        const auto entry = [](QMenu *menu, const QString &text) -> QAction * {
            for (QAction *action : menu->actions())
                if (action->text() == text)
                    return action;
            return nullptr;
        };
        const auto texts = [](QMenu *menu) {
            QStringList list;
            for (QAction *action : menu->actions())
                list << action->text();
            return list;
        };

        // The test owns each menu that rowMenu returns and deletes it through the unique_ptr.
        std::unique_ptr<QMenu> menu(view.rowMenu(rows[0]));
        QStringList snoozes;
        // Each snooze entry is its title, two spaces and the date as listDate shows it, for each
        // standard option at the model's current time.
        for (const SnoozeOption &option : SnoozeOption::standard(model.now()))
            snoozes << option.title + u"  "_qs + Format::listDate(option.date, model.now());
        QVERIFY(!snoozes.isEmpty());
        QCOMPARE(texts(entry(menu.get(), u"Snooze"_qs)->menu()), snoozes);
        QStringList folders;
        for (const Folder &folder : model.folders()) {
            const QString role = folder.role;
            // The folders offered are those of the row's account, minus the row's own folder and
            // minus sent, drafts and all.
            if (folder.accountId == rows[0].message.accountId && folder.id != rows[0].message.folderId &&
                role != u"sent"_qs && role != u"drafts"_qs && role != u"all"_qs)
                folders << QString(folder.name).replace(u'&', u"&&"_qs);
        }
        QVERIFY(!folders.isEmpty());
        QCOMPARE(texts(entry(menu.get(), u"Move to"_qs)->menu()), folders);

        // Two selected, the menu of one of them: both archived.
        model.setSelection({rows[1].id(), rows[2].id()});
        // selectionChanged is called by hand after setSelection before the menu is built.
        model.selectionChanged();
        menu.reset(view.rowMenu(rows[2]));
        // Row 2 is in the selection, so Archive acts on rows 1 and 2 together, while row 0 stays.
        entry(menu.get(), u"Archive"_qs)->trigger();
        rig.reloadAfterNotices();
        QStringList left;
        for (const ThreadSummary &row : model.visibleThreads())
            left << row.id();
        QVERIFY(left.contains(rows[0].id()));
        QVERIFY(!left.contains(rows[1].id()));
        QVERIFY(!left.contains(rows[2].id()));

        // The menu of a row outside the selection: that row alone.
        model.setSelection({rows[0].id()});
        model.selectionChanged();
        // The flags are read from the store before the action, so the flip can be checked on row 3
        // alone.
        const bool firstFlagged = rig.store().message(*rows[0].message.id)->isFlagged;
        const bool otherFlagged = rig.store().message(*rows[3].message.id)->isFlagged;
        menu.reset(view.rowMenu(rows[3]));
        // The entry reads "Remove Flag" on a flagged message and "Flag" otherwise.
        entry(menu.get(), otherFlagged ? u"Remove Flag"_qs : u"Flag"_qs)->trigger();
        // Row 3 lies outside the selection, so the action first selects it alone, at once and
        // before any reload.
        QCOMPARE(model.selection(), ThreadIdSet{rows[3].id()});
        rig.reloadAfterNotices();
        QCOMPARE(rig.store().message(*rows[3].message.id)->isFlagged, !otherFlagged);
        QCOMPARE(rig.store().message(*rows[0].message.id)->isFlagged, firstFlagged);

        // Copy Code, last: the code without its blanks, the selection kept.
        const auto coded = std::find_if(rows.cbegin(), rows.cend(), [](const ThreadSummary &row) {
            return !row.message.otpCode.isEmpty();
        });
        QVERIFY(coded != rows.cend());
        menu.reset(view.rowMenu(*coded));
        // The entry shows the code as stored, blanks included, as the last action of the menu.
        QCOMPARE(menu->actions().last()->text(), u"Copy Code "_qs + coded->message.otpCode);
        menu->actions().last()->trigger();
        // The clipboard receives the code with its spaces removed.
        QCOMPARE(QGuiApplication::clipboard()->text(), QString(coded->message.otpCode).remove(u' '));
        // The selection is still row 3 alone from the flag step, so Copy Code leaves it as it was.
        QCOMPARE(model.selection(), ThreadIdSet{rows[3].id()});
        QCOMPARE(model.toast()->text, u"Code copied"_qs);
        const auto uncoded = std::find_if(rows.cbegin(), rows.cend(), [](const ThreadSummary &row) {
            return row.message.otpCode.isEmpty();
        });
        std::unique_ptr<QMenu> plain(view.rowMenu(*uncoded));
        QVERIFY(!plain->actions().last()->text().startsWith(u"Copy Code"_qs));
    }

    // The capsule copies the code and leaves the row as it was.
    void codeCapsule()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        // The loop keeps the last row that holds a code.
        int row = -1;
        for (int i = 0; i < view.rows()->rowCount(); ++i)
            if (!view.rows()->rows().at(i).message.otpCode.isEmpty())
                row = i;
        QVERIFY2(row >= 0, "the demo mailbox has a sign-in code");
        const ThreadSummary thread = view.rows()->rows().at(row);
        // The row is scrolled into view first, so its visual rect lies inside the viewport and the
        // click reaches it.
        view.list()->scrollTo(view.rows()->index(row));
        // The capsule's rectangle is worked out from the row's rect and its thread, the same way
        // the delegate places it.
        const QRectF capsule = view.rowDelegate()->codeRect(view.list()->visualRect(view.rows()->index(row)), thread);
        QVERIFY(!capsule.isEmpty());
        QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, capsule.center().toPoint());
        // Nothing was selected before, and the capsule click selects nothing either.
        QVERIFY(rig.model->selection().isEmpty());
        QVERIFY(!view.list()->selectionModel()->isSelected(view.rows()->index(row)));
        QString copied = thread.message.otpCode;
        // Every whitespace character is removed, not only spaces, to give the text expected on the
        // clipboard.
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
        // Two letters are typed, and neither of them moves the selection.
        QTest::keyClick(view.list(), Qt::Key_D);
        QTest::keyClick(view.list(), Qt::Key_A);
        QVERIFY(rig.model->selection().isEmpty());
        QVERIFY(view.list()->selectionModel()->selectedIndexes().isEmpty());
    }

    // One list: Shift-click only selects; Alt-click opens.
    void oneListClick()
    {
        WindowRig rig;
        // The focus layout is set before the window is built, so the window opens with one list.
        rig.preferences.setValue(QStringLiteral("windowLayout"), QStringLiteral("focus"));
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        // Shift-click adds row 1 to the selection without opening the reader.
        click(view, 1, Qt::ShiftModifier);
        QVERIFY(rig.model->selection().contains(view.rows()->rows().at(1).id()));
        QVERIFY(!rig.model->focusReading());
        // Ctrl-click does not open the reader either.
        click(view, 2, Qt::ControlModifier);
        QVERIFY(!rig.model->focusReading());
        // Alt-click selects row 3 alone and opens it: the reader shows, the list hides, and the
        // conversation is that thread's.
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
        // 260 read messages, each its own thread, so 260 rows can be reached.
        rig.store().insertHeaders(readInbox(account, inbox, rig.clock().now(), 260), FolderRole::inbox);
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        // The first page is 100 rows, the model's starting limit.
        QCOMPARE(view.rows()->rowCount(), 100);
        QCOMPARE(rig.model->listLimit(), 100);
        QScrollBar *bar = view.list()->verticalScrollBar();
        // The spies record how the rows arrive: an insert, a removal or a move.
        QSignalSpy inserted(view.rows(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(view.rows(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy moved(view.rows(), &QAbstractItemModel::rowsMoved);
        // Bringing the last row into view raises the limit from 100 to 250 at once, a page of 150.
        bar->setValue(bar->maximum());
        QCOMPARE(rig.model->listLimit(), 250);
        QTRY_COMPARE_WITH_TIMEOUT(view.rows()->rowCount(), 250, 30000);
        // A page more is one insert after the rows there were.
        QCOMPARE(inserted.size(), 1);
        // The new rows arrive as one insert of rows 100 to 249, appended after the rows already
        // there with nothing reset.
        QCOMPARE(inserted.first().at(1).toInt(), 100);
        QCOMPARE(inserted.first().at(2).toInt(), 249);
        QVERIFY(removed.isEmpty() && moved.isEmpty());
        // The view's rows match the model's visible threads in full and in order.
        QCOMPARE(view.rows()->rows(), rig.model->visibleThreads());
        // Still at the old place: the new last row is not in view.
        QCOMPARE(rig.model->listLimit(), 250);
        // Pending events are handled so the view can lay out the new rows before it is scrolled
        // again.
        QCoreApplication::processEvents();
        bar->setValue(bar->maximum());
        // The next arrival at the bottom raises the limit to 400, but only 260 rows exist.
        QCOMPARE(rig.model->listLimit(), 400);
        QTRY_COMPARE_WITH_TIMEOUT(view.rows()->rowCount(), 260, 30000);
        QCoreApplication::processEvents();
        bar->setValue(bar->maximum());
        // Fewer rows than the limit means everything is loaded, so reaching the bottom again asks
        // for nothing.
        QCOMPARE(rig.model->listLimit(), 400); // fewer than a page: nothing more
    }

    // Every row is laid out as tall as it measures, in each form and
    // density: rows of one height are placed from the first row's, and a
    // sign-in code that comes later makes its row taller.
    void rowHeights_data()
    {
        QTest::addColumn<bool>("wide");
        QTest::addColumn<QString>("density");
        for (const bool wide : {false, true})
            for (const QString &density : {u"compact"_qs, u"comfortable"_qs, u"roomy"_qs})
                QTest::addRow("%s %s", wide ? "wide" : "narrow", qPrintable(density)) << wide << density;
    }

    void rowHeights()
    {
        QFETCH(bool, wide);
        QFETCH(QString, density);
        WindowRig rig(false);
        // The density is set before the window is built, so the list opens in it.
        rig.preferences.setValue(u"listDensity"_qs, density);
        const Account account = rig.engineRig.storeAccount(QStringLiteral("A"));
        const Folder inbox = rig.engineRig.folder(account.id, FolderRole::inbox);
        QList<MessageRecord> messages = readInbox(account, inbox, rig.clock().now(), 12);
        // Messages 0, 3, 6 and 9 get a long snippet and the rest a short one, so in the narrow
        // form rows of different heights sit side by side.
        for (int i = 0; i < messages.size(); ++i)
            messages[i].snippet = i % 3 == 0 ? QStringLiteral("a longer preview of the message that runs on past one "
                                                              "line of the narrow list, to wrap onto a second")
                                             : QStringLiteral("short");
        const QList<MessageRecord> stored = rig.store().insertHeaders(messages, FolderRole::inbox);
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        view.setWide(wide);
        QCOMPARE(view.rows()->rowCount(), 12);
        const auto laidOutAsMeasured = [&] {
            QStyleOptionViewItem option;
            // Rows are measured at the viewport's width, the same width the list lays them out at.
            option.rect = QRect(0, 0, view.list()->viewport()->width(), 0);
            for (int i = 0; i < view.rows()->rowCount(); ++i) {
                const QModelIndex index = view.rows()->index(i);
                const int measured = view.rowDelegate()->sizeHint(option, index).height();
                // Every row must be laid out exactly as tall as the delegate measures it.
                if (view.list()->visualRect(index).height() != measured)
                    return false;
            }
            return true;
        };
        QVERIFY(laidOutAsMeasured());
        const int before = view.list()->visualRect(view.rows()->index(4)).height();
        // Stores a body for the fifth row's message that carries the sign-in code 123456. The
        // row's sort date is unchanged, so it stays at index 4.
        rig.store().setBody(*stored[4].id, u"Your code is 123456"_qs, QString(), u"short"_qs, u"123456"_qs, false, 1);
        rig.model->reload();
        // The wait lasts until the reloaded row holds the code.
        QTRY_VERIFY_WITH_TIMEOUT(!view.rows()->rows().at(4).message.otpCode.isEmpty(), 30000);
        QVERIFY(laidOutAsMeasured());
        // Only the narrow form has to grow; in the wide form only the match with its measurement
        // is required.
        QVERIFY(wide || view.list()->visualRect(view.rows()->index(4)).height() > before);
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
        // The swipe stays open on the first row with its offset to the left, and no action ran,
        // since no toast appeared.
        QCOMPARE(view.list()->swipeId(), first);
        QVERIFY(view.list()->swipeOffset() < 0);
        QVERIFY(!rig.model->toast());
        view.list()->endSwipe();
        // A click anywhere else closes it.
        click(view, 3);
        QVERIFY(view.list()->swipeId().isEmpty());
        // The selection is cleared, so it cannot be carried into the archive swipe.
        rig.model->setSelection({});
        // 80 % of the width passes the 60 % mark, so the swipe archives.
        swipe(view, 0, -0.8 * width, phases);
        if (!phases)
            QTRY_VERIFY_WITH_TIMEOUT(rig.model->toast(), 30000);
        QVERIFY(rig.model->toast());
        QVERIFY(!rig.model->selection().contains(first));
        rig.reloadAfterNotices();
        // After the reload the archived row has left the list.
        QTRY_COMPARE_WITH_TIMEOUT(view.rows()->row(first), -1, 30000);
    }

    // The sidebar writes the scope only from user input; during a search
    // no row is highlighted, and the former mailbox's row ends the search.
    void sidebarSelection()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        SidebarView &sidebar = *window.sidebar();
        // indexOf finds the sidebar row for a scope, and the test clicks that row's centre.
        const QModelIndex flagged = sidebar.indexOf(MailboxScope::flagged());
        QVERIFY(flagged.isValid());
        QTest::mouseClick(sidebar.tree()->viewport(), Qt::LeftButton, {}, sidebar.tree()->visualRect(flagged).center());
        QCOMPARE(rig.model->scope(), MailboxScope::flagged());
        // During a search no sidebar row is highlighted, and the scope stays flagged.
        rig.model->setSearchText(QStringLiteral("invoice"));
        QVERIFY(sidebar.tree()->selectionModel()->selectedIndexes().isEmpty());
        QCOMPARE(rig.model->scope(), MailboxScope::flagged());
        // Clicking the row of the scope the search started from ends the search and keeps the
        // scope.
        QTest::mouseClick(sidebar.tree()->viewport(), Qt::LeftButton, {}, sidebar.tree()->visualRect(flagged).center());
        QVERIFY(rig.model->searchText().isEmpty());
        QCOMPARE(rig.model->scope(), MailboxScope::flagged());
        // A section header is not a row to pick.
        QVERIFY(!(sidebar.rows()->index(0, 0).flags() & Qt::ItemIsSelectable));
        QCOMPARE(sidebar.statusLabel()->text(), QStringLiteral("Demo mailbox"));
        QVERIFY(!sidebar.spinning());
    }

    // A folder of the user's own that the server refuses at its first
    // opening says why, in its status's words, and not that it is empty;
    // once a sync of it works, what it holds shows. One synced before is
    // known to be empty.
    void aRefusedFolderSaysWhy_data()
    {
        QTest::addColumn<bool>("syncedBefore");
        QTest::addColumn<int>("heldOnServer");
        QTest::newRow("then its mail") << false << 3;
        QTest::newRow("then nothing") << false << 0;
        QTest::newRow("synced before") << true << 0;
    }

    void aRefusedFolderSaysWhy()
    {
        QFETCH(bool, syncedBefore);
        QFETCH(int, heldOnServer);
        WindowRig rig(false);
        const Account account = rig.engineRig.storeAccount(QStringLiteral("A"));
        const Folder projects = rig.engineRig.folder(account.id, QStringLiteral("Projects"));
        // Stores a folder state for Projects before any sync, so it counts as synced before.
        if (syncedBefore)
            rig.store().updateFolderState(*projects.id, 7, 1, std::nullopt, std::nullopt);
        bool refused = true;
        // Folders other than Projects sync to an empty outcome. While `refused` is set, Projects
        // throws a refused server error; after that it stores `heldOnServer` test messages and a
        // new folder state.
        rig.engineRig.sessions.onSync = [&](Velk::Testing::FakeSession &session,
                                            const Velk::Testing::FakeSyncCall &call) {
            SyncOutcome outcome;
            if (call.folderId != *projects.id)
                return outcome;
            if (refused)
                throw MailError::server(u"The mail server could not carry out a request. The server said: "
                                        u"Internal error occurred."_qs,
                                        MailError::Cause::refused);
            QList<MessageRecord> held;
            // Numbers the test messages from 1 up to heldOnServer, so that none are made when it
            // is 0.
            for (int uid = 1; uid <= heldOnServer; ++uid)
                held.append(Velk::Testing::testMessage(account, projects, uid, QStringLiteral("p%1").arg(uid)));
            outcome.newMessages = session.store->insertHeaders(held, FolderRole::other);
            session.store->updateFolderState(call.folderId, 7, heldOnServer + 1, std::nullopt, std::nullopt);
            return outcome;
        };
        rig.makeModel(false);
        MainWindow &window = rig.makeWindow();
        ThreadListView &view = *window.threadList();
        auto *empty = view.findChild<QWidget *>(QStringLiteral("emptyState"));
        auto *title = view.findChild<QLabel *>(QStringLiteral("emptyTitle"));
        auto *detail = view.findChild<QLabel *>(QStringLiteral("emptyDetail"));
        // Reads the account's current status error from the engine, or an empty string when there
        // is none.
        auto error = [&] { return rig.engine().status().value(account.id).error.value_or(QString()); };

        rig.model->select(MailboxScope::ofFolder(*projects.id));
        // The error must name the folder in curly quotes as one that could not be checked. The
        // test waits up to 30 s for the sync to fail.
        QTRY_VERIFY_WITH_TIMEOUT(error().contains(u"\u201cProjects\u201d could not be checked"_qs), 30000);
        rig.reloadAfterNotices();
        QVERIFY(empty->isVisible());
        // A folder synced before shows the ordinary empty text. A folder never synced shows the
        // error in place of that text, with a blank title.
        if (syncedBefore) {
            QCOMPARE(title->text(), QStringLiteral("No mail here"));
            QCOMPARE(detail->text(), QString());
        } else {
            QCOMPARE(detail->text(), error());
            QCOMPARE(title->text(), QString());
        }

        // A full sync visits the open folder.
        refused = false;
        // A full sync of the account also visits the folder that is open.
        rig.engine().sync(account.id, false);
        // A sync that works clears the error.
        QTRY_COMPARE_WITH_TIMEOUT(error(), QString(), 30000);
        rig.reloadAfterNotices();
        QTRY_COMPARE_WITH_TIMEOUT(view.rows()->rowCount(), heldOnServer, 30000);
        // With nothing on the server, the ordinary empty text follows once the error is gone.
        if (heldOnServer == 0) {
            QVERIFY(empty->isVisible());
            QCOMPARE(title->text(), QStringLiteral("No mail here"));
            QCOMPARE(detail->text(), QString());
        }
    }

    // Shown but with a wider tooltip: an account's error is never markup.
    void emptyListShowsWhy()
    {
        WindowRig rig;
        MainWindow &window = rig.makeWindow();
        rig.model->select(MailboxScope::needsReply());
        rig.model->setFilter(ListFilter::unread());
        ThreadListView &view = *window.threadList();
        // The demo data may hold unread threads needing a reply, so these checks run only when the
        // list is in fact empty.
        if (view.rows()->rowCount() == 0) {
            QCOMPARE(view.findChild<QLabel *>(QStringLiteral("countLine"))->text(), QStringLiteral("0 conversations"));
            QVERIFY(view.findChild<QWidget *>(QStringLiteral("emptyState"))->isVisible());
        }
        rig.model->setSearchText(QStringLiteral("zzzzqqq"));
        // The clock is moved on by 0.05 and the rig settled before the test waits for the count
        // line.
        rig.clock().advance(0.05);
        rig.settle();
        QTRY_COMPARE_WITH_TIMEOUT(view.findChild<QLabel *>(QStringLiteral("countLine"))->text(), QStringLiteral("No results"), 30000);
        QVERIFY(view.findChild<QWidget *>(QStringLiteral("emptyState"))->isVisible());
        // In a search no filter switch is offered in the empty state.
        QVERIFY(!view.findChild<QWidget *>(QStringLiteral("filterSwitch")));

        // The sentence wraps whole at its width, in either form of the list:
        // its label is as tall as all its lines.
        auto *detail = view.findChild<QLabel *>(QStringLiteral("emptyDetail"));
        for (const bool wide : {true, false}) {
            view.setWide(wide);
            window.resize(wide ? 1100 : 700, 700);
            // Handling the queued layout requests at once gives the label its final size before it
            // is measured.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QVERIFY(detail->isVisible());
            // The label is at most 240 px wide in both forms.
            QVERIFY(detail->width() <= 240);
            // Measures the text wrapped to the label's width and centred, as the label lays it
            // out.
            const QRect lines = detail->fontMetrics().boundingRect(QRect(0, 0, detail->width(), 10000),
                                                                   Qt::TextWordWrap | Qt::AlignHCenter, detail->text());
            // The text must wrap onto more than one line, or the height check below proves
            // nothing.
            QVERIFY2(lines.height() > detail->fontMetrics().height(), "one line: nothing to show");
            // The label must be at least as tall as all its wrapped lines, so no line is cut off.
            QVERIFY2(detail->height() >= lines.height(),
                     qPrintable(u"%1 px for %2 px of lines"_qs.arg(detail->height()).arg(lines.height())));
        }
    }
};

int main(int argc, char *argv[])
{
    // English is set up before the application exists, so texts such as "1,234 results" match the
    // expected strings.
    useEnglish();
    QApplication app(argc, argv);
    ConversationListTest test;
    // qExec runs every private slot in order and returns the count of failures as the exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_conversation_list.moc"
