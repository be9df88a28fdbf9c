/*
 * Paints the logo mark inside the given box. It draws a dark rounded rectangle filling the box and
 * an accent disc at the centre, with an optional faint white outline. All sizes scale from the
 * box's shorter side, and the painter's state is saved and restored around the drawing.
 */
#include "Model/Mark.h"

#include <QPainter>

#include <algorithm>

namespace DuzaZiver::Mark {

void paint(QPainter &painter, const QRectF &box, bool outlined, const QColor &accent)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal size = std::min(box.width(), box.height());
    const qreal radius = size * 0.227;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1D, 0x1D, 0x1F));
    // The rectangle fills the whole box, while the corner radius and the disc take the shorter
    // side, so a wide box still gets a round disc.
    painter.drawRoundedRect(box, radius, radius);
    const qreal disc = size * 0.34;
    painter.setBrush(accent);
    painter.drawEllipse(QRectF(box.center().x() - disc / 2, box.center().y() - disc / 2, disc, disc));
    if (outlined) {
        // One point inside the edge.
        painter.setPen(QPen(QColor(255, 255, 255, qRound(255 * 0.14)), 1));
        painter.setBrush(Qt::NoBrush);
        // A 1-wide pen centred on a rectangle inset by half a unit keeps the stroke inside the
        // box; the radius shrinks by the same half unit.
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    }
    painter.restore();
}

} // namespace DuzaZiver::Mark
