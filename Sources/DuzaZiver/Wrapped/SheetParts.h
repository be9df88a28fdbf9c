#pragma once
// What the two sheets share: a store read on a pool thread, awaited on the
// main thread (the read holds the store, never a view, so a view closed
// meanwhile costs nothing), and their labels and accent buttons.

#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <memory>

class QLabel;
class QWidget;

namespace DuzaZiver {

QLabel *sheetLabel(const QString &text, qreal points, QFont::Weight weight, QWidget *parent, bool secondary = false);
QString accentButtonStyle(const QColor &accent);
// The card on a frame that casts a shadow below it.
QWidget *withShadow(QWidget *card, qreal opacity, qreal radius, qreal down);

// The sheets' store reads run here, not on the global pool: the raster
// painter hands parts of large fills to the global pool and waits for them
// on the main thread, so reads that filled it (a period picked several
// times over a big mailbox) would hold up every frame until one ended.
QThreadPool &sheetReads();

// Call it in a statement of its own and co_await the future it returns:
// GCC 12 destroys a capturing lambda written inside a co_await expression
// twice, which releases the captured store and strings one time too many.
// The future finishes on the main thread's event loop, never before the
// await: a sheet's first load then ends after whoever made it connected.
template <typename T, typename Read>
QFuture<T> readOnPool(Read read)
{
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    sheetReads().start([promise, read = std::move(read)]() mutable {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [promise, value = read()]() mutable {
                promise->addResult(std::move(value));
                promise->finish();
            },
            Qt::QueuedConnection);
    });
    return future;
}

} // namespace DuzaZiver
