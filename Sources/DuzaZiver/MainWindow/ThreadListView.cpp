/*
 * Shows the mail list column: a header with the scope's title, a count line and a filter control
 * (a tab bar in the inbox, an All/Unread switch elsewhere, nothing while searching), above a
 * stacked body that shows either the rows or an empty-state page. ThreadList is the list view
 * itself. It counts the user-input handlers it is inside, so that only selection changes the user
 * makes are passed to the model. It also turns sideways scrolls into row swipes that either reveal
 * action buttons or act at once. ThreadListView keeps the model's selection and the view's
 * selection in step in both directions, using m_applying to stop its own changes from coming back
 * as user input. Changes to the rows re-check row heights, reapply the selection, refresh the
 * count and empty state, and queue checkLastRow, which asks the model for more rows once the last
 * row is on screen.
 */
#include "MainWindow/ThreadListView.h"

#include "Kit/Look.h"
#include "MainWindow/TabBar.h"
#include "MainWindow/ThreadRow.h"
#include "Model/AppModel.h"
#include "Model/Format.h"
#include "Model/Preferences.h"
#include "Model/Symbols.h"
#include "Model/ThreadListModel.h"

#include <QButtonGroup>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

using namespace Velk;

namespace DuzaZiver {

namespace {

// A centred item is as wide as its size hint, and the column gives it the
// height it asks for the column's whole width. A wrapped label's own hint
// is narrower than its maximum and its height is asked for a wider line:
// it got fewer lines than it then needed. Here both agree: the text's
// width up to the maximum, and the height at that width.
class WrappedDetail final : public QLabel {
public:
    using QLabel::QLabel;
    // The width is capped at the line width, so the height is computed for the width the label is
    // actually drawn at. For example, in a 300-pixel column a 180-pixel line is measured at 180,
    // not at 300.
    int heightForWidth(int width) const override { return QLabel::heightForWidth(std::min(width, lineWidth())); }
    // Pairs the line width with the height at that same width, so the centred item gets exactly
    // the lines it needs.
    QSize sizeHint() const override { return {lineWidth(), heightForWidth(lineWidth())}; }

private:
    // Adds the text's one-line advance, the contents margins, margin() for both sides and one
    // spare pixel, then caps the total at maximumWidth(). With the 240 set below, a 400-pixel
    // sentence wraps within 240, while a 100-pixel one stays about 105 wide.
    int lineWidth() const
    {
        const QMargins margins = contentsMargins();
        const int natural = fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() + 2 * margin() + 1;
        return std::min(natural, maximumWidth());
    }
};

// True only for a role scope whose role is the inbox. This choice selects the tab-bar header and
// the "Inbox zero" texts.
bool isInboxScope(const MailboxScope &scope)
{
    return scope.kind() == MailboxScope::Kind::role && scope.role() == FolderRole::inbox;
}

// Groups digits the way the default locale does, so 12345 reads "12,345" in an English locale.
QString number(qint64 n)
{
    return QLocale().toString(n);
}

// Menu and button texts: "&" would mark a shortcut letter.
QString menuText(QString text)
{
    // "Q&A" becomes "Q&&A", which the menu draws as "Q&A" with no underlined letter.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Pixel width of one swipe button. The trailing side shows two buttons (order 0 at the outer edge,
// order 1 inside it); the leading side shows one.
constexpr qreal swipeButtonWidth = 74;

} // namespace

// ---- ThreadList

struct ThreadList::UserInput {
    // Raises the counter for the lifetime of one event handler, and the destructor lowers it
    // again. The selectionChanged hookup in the view's constructor forwards a change only while
    // userInput() holds.
    explicit UserInput(ThreadList &list) : list(list) { ++list.m_userInput; }
    ~UserInput() { --list.m_userInput; }
    ThreadList &list;
};

ThreadList::ThreadList(ThreadListView &owner, QWidget *parent) : QListView(parent), m_owner(owner)
{
    // Extended selection lets Shift and Ctrl build multi-row selections; clickEnded opens nothing
    // for those clicks.
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rows can differ in height, for example a row with a sign-in code. setSameHeights turns the
    // uniform-size shortcut on only when the delegate reports equal heights.
    setUniformItemSizes(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Move events arrive even with no button held.
    setMouseTracking(true);
    m_swipeEnd.setSingleShot(true);
    // Each wheel event restarts this timer, so without a ScrollEnd phase the swipe settles 200 ms
    // after the last event.
    m_swipeEnd.setInterval(200); // xcb sends no gesture phases
    connect(&m_swipeEnd, &QTimer::timeout, this, &ThreadList::endSwipe);
}

void ThreadList::mousePressEvent(QMouseEvent *event)
{
    // Qt selects on a right press; here a row is selected only when one of
    // its menu's actions runs.
    if (event->button() == Qt::RightButton) {
        // The press is accepted and the base class never sees it, so the selection stays as it
        // was; contextMenuEvent opens the menu afterwards.
        event->accept();
        return;
    }
    // A press while a row is swiped open always closes the swipe first. If the press lands on that
    // row's revealed buttons, it runs their action instead of selecting.
    if (!m_swipeId.isEmpty()) {
        const QModelIndex index = indexAt(event->position().toPoint());
        const bool onSwiped = index.isValid() && index.data(ThreadListModel::ThreadIdRole).toString() == m_swipeId;
        // Copied because the setSwipe call just below clears both members.
        const QString id = m_swipeId;
        const qreal offset = m_swipeOffset;
        setSwipe(QString(), 0);
        if (onSwiped) {
            const QRect rect = visualRect(index);
            const qreal x = event->position().x();
            // A negative offset means the row slid left and the buttons fill its right |offset|
            // pixels. With right edge 400 and offset -148, the buttons start at 252: a press at
            // 370 (at or past 326) gives order 0, and a press at 280 gives order 1.
            if (offset < 0 && x >= rect.right() + offset) {
                m_owner.swipeAction(id, true, x >= rect.right() - swipeButtonWidth ? 0 : 1);
                return;
            }
            // A positive offset uncovers the single leading button on the left, which swipeAction
            // turns into the read toggle.
            if (offset > 0 && x <= rect.left() + offset) {
                m_owner.swipeAction(id, false, 0);
                return;
            }
        }
    }
    // A press that only closed a swipe, or missed its buttons, still goes on to the normal
    // selection handling.
    UserInput input(*this);
    QListView::mousePressEvent(event);
}

void ThreadList::mouseReleaseEvent(QMouseEvent *event)
{
    // The row is looked up at the release point before the base class handles the event.
    const QModelIndex index = indexAt(event->position().toPoint());
    {
        UserInput input(*this);
        QListView::mouseReleaseEvent(event);
    }
    // Only left-button releases over a row go on to open anything.
    if (event->button() != Qt::LeftButton || !index.isValid())
        return;
    const auto summary = index.data(ThreadListModel::SummaryRole).value<ThreadSummary>();
    // A release inside the delegate's code rectangle for this row ends here and does not reach
    // clickEnded.
    if (m_owner.rowDelegate()->codeRect(visualRect(index), summary).contains(event->position()))
        return;
    m_owner.clickEnded(index, event->modifiers());
}

void ThreadList::mouseMoveEvent(QMouseEvent *event)
{
    UserInput input(*this);
    QListView::mouseMoveEvent(event);
}

void ThreadList::mouseDoubleClickEvent(QMouseEvent *event)
{
    UserInput input(*this);
    QListView::mouseDoubleClickEvent(event);
}

void ThreadList::keyPressEvent(QKeyEvent *event)
{
    UserInput input(*this);
    QListView::keyPressEvent(event);
}

void ThreadList::contextMenuEvent(QContextMenuEvent *event)
{
    // A right click on empty space below the rows shows no menu.
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    QMenu *menu = m_owner.rowMenu(index.data(ThreadListModel::SummaryRole).value<ThreadSummary>());
    // rowMenu builds a new menu, parented to the view, on each call; deleting on close stops every
    // right click from leaving a hidden menu behind.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// Keeps the list's swipe state and the delegate's copy in step and repaints. An empty id with
// offset 0 closes any swipe.
void ThreadList::setSwipe(const QString &id, qreal offset)
{
    m_swipeId = id;
    m_swipeOffset = offset;
    m_owner.rowDelegate()->setSwipe(id, offset);
    viewport()->update();
}

// A sideways wheel or touchpad scroll slides the row under the pointer.
void ThreadList::wheelEvent(QWheelEvent *event)
{
    // Touchpads report pixel deltas. Otherwise the angle delta is halved, so one 120-unit wheel
    // notch slides the row 60 pixels.
    const QPoint pixels = event->pixelDelta();
    const QPoint angle = event->angleDelta();
    const qreal dx = !pixels.isNull() ? pixels.x() : angle.x() / 2.0;
    const qreal dy = !pixels.isNull() ? pixels.y() : angle.y() / 2.0;
    // The scroll counts as sideways when its horizontal part is larger than its vertical part.
    const bool sideways = std::abs(dx) > std::abs(dy);
    // Vertical scrolling with no swipe open scrolls the list. Once a swipe is open, every wheel
    // event goes to it, even a vertical one whose dx is 0.
    if (!sideways && m_swipeId.isEmpty()) {
        QListView::wheelEvent(event);
        return;
    }
    event->accept();
    // The first sideways event picks the row under the pointer; over empty space it is consumed
    // and nothing slides.
    if (m_swipeId.isEmpty()) {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (!index.isValid())
            return;
        m_swipeId = index.data(ThreadListModel::ThreadIdRole).toString();
        m_swipeOffset = 0;
    }
    const qreal width = viewport()->width();
    // The offset is held within one viewport width each way. With width 400, offset 380 and dx 50,
    // the result is 400.
    setSwipe(m_swipeId, std::clamp(m_swipeOffset + dx, -width, width));
    // A ScrollEnd phase settles the swipe at once; otherwise the timer waits for a pause in the
    // events.
    if (event->phase() == Qt::ScrollEnd)
        endSwipe();
    else
        m_swipeEnd.start();
}

void ThreadList::endSwipe()
{
    // Stopped so that a pending timeout does not settle the same swipe twice.
    m_swipeEnd.stop();
    if (m_swipeId.isEmpty())
        return;
    const QString id = m_swipeId;
    const qreal offset = m_swipeOffset;
    const qreal width = viewport()->width();
    // Beyond 60% of the width the swipe acts without showing buttons. With width 400 the threshold
    // is 240: an offset of -260 archives (trailing, order 0), and +260 toggles read.
    if (std::abs(offset) > 0.6 * width) {
        setSwipe(QString(), 0);
        m_owner.swipeAction(id, offset < 0, 0);
        return;
    }
    // Far enough to show the buttons: they stay until a click.
    const qreal buttons = offset < 0 ? 2 * swipeButtonWidth : swipeButtonWidth;
    // The swipe snaps open once half the buttons are uncovered, otherwise it closes. Trailing: -80
    // is past 74, so it snaps to -148, while -60 closes. Leading: 40 is past 37, so it snaps to
    // 74.
    if (std::abs(offset) >= buttons / 2)
        setSwipe(id, offset < 0 ? -buttons : buttons);
    else
        setSwipe(QString(), 0);
}

// Scrolling can bring the last row into view, which lets checkLastRow ask for the next page.
void ThreadList::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    m_owner.checkLastRow();
}

void ThreadList::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    m_owner.checkLastRow();
}

// Runs any pending layout first, so the last row's rectangle is current. Returns false when there
// is no model or it has no rows.
bool ThreadList::lastRowInView()
{
    if (!model() || model()->rowCount() == 0)
        return false;
    executeDelayedItemsLayout();
    const QRect rect = visualRect(model()->index(model()->rowCount() - 1, 0));
    return rect.isValid() && rect.intersects(viewport()->rect());
}

void ThreadList::setSameHeights(bool same)
{
    // An unchanged value returns early, because each change schedules a full relayout of the rows.
    if (same == uniformItemSizes())
        return;
    setUniformItemSizes(same);
    scheduleDelayedItemsLayout();
}

// ---- ThreadListView

ThreadListView::ThreadListView(AppModel &model, bool wide, QWidget *parent)
    : QWidget(parent), m_model(model), m_wide(wide)
{
    // The widget is a column of three parts: the header (title row and filter slot), a divider,
    // and the stacked body that takes all the remaining height.
    setObjectName(QStringLiteral("threadList"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("listHeader"));
    auto *headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(14, 10, 14, 10);
    headerColumn->setSpacing(8);
    auto *titleRow = new QHBoxLayout;
    m_title = new QLabel(header);
    m_title->setObjectName(QStringLiteral("listTitle"));
    m_title->setFont(Look::font(17, QFont::Bold));
    m_title->setTextFormat(Qt::PlainText);
    m_count = new QLabel(header);
    m_count->setObjectName(QStringLiteral("countLine"));
    m_count->setFont(Look::font(11));
    titleRow->addWidget(m_title, 0, Qt::AlignBaseline);
    titleRow->addStretch(1);
    titleRow->addWidget(m_count, 0, Qt::AlignBaseline);
    headerColumn->addLayout(titleRow);
    // rebuildHeader puts the tab bar or the All/Unread switch into this slot, or hides it.
    m_filterSlot = new QWidget(header);
    auto *slotLayout = new QHBoxLayout(m_filterSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    headerColumn->addWidget(m_filterSlot);
    column->addWidget(header);

    auto *divider = new Divider(this);
    divider->setObjectName(QStringLiteral("listDivider"));
    column->addWidget(divider);

    m_body = new QStackedWidget(this);
    m_rows = new ThreadListModel(model, this);
    m_delegate = new ThreadRow(model, this);
    m_list = new ThreadList(*this, m_body);
    m_list->setModel(m_rows);
    m_list->setItemDelegate(m_delegate);
    m_body->addWidget(m_list);

    // The empty page centres icon, title and detail between two equal stretches.
    m_empty = new QWidget(m_body);
    m_empty->setObjectName(QStringLiteral("emptyState"));
    auto *emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->setSpacing(10);
    emptyColumn->addStretch(1);
    m_emptyIcon = new QLabel(m_empty);
    m_emptyIcon->setAlignment(Qt::AlignCenter);
    m_emptyTitle = new QLabel(m_empty);
    m_emptyTitle->setObjectName(QStringLiteral("emptyTitle"));
    m_emptyTitle->setFont(Look::font(15, QFont::DemiBold));
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    m_emptyTitle->setTextFormat(Qt::PlainText);
    m_emptyDetail = new WrappedDetail(m_empty);
    m_emptyDetail->setObjectName(QStringLiteral("emptyDetail"));
    m_emptyDetail->setFont(Look::font(12));
    m_emptyDetail->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_emptyDetail->setWordWrap(true);
    // WrappedDetail caps its line at this width, so long sentences wrap within 240 pixels.
    m_emptyDetail->setMaximumWidth(240);
    m_emptyDetail->setTextFormat(Qt::PlainText);
    emptyColumn->addWidget(m_emptyIcon, 0, Qt::AlignHCenter);
    emptyColumn->addWidget(m_emptyTitle, 0, Qt::AlignHCenter);
    emptyColumn->addWidget(m_emptyDetail, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    m_body->addWidget(m_empty);
    column->addWidget(m_body, 1);

    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    m_list->setBackgroundRole(QPalette::Base);

    // Changes made by applySelection (m_applying) or by anything other than user input are not
    // sent back to the model.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!m_applying && m_list->userInput())
            viewSelectionChanged();
    });
    connect(&model, &AppModel::selectionAssigned, this, &ThreadListView::followSelection);
    // Any change to which rows exist or where they sit goes through followModel.
    connect(m_rows, &QAbstractItemModel::rowsInserted, this, &ThreadListView::followModel);
    connect(m_rows, &QAbstractItemModel::rowsRemoved, this, &ThreadListView::followModel);
    connect(m_rows, &QAbstractItemModel::rowsMoved, this, &ThreadListView::followModel);
    connect(m_rows, &QAbstractItemModel::modelReset, this, &ThreadListView::followModel);
    // Changed data keeps the row layout, so only the heights check and the count are redone.
    connect(m_rows, &QAbstractItemModel::dataChanged, this, [this] {
        // A row may have gained a sign-in code, and its height with it.
        m_list->setSameHeights(m_delegate->sameHeight(m_rows->rows()));
        updateCount();
    });
    connect(&model, &AppModel::scopeChanged, this, &ThreadListView::rebuildHeader);
    connect(&model, &AppModel::searchTextChanged, this, &ThreadListView::rebuildHeader);
    connect(&model, &AppModel::filterChanged, this, &ThreadListView::rebuildHeader);
    connect(&model, &AppModel::customTabsChanged, this, &ThreadListView::updateEmpty);
    connect(&model, &AppModel::scopeLoadingChanged, this, &ThreadListView::updateEmpty);
    connect(&model, &AppModel::scopeFailureChanged, this, &ThreadListView::updateEmpty);
    // Account changes only repaint the visible rows.
    connect(&model, &AppModel::accountsChanged, m_list->viewport(), qOverload<>(&QWidget::update));
    connect(&model, &AppModel::foldersChanged, this, &ThreadListView::rebuildHeader);
    connect(&model.preferences(), &Preferences::changed, this, [this](const QString &key) {
        if (key == QLatin1String(PreferenceKey::listDensity))
            updateRowOptions();
    });

    // Options first, then the header (which calls updateRowOptions again and the count), then the
    // selection without scrolling.
    updateRowOptions();
    rebuildHeader();
    applySelection(false);
    // Records the starting selection, so a later followSelection scrolls only to a selection that
    // differs from it.
    m_shownSelection = model.selection();
}

ThreadListView::~ThreadListView() = default;

void ThreadListView::setWide(bool wide)
{
    // An unchanged width mode skips the relayout.
    if (m_wide == wide)
        return;
    m_wide = wide;
    updateRowOptions();
}

void ThreadListView::updateRowOptions()
{
    ThreadRowOptions options;
    options.wide = m_wide;
    // The recipient option is set only in the sent-role scope and never while searching.
    options.showRecipient = m_model.scopeRole() == FolderRole::sent && !m_model.isSearching();
    options.density = ListDensity::current(m_model.preferences());
    const ThreadRowOptions old = m_delegate->options();
    m_delegate->setOptions(options);
    m_list->setSameHeights(m_delegate->sameHeight(m_rows->rows()));
    // A full relayout runs only when the width mode or density changed; any other option change
    // only repaints.
    if (old.wide != options.wide || old.density != options.density)
        m_list->doItemsLayout();
    m_list->viewport()->update();
}

// ---- texts

QString ThreadListView::countText(bool searching, const QList<ThreadSummary> &visible)
{
    // While searching: 0 gives "No results", 1 gives "1 result", 1234 gives "1,234 results".
    // Otherwise: 3 unread among 10 gives "3 unread", and none unread gives "10 conversations".
    const qint64 n = visible.size();
    if (searching) {
        if (n == 0)
            return QStringLiteral("No results");
        return n == 1 ? QStringLiteral("1 result") : number(n) + QStringLiteral(" results");
    }
    // Counts threads with any unread message, not unread messages.
    const qint64 unread = std::count_if(visible.cbegin(), visible.cend(),
                                        [](const ThreadSummary &row) { return row.unread > 0; });
    if (unread > 0)
        return number(unread) + QStringLiteral(" unread");
    return n == 1 ? QStringLiteral("1 conversation") : number(n) + QStringLiteral(" conversations");
}

QString ThreadListView::filterName(const ListFilter &filter, const QList<CustomTab> &tabs)
{
    switch (filter.kind()) {
    case ListFilter::Kind::all: return QStringLiteral("All");
    case ListFilter::Kind::primary: return QStringLiteral("Primary");
    case ListFilter::Kind::updates: return QStringLiteral("Updates");
    case ListFilter::Kind::promotions: return QStringLiteral("Promotions");
    case ListFilter::Kind::social: return QStringLiteral("Social");
    case ListFilter::Kind::unread: return QStringLiteral("Unread");
    case ListFilter::Kind::custom:
        // A custom filter takes the name of the tab with the same id; if that tab no longer exists
        // the text falls back to "this tab".
        for (const CustomTab &tab : tabs)
            if (tab.id == filter.tabId())
                return tab.name;
        return QStringLiteral("this tab");
    }
    // Reached only for a kind outside the cases above.
    return QString();
}

QString ThreadListView::emptyIcon(bool searching, const MailboxScope &scope, const ListFilter &filter)
{
    // Precedence: search, then the needs-reply and waiting scopes, then snoozed, then the filter
    // decides between the tray and the filter symbol.
    if (searching)
        return QStringLiteral("magnifyingglass");
    if (scope.kind() == MailboxScope::Kind::needsReply || scope.kind() == MailboxScope::Kind::waiting)
        return QStringLiteral("checkmark.circle");
    if (scope.kind() == MailboxScope::Kind::snoozed)
        return QStringLiteral("clock");
    if (filter.kind() == ListFilter::Kind::all)
        return QStringLiteral("tray");
    return QStringLiteral("line.3.horizontal.decrease.circle");
}

QString ThreadListView::emptyTitle(bool searching, const MailboxScope &scope, const ListFilter &filter,
                                   const QList<CustomTab> &tabs)
{
    // A filter other than All wins over the scope's own title, so an empty Unread view in Snoozed
    // reads "Nothing under Unread".
    if (searching)
        return QStringLiteral("No mail matches");
    if (filter.kind() != ListFilter::Kind::all)
        return QStringLiteral("Nothing under ") + filterName(filter, tabs);
    switch (scope.kind()) {
    case MailboxScope::Kind::needsReply: return QStringLiteral("Nobody is waiting on you");
    case MailboxScope::Kind::waiting: return QStringLiteral("No unanswered questions");
    case MailboxScope::Kind::snoozed: return QStringLiteral("Nothing snoozed");
    default: break;
    }
    return isInboxScope(scope) ? QStringLiteral("Inbox zero") : QStringLiteral("No mail here");
}

QString ThreadListView::emptyDetail(bool searching, const MailboxScope &scope, const ListFilter &filter)
{
    if (searching)
        return QStringLiteral("Searched every account on this computer. Try fewer words, or from: and subject: to "
                              "narrow it.");
    // Primary gets its own hint. Every other non-All filter points to All, and scopes without a
    // sentence get an empty detail.
    if (filter.kind() == ListFilter::Kind::primary)
        return QStringLiteral("No mail from people here. Updates, Promotions and Social have their own tabs.");
    if (filter.kind() != ListFilter::Kind::all)
        return QStringLiteral("Switch to All to see everything in this mailbox.");
    switch (scope.kind()) {
    case MailboxScope::Kind::needsReply:
        return QStringLiteral("Questions and requests from people show up here until you answer.");
    case MailboxScope::Kind::waiting:
        return QStringLiteral("Questions you sent that got no answer after two days show up here.");
    case MailboxScope::Kind::snoozed: return QStringLiteral("Press H on a conversation to send it away until later.");
    default: break;
    }
    // An empty detail leaves the wrapped label blank; only the title is hidden when empty.
    return isInboxScope(scope) ? QStringLiteral("Everything is dealt with.") : QString();
}

// ---- header and empty state

void ThreadListView::rebuildHeader()
{
    m_title->setText(m_model.scopeTitle());
    // Searching shows no filter control, the inbox shows tabs, and every other scope shows the
    // All/Unread switch.
    const HeaderKind kind = m_model.isSearching()        ? HeaderKind::none
                            : isInboxScope(m_model.scope()) ? HeaderKind::tabs
                                                            : HeaderKind::picker;
    // Widgets are rebuilt only when the kind changes; a call with the same kind keeps the tab bar
    // or switch that is already there.
    if (kind != m_headerKind) {
        // The bar's own state (its popover and fields) goes with it.
        delete m_tabBar;
        delete m_switch;
        m_tabBar = nullptr;
        m_switch = nullptr;
        m_switchGroup = nullptr;
        // The stretch after the switch goes too.
        while (QLayoutItem *item = m_filterSlot->layout()->takeAt(0))
            delete item;
        // Recorded before building, so the next call with the same kind keeps these widgets.
        m_headerKind = kind;
        if (kind == HeaderKind::tabs) {
            m_tabBar = new TabBar(m_model, m_filterSlot);
            m_filterSlot->layout()->addWidget(m_tabBar);
        } else if (kind == HeaderKind::picker) {
            m_switch = new QWidget(m_filterSlot);
            m_switch->setObjectName(QStringLiteral("filterSwitch"));
            // The fixed width lets the two Expanding buttons split it evenly.
            m_switch->setFixedWidth(150);
            // The chosen segment in the text's colour, the other outlined: the
            // style's sunken button hardly differs from the window on the dark look.
            m_switch->setStyleSheet(QStringLiteral(
                "QToolButton { border: 1px solid palette(mid); padding: 2px 0; background: transparent;"
                " color: palette(window-text); }"
                "QToolButton:checked { background: palette(window-text); color: palette(window);"
                " border-color: palette(window-text); }"));
            auto *row = new QHBoxLayout(m_switch);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(0);
            // The group's ids 0 and 1 follow the segments list, and the sync below reads the
            // buttons back by those ids.
            m_switchGroup = new QButtonGroup(m_switch);
            m_switchGroup->setExclusive(true);
            const QList<QPair<QString, ListFilter>> segments{{QStringLiteral("All"), ListFilter::all()},
                                                              {QStringLiteral("Unread"), ListFilter::unread()}};
            for (int i = 0; i < segments.size(); ++i) {
                auto *button = new QToolButton(m_switch);
                button->setText(segments.at(i).first);
                button->setCheckable(true);
                button->setFont(Look::font(11));
                button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
                m_switchGroup->addButton(button, i);
                row->addWidget(button);
                // A click only sets the model's filter; the buttons' checked state is synced from
                // the model's filter at the end of each rebuildHeader call.
                connect(button, &QToolButton::clicked, this,
                        [this, filter = segments.at(i).second] { m_model.setFilter(filter); });
            }
            m_filterSlot->layout()->addWidget(m_switch);
            // The stretch keeps the fixed-width switch at the left of the slot.
            static_cast<QHBoxLayout *>(m_filterSlot->layout())->addStretch(1);
        }
        // The slot is hidden in search, where no control exists.
        m_filterSlot->setVisible(kind != HeaderKind::none);
    }
    // Runs on every call, so filter changes made elsewhere are reflected in the switch.
    if (m_switchGroup && m_switch) {
        const ListFilter::Kind filter = m_model.filter().kind();
        if (auto *all = m_switchGroup->button(0))
            all->setChecked(filter == ListFilter::Kind::all);
        if (auto *unread = m_switchGroup->button(1))
            unread->setChecked(filter == ListFilter::Kind::unread);
    }
    // Scope and search decide the recipient option, so row options follow the header.
    updateRowOptions();
    updateCount();
}

void ThreadListView::updateCount()
{
    // Each page brings a count: a palette set again would repaint the header.
    const QColor secondary = Look::secondary(this->palette());
    // Compared first so that an unchanged colour leaves the palette alone.
    if (m_count->palette().color(QPalette::WindowText) != secondary) {
        QPalette palette = m_count->palette();
        palette.setColor(QPalette::WindowText, secondary);
        m_count->setPalette(palette);
    }
    m_count->setText(countText(m_model.isSearching(), m_rows->rows()));
    updateEmpty();
}

void ThreadListView::updateEmpty()
{
    // The body flips between the list and the empty page; the empty texts are computed only when
    // there are no rows.
    const bool empty = m_rows->rowCount() == 0;
    m_body->setCurrentWidget(empty ? m_empty : static_cast<QWidget *>(m_list));
    if (!empty)
        return;
    const bool searching = m_model.isSearching();
    const QString icon = emptyIcon(searching, m_model.scope(), m_model.filter());
    // The label's object name is set to the icon's name.
    m_emptyIcon->setObjectName(icon);
    m_emptyIcon->setPixmap(Symbols::icon(icon, Look::tertiary(palette()), 34).pixmap(34, 34));
    // A folder whose first sync has not answered is not known to be empty;
    // one the server refused says why, in the line that wraps.
    if (m_model.scopeLoading()) {
        m_emptyTitle->setText(QStringLiteral("Loading\u2026"));
        m_emptyDetail->clear();
    } else if (!m_model.scopeFailure().isEmpty()) {
        m_emptyTitle->clear();
        m_emptyDetail->setText(m_model.scopeFailure());
    } else {
        m_emptyTitle->setText(emptyTitle(searching, m_model.scope(), m_model.filter(), m_model.customTabs()));
        m_emptyDetail->setText(emptyDetail(searching, m_model.scope(), m_model.filter()));
    }
    // No blank line between the icon and a sentence that stands alone.
    m_emptyTitle->setHidden(m_emptyTitle->text().isEmpty());
    // The detail is recoloured on every call with the current secondary colour.
    QPalette detail = m_emptyDetail->palette();
    detail.setColor(QPalette::WindowText, Look::secondary(palette()));
    m_emptyDetail->setPalette(detail);
}

// ---- selection

void ThreadListView::followModel()
{
    // New or removed rows can change whether all heights match.
    m_list->setSameHeights(m_delegate->sameHeight(m_rows->rows()));
    applySelection(false);
    updateCount();
    // The layout runs after the event; look for the last row then.
    QMetaObject::invokeMethod(this, &ThreadListView::checkLastRow, Qt::QueuedConnection);
}

void ThreadListView::followSelection()
{
    // Scrolls only when the selection differs from the last one shown and holds exactly one
    // thread.
    const ThreadIdSet &selection = m_model.selection();
    const bool changed = selection != m_shownSelection;
    m_shownSelection = selection;
    applySelection(changed && selection.size() == 1);
}

void ThreadListView::applySelection(bool scroll)
{
    QItemSelection wanted;
    QModelIndex only;
    // Ids with no row in the list are skipped. `only` ends up as the last row found and is used
    // only when the selection holds one id.
    for (const QString &id : m_model.selection()) {
        const int row = m_rows->row(id);
        if (row < 0)
            continue;
        only = m_rows->index(row);
        wanted.select(only, only);
    }
    // Set around the changes below, so that the selectionChanged hookup does not report them back
    // to the model.
    m_applying = true;
    m_list->selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
    if (m_model.selection().size() == 1 && only.isValid()) {
        // The view would jump to its new current row: the row eases in
        // instead, and only when it is newly selected.
        const int at = m_list->verticalScrollBar()->value();
        // NoUpdate moves the current index without touching the selection. The scroll value is
        // then put back so the view does not jump.
        m_list->selectionModel()->setCurrentIndex(only, QItemSelectionModel::NoUpdate);
        m_list->verticalScrollBar()->setValue(at);
        if (scroll)
            scrollInto(only);
    }
    m_applying = false;
}

void ThreadListView::scrollInto(const QModelIndex &index)
{
    QScrollBar *bar = m_list->verticalScrollBar();
    const QRect row = m_list->visualRect(index);
    const int seen = m_list->viewport()->height();
    int target = bar->value();
    // Scrolls as little as needed. With a 600-pixel viewport, a row from 580 to 639 moves the
    // target by 40, and a row starting at -30 moves it by -30. A row taller than the viewport
    // aligns its top.
    if (row.top() < 0 || row.height() > seen)
        target += row.top();
    else if (row.bottom() >= seen)
        target += row.bottom() + 1 - seen;
    target = std::clamp(target, bar->minimum(), bar->maximum());
    // The animation is created on first use and reused. Stopping it first lets a new target
    // replace a run still in progress.
    if (!m_scrolling) {
        m_scrolling = new QVariantAnimation(this);
        m_scrolling->setDuration(120);
        m_scrolling->setEasingCurve(QEasingCurve::OutCubic);
        connect(m_scrolling, &QVariantAnimation::valueChanged, this,
                [this](const QVariant &value) { m_list->verticalScrollBar()->setValue(value.toInt()); });
    }
    m_scrolling->stop();
    // A row already fully in view needs no animation.
    if (target == bar->value())
        return;
    m_scrolling->setStartValue(bar->value());
    m_scrolling->setEndValue(target);
    m_scrolling->start();
}

void ThreadListView::viewSelectionChanged()
{
    ThreadIdSet ids;
    for (const QModelIndex &index : m_list->selectionModel()->selectedIndexes())
        ids.insert(index.data(ThreadListModel::ThreadIdRole).toString());
    // A selection equal to the model's is not sent again.
    if (ids == m_model.selection())
        return;
    // Recorded first, so a later followSelection sees this selection as already shown and does not
    // scroll to it.
    m_shownSelection = ids;
    m_model.setSelection(ids);
    m_model.selectionChanged();
}

void ThreadListView::selectBeforeAct(const QString &threadId)
{
    // A thread already in a multi-selection leaves the whole selection in place, so the action
    // covers all of it; otherwise the thread alone is selected.
    if (m_model.selection().contains(threadId))
        return;
    m_model.setSelection({threadId});
    m_model.selectionChanged();
}

void ThreadListView::clickEnded(const QModelIndex &index, Qt::KeyboardModifiers modifiers)
{
    // Alt does not count.
    if (modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier))
        return;
    const QString id = index.data(ThreadListModel::ThreadIdRole).toString();
    // A click on the conversation on screen asks again for what failed to load.
    if (m_model.selection() == ThreadIdSet{id})
        m_model.retryFailedBodies();
    // Only the focus layout opens the conversation in place on a click.
    if (WindowLayout::current(m_model.preferences()) != WindowLayout::focus)
        return;
    if (m_model.selection() != ThreadIdSet{id})
        m_model.setSelection({id});
    m_model.openInPlace();
}

void ThreadListView::swipeAction(const QString &threadId, bool trailing, int order)
{
    // Trailing order 0 archives and order 1 trashes; the leading side toggles read.
    selectBeforeAct(threadId);
    if (!trailing)
        m_model.toggleRead();
    else if (order == 0)
        m_model.archiveSelection();
    else
        m_model.trashSelection();
}

void ThreadListView::checkLastRow()
{
    const QList<ThreadSummary> &rows = m_rows->rows();
    // A hidden list or no rows forgets the last row, so a later sighting asks again.
    if (rows.isEmpty() || !isVisible()) {
        m_lastRowSeen.clear();
        return;
    }
    const QString last = rows.last().id();
    // Scrolling the last row out of view resets the record, so bringing it back calls loadMore
    // again.
    if (!m_list->lastRowInView()) {
        m_lastRowSeen.clear();
        return;
    }
    // loadMore runs once for each last-row id while that row stays in view; new rows give a new
    // last id.
    if (m_lastRowSeen == last)
        return;
    m_lastRowSeen = last;
    m_model.loadMore();
}

// ---- the row's menu

QMenu *ThreadListView::rowMenu(const ThreadSummary &thread)
{
    // Each call builds a new menu parented to the view. Every action except Copy Code selects its
    // row first through act.
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("rowMenu"));
    const QString id = thread.id();
    const MessageRecord &message = thread.message;
    QPointer<ThreadListView> self(this);
    // Wraps an action so that it first selects the thread through selectBeforeAct.
    auto act = [this, id](std::function<void()> action) {
        return [this, id, action = std::move(action)] {
            selectBeforeAct(id);
            action();
        };
    };
    // The actions capture the model by reference rather than the view.
    AppModel &model = m_model;
    connect(menu->addAction(QStringLiteral("Reply")), &QAction::triggered, this, act([&model] {
                model.selectionChanged();
                model.reply(AppModel::ReplyKind::reply);
            }));
    connect(menu->addAction(QStringLiteral("Forward")), &QAction::triggered, this, act([&model] {
                model.selectionChanged();
                model.reply(AppModel::ReplyKind::forward);
            }));
    menu->addSeparator();
    connect(menu->addAction(thread.unread > 0 ? QStringLiteral("Mark as Read") : QStringLiteral("Mark as Unread")),
            &QAction::triggered, this, act([&model] { model.toggleRead(); }));
    connect(menu->addAction(message.isFlagged ? QStringLiteral("Remove Flag") : QStringLiteral("Flag")),
            &QAction::triggered, this, act([&model] { model.toggleFlag(); }));

    QMenu *snooze = menu->addMenu(QStringLiteral("Snooze"));
    // Each snooze entry shows its title and its date, both worked out from the same now.
    const QDateTime now = m_model.now();
    for (const SnoozeOption &option : SnoozeOption::standard(now)) {
        const QString label = option.title + QStringLiteral("  ") + Format::listDate(option.date, now);
        connect(snooze->addAction(menuText(label)), &QAction::triggered, this,
                act([&model, date = option.date] { model.snoozeSelection(date); }));
    }
    QMenu *moveTo = menu->addMenu(QStringLiteral("Move to"));
    for (const Folder &folder : m_model.folders()) {
        // Offers only folders of the message's account, skipping its current folder and the sent,
        // drafts and all roles. A role value that is not recognised counts as other.
        if (folder.accountId != message.accountId)
            continue;
        if (folder.id && *folder.id == message.folderId)
            continue;
        const FolderRole role = FolderRoles::fromRawValue(folder.role).value_or(FolderRole::other);
        if (role == FolderRole::sent || role == FolderRole::drafts || role == FolderRole::all)
            continue;
        connect(moveTo->addAction(menuText(folder.name)), &QAction::triggered, this,
                act([&model, folder] { model.moveSelection(folder); }));
    }
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Archive")), &QAction::triggered, this,
            act([&model] { model.archiveSelection(); }));
    connect(menu->addAction(QStringLiteral("Move to Trash")), &QAction::triggered, this,
            act([&model] { model.trashSelection(); }));
    // Shown only for a message with a sign-in code; the code goes to copyCode without selecting
    // the row.
    if (!message.otpCode.isEmpty()) {
        menu->addSeparator();
        // The code is copied without touching the selection.
        connect(menu->addAction(menuText(QStringLiteral("Copy Code ") + message.otpCode)), &QAction::triggered, this,
                [&model, code = message.otpCode] { model.copyCode(code); });
    }
    return menu;
}

} // namespace DuzaZiver
