/*
 * Draws the VelkMark with a drop shadow into a transparent square image, canvas pixels on a side,
 * by rendering it through an off-screen stage widget.
 */
#include "Snapshot/AppIconArt.h"

#include "Kit/DrawnViews.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QWidget>

namespace DuzaZiver::AppIconArt {

QImage render(const QColor &accent)
{
    QImage image(canvas, canvas, QImage::Format_ARGB32_Premultiplied);
    // A null image, as when the allocation fails, is returned as it is.
    if (image.isNull())
        return image;
    image.setDevicePixelRatio(1.0);
    image.fill(Qt::transparent);

    // The shadow is the mark's own, so it follows the mark's shape.
    QWidget stage;
    stage.setAttribute(Qt::WA_NoSystemBackground);
    stage.setAttribute(Qt::WA_TranslucentBackground);
    stage.setFixedSize(canvas, canvas);
    auto *view = new VelkMark(mark, false, accent, &stage);
    // The mark is centred in the canvas, leaving room for the shadow's blur and its 12-pixel drop.
    view->move((canvas - mark) / 2, (canvas - mark) / 2);
    auto *shadow = new QGraphicsDropShadowEffect(view);
    shadow->setColor(QColor(0, 0, 0, qRound(255 * 0.3)));
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 12);
    view->setGraphicsEffect(shadow);
    // Drawing only the children leaves out the stage's background, which keeps the image
    // transparent around the mark.
    stage.render(&image, {}, {}, QWidget::DrawChildren);
    return image;
}

} // namespace DuzaZiver::AppIconArt
