#pragma once
// Work put off until a window is on screen: once its first paint has been
// handled, or then once keys and pointer have rested, or once nothing at
// all has happened for a while.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class QWidget;

namespace DuzaZiver {

// Runs `then` once, after the widget's first paint has been handled. Owned
// by the widget.
class AfterFirstPaint final : public QObject {
public:
    AfterFirstPaint(QWidget *widget, std::function<void()> then);
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void()> m_then;
};

// Runs `then` once, after the widget's first paint, when keys and pointer
// have been left alone for `quietMs`; or in the next pass after `soon()`.
// Owned by the widget.
class AfterFirstQuiet final : public QObject {
public:
    AfterFirstQuiet(QWidget *widget, int quietMs, std::function<void()> then);

    void soon();
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void run();

    QTimer m_quiet;
    std::function<void()> m_then;
};

// Runs `then` once, after the widget's first paint, when the main thread
// has handled no event for `idleMs`: work that would hold up a page of
// rows, an animation's frame or a key waits for a moment with none.
// Owned by the widget.
class AfterFirstIdle final : public QObject {
public:
    AfterFirstIdle(QWidget *widget, int idleMs, std::function<void()> then);
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void check();

    int m_idleMs;
    QElapsedTimer m_sinceEvent;
    QTimer m_idle;
    std::function<void()> m_then;
};

} // namespace DuzaZiver
