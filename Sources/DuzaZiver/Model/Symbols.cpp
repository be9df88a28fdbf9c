/*
 * Maps each symbol name to an optional desktop theme icon name and a built-in drawing on a 16-unit
 * grid, and wraps that drawing in an SVG root that sets the stroke style. Painting prefers the
 * installed theme icon, otherwise renders the SVG, then tints the result into one colour. It
 * caches in two layers in QPixmapCache: one mask per symbol and pixel size, and one tinted pixmap
 * per colour and ratio. Icons are built on a lazy engine that draws a scale or the disabled form
 * into a QIcon only when Qt first asks for it.
 */
#include "Model/Symbols.h"

#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <cmath>

namespace DuzaZiver::Symbols {

namespace {

// An empty theme name means no theme lookup, so the built-in drawing is always used.
struct Entry {
    const char *theme;
    const char *body; // inside a 16 by 16 view box, drawn in black
};

// Strokes 1.4 wide, round ends; "fill" shapes say so.
const QHash<QString, Entry> &entries()
{
    // A function-local static, so the table is built once, on first use.
    static const QHash<QString, Entry> table{
        {QStringLiteral("tray.2"), {"mail-inbox-symbolic",
            R"(<path d="M2 9.5h3l1 1.5h4l1-1.5h3v3.5H2z M2 9.5l1.5-4h9l1.5 4 M4 3h8"/>)"}},
        {QStringLiteral("tray"), {"mail-inbox-symbolic",
            R"(<path d="M2 8.5h3l1 1.5h4l1-1.5h3V13H2z M2 8.5L3.5 3.5h9L14 8.5"/>)"}},
        {QStringLiteral("arrowshape.turn.up.left"), {"mail-reply-sender-symbolic",
            R"(<path d="M6.5 3.5L2.5 7.5l4 4 M2.5 7.5H10a3.5 3.5 0 0 1 3.5 3.5v1.5"/>)"}},
        {QStringLiteral("hourglass"), {"",
            R"(<path d="M4 2h8 M4 14h8 M5 2c0 4 6 4 6 6s-6 2-6 6 M11 2c0 4-6 4-6 6s6 2 6 6"/>)"}},
        {QStringLiteral("clock"), {"alarm-symbolic",
            R"(<circle cx="8" cy="8" r="6"/><path d="M8 4.5V8l2.5 1.5"/>)"}},
        {QStringLiteral("flag"), {"flag-symbolic",
            R"(<path d="M3.5 14.5V2 M3.5 2.5h9l-2 3 2 3h-9"/>)"}},
        {QStringLiteral("flag.fill"), {"flag-symbolic",
            R"(<path d="M3.5 14.5V2"/><path fill="black" d="M3.5 2.5h9l-2 3 2 3h-9z"/>)"}},
        {QStringLiteral("doc"), {"text-x-generic-symbolic",
            R"(<path d="M4 1.5h5l3.5 3.5v9.5H4z M9 1.5V5h3.5"/>)"}},
        {QStringLiteral("paperplane"), {"mail-send-symbolic",
            R"(<path d="M1.5 7.5L14.5 2 10 14.5 7.5 9z M7.5 9l7-7"/>)"}},
        {QStringLiteral("archivebox"), {"",
            R"(<path d="M1.5 3h13v3h-13z M2.5 6v7.5h11V6 M6 9h4"/>)"}},
        {QStringLiteral("trash"), {"user-trash-symbolic",
            R"(<path d="M2 4h12 M6 4V2.5h4V4 M3.5 4l1 10h7l1-10 M6.5 6.5v5 M9.5 6.5v5"/>)"}},
        {QStringLiteral("xmark.bin"), {"",
            R"(<path d="M1.5 3h13v3h-13z M2.5 6v7.5h11V6 M6.5 8l3 3 M9.5 8l-3 3"/>)"}},
        {QStringLiteral("folder"), {"folder-symbolic",
            R"(<path d="M1.5 3.5h5l1.5 1.5h6.5v8.5h-13z"/>)"}},
        {QStringLiteral("exclamationmark.triangle.fill"), {"dialog-warning-symbolic",
            R"(<path fill="black" stroke="none" fill-rule="evenodd" d="M8 1.2L15.3 14H.7z M7.3 5.5h1.4v4.2H7.3z M7.3 10.8h1.4v1.4H7.3z"/>)"}},
        {QStringLiteral("xmark.circle.fill"), {"",
            R"(<path fill="black" stroke="none" fill-rule="evenodd" d="M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z M5.4 4.6L4.6 5.4L7.2 8L4.6 10.6l.8.8L8 8.8l2.6 2.6.8-.8L8.8 8l2.6-2.6-.8-.8L8 7.2z"/>)"}},
        {QStringLiteral("square.stack.3d.up"), {"",
            R"(<path d="M8 1.5l6 3-6 3-6-3z M2 8l6 3 6-3 M2 11.5l6 3 6-3"/>)"}},
        {QStringLiteral("xmark"), {"window-close-symbolic", R"(<path d="M3.5 3.5l9 9 M12.5 3.5l-9 9"/>)"}},
        {QStringLiteral("circle.fill"), {"", R"(<circle fill="black" stroke="none" cx="8" cy="8" r="5"/>)"}},
        {QStringLiteral("lock.fill"), {"",
            R"(<path d="M5 7V5a3 3 0 0 1 6 0v2"/><path fill="black" stroke="none" d="M3.5 7h9v7h-9z"/>)"}},
        {QStringLiteral("calendar.badge.plus"), {"",
            R"(<path d="M1.5 3h11v5 M1.5 3v10h7 M1.5 6h11 M4.5 1.5v3 M9.5 1.5v3 M12.5 10v5 M10 12.5h5"/>)"}},
        {QStringLiteral("calendar.badge.minus"), {"",
            R"(<path d="M1.5 3h11v5 M1.5 3v10h7 M1.5 6h11 M4.5 1.5v3 M9.5 1.5v3 M10 12.5h5"/>)"}},
        {QStringLiteral("questionmark.circle.fill"), {"",
            R"(<path fill="black" stroke="none" fill-rule="evenodd" d="M8 1a7 7 0 1 1 0 14A7 7 0 0 1 8 1z M5.5 6.3A2.5 2.5 0 1 1 9.3 8.4L8.7 9v1.3H7.3V8.6l1.4-1.3A1.2 1.2 0 1 0 6.8 6.3z M7.3 11.3h1.4v1.4H7.3z"/>)"}},
        {QStringLiteral("sparkles"), {"",
            R"(<path d="M6 1.5l1.3 3.7L11 6.5 7.3 7.8 6 11.5 4.7 7.8 1 6.5l3.7-1.3z M12 9.5l.7 1.8 1.8.7-1.8.7-.7 1.8-.7-1.8-1.8-.7 1.8-.7z"/>)"}},
        {QStringLiteral("chart.bar.xaxis"), {"",
            R"(<path d="M1.5 14.5h13 M3.5 12V8 M6.5 12V3.5 M9.5 12V6 M12.5 12V9"/>)"}},
        {QStringLiteral("plus"), {"list-add-symbolic", R"(<path d="M8 2.5v11 M2.5 8h11"/>)"}},
        {QStringLiteral("paperclip"), {"mail-attachment-symbolic",
            R"(<path d="M10.5 4.5l-5 5a1.5 1.5 0 0 0 2 2l5.5-5.5a3 3 0 0 0-4-4L3.5 7.5a4.2 4.2 0 0 0 6 6l4-4"/>)"}},
        {QStringLiteral("key.fill"), {"",
            R"(<path fill="black" stroke="none" fill-rule="evenodd" d="M5 4.5a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0-7z M4 7a1 1 0 1 0 0 2a1 1 0 1 0 0-2z"/><path d="M8 8h6.5 M12 8v2.5 M14 8v2"/>)"}},
        {QStringLiteral("envelope.open"), {"mail-read-symbolic",
            R"(<path d="M1.5 6.5L8 2l6.5 4.5v7.5h-13z M1.5 6.5L8 10.5l6.5-4"/>)"}},
        {QStringLiteral("envelope.badge"), {"mail-unread-symbolic",
            R"(<path d="M1.5 4h9 M1.5 4v9h13V8 M1.5 4.5L8 9l3-2"/><circle fill="black" stroke="none" cx="13" cy="3.5" r="2.5"/>)"}},
        {QStringLiteral("magnifyingglass"), {"edit-find-symbolic",
            R"(<circle cx="6.5" cy="6.5" r="4.5"/><path d="M10 10l4.5 4.5"/>)"}},
        {QStringLiteral("checkmark.circle"), {"emblem-ok-symbolic",
            R"(<circle cx="8" cy="8" r="6.5"/><path d="M5 8.2l2 2 4-4.2"/>)"}},
        {QStringLiteral("line.3.horizontal.decrease.circle"), {"view-filter-symbolic",
            R"(<circle cx="8" cy="8" r="6.5"/><path d="M4.5 6h7 M5.8 8.3h4.4 M7 10.6h2"/>)"}},
        {QStringLiteral("square.and.pencil"), {"mail-message-new-symbolic",
            R"(<path d="M7 2.5H2.5v11h11V9 M6.5 9.5l.5-2.5 6-6 2 2-6 6z"/>)"}},
        {QStringLiteral("info.circle"), {"dialog-information-symbolic",
            R"(<circle cx="8" cy="8" r="6.5"/><path d="M8 7.2v4 M8 4.8v.1"/>)"}},
        {QStringLiteral("doc.on.doc"), {"edit-copy-symbolic",
            R"(<path d="M5.5 5.5h8v9h-8z M3.5 11.5h-1v-10h8v1"/>)"}},
        {QStringLiteral("checkmark"), {"object-select-symbolic", R"(<path d="M2.5 8.5l3.5 3.5 7.5-8"/>)"}},
        {QStringLiteral("checkmark.circle.fill"), {"",
            R"(<path fill="black" stroke="none" fill-rule="evenodd" d="M8 1a7 7 0 1 1 0 14A7 7 0 0 1 8 1z M4.6 8.2l.9-.9 1.8 1.8 3.3-3.5.9.9-4.2 4.4z"/>)"}},
        {QStringLiteral("square.and.arrow.down"), {"document-save-symbolic",
            R"(<path d="M5 6.5H2.5v8h11v-8H11 M8 1.5v8 M5 6.5l3 3 3-3"/>)"}},
        {QStringLiteral("scroll"), {"",
            R"(<path d="M4.5 1.5h9v11a2 2 0 0 1-2 2h-8a2 2 0 0 1-2-2v-1.5h3 M4.5 1.5v11 M7 5h4 M7 8h4"/>)"}},
        {QStringLiteral("chevron.left"), {"go-previous-symbolic", R"(<path d="M10 2.5L4.5 8l5.5 5.5"/>)"}},
        {QStringLiteral("arrowshape.turn.up.left.2"), {"mail-reply-all-symbolic",
            R"(<path d="M8 3.5L4 7.5l4 4 M5 3.5L1 7.5l4 4 M4 7.5h6a3.5 3.5 0 0 1 3.5 3.5v1.5"/>)"}},
        {QStringLiteral("arrowshape.turn.up.right"), {"mail-forward-symbolic",
            R"(<path d="M9.5 3.5l4 4-4 4 M13.5 7.5H6A3.5 3.5 0 0 0 2.5 11v1.5"/>)"}},
        {QStringLiteral("arrow.uturn.backward"), {"edit-undo-symbolic",
            R"(<path d="M5.5 3L2.5 6l3 3 M2.5 6h7a4 4 0 0 1 0 8H6"/>)"}},
        {QStringLiteral("arrow.clockwise"), {"view-refresh-symbolic",
            R"(<path d="M13.5 8A5.5 5.5 0 1 1 11.5 3.7 M11.5 1.5v2.5H14"/>)"}},
        {QStringLiteral("plus.circle"), {"list-add-symbolic", R"(<circle cx="8" cy="8" r="6.5"/><path d="M8 5v6 M5 8h6"/>)"}},
        {QStringLiteral("gearshape"), {"emblem-system-symbolic",
            R"(<circle cx="8" cy="8" r="2.2"/><path d="M8 1.5v2 M8 12.5v2 M1.5 8h2 M12.5 8h2 M3.4 3.4l1.4 1.4 M11.2 11.2l1.4 1.4 M3.4 12.6l1.4-1.4 M11.2 4.8l1.4-1.4"/>)"}},
        {QStringLiteral("rectangle.split.3x1"), {"", R"(<rect x="1.5" y="3" width="13" height="10" rx="1.5"/><path d="M5.5 3v10 M10.5 3v10"/>)"}},
        {QStringLiteral("rectangle.split.1x2"), {"", R"(<rect x="1.5" y="2.5" width="13" height="11" rx="1.5"/><path d="M1.5 8h13"/>)"}},
        {QStringLiteral("list.bullet.rectangle"), {"", R"(<rect x="1.5" y="2.5" width="13" height="11" rx="1.5"/><path d="M4.5 6h7 M4.5 8h7 M4.5 10h7"/>)"}},
        {QStringLiteral("play.circle"), {"media-playback-start-symbolic", R"(<circle cx="8" cy="8" r="6.5"/><path d="M6.5 5.5v5l4-2.5z"/>)"}},
        {QStringLiteral("person.2"), {"", R"(<circle cx="6" cy="5.5" r="2.3"/><path d="M1.5 13.5a4.5 4.5 0 0 1 9 0 M10.5 3.5a2.2 2.2 0 0 1 0 4.2 M12 9.5a4.5 4.5 0 0 1 2.5 4"/>)"}},
        {QStringLiteral("person.3"), {"", R"(<circle cx="8" cy="5" r="2.2"/><path d="M4 13.5a4 4 0 0 1 8 0 M3.5 4.5a1.8 1.8 0 0 0 0 3.5 M12.5 4.5a1.8 1.8 0 0 1 0 3.5 M1 12.5a3 3 0 0 1 2-2.8 M15 12.5a3 3 0 0 0-2-2.8"/>)"}},
        {QStringLiteral("bell"), {"", R"(<path d="M4 11.5V7a4 4 0 0 1 8 0v4.5l1.5 1H2.5z M6.5 14h3"/>)"}},
        {QStringLiteral("tag"), {"", R"(<path d="M2 2.5h5.5l6.5 6.5-5 5-6.5-6.5z"/><circle cx="5" cy="5.5" r="1"/>)"}},
        {QStringLiteral("line.3.horizontal"), {"", R"(<path d="M2.5 4.5h11 M2.5 8h11 M2.5 11.5h11"/>)"}},
        {QStringLiteral("mappin"), {"",
            R"(<path d="M8 14.5S3.5 10 3.5 6.5a4.5 4.5 0 0 1 9 0C12.5 10 8 14.5 8 14.5z"/><circle cx="8" cy="6.5" r="1.6"/>)"}},
        {QStringLiteral("person"), {"", R"(<circle cx="8" cy="5" r="2.8"/><path d="M2.5 14.5a5.5 5.5 0 0 1 11 0"/>)"}},
        {QStringLiteral("newspaper"), {"",
            R"(<path d="M4 2.5h9.5V13a1.5 1.5 0 0 1-1.5 1.5H3A1.5 1.5 0 0 1 1.5 13V6H4 M4 2.5V13 M6.5 5h4.5 M6.5 8h4.5 M6.5 11h4.5"/>)"}},
    };
    return table;
}

} // namespace

// An unknown symbol gives an empty name, the same as an entry with no theme icon.
QString themeName(const QString &symbol)
{
    const auto found = entries().constFind(symbol);
    return found == entries().cend() ? QString() : QString::fromLatin1(found->theme);
}

// QHash order, so the names come in no fixed order.
QStringList bundled()
{
    return entries().keys();
}

// The root's fill="none" and stroke defaults let each body list only what differs; filled shapes
// set their own fill and stroke. An unknown symbol gives empty bytes.
QByteArray svg(const QString &symbol)
{
    const auto found = entries().constFind(symbol);
    if (found == entries().cend())
        return {};
    return QByteArrayLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" )"
                             R"(stroke="black" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round">)") +
           QByteArray(found->body) + QByteArrayLiteral("</svg>");
}

namespace {

// The symbol as a mask: the theme's drawing when there is one, else ours.
QPixmap maskPixmap(const QString &symbol, const QSize &pixels)
{
    // An installed theme icon takes the place of the built-in drawing, so the symbol follows the
    // desktop's icon style.
    const QString name = themeName(symbol);
    if (!name.isEmpty() && QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name).pixmap(pixels);
    QPixmap pixmap(pixels);
    pixmap.fill(Qt::transparent);
    // Empty data from an unknown symbol makes the renderer invalid, leaving a fully transparent
    // pixmap.
    QSvgRenderer renderer(svg(symbol));
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    }
    return pixmap;
}

QPixmap tintedPixmap(const QString &symbol, const QColor &color, int side, qreal ratio)
{
    // For example, side 16 at ratio 1.25 gives 20 pixels. The result is never below 1, so a tiny
    // box still yields a valid pixmap.
    const int pixels = std::max(1, int(std::ceil(side * ratio)));
    // Rows paint their symbols on every frame; rendering the drawing each
    // time cost more than the rest of a row.
    const QString key = QStringLiteral("symbol:%1:%2:%3:%4").arg(symbol).arg(color.rgba()).arg(pixels).arg(ratio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    // One drawing serves every colour, the disabled one beside the normal.
    const QString maskKey = QStringLiteral("symbol-mask:%1:%2").arg(symbol).arg(pixels);
    // The mask depends only on the symbol and pixel size, so new colours reuse it instead of
    // rendering the SVG again.
    if (!QPixmapCache::find(maskKey, &pixmap)) {
        pixmap = maskPixmap(symbol, QSize(pixels, pixels));
        QPixmapCache::insert(maskKey, pixmap);
    }
    QPainter painter(&pixmap);
    // Every covered pixel takes the colour; holes are cut out in the drawing.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    painter.end();
    // Setting the ratio after painting makes the pixmap's logical size equal `side`, while the
    // fill above still covered every device pixel.
    pixmap.setDevicePixelRatio(ratio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

} // namespace

void paint(QPainter &painter, const QRectF &box, const QString &symbol, const QColor &color)
{
    // The symbol is a square of the box's shorter side, centred. For example, a 20 by 16 box at
    // ratio 2 gives side 16, a 32-pixel pixmap and a 2-unit left inset. An empty box draws
    // nothing.
    const qreal side = std::min(box.width(), box.height());
    if (side <= 0)
        return;
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = tintedPixmap(symbol, color, int(std::ceil(side)), ratio);
    const QRectF target(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    // Drawing the whole pixmap into the target scales it, so rounding up a fractional side only
    // adds resolution, never size.
    painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
}

namespace {

// Draws an icon's pixmaps only as they are asked for: a window makes its
// icons before it shows, most are drawn at a single scale, few disabled,
// some only later. Each request is answered as by an icon holding all of
// them (1x and 2x, normal and disabled): Qt picks the scale nearest the one
// asked for, so that pixmap is drawn into an icon of those drawn so far,
// which then answers.
class SymbolIconEngine final : public QIconEngine {
public:
    SymbolIconEngine(QString symbol, QColor color, QColor disabled, int points)
        : m_symbol(std::move(symbol)), m_color(color), m_disabled(disabled), m_points(points)
    {
    }

    // The copy carries the icon drawn so far and its bitmask, so a clone does not redraw those
    // pixmaps.
    QIconEngine *clone() const override { return new SymbolIconEngine(*this); }
    // Never null, even for an unknown symbol, which simply draws transparent.
    bool isNull() override { return false; }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return drawn(1.0, mode).pixmap(size, 1.0, mode, state);
    }

    // A scale of 1 or less, or NaN, takes the 1x path. For example, 1.5 uses the 1x icon and 1.75
    // the 2x one. The requested device size is turned back into logical size, so 48 pixels at
    // scale 2 asks for 24.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        if (!(scale > 1.0))
            return pixmap(size, mode, state);
        // A tie goes to the pixmap added first, the 1x one.
        const QIcon &icon = drawn(scale > 1.5 ? 2.0 : 1.0, mode);
        return icon.pixmap((QSizeF(size) / scale).toSize(), scale, mode, state);
    }

    // In device independent pixels: from the 1x pixmap, never enlarged.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        QSize actual(m_points, m_points);
        if (actual.width() > size.width() || actual.height() > size.height())
            actual.scale(size, Qt::KeepAspectRatio);
        return actual;
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const QPaintDevice *device = painter->device();
        const qreal ratio = device ? device->devicePixelRatio() : qApp->devicePixelRatio();
        // The rect is logical, so it is multiplied by the device ratio to get the pixel size to
        // draw.
        painter->drawPixmap(rect, scaledPixmap(rect.size() * ratio, mode, state, ratio));
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        // Both scales are drawn first so the list is complete. A disabled mode with no disabled
        // colour is skipped, leaving Qt to derive it from the normal pixmaps.
        if (mode == QIcon::Normal || (mode == QIcon::Disabled && m_disabled.isValid())) {
            drawn(1.0, mode);
            drawn(2.0, mode);
        }
        return m_drawn.availableSizes(mode, state);
    }

private:
    const QIcon &drawn(qreal ratio, QIcon::Mode mode)
    {
        const bool faint = mode == QIcon::Disabled && m_disabled.isValid();
        // One bit per pixmap: 1 for 1x normal, 2 for 2x normal, 4 for 1x disabled, 8 for 2x
        // disabled. Without a disabled colour, disabled requests use the normal bits and pixmaps.
        const int bit = 1 << ((ratio > 1.0 ? 1 : 0) + (faint ? 2 : 0));
        if (!(m_have & bit)) {
            // The bit is set before recursing, so the nested 1x call cannot loop back into this
            // one.
            m_have |= bit;
            // The 1x first, as a whole icon adds it.
            if (ratio > 1.0 && !(m_have & (bit >> 1)))
                drawn(1.0, mode);
            m_drawn.addPixmap(tintedPixmap(m_symbol, faint ? m_disabled : m_color, m_points, ratio),
                              faint ? QIcon::Disabled : QIcon::Normal);
        }
        return m_drawn;
    }

    QString m_symbol;
    QColor m_color;
    QColor m_disabled; // invalid: Qt greys the normal pixmap
    int m_points;
    QIcon m_drawn;
    // The bitmask of pixmaps already added to m_drawn, as laid out in drawn().
    int m_have = 0;
};

} // namespace

QIcon icon(const QString &symbol, const QColor &color, int points)
{
    // An invalid disabled colour makes disabled requests fall back to the normal pixmaps, which Qt
    // greys.
    return QIcon(new SymbolIconEngine(symbol, color, QColor(), points));
}

QIcon icon(const QString &symbol, const QColor &color, const QColor &disabled, int points)
{
    // A valid disabled colour gives the disabled state its own tint in place of Qt's greying.
    return QIcon(new SymbolIconEngine(symbol, color, disabled, points));
}

} // namespace DuzaZiver::Symbols
