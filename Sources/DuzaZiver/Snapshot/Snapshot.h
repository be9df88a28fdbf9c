#pragma once
// The screenshot harness: a scripted run through the main screens of the
// demo mailbox that writes one PNG per screen into a folder and ends the
// program, and the pieces under it: a window captured with the pages of
// its web views drawn in, a wait that keeps the event loop running, and
// the application icon written as a PNG file. Main thread only.

#include "Shell/Harness.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QWebEngineView;
class QWidget;

namespace DuzaZiver {

class AppModel;

namespace Snapshot {

using ShellHooks = HarnessShellHooks;

// Starts the run on the running model and returns at once. The run ends by
// calling `quit`: with 1 when an image that should have been written was
// not (its name went to standard error), else 0. Its "INVITE" and "LAYOUT"
// lines go to standard output.
void run(const QString &directory, ShellHooks hooks);

// The web views in the widget's tree, the widget first, depth-first in
// child order; hidden ones and those inside hidden widgets are left out.
QList<QWebEngineView *> webViews(QWidget *widget);

// The window's client area as it draws itself, at the screen's pixel
// ratio, with each web view's page laid over its place; none when the
// window cannot be drawn.
std::optional<QImage> capture(QWidget *window);
// capture() written as a PNG file (replacing one of the same name); false
// when nothing was written.
QCoro::Task<bool> save(QWidget *window, QString path);

// Suspends the calling coroutine for that long; the event loop runs on.
QCoro::Task<> pause(double seconds);

// The icon art as a 1024 by 1024 PNG file; false when nothing was written.
bool writeIcon(const QString &path, const QColor &accent);

// run() and writeIcon(), for the launch.
Harness harness();

// Bytes written whole or not at all.
bool writeFile(const QString &path, const QByteArray &bytes);

// Whether `rect` (in points: the image's pixel ratio applies) shows
// something: at least 2 % of its pixels differ from the colour most of
// them have.
bool showsContent(const QImage &image, const QRect &rect);

} // namespace Snapshot
} // namespace DuzaZiver
