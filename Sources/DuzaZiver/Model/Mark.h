#pragma once
// The logo mark, drawn: a dark rounded square with an accent disc in the
// middle, outlined or not. Every view that shows the mark paints it here.

#include <QColor>
#include <QRectF>

class QPainter;

namespace DuzaZiver::Mark {

void paint(QPainter &painter, const QRectF &box, bool outlined, const QColor &accent);

} // namespace DuzaZiver::Mark
