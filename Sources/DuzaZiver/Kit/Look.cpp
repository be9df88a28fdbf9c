/*
 * Provides the font, colour and palette helpers the views share, plus a one-pixel Divider. Font
 * sizes are scaled by the screen's or the device's logical DPI. At any DPI, the number passed
 * comes out as that many pixels.
 */
#include "Kit/Look.h"

#include "Model/Preferences.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QScreen>

namespace DuzaZiver::Look {

namespace {

qreal logicalDpi()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    // 96 stands in when there is no screen or it reports no positive DPI, so sized() never divides
    // by zero.
    return dpi > 0 ? dpi : 96.0;
}

QFont sized(QFont font, qreal points, QFont::Weight weight, qreal dpi = logicalDpi())
{
    // points * 72 / dpi: at 96 dpi a size of 13 becomes 9.75 pt, which renders as 9.75 * 96 / 72 =
    // 13 pixels.
    font.setPointSizeF(points * 72.0 / dpi);
    font.setWeight(weight);
    return font;
}

} // namespace

QFont font(qreal points, QFont::Weight weight)
{
    return sized(QApplication::font(), points, weight);
}

QFont codeFont(qreal points, QFont::Weight weight)
{
    return sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), points, weight);
}

static qreal deviceDpi(const QPaintDevice *device)
{
    const qreal dpi = device ? device->logicalDpiY() : 0;
    // A null device, or one reporting no DPI, falls back to the screen's DPI.
    return dpi > 0 ? dpi : logicalDpi();
}

QFont font(qreal points, QFont::Weight weight, const QPaintDevice *device)
{
    return sized(QApplication::font(), points, weight, deviceDpi(device));
}

QFont codeFont(qreal points, QFont::Weight weight, const QPaintDevice *device)
{
    return sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), points, weight, deviceDpi(device));
}

QColor withAlpha(QColor color, qreal opacity)
{
    // Multiplies the existing alpha: a colour already at 0.5 alpha given 0.5 ends at 0.25.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QColor primary(const QPalette &palette)
{
    return palette.color(QPalette::Text);
}

QColor secondary(const QPalette &palette)
{
    // Secondary text is the text colour at half alpha; tertiary, below, at 26%.
    return withAlpha(primary(palette), 0.5);
}

QColor tertiary(const QPalette &palette)
{
    return withAlpha(primary(palette), 0.26);
}

QColor primaryAt(const QPalette &palette, qreal opacity)
{
    return withAlpha(primary(palette), opacity);
}

QColor accent(const Preferences &preferences)
{
    return AccentTheme::color(AccentTheme::current(preferences));
}

QColor accentDeep(const Preferences &preferences)
{
    return AccentTheme::deepShade(AccentTheme::current(preferences));
}

QColor orange()
{
    return QColor(0xFF, 0x95, 0x00);
}

QColor green()
{
    return QColor(0x34, 0xC7, 0x59);
}

QColor blue()
{
    return QColor(0x00, 0x7A, 0xFF);
}

QPalette tinted(QPalette palette, const QColor &accent)
{
    // Active and Inactive both get the accent, so selections keep it when the window loses focus.
    // Disabled gets the accent at half alpha and keeps its own highlighted-text colour.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Highlight, accent);
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, withAlpha(accent, 0.5));
    return palette;
}

} // namespace DuzaZiver::Look

namespace DuzaZiver {

Divider::Divider(QWidget *parent) : QWidget(parent)
{
    // One pixel tall and stretching across its layout's width.
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent *)
{
    // Filled with the text colour at 12% alpha, so it follows light and dark palettes.
    QPainter(this).fillRect(rect(), Look::primaryAt(palette(), 0.12));
}

} // namespace DuzaZiver
