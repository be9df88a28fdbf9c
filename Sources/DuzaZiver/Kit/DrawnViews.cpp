/*
 * Paints the avatar, the layout miniature and the logo. Each paintEvent builds a painter and
 * forwards to a static paint() that takes the box and colours, so the same drawing can go to any
 * QPainter. Private helpers fill rounded rectangles, outline them from inside and make the
 * vertical gradient.
 */
#include "Kit/DrawnViews.h"

#include "Model/Avatar.h"
#include "Model/Mark.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace DuzaZiver {

namespace {

// Sets the alpha outright, replacing the colour's own; Look::withAlpha multiplies it instead.
QColor withAlpha(QColor color, qreal opacity)
{
    color.setAlphaF(opacity);
    return color;
}

// A colour's gradient: a touch lighter at the top, a touch darker below.
QLinearGradient gradientOf(const QColor &color, const QRectF &box)
{
    QLinearGradient gradient(box.topLeft(), box.bottomLeft());
    // lighter(118) is 18% brighter at the top; darker(108) is slightly darker at the bottom.
    gradient.setColorAt(0, color.lighter(118));
    gradient.setColorAt(1, color.darker(108));
    return gradient;
}

// A rounded rectangle outlined inside its edge.
void strokeInside(QPainter &painter, const QRectF &box, qreal radius, const QColor &color, qreal width)
{
    painter.setPen(QPen(color, width));
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so insetting by half its width keeps the whole stroke inside
    // the box. The radius shrinks by the same amount so the curve stays concentric: width 2,
    // radius 7, inset 1, radius 6.
    const qreal half = width / 2;
    painter.drawRoundedRect(box.adjusted(half, half, -half, -half), radius - half, radius - half);
}

void fill(QPainter &painter, const QRectF &box, qreal radius, const QBrush &brush)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(brush);
    painter.drawRoundedRect(box, radius, radius);
}

} // namespace

AvatarView::AvatarView(QString name, QString address, int size, QWidget *parent)
    : QWidget(parent), m_name(std::move(name)), m_address(std::move(address)), m_size(size)
{
    setFixedSize(size, size);
}

void AvatarView::paint(QPainter &painter, const QRectF &box, const QString &name, const QString &address)
{
    // save() and restore() leave the caller's painter as it was, which matters when drawing into a
    // shared image.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The colour is keyed by the address, or by the name when the address is empty, so a sender
    // keeps one colour wherever it appears.
    const QColor color = Avatar::color(address.isEmpty() ? name : address);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradientOf(color, box));
    painter.drawEllipse(box);
    QFont font = QApplication::font();
    // Initials are 38% of the box height and at least 1 pixel: a 40-pixel box gives round(15.2),
    // so 15.
    font.setPixelSize(std::max(1, qRound(box.height() * 0.38)));
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, Avatar::initials(name, address));
    painter.restore();
}

void AvatarView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, QRectF(0, 0, m_size, m_size), m_name, m_address);
}

LayoutThumbnail::LayoutThumbnail(WindowLayout::Case layout, bool selected, QColor accent, QWidget *parent)
    : QWidget(parent), m_layout(layout), m_selected(selected), m_accent(std::move(accent))
{
    // Fixed to the 92 by 60 frame that paint() always draws.
    setFixedSize(92, 60);
}

void LayoutThumbnail::setSelected(bool selected)
{
    // An unchanged value skips the repaint.
    if (selected == m_selected)
        return;
    m_selected = selected;
    update();
}

void LayoutThumbnail::paint(QPainter &painter, const QPalette &palette, WindowLayout::Case layout, bool selected,
                            const QColor &accent)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor label = palette.color(QPalette::WindowText);
    const QColor line = withAlpha(label, 0.16);
    const QColor bar = selected ? withAlpha(accent, 0.85) : withAlpha(label, 0.22);
    const QColor sidebar = withAlpha(label, 0.10);
    // The frame is fixed at 92 by 60 whatever the size of the device being painted on.
    const QRectF frame(0, 0, 92, 60);
    fill(painter, frame, 7, palette.color(QPalette::Base));

    const QRectF inner = frame.adjusted(5, 5, -5, -5);
    // A sidebar 14 wide over the full inner height; the list starts 2 to its right.
    fill(painter, QRectF(inner.left(), inner.top(), 14, inner.height()), 2, sidebar);
    const qreal left = inner.left() + 14 + 2;
    // Draws `count` bars spaced 2 apart and returns the bottom of the last one. Example: y 5,
    // three bars of height 4, so bars at 5, 11 and 17, returning 5 + 18 - 2 = 21.
    const auto bars = [&](qreal x, qreal y, qreal width, int count, qreal height) {
        for (int i = 0; i < count; ++i)
            fill(painter, QRectF(x, y + i * (height + 2), width, height), 1.5, bar);
        return y + count * (height + 2) - 2;
    };
    const auto reader = [&](const QRectF &box) { strokeInside(painter, box, 2, line, 1); };
    switch (layout) {
    case WindowLayout::columns:
        bars(left, inner.top(), 24, 5, 5);
        reader(QRectF(left + 24 + 2, inner.top(), inner.right() - left - 26, inner.height()));
        break;
    case WindowLayout::stacked: {
        // The stacked reader starts 2 below the last bar, at 23 in the example above, and fills
        // down to the inner bottom.
        const qreal below = bars(left, inner.top(), inner.right() - left, 3, 4) + 2;
        reader(QRectF(left, below, inner.right() - left, inner.bottom() - below));
        break;
    }
    // Focus shows the list alone, with no reader pane.
    case WindowLayout::focus:
        bars(left, inner.top(), inner.right() - left, 6, 4);
        break;
    }

    // Selected gets a 2-pixel accent outline; otherwise a 1-pixel outline in the faint line
    // colour.
    if (selected)
        strokeInside(painter, frame, 7, accent, 2);
    else
        strokeInside(painter, frame, 7, line, 1);
    painter.restore();
}

void LayoutThumbnail::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, palette(), m_layout, m_selected, m_accent);
}

VelkMark::VelkMark(int size, bool outlined, QColor accent, QWidget *parent)
    : QWidget(parent), m_size(size), m_outlined(outlined), m_accent(std::move(accent))
{
    setFixedSize(size, size);
}

void VelkMark::paint(QPainter &painter, const QRectF &box, bool outlined, const QColor &accent)
{
    // Forwards unchanged to Mark::paint.
    Mark::paint(painter, box, outlined, accent);
}

void VelkMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, QRectF(0, 0, m_size, m_size), m_outlined, m_accent);
}

} // namespace DuzaZiver
