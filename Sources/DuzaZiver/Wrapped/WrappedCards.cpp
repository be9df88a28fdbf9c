// The two cards: their words and colours, and one paint function each that
// the widget and the exported image share.

#include "Wrapped/Wrapped.h"

#include "Kit/Look.h"
#include "Model/Format.h"
#include "Kit/Contact.h"
#include "Kit/DrawnViews.h"

#include <QFontMetricsF>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cmath>

namespace DuzaZiver {

using Velk::BulkSender;
using Velk::CleanupReceipt;
using Velk::InboxStats;

namespace Card {

// The return after the switch covers a value outside the three enumerators.
QString rawValue(CardStyle style)
{
    switch (style) {
    case CardStyle::coral: return QStringLiteral("Coral");
    case CardStyle::paper: return QStringLiteral("Paper");
    case CardStyle::ink: return QStringLiteral("Ink");
    }
    return QStringLiteral("Coral");
}

// Found by comparing against each display name in turn, so "coral" in lower case gives no style.
std::optional<CardStyle> style(const QString &raw)
{
    for (const CardStyle style : allStyles())
        if (raw == rawValue(style))
            return style;
    return std::nullopt;
}

// This order is also the order of the style picker on the sheet.
QList<CardStyle> allStyles()
{
    return {CardStyle::coral, CardStyle::paper, CardStyle::ink};
}

// Coral runs diagonally from top-left to bottom-right; paper and ink run from top to bottom. The
// end points come from box, so the gradient spans whatever rectangle is passed.
QLinearGradient background(CardStyle style, const QRectF &box)
{
    QLinearGradient gradient;
    switch (style) {
    case CardStyle::coral:
        gradient = QLinearGradient(box.topLeft(), box.bottomRight());
        gradient.setColorAt(0, colorFromHex(QStringLiteral("#FF7A4D")));
        gradient.setColorAt(1, colorFromHex(QStringLiteral("#E8431F")));
        break;
    case CardStyle::paper:
        gradient = QLinearGradient(box.topLeft(), box.bottomLeft());
        gradient.setColorAt(0, Brand::paper());
        gradient.setColorAt(1, colorFromHex(QStringLiteral("#F1ECE3")));
        break;
    case CardStyle::ink:
        gradient = QLinearGradient(box.topLeft(), box.bottomLeft());
        gradient.setColorAt(0, colorFromHex(QStringLiteral("#1D1D22")));
        gradient.setColorAt(1, colorFromHex(QStringLiteral("#101013")));
        break;
    }
    return gradient;
}

// On coral the accent is always white; the other styles take the app's current accent colour.
QColor accent(CardStyle style, const Preferences &preferences)
{
    if (style == CardStyle::coral)
        return Qt::white;
    return AccentTheme::color(AccentTheme::current(preferences));
}

// Translucent overlays used for the share track, the tiles and the chip; coral falls out of the
// switch to white at 16%.
QColor panel(CardStyle style)
{
    switch (style) {
    case CardStyle::paper: return Look::withAlpha(Brand::ink(), 0.05);
    case CardStyle::ink: return Look::withAlpha(Qt::white, 0.07);
    case CardStyle::coral: break;
    }
    return Look::withAlpha(Qt::white, 0.16);
}

// Dark ink on paper; white on the two darker styles.
QColor text(CardStyle style)
{
    return style == CardStyle::paper ? Brand::ink() : QColor(Qt::white);
}

QColor dimmed(CardStyle style)
{
    return style == CardStyle::paper ? Look::withAlpha(Brand::ink(), 0.55) : Look::withAlpha(Qt::white, 0.72);
}

// Grouped by the default locale, so 12345 reads "12,345" in an English locale.
QString grouped(qint64 number)
{
    return QLocale().toString(number);
}

// Rounded to the nearest whole percent: 1 of 3 gives "33%" and 2 of 3 gives "67%". No mail gives
// "0%" instead of a division by zero.
QString percent(qint64 part, qint64 received)
{
    if (received == 0)
        return QStringLiteral("0%");
    return QString::number(std::lround(double(part) * 100.0 / double(received))) + QLatin1Char('%');
}

// Only 30 and 7 have their own wording; every other count, 365 included, reads "Last 12 months".
QString periodLabel(int days)
{
    if (days == 30)
        return QStringLiteral("Last 30 days");
    if (days == 7)
        return QStringLiteral("Last 7 days");
    return QStringLiteral("Last 12 months");
}

// SI units with one decimal, so 1500000 bytes shows as "1.5 MB".
QString bytes(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// Counts the senders and adds up their emails; no senders gives an empty string. Two senders with
// 40 and 2 emails give "2 senders, 42 emails in your inbox".
QString summary(const QList<BulkSender> &senders)
{
    if (senders.isEmpty())
        return {};
    qint64 emails = 0;
    for (const BulkSender &sender : senders)
        emails += sender.count;
    const QString noun = senders.size() == 1 ? QStringLiteral(" sender, ") : QStringLiteral(" senders, ");
    return QString::number(senders.size()) + noun + grouped(emails) +
           QStringLiteral(" emails in your inbox");
}

QList<Bar> histogram(const InboxStats &stats)
{
    // Starting at 1 keeps the division below away from zero when every hour is empty.
    qint64 peak = 1;
    for (const qint64 count : stats.hourHistogram)
        peak = std::max(peak, count);
    QList<Bar> bars;
    for (int hour = 0; hour < 24; ++hour) {
        // There are always 24 bars; hours past the end of a short histogram count as zero.
        const qint64 count = hour < stats.hourHistogram.size() ? stats.hourHistogram.at(hour) : 0;
        // Heights scale to 30 points for the peak count, with a minimum of 2 so an empty hour
        // still shows; with a peak of 60, a count of 15 gives 7.5. Only the hour equal to
        // busiestHour takes the accent, and no hour does when it is unset.
        bars.append({std::max(2.0, double(count) * 30.0 / double(peak)), stats.busiestHour == hour});
    }
    return bars;
}

// Returns font unchanged when the text already fits.
QFont fitted(const QString &text, QFont font, qreal width, qreal minimumScale, const QPaintDevice *device)
{
    const qreal smallest = font.pointSizeF() * minimumScale;
    qreal wide = QFontMetricsF(font, device).horizontalAdvance(text);
    // Measured again after each step: a hinted font comes in whole pixels,
    // and the size rounded may still be too wide (the median reply time
    // lost its last word to the ellipsis).
    while (wide > width && wide > 0 && font.pointSizeF() > smallest) {
        // Each step scales by the overshoot, but by at most 0.97, so each pass shrinks the font at
        // least 3% and the loop ends at the floor. A text 130 wide in a width of 100 turns 17
        // points into about 13.1.
        font.setPointSizeF(std::max(smallest, font.pointSizeF() * std::min(width / wide, 0.97)));
        wide = QFontMetricsF(font, device).horizontalAdvance(text);
    }
    return font;
}

QList<Tile> tiles(const InboxStats &stats)
{
    const QString none = QStringLiteral("n/a");
    return {
        {grouped(stats.sent), QStringLiteral("sent")},
        {stats.busiestHour ? Format::hour(*stats.busiestHour) : none, QStringLiteral("busiest hour")},
        {stats.medianReplyMinutes ? Format::duration(*stats.medianReplyMinutes) : none, QStringLiteral("median reply")},
        {grouped(stats.conversations), QStringLiteral("conversations")},
        {grouped(stats.archived + stats.trashed), QStringLiteral("cleared")},
        {grouped(stats.unsubscribed), QStringLiteral("lists left")},
    };
}

} // namespace Card

namespace {

// The host part of the site address, shown on both cards.
QString webAddress()
{
    return QUrl(websiteAddress()).host();
}

// Sized for the device painted on: the widget, or an exported image.
QFont fontOn(const QPainter &painter, qreal points, QFont::Weight weight)
{
    return Look::font(points, weight, painter.device());
}

QFont codeOn(const QPainter &painter, qreal points, QFont::Weight weight = QFont::Normal)
{
    return Look::codeFont(points, weight, painter.device());
}

// Scaled down to the width (not below `minimumScale`), then elided.
void drawFitted(QPainter &painter, const QRectF &box, const QString &text, QFont font, qreal minimumScale,
                Qt::Alignment align)
{
    // The font shrinks first; whatever still overflows at the smallest size is cut with an
    // ellipsis.
    font = Card::fitted(text, font, box.width(), minimumScale, painter.device());
    painter.setFont(font);
    const QFontMetricsF metrics(font, painter.device());
    painter.drawText(box, int(align), metrics.elidedText(text, Qt::ElideRight, box.width()));
}

// Sets the pen. With a minimum scale of 1.0 the text never shrinks; it is only elided.
void drawText(QPainter &painter, const QRectF &box, const QString &text, const QFont &font, const QColor &color,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    painter.setPen(color);
    drawFitted(painter, box, text, font, 1.0, align);
}

// A radius of half the height fully rounds both ends, so a box as wide as it is tall becomes a
// circle.
void capsule(QPainter &painter, const QRectF &box, const QColor &color)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const qreal radius = box.height() / 2;
    painter.drawRoundedRect(box, radius, radius);
}

} // namespace

// ---- the Inbox Wrapped card

WrappedCard::WrappedCard(InboxStats stats, CardStyle style, const Preferences &preferences, QWidget *parent)
    : QWidget(parent), m_stats(std::move(stats)), m_style(style), m_preferences(preferences)
{
    setObjectName(QStringLiteral("wrappedCard"));
    // The fixed size means both the sheet and the export draw the card at 360 by 450.
    setFixedSize(cardSize);
    // Areas outside the rounded clip are never painted, which the export keeps as transparent
    // corners.
    setAttribute(Qt::WA_TranslucentBackground);
}

void WrappedCard::setFigures(const InboxStats &stats, CardStyle style)
{
    m_stats = stats;
    m_style = style;
    update();
}

void WrappedCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The period label comes from the stats' own day count.
    paint(painter, m_stats, m_style, periodLabel(), m_preferences);
}

// Static, so the widget and the export draw the same card. It draws in points at cardSize from (0,
// 0), and save and restore hand the painter back as it was.
void WrappedCard::paint(QPainter &painter, const InboxStats &stats, CardStyle style, const QString &periodLabel,
                        const Preferences &preferences)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF frame(QPointF(0, 0), QSizeF(cardSize));
    QPainterPath clip;
    clip.addRoundedRect(frame, 26, 26);
    painter.setClipPath(clip);
    painter.fillPath(clip, Card::background(style, frame));

    const QColor text = Card::text(style);
    const QColor dimmed = Card::dimmed(style);
    const QColor accent = Card::accent(style, preferences);
    const QColor panel = Card::panel(style);
    const qreal left = 24;
    // 24-point margins on each side leave 312 points of width.
    const qreal width = frame.width() - 48;

    // Fixed parts, top to bottom; the five flexible spaces share the rest.
    constexpr qreal header = 26, big = 70, subtitle = 18, share = 8 + 5 + 14, grid = 49 * 2 + 8, bars = 30,
                    hours = 3 + 10, footer = 13 + 1 + 13;
    // The fixed parts add up to 317 points. After the 48 points of top and bottom padding, the
    // 450-point card leaves 85, so each of the five gaps is 17; a gap never drops below 14.
    const qreal gap =
        std::max(14.0, (frame.height() - 48 - (header + big + subtitle + share + grid + bars + hours + footer)) / 5);
    qreal y = 24;

    // Header
    VelkMark::paint(painter, QRectF(left, y, 26, 26), true, AccentTheme::color(AccentTheme::current(preferences)));
    // The title and the period sit to the right of the 26-point mark, with an 8-point gap.
    drawText(painter, QRectF(left + 34, y - 2, width - 34, 16), QStringLiteral("Inbox Wrapped"),
             fontOn(painter, 13, QFont::Bold), text);
    drawText(painter, QRectF(left + 34, y + 14, width - 34, 13), periodLabel, fontOn(painter, 10, QFont::Medium),
             dimmed);
    y += header + gap;

    // The big number
    QFont bigFont = fontOn(painter, 64, QFont::ExtraBold);
    bigFont.setLetterSpacing(QFont::AbsoluteSpacing, -1.5);
    painter.setPen(text);
    // The received count may shrink to half its size before it is elided.
    drawFitted(painter, QRectF(left, y, width, big), Card::grouped(stats.received), bigFont, 0.5,
               Qt::AlignLeft | Qt::AlignVCenter);
    y += big;
    drawText(painter, QRectF(left, y, width, subtitle), QStringLiteral("emails landed in my inbox"),
             fontOn(painter, 14, QFont::DemiBold), dimmed);
    y += subtitle + gap;

    // The share of mail from people
    const double people = stats.received == 0 ? 0.0 : double(stats.fromPeople) / double(stats.received);
    capsule(painter, QRectF(left, y, width, 8), panel);
    // The fill is at least 8 wide, so 0% still shows a round dot; above that it covers the same
    // fraction of the track.
    capsule(painter, QRectF(left, y, std::max(8.0, people * width), 8), accent);
    const QRectF shareRow(left, y + 13, width, 14);
    // Both labels share one row, one left-aligned and one right-aligned. Each percent is rounded
    // on its own, so the two need not add up to 100.
    drawText(painter, shareRow, Card::percent(stats.fromPeople, stats.received) + QStringLiteral(" from people"),
             fontOn(painter, 10.5, QFont::DemiBold), text);
    drawText(painter, shareRow, Card::percent(stats.automated, stats.received) + QStringLiteral(" automated"),
             fontOn(painter, 10.5, QFont::Medium), dimmed, Qt::AlignRight | Qt::AlignVCenter);
    y += share + gap;

    // The tiles
    const QList<Card::Tile> tiles = Card::tiles(stats);
    // Three tiles with two 8-point gaps: (312 - 16) / 3 is about 98.7, and with 10 points taken
    // off each side the text area matches Card::tileTextWidth.
    const qreal tileWidth = (width - 16) / 3;
    for (int i = 0; i < tiles.size(); ++i) {
        // Tile i goes to column i % 3 and row i / 3, with rows 57 points apart, so the fourth tile
        // starts the second row.
        const QRectF tile(left + (i % 3) * (tileWidth + 8), y + (i / 3) * (49 + 8), tileWidth, 49);
        painter.setPen(Qt::NoPen);
        painter.setBrush(panel);
        painter.drawRoundedRect(tile, 11, 11);
        painter.setPen(text);
        // The value may shrink to 60% before it is elided; the label below only elides.
        drawFitted(painter, QRectF(tile.left() + 10, tile.top() + 8, tile.width() - 20, 20), tiles[i].value,
                   fontOn(painter, 17, QFont::Bold), 0.6, Qt::AlignLeft | Qt::AlignVCenter);
        drawText(painter, QRectF(tile.left() + 10, tile.top() + 29, tile.width() - 20, 12), tiles[i].label,
                 fontOn(painter, 9.5, QFont::Medium), dimmed);
    }
    y += grid + gap;

    // The hours
    const QList<Card::Bar> histogram = Card::histogram(stats);
    // 24 bars with 23 gaps of 2.5 points: (312 - 57.5) / 24 is about 10.6 points each.
    const qreal barWidth = (width - 23 * 2.5) / 24;
    const QColor barColor = Look::withAlpha(text, 0.28);
    painter.setPen(Qt::NoPen);
    for (int hour = 0; hour < histogram.size(); ++hour) {
        const Card::Bar &bar = histogram[hour];
        painter.setBrush(bar.accent ? accent : barColor);
        // The bars stand on a common baseline 30 points down, so a shorter bar starts lower.
        painter.drawRoundedRect(QRectF(left + hour * (barWidth + 2.5), y + bars - bar.height, barWidth, bar.height),
                                1.5, 1.5);
    }
    y += bars;
    const QRectF hourRow(left, y + 3, width, 10);
    const QFont hourFont = fontOn(painter, 8, QFont::Medium);
    drawText(painter, hourRow, QStringLiteral("12 am"), hourFont, dimmed);
    drawText(painter, hourRow, QStringLiteral("noon"), hourFont, dimmed, Qt::AlignCenter);
    drawText(painter, hourRow, QStringLiteral("11 pm"), hourFont, dimmed, Qt::AlignRight | Qt::AlignVCenter);
    y += hours + gap;

    // Footer
    const QFont footFont = fontOn(painter, 10.5, QFont::Bold);
    drawText(painter, QRectF(left, y, width, 13), QStringLiteral("Computed on my computer."), footFont, text);
    drawText(painter, QRectF(left, y + 14, width, 13), QStringLiteral("Nothing uploaded."), footFont, text);
    const QFont chipFont = fontOn(painter, 11, QFont::ExtraBold);
    const QFontMetricsF chipMetrics(chipFont, painter.device());
    const QString address = webAddress();
    // The chip leaves 9 points of padding on each side of the address, and 4 above and below.
    const qreal chipWidth = chipMetrics.horizontalAdvance(address) + 18;
    const qreal chipHeight = chipMetrics.height() + 8;
    // The chip is right-aligned and rests at the bottom of the footer, beside the two footer lines
    // on the left.
    const QRectF chip(left + width - chipWidth, y + footer - chipHeight + 2, chipWidth, chipHeight);
    capsule(painter, chip, panel);
    drawText(painter, chip, address, chipFont, text, Qt::AlignCenter);
    painter.restore();
}

// ---- the clean-up receipt

ReceiptCard::ReceiptCard(CleanupReceipt receipt, QDateTime date, const Preferences &preferences, QWidget *parent)
    : QWidget(parent), m_receipt(receipt), m_date(std::move(date)), m_preferences(preferences)
{
    setObjectName(QStringLiteral("receiptCard"));
    setFixedSize(cardSize);
    setAttribute(Qt::WA_TranslucentBackground);
}

void ReceiptCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The theme is read at each paint, so a changed accent shows at the next repaint.
    paint(painter, m_receipt, m_date, AccentTheme::current(m_preferences));
}

// Paints a paper card with 18-point corners, top-down, with y as the running position; only the
// foot is placed from the bottom edge.
void ReceiptCard::paint(QPainter &painter, const CleanupReceipt &receipt, const QDateTime &date,
                        AccentTheme::Case theme)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF frame(QPointF(0, 0), QSizeF(cardSize));
    QPainterPath clip;
    clip.addRoundedRect(frame, 18, 18);
    painter.setClipPath(clip);
    painter.fillPath(clip, Brand::paper());

    const QColor ink = Brand::ink();
    const QColor deep = AccentTheme::deepShade(theme);
    const qreal left = 26;
    const qreal width = frame.width() - 52;
    qreal y = 24;

    // Header: the mark and the name, centred as one.
    const QFont nameFont = fontOn(painter, 13, QFont::ExtraBold);
    const QString name = QStringLiteral("DuzaZiver");
    const qreal nameWidth = QFontMetricsF(nameFont, painter.device()).horizontalAdvance(name);
    // Centres the mark, the 7-point gap and the measured name as one group. With a name 80 wide
    // the group is 109, so it starts (248 - 109) / 2 = 69.5 points in from the margin.
    const qreal headerLeft = left + (width - (22 + 7 + nameWidth)) / 2;
    VelkMark::paint(painter, QRectF(headerLeft, y, 22, 22), true, AccentTheme::color(theme));
    // Two extra points keep the measured name from being elided by rounding.
    drawText(painter, QRectF(headerLeft + 29, y, nameWidth + 2, 22), name, nameFont, ink);
    y += 22 + 10;

    QFont heading = codeOn(painter, 10, QFont::Bold);
    heading.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    drawText(painter, QRectF(left, y, width, 13), QStringLiteral("CLEAN-UP RECEIPT"), heading,
             Look::withAlpha(ink, 0.55), Qt::AlignCenter);
    y += 13 + 2;
    drawText(painter, QRectF(left, y, width, 12), Format::longDate(date), codeOn(painter, 9.5),
             Look::withAlpha(ink, 0.45), Qt::AlignCenter);
    y += 12;

    // Adds 14 points, draws a one-point-tall rectangle across the width with a dashed pen of 4 on
    // and 4 off, then adds 15.
    const auto dashes = [&] {
        y += 14;
        QPen pen(Look::withAlpha(ink, 0.3), 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setDashPattern({4, 4});
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(left, y, width, 1));
        y += 1 + 14;
    };
    // Each 21-point row puts the label on the left and the bold value on the right.
    const auto line = [&](const QString &label, const QString &value) {
        const QRectF row(left, y + 3, width, 15);
        drawText(painter, row, label, codeOn(painter, 12), ink);
        drawText(painter, row, value, codeOn(painter, 12, QFont::Bold), ink, Qt::AlignRight | Qt::AlignVCenter);
        y += 21;
    };

    dashes();
    line(QStringLiteral("Mailing lists left"), Card::grouped(receipt.unsubscribed));
    line(QStringLiteral("Emails cleared"), Card::grouped(receipt.archived));
    line(QStringLiteral("Space they took"), Card::bytes(receipt.bytesFreed));
    dashes();

    // The total row repeats the archived count, larger and in the theme's deep shade.
    const QRectF total(left, y, width, 28);
    drawText(painter, total, QStringLiteral("TOTAL NOISE REMOVED"), codeOn(painter, 10.5, QFont::Bold), ink);
    drawText(painter, total, Card::grouped(receipt.archived), fontOn(painter, 22, QFont::ExtraBold), deep,
             Qt::AlignRight | Qt::AlignVCenter);

    // The foot sits on the bottom padding; the space above takes the rest.
    const qreal footTop = frame.height() - 24 - (13 + 2 + 14);
    drawText(painter, QRectF(left, footTop, width, 13), QStringLiteral("Done on my computer. Nothing uploaded."),
             fontOn(painter, 10, QFont::DemiBold), ink, Qt::AlignCenter);
    drawText(painter, QRectF(left, footTop + 15, width, 14), webAddress(), fontOn(painter, 10.5, QFont::ExtraBold),
             deep, Qt::AlignCenter);
    painter.restore();
}

} // namespace DuzaZiver
