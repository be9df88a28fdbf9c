/*
 * Paints each conversation row and measures its height, in a one-line wide form or a narrow form
 * of up to three lines: sender and date, subject, then a sign-in code capsule or a snippet. Fonts
 * and line heights are built once in Metrics, list dates are cached for the current minute, and
 * snippet line counts are cached per thread and width. wideLayout and codeRect repeat the
 * painters' geometry without painting, so that a click on the capsule copies its code through the
 * model and hovering it shows a tooltip. setOptions and setSwipe only store state that paint and
 * sizeHint read later.
 */
#include "MainWindow/ThreadRow.h"

#include "Kit/Look.h"
#include "Model/AppModel.h"
#include "Model/Format.h"
#include "Model/Preferences.h"
#include "Model/Symbols.h"
#include "Model/ThreadListModel.h"
#include "Kit/DrawnViews.h"

#include <QAbstractItemView>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>

using namespace Velk;

namespace DuzaZiver {

// Every font the rows use, plus the line heights that sizeHint, codeRect and the painters add up;
// the name line is measured on the bold font.
struct ThreadRow::Metrics {
    QFont name = Look::font(13), nameBold = Look::font(13, QFont::DemiBold);
    QFont subject = Look::font(12.5), subjectBold = Look::font(12.5, QFont::DemiBold),
          subjectMedium = Look::font(12.5, QFont::Medium);
    QFont snippetWide = Look::font(12.5), snippetNarrow = Look::font(12);
    QFont date = Look::font(11), dateMedium = Look::font(11, QFont::Medium);
    QFont badge = Look::font(10, QFont::Medium);
    QFont code = Look::codeFont(12, QFont::DemiBold), copy = Look::font(11, QFont::Medium);
    qreal nameLine = QFontMetricsF(nameBold).height();
    qreal subjectLine = QFontMetricsF(subject).height();
    qreal snippetLine = QFontMetricsF(snippetNarrow).height();
    qreal codeLine = QFontMetricsF(code).height();
};

ThreadRow::ThreadRow(AppModel &model, QObject *parent) : QStyledItemDelegate(parent), m_model(model) {}

ThreadRow::~ThreadRow() = default;

// Built on the first call and kept, so painting and measuring read one shared set of fonts and
// heights.
const ThreadRow::Metrics &ThreadRow::metrics() const
{
    if (!m_metrics)
        m_metrics = std::make_unique<Metrics>();
    return *m_metrics;
}

// Cached snippet line counts were measured under the old density and must not outlive it, so the
// cache is emptied.
void ThreadRow::setOptions(const ThreadRowOptions &options)
{
    m_options = options;
    m_snippetLines.clear();
}

// Only stored: paint slides the row with this id by the offset, and an empty id or a zero offset
// paints no swipe.
void ThreadRow::setSwipe(const QString &threadId, qreal offset)
{
    m_swipeId = threadId;
    m_swipeOffset = offset;
}

// Gives the shown name and the address for the avatar. With showRecipient and a non-empty To list
// it shows "To: " and the first recipient's name, or the address if the name is empty; otherwise
// it shows the sender's name, falling back to the address.
QPair<QString, QString> ThreadRow::who(const MessageRecord &message, bool showRecipient)
{
    if (showRecipient) {
        const QList<MailAddress> to = MessageRecord::decodeAddresses(message.toList);
        if (!to.isEmpty())
            return {QStringLiteral("To: ") + (to.first().name.isEmpty() ? to.first().address : to.first().name),
                    to.first().address};
    }
    return {message.fromName.isEmpty() ? message.fromAddress : message.fromName, message.fromAddress};
}

QString ThreadRow::subjectText(const MessageRecord &message)
{
    return message.subject.isEmpty() ? QStringLiteral("(No subject)") : message.subject;
}

// An empty snippet shows "No preview" when bodyState is non-zero and a single space when it is
// zero.
QString ThreadRow::snippetLine(const MessageRecord &message)
{
    if (!message.snippet.isEmpty())
        return message.snippet;
    return message.bodyState != 0 ? QStringLiteral("No preview") : QStringLiteral(" ");
}

// Gives a colour only when there are two or more accounts and the id is found, so a single-account
// setup paints no account dot.
std::optional<QColor> ThreadRow::accountColor(const AppModel &model, const QString &accountId)
{
    if (model.accounts().size() <= 1)
        return std::nullopt;
    const std::optional<Account> account = model.account(accountId);
    if (!account)
        return std::nullopt;
    return colorFromHex(account->colorHex);
}

namespace {

// Vertical padding on each side of a wide row: with a tallest item of 26, roomy gives 26 + 2 × 10
// = 46.
int widePadding(ListDensity::Case density)
{
    switch (density) {
    case ListDensity::compact: return 4;
    case ListDensity::roomy: return 10;
    default: return 7;
    }
}

// Copies the summary out through the SummaryRole variant; works for any model that serves that
// role.
ThreadSummary summaryOf(const QModelIndex &index)
{
    return index.data(ThreadListModel::SummaryRole).value<ThreadSummary>();
}

// The same without a copy through QVariant where the rows are ours: a
// layout asks every row for its height after each page.
const ThreadSummary &summaryIn(const QModelIndex &index, ThreadSummary &spare)
{
    // The direct path is taken only for a ThreadListModel and a row within its range; any other
    // case fills `spare` and returns it, so the caller must keep `spare` alive while it uses the
    // result.
    const auto *rows = qobject_cast<const ThreadListModel *>(index.model());
    if (rows && index.row() >= 0 && index.row() < rows->rows().size())
        return rows->rows().at(index.row());
    spare = summaryOf(index);
    return spare;
}

// Elides on the right to the box's width, so callers control truncation by sizing the box.
void drawText(QPainter &p, const QRectF &box, const QFont &font, const QColor &color, const QString &text,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    p.setFont(font);
    p.setPen(color);
    const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, box.width());
    // Unclipped: a fallback font (CJK) makes the line taller than the box,
    // and clipped to the box its lowest strokes, an underscore, vanished.
    // The text is elided to the box's width already.
    p.drawText(box, int(align) | Qt::TextSingleLine | Qt::TextDontClip, shown);
}

// Resets the brush afterwards so later outlines, such as the separator, are not filled.
void dot(QPainter &p, const QPointF &center, qreal diameter, const QColor &color)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(center, diameter / 2, diameter / 2);
    p.setBrush(Qt::NoBrush);
}

qreal textWidth(const QFont &font, const QString &text)
{
    return QFontMetricsF(font).horizontalAdvance(text);
}

} // namespace

// The cache is keyed by the date in whole milliseconds and emptied once the minute changes, so
// relative texts move on. A date of 12.5 s gives key 12500.
QString ThreadRow::dateText(double date) const
{
    // A row's date is formatted once a minute at most: each format reads the
    // time zone, which looks at the zone file every time.
    const QDateTime now = m_model.now();
    const qint64 minute = now.toMSecsSinceEpoch() / 60'000;
    if (minute != m_datesMinute) {
        m_dates.clear();
        m_datesMinute = minute;
    }
    // Truncating to milliseconds lets dates that are equal to the millisecond share one entry.
    const qint64 key = qint64(date * 1000);
    auto found = m_dates.constFind(key);
    if (found == m_dates.cend())
        found = m_dates.insert(key, Format::listDate(QDateTime::fromMSecsSinceEpoch(key), now));
    return *found;
}

// A count of 0 or 1 gets no badge (width 0); a count of 12 gets the width of "12" plus 10, 5 on
// each side.
qreal ThreadRow::badgeWidth(qint64 count) const
{
    return count >= 2 ? textWidth(metrics().badge, QString::number(count)) + 10 : 0;
}

// The pill's radius is half its height, so its ends are fully round.
void ThreadRow::paintBadge(QPainter &p, const QRectF &box, const QPalette &pal, qint64 count) const
{
    p.setPen(Qt::NoPen);
    p.setBrush(Look::primaryAt(pal, 0.08));
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    drawText(p, box, metrics().badge, Look::secondary(pal), QString::number(count), Qt::AlignCenter);
}

// The capsule's width as paintCode walks it: 8 padding, 9 key, 5 gap, the code, 5 gap, "Copy", 8
// padding. Both must change together, or clicks miss the drawn capsule.
qreal ThreadRow::codeWidth(const QString &code) const
{
    return 8 + 9 + 5 + textWidth(metrics().code, code) + 5 + textWidth(metrics().copy, QStringLiteral("Copy")) + 8;
}

// The capsule: key, code and "Copy" in the accent's deep shade on the accent
// at 13 %. Null painter: only the box.
QRectF ThreadRow::paintCode(QPainter *p, const QPointF &topLeft, qreal height, const QString &code) const
{
    // codeRect and wideLayout call this with a null painter to get the same box the painters draw.
    const QRectF box(topLeft, QSizeF(codeWidth(code), height));
    if (!p)
        return box;
    const Preferences &prefs = m_model.preferences();
    const QColor deep = Look::accentDeep(prefs);
    p->setPen(Qt::NoPen);
    p->setBrush(Look::withAlpha(Look::accent(prefs), 0.13));
    p->drawRoundedRect(box, height / 2, height / 2);
    qreal x = box.left() + 8;
    Symbols::paint(*p, QRectF(x, box.center().y() - 4.5, 9, 9), QStringLiteral("key.fill"), deep);
    x += 9 + 5;
    const qreal w = textWidth(metrics().code, code);
    // The extra pixel keeps elision from cutting text whose box is exactly its measured width.
    drawText(*p, QRectF(x, box.top(), w + 1, height), metrics().code, deep, code);
    x += w + 5;
    drawText(*p, QRectF(x, box.top(), textWidth(metrics().copy, QStringLiteral("Copy")) + 1, height), metrics().copy,
             deep, QStringLiteral("Copy"));
    return box;
}

// Flag, paperclip and clock from `right` leftwards, `gap` after each; gives
// the left edge, the last gap included.
qreal ThreadRow::paintMarks(QPainter *p, qreal right, qreal centerY, const QPalette &pal, const MessageRecord &m,
                            qreal gap) const
{
    // Drawn from the right: the last mark first.
    const QStringList shown = marks(m, m_model.now().toMSecsSinceEpoch() / 1000.0);
    // Walking the list backwards puts its first mark leftmost. With a flag and a paperclip, gap
    // 10, from right 300: the paperclip takes 290–300, the flag 271–280, and 261 is returned.
    for (auto symbol = shown.crbegin(); symbol != shown.crend(); ++symbol) {
        const bool flag = *symbol == QLatin1String("flag.fill");
        const qreal size = flag ? 9 : 10;
        right -= size;
        // A null painter only measures; wideLayout uses this to find where the marks end.
        if (p)
            Symbols::paint(*p, QRectF(right, centerY - size / 2, size, size), *symbol,
                           flag ? Look::orange() : Look::secondary(pal));
        right -= gap;
    }
    return right;
}

QStringList ThreadRow::marks(const MessageRecord &message, double now)
{
    QStringList shown;
    if (message.isFlagged)
        shown << QStringLiteral("flag.fill");
    if (message.hasAttachments)
        shown << QStringLiteral("paperclip");
    // A snooze ending now has ended.
    if (message.snoozedUntil > now)
        shown << QStringLiteral("clock");
    return shown;
}

// Reads the summary without a copy where it can, draws the swipe buttons under the row if it is
// being swiped, then the selection, the content in wide or narrow form, and a separator. The
// painter's state is saved and restored around all of it.
void ThreadRow::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    ThreadSummary spare;
    const ThreadSummary &thread = summaryIn(index, spare);
    QPainter &p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = option.palette;
    const bool selected = option.state & QStyle::State_Selected;

    QRectF row = option.rect;
    // Only the row whose id matches the swipe, and only with a non-zero offset, is drawn as
    // sliding.
    const bool swiped = !m_swipeId.isEmpty() && thread.id() == m_swipeId && m_swipeOffset != 0;
    if (swiped) {
        // The edge's buttons lie under the sliding row.
        const qreal reveal = std::abs(m_swipeOffset);
        // A negative offset slides the row left and uncovers the trailing edge (Archive, Trash); a
        // positive one uncovers the leading edge (Read or Unread, by the thread's unread count).
        const bool trailing = m_swipeOffset < 0;
        QRectF under = trailing ? QRectF(row.right() - reveal, row.top(), reveal, row.height())
                                : QRectF(row.left(), row.top(), reveal, row.height());
        struct Button {
            QString label, symbol;
            QColor color;
        };
        QList<Button> buttons;
        if (trailing) {
            buttons = {{QStringLiteral("Archive"), QStringLiteral("archivebox"), Look::green()},
                       {QStringLiteral("Trash"), QStringLiteral("trash"), QColor(0xFF, 0x3B, 0x30)}};
        } else {
            const bool unread = thread.unread > 0;
            buttons = {{unread ? QStringLiteral("Read") : QStringLiteral("Unread"),
                        unread ? QStringLiteral("envelope.open") : QStringLiteral("envelope.badge"), Look::blue()}};
        }
        // The uncovered strip is shared equally. At 120 px with two buttons each gets 60, Archive
        // at the right edge and Trash to its left.
        const qreal each = under.width() / buttons.size();
        for (int i = 0; i < buttons.size(); ++i) {
            // The first action sits at the edge.
            const QRectF box = trailing ? QRectF(under.right() - each * (i + 1), under.top(), each, under.height())
                                        : QRectF(under.left() + each * i, under.top(), each, under.height());
            p.fillRect(box, buttons.at(i).color);
            Symbols::paint(p, QRectF(box.center().x() - 7, box.center().y() - 14, 14, 14), buttons.at(i).symbol,
                           Qt::white);
            drawText(p, QRectF(box.left(), box.center().y() + 1, box.width(), 14), Look::font(11, QFont::Medium),
                     Qt::white, buttons.at(i).label, Qt::AlignHCenter | Qt::AlignTop);
        }
        // The row moves by the offset and is filled with the base colour, so it hides the part of
        // the strip it still covers.
        row.translate(m_swipeOffset, 0);
        p.fillRect(row, pal.color(QPalette::Base));
    }

    if (selected) {
        p.setPen(Qt::NoPen);
        // The highlight is stronger when the view is active (22 %) than when it is not (14 %).
        p.setBrush(Look::withAlpha(pal.color(QPalette::Highlight), option.state & QStyle::State_Active ? 0.22 : 0.14));
        p.drawRoundedRect(row.adjusted(2, 1, -2, -1), 6, 6);
    }
    // Row insets: leading 6, trailing 10.
    const QRectF content = row.adjusted(6, 0, -10, 0);
    if (m_options.wide)
        paintWide(p, content, pal, thread);
    else
        paintNarrow(p, content, pal, thread);
    // Separator: primary at 7 %.
    p.setPen(QPen(Look::primaryAt(pal, 0.07), 1));
    // The half pixel puts the one-pixel line on a pixel row, so it stays sharp.
    p.drawLine(QPointF(content.left(), row.bottom() + 0.5), QPointF(content.right(), row.bottom() + 0.5));
    p.restore();
}

// Finds where the subject starts, how wide it may be, where the code goes and where the marks
// begin. It walks the same steps as paintWide, so a change to one must go to the other. With a
// compact avatar (22), x = left + 7 + 10 + 22 + 10 + 196 + 10 = left + 255.
ThreadRow::WideLayout ThreadRow::wideLayout(const QRectF &r, const ThreadSummary &t) const
{
    const Metrics &m = metrics();
    const MessageRecord &msg = t.message;
    const bool unread = t.unread > 0;
    WideLayout l;
    const qreal avatar = m_options.density == ListDensity::compact ? 22 : 26;
    l.x = r.left() + 7 + 10 + avatar + 10 + 196 + 10;
    qreal right = r.right();
    if (accountColor(m_model, msg.accountId))
        right -= 6 + 10;
    const QString date = dateText(msg.date);
    // A date is at least 58 wide, so dates line up down the column.
    right -= std::max<qreal>(58, textWidth(unread ? m.dateMedium : m.date, date) + 1) + 10;
    // The wide row's items stand 10 apart, the marks too.
    right = paintMarks(nullptr, right, 0, QPalette(), msg, 10);
    l.right = right;
    // The code keeps its size, the snippet gives way first, then the subject.
    const qreal room = std::max<qreal>(0, right - l.x);
    // The capsule keeps its width plus an 8 gap; with 300 of room and a 120 capsule, the subject
    // may take at most 172.
    const qreal codeW = msg.otpCode.isEmpty() ? 0 : codeWidth(msg.otpCode) + 8;
    l.subjectWidth = std::min(textWidth(unread ? m.subjectBold : m.subject, subjectText(msg)) + 1,
                              std::max<qreal>(0, room - codeW));
    // When there is no code, codeX is also where the snippet begins.
    l.codeX = l.x + l.subjectWidth + 8;
    return l;
}

// Lays out one line from both ends: dot, avatar and sender column from the left; account dot, date
// and marks from the right; then subject, code and snippet in between, placed by wideLayout.
void ThreadRow::paintWide(QPainter &p, const QRectF &r, const QPalette &pal, const ThreadSummary &t) const
{
    const Metrics &m = metrics();
    const MessageRecord &msg = t.message;
    const bool unread = t.unread > 0;
    const qreal cy = r.center().y();
    const QColor accent = Look::accent(m_model.preferences());
    qreal x = r.left();

    // A read row paints a transparent dot, so the avatar keeps its place.
    dot(p, QPointF(x + 3.5, cy), 7, unread ? accent : QColor(Qt::transparent));
    x += 7 + 10;
    const qreal avatar = m_options.density == ListDensity::compact ? 22 : 26;
    const auto [name, address] = who(msg, m_options.showRecipient);
    AvatarView::paint(p, QRectF(x, cy - avatar / 2, avatar, avatar), msg.fromName, address);
    x += avatar + 10;

    // Sender column, 196 wide.
    const qreal badge = badgeWidth(t.count);
    const QFont &nameFont = unread ? m.nameBold : m.name;
    // The name gets 196 less the badge and its gap, or its own width if that is less.
    const qreal nameW = std::min(196 - (badge > 0 ? badge + 5 : 0), textWidth(nameFont, name) + 1);
    drawText(p, QRectF(x, r.top(), nameW, r.height()), nameFont, Look::primary(pal), name);
    if (badge > 0)
        paintBadge(p, QRectF(x + nameW + 5, cy - 8, badge, 16), pal, t.count);

    // From the right: account dot, date (58 at least), marks.
    qreal right = r.right();
    if (const auto color = accountColor(m_model, msg.accountId)) {
        dot(p, QPointF(right - 3, cy), 6, *color);
        right -= 6 + 10;
    }
    const QFont &dateFont = unread ? m.dateMedium : m.date;
    const QString date = dateText(msg.date);
    const qreal dateW = std::max<qreal>(58, textWidth(dateFont, date) + 1);
    drawText(p, QRectF(right - dateW, r.top(), dateW, r.height()), dateFont,
             unread ? Look::primary(pal) : Look::secondary(pal), date, Qt::AlignRight | Qt::AlignVCenter);
    // The marks start 10 left of the date, as wideLayout assumes.
    paintMarks(&p, right - dateW - 10, cy, pal, msg, 10);

    const WideLayout l = wideLayout(r, t);
    drawText(p, QRectF(l.x, r.top(), l.subjectWidth, r.height()), unread ? m.subjectBold : m.subject,
             Look::primary(pal), subjectText(msg));
    qreal after = l.codeX;
    if (!msg.otpCode.isEmpty()) {
        const qreal h = m.codeLine + 4;
        after = paintCode(&p, QPointF(l.codeX, cy - h / 2), h, msg.otpCode).right() + 8;
    }
    // The snippet is drawn only when more than 8 px remain before the marks.
    if (l.right - after > 8)
        drawText(p, QRectF(after, r.top(), l.right - after, r.height()), m.snippetWide, Look::secondary(pal),
                 msg.snippet);
}

// Draws up to three lines beside the avatar: the name and badge against the marks, date and
// account dot; the subject; and either the code capsule or a snippet. The snippet is left out when
// compact, and it takes two lines only if snippetLines says so.
void ThreadRow::paintNarrow(QPainter &p, const QRectF &r, const QPalette &pal, const ThreadSummary &t) const
{
    const Metrics &m = metrics();
    const MessageRecord &msg = t.message;
    const bool unread = t.unread > 0;
    const ListDensity::Case density = m_options.density;
    const qreal avatar = ListDensity::avatar(density);
    const qreal top = r.top() + ListDensity::rowPadding(density);
    const QColor accent = Look::accent(m_model.preferences());
    qreal x = r.left();

    dot(p, QPointF(x + 3.5, top + avatar / 2 - 2 + 3.5), 7, unread ? accent : QColor(Qt::transparent));
    x += 7 + 9;
    const auto [name, address] = who(msg, m_options.showRecipient);
    // The text column starts at left + 7 + 9 + avatar + 9; sizeHint and codeRect compute the same
    // x, so all three must stay in step.
    AvatarView::paint(p, QRectF(x, top + (density == ListDensity::compact ? 1 : 3), avatar, avatar), msg.fromName,
                      address);
    x += avatar + 9;
    const qreal width = r.right() - x;

    // First line: name, badge | marks, date, account dot.
    const qreal line1 = m.nameLine;
    const qreal cy = top + line1 / 2;
    qreal right = r.right();
    if (const auto color = accountColor(m_model, msg.accountId)) {
        dot(p, QPointF(right - 3, cy), 6, *color);
        // The narrow row's gaps are 5, where the wide row uses 10.
        right -= 6 + 5;
    }
    const QFont &dateFont = unread ? m.dateMedium : m.date;
    const QString date = dateText(msg.date);
    // Unlike the wide row, the date takes only its own width.
    const qreal dateW = textWidth(dateFont, date) + 1;
    drawText(p, QRectF(right - dateW, top, dateW, line1), dateFont, unread ? Look::primary(pal) : Look::secondary(pal),
             date, Qt::AlignRight | Qt::AlignVCenter);
    right -= dateW + 5;
    right = paintMarks(&p, right, cy, pal, msg, 5);
    const qreal badge = badgeWidth(t.count);
    const QFont &nameFont = unread ? m.nameBold : m.name;
    // The name keeps 6 px from the marks and leaves room for the badge; it is floored at 0 when
    // the right side fills the row.
    const qreal nameRoom = std::max<qreal>(0, right - 6 - x - (badge > 0 ? badge + 5 : 0));
    const qreal nameW = std::min(nameRoom, textWidth(nameFont, name) + 1);
    drawText(p, QRectF(x, top, nameW, line1), nameFont, Look::primary(pal), name);
    if (badge > 0)
        paintBadge(p, QRectF(x + nameW + 5, cy - 8, badge, 16), pal, t.count);

    // Second line: the subject.
    qreal y = top + line1 + 2;
    drawText(p, QRectF(x, y, width, m.subjectLine), unread ? m.subjectMedium : m.subject, Look::primary(pal),
             subjectText(msg));
    y += m.subjectLine + 2;

    // Third line: the code, else the snippet unless compact.
    if (!msg.otpCode.isEmpty()) {
        // The capsule sits 1 below the subject's gap and is codeLine + 6 tall; sizeHint adds
        // exactly 2 + 1 + codeLine + 6 for it.
        paintCode(&p, QPointF(x, y + 1), m.codeLine + 6, msg.otpCode);
    } else if (density != ListDensity::compact) {
        // width is truncated to int here as in sizeHint, so both hit the same cache entry.
        const int lines = snippetLines(t, int(width));
        p.setFont(m.snippetNarrow);
        p.setPen(Look::secondary(pal));
        const QString text = snippetLine(msg);
        if (lines <= 1) {
            drawText(p, QRectF(x, y, width, m.snippetLine), m.snippetNarrow, Look::secondary(pal), text);
        } else {
            // Two lines, the second elided.
            QTextLayout layout(text, m.snippetNarrow);
            // Only the first line is laid out, at the column's width: `head` is what fits there,
            // and `rest` is everything after, which drawText elides on the second line.
            layout.beginLayout();
            QTextLine first = layout.createLine();
            first.setLineWidth(width);
            layout.endLayout();
            const QString head = text.left(first.textLength());
            const QString rest = text.mid(first.textLength());
            drawText(p, QRectF(x, y, width, m.snippetLine), m.snippetNarrow, Look::secondary(pal), head);
            drawText(p, QRectF(x, y + m.snippetLine, width, m.snippetLine), m.snippetNarrow, Look::secondary(pal),
                     rest);
        }
    }
}

// Only roomy rows can take two lines; every other density gives 1. The count is cached by thread
// id together with the width it was measured at, and a new width measures again.
int ThreadRow::snippetLines(const ThreadSummary &t, int width) const
{
    if (m_options.density != ListDensity::roomy)
        return 1;
    const auto found = m_snippetLines.constFind(t.id());
    if (found != m_snippetLines.cend() && found->first == width)
        return found->second;
    const QString text = snippetLine(t.message);
    // Two lines whenever the whole snippet is wider than the column; never more than two.
    const int lines = QFontMetricsF(metrics().snippetNarrow).horizontalAdvance(text) > width ? 2 : 1;
    m_snippetLines.insert(t.id(), {width, lines});
    return lines;
}

// The height per row: in the wide form it comes from the options and fonts alone, in the narrow
// form from the name and subject lines plus a capsule or one or two snippet lines. Either way
// padding is added on both sides and the result is rounded up.
QSize ThreadRow::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const Metrics &m = metrics();
    const ListDensity::Case density = m_options.density;
    if (m_options.wide) {
        const qreal content = std::max<qreal>({density == ListDensity::compact ? 22.0 : 26.0, m.nameLine, m.codeLine + 4});
        return QSize(option.rect.width(), int(std::ceil(content + 2 * widePadding(density))));
    }
    ThreadSummary spare;
    const ThreadSummary &t = summaryIn(index, spare);
    qreal text = m.nameLine + 2 + m.subjectLine;
    if (!t.message.otpCode.isEmpty()) {
        text += 2 + 1 + m.codeLine + 6;
    } else if (density != ListDensity::compact) {
        // The text column's width: the row less insets, dot, avatar, gaps.
        const int width = option.rect.width() - 16 - 7 - 9 - ListDensity::avatar(density) - 9;
        text += 2 + m.snippetLine * snippetLines(t, width);
    }
    // At least the avatar plus the 3 it sits below the top, so a short text block does not clip
    // it.
    const qreal content = std::max<qreal>(text, ListDensity::avatar(density) + 3);
    return QSize(option.rect.width(), int(std::ceil(content + 2 * ListDensity::rowPadding(density))));
}

bool ThreadRow::sameHeight(const QList<ThreadSummary> &rows) const
{
    // As sizeHint measures: the wide form by the options alone, the narrow
    // one taller for a code and, when roomy, for a second snippet line.
    if (m_options.wide)
        return true;
    if (m_options.density == ListDensity::roomy)
        return false;
    // Compact and default narrow rows differ only when one carries a code, so a single code makes
    // the heights unequal.
    return std::none_of(rows.begin(), rows.end(), [](const ThreadSummary &t) { return !t.message.otpCode.isEmpty(); });
}

// The capsule's rectangle in a row, found without painting. No code gives an empty rectangle,
// which contains no point, so clicks and tooltips fall through to the row.
QRectF ThreadRow::codeRect(const QRect &rect, const ThreadSummary &thread) const
{
    const MessageRecord &msg = thread.message;
    if (msg.otpCode.isEmpty())
        return {};
    // The same walk as the painters, without painting.
    const Metrics &m = metrics();
    const QRectF r = QRectF(rect).adjusted(6, 0, -10, 0);
    if (m_options.wide) {
        const WideLayout layout = wideLayout(r, thread);
        return paintCode(nullptr, QPointF(layout.codeX, r.center().y() - (m.codeLine + 4) / 2), m.codeLine + 4,
                         msg.otpCode);
    }
    const ListDensity::Case density = m_options.density;
    const qreal top = r.top() + ListDensity::rowPadding(density);
    const qreal x = r.left() + 7 + 9 + ListDensity::avatar(density) + 9;
    // Name, gap, subject, gap, then the 1 that paintNarrow adds before the capsule.
    const qreal y = top + m.nameLine + 2 + m.subjectLine + 2 + 1;
    return paintCode(nullptr, QPointF(x, y), m.codeLine + 6, msg.otpCode);
}

// Intercepts only left-button presses, releases and double clicks on the code capsule; every other
// event goes to the base delegate.
bool ThreadRow::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                            const QModelIndex &index)
{
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease &&
        event->type() != QEvent::MouseButtonDblClick)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto *mouse = static_cast<QMouseEvent *>(event);
    const ThreadSummary thread = summaryOf(index);
    const bool onCode = mouse->button() == Qt::LeftButton &&
                        codeRect(option.rect, thread).contains(mouse->position());
    if (!onCode)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    // A press or double click on the capsule is consumed and remembered, so the row is not
    // selected.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        m_pressedCode = index;
        return true;
    }
    // Release on the capsule it was pressed on: copy, and keep the row as it was.
    if (m_pressedCode == index)
        m_model.copyCode(thread.message.otpCode);
    // The pressed index is cleared on every release over the capsule, whether or not a copy
    // happened.
    m_pressedCode = QPersistentModelIndex();
    return true;
}

bool ThreadRow::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                          const QModelIndex &index)
{
    // Over the capsule it shows its own tooltip; anywhere else it hides any tooltip shown. It
    // returns true either way, so the base delegate's tooltip is never shown.
    if (codeRect(option.rect, summaryOf(index)).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), QStringLiteral("Copy the sign-in code"), view);
        return true;
    }
    QToolTip::hideText();
    return true;
}

} // namespace DuzaZiver
