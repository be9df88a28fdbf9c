#pragma once
// Sizes in the design are logical pixels. A font of so many pixels is set as
// points for the widget's screen, since QFont::setPixelSize takes whole
// pixels only (11.5 would become 11).

#include <QColor>
#include <QFont>
#include <QPixmap>

class QWidget;

namespace DuzaZiver::Points {

QFont font(const QWidget *widget, qreal pixels, QFont::Weight weight = QFont::Normal);
// Sets the widget's own font to that size and weight.
void setFont(QWidget *widget, qreal pixels, QFont::Weight weight = QFont::Normal);

// A filled circle with a white glyph: the small status symbols of the
// setup views (check, warning, question, stop).
QPixmap symbol(QColor fill, QChar glyph, int pixels, qreal devicePixelRatio = 1.0);

// The program's mark at this size.
QPixmap mark(int pixels, qreal devicePixelRatio = 1.0);

} // namespace DuzaZiver::Points
