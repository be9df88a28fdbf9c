#include "Snapshot/Snapshot.h"

#include "Snapshot/AppIconArt.h"
#include "Wrapped/SheetParts.h"

#include <QBuffer>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QQuickWidget>
#include <QSaveFile>
#include <QtMath>
#include <QWebEngineView>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace DuzaZiver::Snapshot {

namespace {

void collectWebViews(QWidget *widget, QList<QWebEngineView *> &found)
{
    // Hidden widgets stay in the tree: only what is on screen counts.
    if (!widget->isVisible())
        return;
    if (auto *view = qobject_cast<QWebEngineView *>(widget))
        found.append(view);
    for (QObject *child : widget->children()) {
        if (auto *childWidget = qobject_cast<QWidget *>(child); childWidget && !childWidget->isWindow())
            collectWebViews(childWidget, found);
    }
}

// The page as the view last drew it. In Qt 6.4 a web view draws through a
// QQuickWidget that is its focus proxy; a grab of the window leaves that
// area empty or black.
std::optional<QImage> pageImage(QWebEngineView *view)
{
    auto *quick = qobject_cast<QQuickWidget *>(view->focusProxy());
    if (!quick)
        return std::nullopt;
    QImage page = quick->grabFramebuffer();
    if (page.isNull())
        return std::nullopt;
    // The page has no background of its own, and the frame buffer may come
    // as RGB32 while holding alpha: read as RGB32 its clear parts go black.
    if (page.format() == QImage::Format_RGB32)
        page.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
    return page;
}

// What lies behind the view, drawn over the view's place in the grab: the
// grab also holds the view's render widget as it last painted itself, and
// with the software scene graph that paint can keep colours from before
// the page's background arrived (white where the page is clear). The
// page's frame buffer is drawn fresh, so it goes over its ancestors alone.
void drawBehind(QPainter &painter, QWebEngineView *view, QWidget *window, const QRect &place)
{
    QList<QWidget *> ancestors;
    for (QWidget *widget = view->parentWidget(); widget; widget = widget->parentWidget()) {
        ancestors.prepend(widget);
        if (widget == window)
            break;
    }
    for (QWidget *widget : ancestors) {
        const QRect own(widget->mapFrom(window, place.topLeft()), place.size());
        widget->render(&painter, place.topLeft(), QRegion(own),
                       widget == window ? QWidget::DrawWindowBackground : QWidget::RenderFlags());
    }
}

// Widgets stacked over the view (later siblings of the view or of one of
// its ancestors, lowest first) that reach into its place: a palette or a
// notice over the reader.
QList<QWidget *> widgetsOver(QWidget *view, QWidget *window, const QRect &place)
{
    QList<QWidget *> found;
    for (QWidget *below = view; below != window; below = below->parentWidget()) {
        const QObjectList &siblings = below->parentWidget()->children();
        for (qsizetype i = siblings.indexOf(below) + 1; i < siblings.size(); ++i) {
            auto *over = qobject_cast<QWidget *>(siblings[i]);
            if (over && !over->isWindow() && over->isVisible() &&
                QRect(over->mapTo(window, QPoint(0, 0)), over->size()).intersects(place))
                found.append(over);
        }
    }
    return found;
}

std::optional<QByteArray> encodePng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return std::nullopt;
    return bytes;
}

} // namespace

QList<QWebEngineView *> webViews(QWidget *widget)
{
    QList<QWebEngineView *> found;
    if (widget)
        collectWebViews(widget, found);
    return found;
}

std::optional<QImage> capture(QWidget *window)
{
    if (!window || window->size().isEmpty())
        return std::nullopt;
    // grab() draws at the widget's own pixel ratio, the screen's.
    QImage image = window->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return std::nullopt;
    QPainter painter(&image);
    for (QWebEngineView *view : webViews(window)) {
        const std::optional<QImage> page = pageImage(view);
        if (!page)
            continue; // the view keeps what the grab drew there
        const QRect place(view->mapTo(window, QPoint(0, 0)), view->size());
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        drawBehind(painter, view, window, place);
        painter.drawImage(QRectF(place), *page, QRectF(page->rect()));
        // What lies over the view is drawn again over its page.
        for (QWidget *over : widgetsOver(view, window, place))
            over->render(&painter, over->mapTo(window, QPoint(0, 0)), QRegion(), QWidget::DrawChildren);
    }
    painter.end();
    return image;
}

QCoro::Task<bool> save(QWidget *window, QString path)
{
    const std::optional<QImage> image = capture(window);
    if (!image)
        co_return false;
    // A window-sized PNG takes longer to encode than to capture: the main
    // thread only waits for it.
    QFuture<bool> writing = readOnPool<bool>([image = *image, path] {
        const std::optional<QByteArray> png = encodePng(image);
        return png && writeFile(path, *png);
    });
    co_return co_await writing;
}

QCoro::Task<> pause(double seconds)
{
    const auto wait = std::chrono::milliseconds(qRound64(std::max(0.0, seconds) * 1000));
    auto sleeping = QCoro::sleepFor(wait); // named: g++ 12 destroys a temporary awaiter twice
    co_await sleeping;
}

bool writeIcon(const QString &path, const QColor &accent)
{
    const QImage image = AppIconArt::render(accent);
    if (image.isNull())
        return false;
    const std::optional<QByteArray> png = encodePng(image);
    return png && writeFile(path, *png);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool showsContent(const QImage &image, const QRect &rect)
{
    const qreal ratio = image.devicePixelRatio();
    const QRect pixels = QRect(QPoint(qFloor(rect.left() * ratio), qFloor(rect.top() * ratio)),
                               QSize(qFloor(rect.width() * ratio), qFloor(rect.height() * ratio)))
                             .intersected(image.rect());
    if (pixels.isEmpty())
        return false;
    const QImage part = image.copy(pixels).convertToFormat(QImage::Format_ARGB32);
    QHash<QRgb, qint64> counts;
    for (int y = 0; y < part.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(part.constScanLine(y));
        for (int x = 0; x < part.width(); ++x)
            ++counts[row[x]];
    }
    qint64 commonest = 0;
    for (const qint64 count : counts)
        commonest = std::max(commonest, count);
    const qint64 total = qint64(part.width()) * part.height();
    return (total - commonest) * 50 >= total;
}

} // namespace DuzaZiver::Snapshot
