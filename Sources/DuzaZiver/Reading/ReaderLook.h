#pragma once
// What the reader's widgets share of the look: the quiet text colour and
// symbols drawn as pixmaps. The window builds its content anew when the
// look flips, so reading the application palette once is enough.

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace DuzaZiver::ReaderLook {

// Secondary text, as a style sheet colour: the text colour at 55 %. The
// style's "mid" is a frame shade, nearly the window colour in the dark look.
QString quietColor();
// A label showing `symbol` `points` high in the quiet colour: emoji need a
// font the system may lack, and show as empty boxes without one.
QLabel *symbolLabel(const QString &symbol, int points, QWidget *parent);
// The same in `color` (the accent): set again when the accent changes.
QLabel *symbolLabel(const QString &symbol, int points, const QColor &color, QWidget *parent);
void setSymbol(QLabel *label, const QString &symbol, int points, const QColor &color);
// The text colour at `opacity`: the fills of cards and chips.
QColor primaryAt(qreal opacity);

// A box that paints a rounded fill behind what it holds. A radius of -1
// rounds the ends fully: a capsule, or a dot when the box is square.
class RoundedFill final : public QWidget {
public:
    RoundedFill(qreal radius, QColor fill, QWidget *parent = nullptr);
    void setFill(const QColor &fill);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_radius;
    QColor m_fill;
};

} // namespace DuzaZiver::ReaderLook
