#pragma once
// What the reader's widgets share of the look: the quiet text colour and
// symbols drawn as pixmaps. The window builds its content anew when the
// look flips, so reading the application palette once is enough.

#include <QString>

class QLabel;
class QWidget;

namespace DuzaZiver::ReaderLook {

// Secondary text, as a style sheet colour: the text colour at 55 %. The
// style's "mid" is a frame shade, nearly the window colour in the dark look.
QString quietColor();
// A label showing `symbol` `points` high in the quiet colour: emoji need a
// font the system may lack, and show as empty boxes without one.
QLabel *symbolLabel(const QString &symbol, int points, QWidget *parent);

} // namespace DuzaZiver::ReaderLook
