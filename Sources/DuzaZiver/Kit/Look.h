#pragma once
// How the main window's views draw: sizes in points (one point is one
// device-independent pixel), fonts through one helper, the text styles and
// the accent. Views read the accent here each time they are built or paint.

#include "Model/Theme.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

namespace DuzaZiver {

class Preferences;

namespace Look {

// The system font at `points` (12.5 occurs, so not setPixelSize, which takes
// whole pixels).
QFont font(qreal points, QFont::Weight weight = QFont::Normal);
// The system's fixed-pitch font at `points`: sign-in codes.
QFont codeFont(qreal points, QFont::Weight weight = QFont::Normal);
// The same, for painting on `device`: an exported image has a DPI of its
// own, and a font sized for the screen would come out smaller there.
QFont font(qreal points, QFont::Weight weight, const QPaintDevice *device);
QFont codeFont(qreal points, QFont::Weight weight, const QPaintDevice *device);

QColor primary(const QPalette &palette);
QColor secondary(const QPalette &palette); // text at 50 %
QColor tertiary(const QPalette &palette);  // text at 26 %
QColor primaryAt(const QPalette &palette, qreal opacity);
QColor withAlpha(QColor color, qreal opacity);

// The one accessor for the accent: the stored theme's colour and its deep
// shade (text on accent-tinted or neutral backgrounds).
QColor accent(const Preferences &preferences);
QColor accentDeep(const Preferences &preferences);

QColor orange();
QColor green();
QColor blue();

// The palette with the accent as its selection colour (Qt 6.4 has no
// Accent role).
QPalette tinted(QPalette palette, const QColor &accent);

} // namespace Look

// A hairline between parts of a view, in text at 12 %: a plain QFrame line
// is full text colour, far heavier than a divider.
class Divider final : public QWidget {
public:
    explicit Divider(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace DuzaZiver
