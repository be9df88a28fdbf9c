#pragma once
// The named symbols the views show ("tray.2", "archivebox", …): one map to
// icon-theme names, and a drawing of our own for every symbol, used when
// the theme has none (offscreen Qt finds no theme; common themes lack an
// inbox, an archive box or an hourglass). Symbols are tinted when painted:
// Qt does not recolour symbolic icons.

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace DuzaZiver::Symbols {

// The freedesktop icon-theme name for a symbol; empty when there is none.
QString themeName(const QString &symbol);
// Every symbol with a drawing of our own.
QStringList bundled();
// The drawing's SVG text; empty for an unknown symbol.
QByteArray svg(const QString &symbol);

// Paints the symbol into `box` (kept square, centred) in `color`.
void paint(QPainter &painter, const QRectF &box, const QString &symbol, const QColor &color);
// An icon of the symbol in `color`, `points` high.
QIcon icon(const QString &symbol, const QColor &color, int points = 16);
// The same with its disabled look in `disabled`: the style's own greying
// hardly shows on light symbols in the dark look.
QIcon icon(const QString &symbol, const QColor &color, const QColor &disabled, int points = 16);

} // namespace DuzaZiver::Symbols
