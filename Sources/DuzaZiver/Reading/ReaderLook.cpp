/*
 * Shared look of the reader. It derives colours from the application palette's text colour, shows
 * symbols as fixed-size pixmap labels and provides a widget that paints a rounded fill. Each
 * colour is read from the palette at the call, so it follows whatever palette is current then.
 */
#include "Reading/ReaderLook.h"

#include "Model/Symbols.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPalette>

#include <algorithm>

namespace DuzaZiver::ReaderLook {

namespace {

QColor quiet()
{
    return primaryAt(0.55);
}

} // namespace

QColor primaryAt(qreal opacity)
{
    QColor color = QApplication::palette().color(QPalette::WindowText);
    // Example: 0.55 becomes an alpha of about 140 out of 255.
    color.setAlphaF(opacity);
    return color;
}

QString quietColor()
{
    const QColor color = quiet();
    // Written with the alpha as an integer from 0 to 255, which Qt style sheets take in rgba().
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QLabel *symbolLabel(const QString &symbol, int points, QWidget *parent)
{
    return symbolLabel(symbol, points, quiet(), parent);
}

QLabel *symbolLabel(const QString &symbol, int points, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Named after its symbol, so findChild can find it by that name.
    label->setObjectName(symbol);
    setSymbol(label, symbol, points, color);
    // Fixed to a square of the pixmap's size, so layouts neither stretch nor clip it.
    label->setFixedSize(points, points);
    return label;
}

void setSymbol(QLabel *label, const QString &symbol, int points, const QColor &color)
{
    label->setPixmap(Symbols::icon(symbol, color, points).pixmap(points, points));
}

RoundedFill::RoundedFill(qreal radius, QColor fill, QWidget *parent)
    : QWidget(parent), m_radius(radius), m_fill(std::move(fill))
{
}

void RoundedFill::setFill(const QColor &fill)
{
    m_fill = fill;
    update();
}

void RoundedFill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill);
    const QRectF box = rect();
    // A negative radius uses half the shorter side. Example: an 80 by 24 box gets radius 12, a
    // capsule.
    const qreal radius = m_radius < 0 ? std::min(box.width(), box.height()) / 2 : m_radius;
    painter.drawRoundedRect(box, radius, radius);
}

} // namespace DuzaZiver::ReaderLook
