/*
 * placedFrame is pure geometry: it caps a frame size to the free area, centres it on a point, then
 * clamps it inside. placeNewWindow finds the screen and the main window's frame margins, places
 * the framed size, then resizes and moves the window to match.
 */
#include "Shell/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace DuzaZiver {

QRect placedFrame(QSize frame, const QRect &free, QPoint centre)
{
    const QSize size = frame.boundedTo(free.size());
    QRect placed(centre - QPoint(size.width() / 2, size.height() / 2), size);
    // QRect's right edge is inclusive, hence the +1. For example, with free 0 to 1919, width 800
    // and centre x 100, left is -300 and clamps to 0.
    placed.moveLeft(std::clamp(placed.left(), free.left(), free.right() + 1 - placed.width()));
    placed.moveTop(std::clamp(placed.top(), free.top(), free.bottom() + 1 - placed.height()));
    return placed;
}

void placeNewWindow(QWidget *window, const QWidget *over)
{
    // This attribute is set once the window has been shown or hidden explicitly, so the user's
    // earlier placement is left untouched.
    if (window->testAttribute(Qt::WA_WState_ExplicitShowHide))
        return;
    const bool overShown = over && over->isVisible();
    QScreen *screen = overShown ? over->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The window manager's frame is known only once a window is up: the
    // main window's stands for the new one's.
    QMargins frame;
    if (overShown) {
        const QRect inner = over->geometry();
        const QRect outer = over->frameGeometry();
        frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    }
    const QRect free = screen->availableGeometry();
    const QRect placed = placedFrame(window->size().grownBy(frame), free,
                                     overShown ? over->frameGeometry().center() : free.center());
    // Back to the client size, but never below the window's minimum size.
    window->resize(placed.size().shrunkBy(frame).expandedTo(window->minimumSize()));
    // A window's position is its frame's.
    window->move(placed.topLeft());
}

} // namespace DuzaZiver
