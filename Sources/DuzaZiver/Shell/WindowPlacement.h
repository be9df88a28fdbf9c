#pragma once
// Where a window that opens goes. Left to itself the window manager may put
// part of it under a panel at the screen's edge: it goes over the main
// window, whole inside the free part of that window's screen.

#include <QPoint>
#include <QRect>

class QWidget;

namespace DuzaZiver {

// The frame's place: centred on `centre`, moved in to lie whole inside
// `free`, and no larger than it.
QRect placedFrame(QSize frame, const QRect &free, QPoint centre);

// Before its first showing: `window` over `over` (or in the middle of the
// screen without it), inside the screen's available geometry. A window
// shown before keeps the place the user gave it.
void placeNewWindow(QWidget *window, const QWidget *over);

} // namespace DuzaZiver
