/*
 * A horizontally scrolling strip of pill buttons, one per list filter: the four category pills
 * with unread counts, the custom tabs, then All and Unread, and a plus button that opens a popover
 * for adding a custom tab. Clicking a pill sets the model's filter, and each pill paints itself
 * selected whenever the model's filter equals its own, so a filter change only needs a relayout
 * and repaint. Changes to custom tabs or tab unread counts rebuild every pill, keeping scroll
 * position and focus. Filter changes, resizes and showing scroll the selected pill into view,
 * mostly through queued calls that run once layout has settled.
 */
#include "MainWindow/TabBar.h"

#include "Kit/Look.h"
#include "Model/AppModel.h"
#include "Model/Format.h"
#include "Model/Symbols.h"

#include "Store/SearchQuery.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace DuzaZiver {

namespace {

// Each ampersand is doubled so the button shows it literally instead of taking it as a mnemonic,
// e.g. "R&D" becomes "R&&D"; painting reads the raw title from accessibleName instead.
QString buttonText(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// sizeHint and paintEvent both measure with this font, so the width a pill asks for matches what
// it draws, semibold or not.
QFont titleFont(bool selected)
{
    return Look::font(12, selected ? QFont::DemiBold : QFont::Normal);
}

QFont countFont()
{
    return Look::font(10, QFont::DemiBold);
}

// Shared by the pills and the bar's fixed height, so the strip is exactly one row of pills.
constexpr int pillHeight = 24;

// The plus: a circle at 6 %, the symbol in the secondary colour.
class PlusButton final : public QAbstractButton {
public:
    explicit PlusButton(QWidget *parent) : QAbstractButton(parent)
    {
        setToolTip(QStringLiteral("Add a tab from a search"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(24, 24);
    }
    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Look::primaryAt(palette(), 0.06));
        p.drawEllipse(QRectF(rect()));
        // A 10 px symbol at offset 7 sits centred in the 24 px square: 7 + 10 + 7 = 24.
        Symbols::paint(p, QRectF(7, 7, 10, 10), QStringLiteral("plus"), Look::secondary(palette()));
    }
};

} // namespace

// ---- TabPill

TabPill::TabPill(AppModel &model, QString title, ListFilter filter, qint64 count, QWidget *parent)
    : QAbstractButton(parent), m_model(model), m_filter(std::move(filter)), m_count(count)
{
    // The button text holds the escaped title, while accessibleName keeps the raw one that
    // sizeHint and paintEvent measure and draw.
    setText(buttonText(title));
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); // the strip scrolls, a pill never shrinks
    // The pill keeps its own copy of the filter, so a click selects it even if the model's filters
    // change later.
    connect(this, &QAbstractButton::clicked, this, [this] { m_model.setFilter(m_filter); });
}

QSize TabPill::sizeHint() const
{
    // Width is 10 px padding, the title, and 10 px more; a count adds a 5 px gap and its compact
    // text. A 40 px title with a 12 px count gives 10 + 40 + 10 + 5 + 12 = 77.
    const bool selected = m_model.filter() == m_filter;
    qreal width = 10 + QFontMetricsF(titleFont(selected)).horizontalAdvance(accessibleName()) + 10;
    // Counts below 1 draw nothing, which covers every pill built with 0: custom tabs, All and
    // Unread.
    if (m_count >= 1)
        width += 5 + QFontMetricsF(countFont()).horizontalAdvance(Format::compact(m_count));
    return QSize(int(std::ceil(width)), pillHeight);
}

void TabPill::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = m_model.filter() == m_filter;
    const QColor accent = Look::accent(m_model.preferences());
    p.setPen(Qt::NoPen);
    p.setBrush(selected ? accent : Look::primaryAt(palette(), 0.06));
    // A radius of half the height gives fully round ends: 12 px on a 24 px pill.
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    qreal x = 10;
    const QFont title = titleFont(selected);
    const QString shown = accessibleName();
    const qreal titleWidth = QFontMetricsF(title).horizontalAdvance(shown);
    p.setFont(title);
    p.setPen(selected ? QColor(Qt::white) : Look::primary(palette()));
    p.drawText(QRectF(x, 0, titleWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    // The count starts 5 px after the title; the 10 px of right padding counted in sizeHint is
    // left after it.
    x += titleWidth + 5;
    if (m_count >= 1) {
        p.setFont(countFont());
        p.setPen(selected ? Look::withAlpha(Qt::white, 0.9) : Look::accentDeep(m_model.preferences()));
        p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, Format::compact(m_count));
    }
}

// ---- TabBar

TabBar::TabBar(AppModel &model, QWidget *parent) : QScrollArea(parent), m_model(model)
{
    setObjectName(QStringLiteral("tabBar"));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setFixedHeight(pillHeight);
    // The viewport and strip stay unfilled so the window's background shows behind the pills.
    viewport()->setAutoFillBackground(false);
    m_strip = new QWidget(this);
    m_strip->setAutoFillBackground(false);
    m_row = new QHBoxLayout(m_strip);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(5);
    setWidget(m_strip);
    connect(&model, &AppModel::filterChanged, this, [this] {
        for (TabPill *pill : pills()) {
            // Without updateGeometry the layout would keep the old width and clip or gap the pill
            // whose weight changed.
            pill->updateGeometry(); // a selected title is semibold, so wider
            pill->update();
        }
        // Once the strip has taken the new widths.
        QMetaObject::invokeMethod(this, &TabBar::revealSelected, Qt::QueuedConnection);
    });
    connect(&model, &AppModel::customTabsChanged, this, &TabBar::rebuild);
    connect(&model, &AppModel::tabUnreadChanged, this, &TabBar::rebuild);
    rebuild();
    // Queued so the first reveal happens after the strip has been laid out.
    QMetaObject::invokeMethod(this, &TabBar::revealSelected, Qt::QueuedConnection);
}

QList<TabPill *> TabBar::pills() const
{
    // Direct children only; old pills are unparented during rebuild and the plus button is not a
    // TabPill, so neither appears.
    return m_strip->findChildren<TabPill *>(QString(), Qt::FindDirectChildrenOnly);
}

void TabBar::rebuild()
{
    // New counts leave the strip where it was. A pill that has the focus
    // hands it to the bar first: hidden with the focus, it would pass it on
    // pill by pill, each scrolled into view, to the plus button at the end.
    const int scrolled = horizontalScrollBar()->value();
    // Kept whole if it was; a pill the user scrolled away stays away.
    const TabPill *selected = selectedPill();
    // The strip's position is negative when scrolled, so translating the pill's geometry by it
    // gives the pill's rect in viewport coordinates.
    const bool wasWhole = selected && viewport()->rect().contains(selected->geometry().translated(m_strip->pos()));
    std::optional<ListFilter> focused;
    if (auto *pill = qobject_cast<TabPill *>(QApplication::focusWidget()); pill && pill->parentWidget() == m_strip) {
        focused = pill->filter();
        setFocus(Qt::OtherFocusReason);
    }
    // Takes every item, the stretch and plus button too; the plus button survives and is added
    // back at the end.
    while (QLayoutItem *item = m_row->takeAt(0)) {
        // Later: the rebuild may run inside a pill's own signal.
        if (item->widget() && item->widget() != m_plus) {
            item->widget()->hide();
            // Unparenting at once drops the old pill from pills(), so the show-and-refocus loop
            // below sees only the new ones.
            item->widget()->setParent(nullptr);
            item->widget()->deleteLater();
        }
        delete item;
    }
    const CountMap &counts = m_model.tabUnread();
    const QList<QPair<QString, ListFilter>> categories{{QStringLiteral("Primary"), ListFilter::primary()},
                                                        {QStringLiteral("Updates"), ListFilter::updates()},
                                                        {QStringLiteral("Promotions"), ListFilter::promotions()},
                                                        {QStringLiteral("Social"), ListFilter::social()}};
    for (const auto &[title, filter] : categories)
        m_row->addWidget(new TabPill(m_model, title, filter, counts.value(*filter.category(), 0), m_strip));
    for (const CustomTab &tab : m_model.customTabs()) {
        auto *pill = new TabPill(m_model, tab.name, ListFilter::custom(tab.id), 0, m_strip);
        pill->setContextMenuPolicy(Qt::ActionsContextMenu);
        auto *remove = new QAction(QStringLiteral("Remove Tab"), pill);
        // The id is captured by value, so the action removes its own tab even after later
        // rebuilds.
        connect(remove, &QAction::triggered, this, [this, id = tab.id] { m_model.removeCustomTab(id); });
        pill->addAction(remove);
        m_row->addWidget(pill);
    }
    m_row->addWidget(new TabPill(m_model, QStringLiteral("All"), ListFilter::all(), 0, m_strip));
    m_row->addWidget(new TabPill(m_model, QStringLiteral("Unread"), ListFilter::unread(), 0, m_strip));
    // The plus button is made once and reused, keeping its connection and the popover's anchor
    // across rebuilds.
    if (!m_plus) {
        m_plus = new PlusButton(m_strip);
        m_plus->setObjectName(QStringLiteral("addTab"));
        connect(m_plus, &QAbstractButton::clicked, this, &TabBar::openPopover);
    }
    m_row->addWidget(m_plus);
    // The stretch keeps the pills packed to the left when the strip is wider than the viewport.
    m_row->addStretch(1);
    // Shown now, not on the layout's later turn: laid out without them the
    // strip would shrink for a moment and lose its place.
    for (TabPill *pill : pills()) {
        pill->show();
        if (focused && pill->filter() == *focused)
            pill->setFocus(Qt::OtherFocusReason);
    }
    // Restored after relayout so new counts do not move the strip.
    horizontalScrollBar()->setValue(scrolled);
    if (wasWhole)
        QMetaObject::invokeMethod(this, &TabBar::revealSelected, Qt::QueuedConnection);
}

TabPill *TabBar::selectedPill() const
{
    for (TabPill *pill : pills()) {
        // The first pill whose filter equals the model's; nullptr when none does.
        if (pill->filter() == m_model.filter())
            return pill;
    }
    return nullptr;
}

void TabBar::revealSelected()
{
    if (TabPill *pill = selectedPill()) {
        // A little of the next pill shows where there is room: the strip goes on.
        const int room = std::max(0, (viewport()->width() - pill->width()) / 2);
        ensureWidgetVisible(pill, std::min(room, 24), 0);
    }
}

void TabBar::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    // Called directly, not queued: the scroll area has already resized its viewport.
    revealSelected();
}

void TabBar::showEvent(QShowEvent *event)
{
    QScrollArea::showEvent(event);
    // A bar made anew (a new look rebuilds the window's content) is laid
    // out only as it shows.
    QMetaObject::invokeMethod(this, &TabBar::revealSelected, Qt::QueuedConnection);
}

QString TabBar::trimmedName(const QString &name)
{
    // Blanks and tabs, not line breaks.
    qsizetype begin = 0, end = name.size();
    // Only tabs and Unicode space separators count, so "  Receipts\t" trims to "Receipts", and a
    // name of blanks alone trims to empty.
    auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    while (begin < end && blank(name.at(begin)))
        ++begin;
    while (end > begin && blank(name.at(end - 1)))
        --end;
    return name.mid(begin, end - begin);
}

bool TabBar::isValid(const QString &name, const QString &query)
{
    // Both are required: a non-blank name and a query that parses to a non-empty search.
    return !trimmedName(name).isEmpty() && !Velk::SearchQuery(query).isEmpty();
}

void TabBar::openPopover()
{
    if (!m_popover) {
        // As a Qt::Popup it closes on a click outside; parented to the bar, it lives as long as
        // the bar.
        auto *popover = new QWidget(this, Qt::Popup);
        popover->setObjectName(QStringLiteral("addTabPopover"));
        // Kept while the bar lives: dismissed, it keeps what was typed.
        popover->setFixedWidth(330);
        auto *column = new QVBoxLayout(popover);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(10);
        auto *title = new QLabel(QStringLiteral("New Tab"), popover);
        title->setFont(Look::font(14, QFont::Bold));
        auto *help = new QLabel(QStringLiteral("A tab is a saved search of your inbox. Use plain words, or from:, "
                                               "subject:, has:attachment and is:unread."),
                                popover);
        help->setFont(Look::font(11.5));
        help->setWordWrap(true);
        QPalette helpPalette = help->palette();
        helpPalette.setColor(QPalette::WindowText, Look::secondary(palette()));
        help->setPalette(helpPalette);
        m_name = new QLineEdit(popover);
        m_name->setObjectName(QStringLiteral("tabName"));
        m_name->setPlaceholderText(QStringLiteral("Name, for example Receipts"));
        m_query = new QLineEdit(popover);
        m_query->setObjectName(QStringLiteral("tabQuery"));
        m_query->setPlaceholderText(QStringLiteral("Search, for example invoice has:attachment"));
        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto *cancel = new QPushButton(QStringLiteral("Cancel"), popover);
        cancel->setAutoDefault(false);
        m_add = new QPushButton(QStringLiteral("Add Tab"), popover);
        m_add->setAutoDefault(false);
        QPalette addPalette = m_add->palette();
        addPalette.setColor(QPalette::Button, Look::accent(m_model.preferences()));
        addPalette.setColor(QPalette::ButtonText, Qt::white);
        m_add->setPalette(addPalette);
        buttons->addWidget(cancel);
        buttons->addWidget(m_add);
        column->addWidget(title);
        column->addWidget(help);
        column->addWidget(m_name);
        column->addWidget(m_query);
        column->addLayout(buttons);
        connect(m_name, &QLineEdit::textChanged, this, &TabBar::updateForm);
        connect(m_query, &QLineEdit::textChanged, this, &TabBar::updateForm);
        // Return in the query field creates the tab; create checks validity again, so an invalid
        // form does nothing.
        connect(m_query, &QLineEdit::returnPressed, this, &TabBar::create);
        connect(m_add, &QPushButton::clicked, this, &TabBar::create);
        // Cancel only closes the popover; the fields keep their text for the next opening.
        connect(cancel, &QPushButton::clicked, popover, &QWidget::close);
        m_popover = popover;
        // Sets the Add button's starting state, disabled while both fields are empty.
        updateForm();
    }
    // Sized again on each opening before it is positioned, so the centring below uses its current
    // width.
    m_popover->adjustSize();
    // Below the plus button, centred on it.
    const QPoint anchor = m_plus->mapToGlobal(QPoint(m_plus->width() / 2, m_plus->height()));
    // Centred under the plus button's bottom edge with a 4 px gap: a 330 px popover starts 165 px
    // left of the anchor.
    m_popover->move(anchor.x() - m_popover->width() / 2, anchor.y() + 4);
    m_popover->show();
    m_name->setFocus();
}

void TabBar::updateForm()
{
    // Before the popover exists there is no Add button to update.
    if (m_add)
        m_add->setEnabled(isValid(m_name->text(), m_query->text()));
}

void TabBar::create()
{
    if (!m_popover || !m_name || !m_query)
        return;
    const QString name = m_name->text();
    const QString query = m_query->text();
    if (!isValid(name, query))
        return;
    // Closing first: the new filter rebuilds the strip.
    m_popover->close();
    // Cleared only after a successful add, so the next opening starts empty.
    m_name->clear();
    m_query->clear();
    // The name is stored trimmed; the query is passed as typed.
    m_model.addCustomTab(trimmedName(name), query);
}

void TabBar::wheelEvent(QWheelEvent *event)
{
    // A vertical wheel scrolls the strip sideways.
    const QPoint delta = event->pixelDelta().isNull() ? event->angleDelta() / 4 : event->pixelDelta();
    // A horizontal component wins; a plain vertical wheel falls back to its y.
    const int step = delta.x() != 0 ? delta.x() : delta.y();
    // Subtracting makes a forward (positive) scroll move toward the start of the strip.
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - step);
    event->accept();
}

} // namespace DuzaZiver
