/*
 * Turns design sizes in logical pixels into widget fonts, and paints two small square pixmaps.
 * Each pixmap is allocated at the device pixel ratio and painted in logical coordinates, so a
 * caller that passes its screen's ratio gets a sharp image of the size it asked for.
 */
#include "Kit/Points.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QWidget>

namespace DuzaZiver::Points {

QFont font(const QWidget *widget, qreal pixels, QFont::Weight weight)
{
    QFont result = widget->font();
    // A widget that reports no DPI is treated as 96. At 96, 11.5 pixels become 11.5 × 72 / 96 =
    // 8.625 points.
    const int dpi = widget->logicalDpiY() > 0 ? widget->logicalDpiY() : 96;
    result.setPointSizeF(pixels * 72.0 / dpi);
    result.setWeight(weight);
    return result;
}

void setFont(QWidget *widget, qreal pixels, QFont::Weight weight)
{
    widget->setFont(font(widget, pixels, weight));
}

QPixmap symbol(QColor fill, QChar glyph, int pixels, qreal devicePixelRatio)
{
    QPixmap pixmap(QSize(pixels, pixels) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // Inset by half a pixel, so the antialiased edge stays inside the pixmap.
    const QRectF box(0.5, 0.5, pixels - 1.0, pixels - 1.0);
    painter.drawEllipse(box);
    QFont f = painter.font();
    // The glyph is 70 % of the diameter and never under 6 pixels: a 16-pixel symbol gives
    // int(11.2) = 11.
    f.setPixelSize(std::max(6, int(pixels * 0.7)));
    f.setBold(true);
    painter.setFont(f);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, QString(glyph));
    return pixmap;
}

QPixmap mark(int pixels, qreal devicePixelRatio)
{
    QPixmap pixmap(QSize(pixels, pixels) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer renderer(QStringLiteral(":/shell/mark.svg"));
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // The thin light edge along the inside of the rounded square.
    const qreal radius = 0.227 * pixels;
    QPainterPath edge;
    edge.addRoundedRect(QRectF(0.5, 0.5, pixels - 1.0, pixels - 1.0), radius, radius);
    painter.setPen(QPen(QColor(255, 255, 255, 36), 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(edge);
    return pixmap;
}

} // namespace DuzaZiver::Points
