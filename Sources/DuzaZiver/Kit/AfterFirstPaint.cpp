/*
 * Three one-shot helpers put off a callback until a widget has painted once, and each is owned by
 * that widget as its parent. AfterFirstPaint filters the widget's events and, on the first Paint,
 * queues the callback, then deletes itself. AfterFirstQuiet and AfterFirstIdle each create an
 * AfterFirstPaint whose callback installs them as application-wide event filters and starts a
 * single-shot timer. Later input, or any event at all, pushes the deadline back. When the deadline
 * passes, the callback runs once, the filter is removed and the object deletes itself.
 */
#include "Kit/AfterFirstPaint.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace DuzaZiver {

AfterFirstPaint::AfterFirstPaint(QWidget *widget, std::function<void()> then) : QObject(widget), m_then(std::move(then))
{
    widget->installEventFilter(this);
}

bool AfterFirstPaint::eventFilter(QObject *, QEvent *event)
{
    if (event->type() == QEvent::Paint && m_then) {
        // std::exchange empties m_then at once, so further paints before the queued call runs find
        // it empty and queue nothing. Queuing makes `then` run only after the current paint has
        // been handled.
        QMetaObject::invokeMethod(
            this,
            [this, then = std::exchange(m_then, {})] {
                then();
                deleteLater();
            },
            Qt::QueuedConnection);
    }
    // False lets every event, the paint included, reach the widget untouched.
    return false;
}

AfterFirstQuiet::AfterFirstQuiet(QWidget *widget, int quietMs, std::function<void()> then)
    : QObject(widget), m_then(std::move(then))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(quietMs);
    connect(&m_quiet, &QTimer::timeout, this, &AfterFirstQuiet::run);
    // The QPointer guards the case where soon() already ran and deleted this object before the
    // first paint arrived.
    new AfterFirstPaint(widget, [self = QPointer<AfterFirstQuiet>(this)] {
        // An empty m_then means run() has already happened, so the filter and timer are not set up
        // again.
        if (!self || !self->m_then)
            return;
        qApp->installEventFilter(self);
        self->m_quiet.start();
    });
}

void AfterFirstQuiet::soon()
{
    // Queued, so run() happens in the next pass of the event loop; run()'s empty-m_then check
    // makes a second soon(), or a later timeout, do nothing.
    QMetaObject::invokeMethod(this, &AfterFirstQuiet::run, Qt::QueuedConnection);
}

bool AfterFirstQuiet::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
        // Restarting the single-shot timer moves the deadline to quietMs after the latest key,
        // click or wheel; mouse moves and other events do not delay it.
        m_quiet.start();
        break;
    default:
        break;
    }
    return false;
}

void AfterFirstQuiet::run()
{
    if (!m_then)
        return;
    m_quiet.stop();
    qApp->removeEventFilter(this);
    // m_then is emptied before the call, so run() entered again from inside the callback returns
    // early.
    std::exchange(m_then, {})();
    deleteLater();
}

AfterFirstIdle::AfterFirstIdle(QWidget *widget, int idleMs, std::function<void()> then)
    : QObject(widget), m_idleMs(idleMs), m_then(std::move(then))
{
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, &AfterFirstIdle::check);
    new AfterFirstPaint(widget, [self = QPointer<AfterFirstIdle>(this)] {
        if (!self || !self->m_then)
            return;
        qApp->installEventFilter(self);
        // Only the elapsed timer is reset per event; the single-shot timer keeps its interval and
        // check() recomputes what remains.
        self->m_sinceEvent.start();
        self->m_idle.start(self->m_idleMs);
    });
}

bool AfterFirstIdle::eventFilter(QObject *watched, QEvent *)
{
    // Only noted here: a timer started again at every event would cost
    // each of them more than the note.
    if (watched != &m_idle)
        m_sinceEvent.start();
    return false;
}

void AfterFirstIdle::check()
{
    if (!m_then)
        return;
    const qint64 idle = m_sinceEvent.elapsed();
    // Example: idleMs 500, last event 200 ms ago, so the timer restarts for 300 ms and check()
    // runs again then.
    if (idle < m_idleMs) {
        m_idle.start(int(m_idleMs - idle));
        return;
    }
    qApp->removeEventFilter(this);
    std::exchange(m_then, {})();
    deleteLater();
}

} // namespace DuzaZiver
