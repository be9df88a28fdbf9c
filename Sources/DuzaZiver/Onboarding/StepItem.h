#pragma once
// A step of the welcome tour, the base of the eight. Each is made when its
// step comes and deleted when its leave ends; its demonstrations run on the
// engine clock from arrival and stop when it starts to leave. Each step has
// its own file, named after it (WelcomeStep … DoneStep).

#include "Onboarding/OnboardingKit.h"

#include "Engine/EngineClock.h"

#include <QPointer>

namespace DuzaZiver {

class AppModel;

class StepItem : public PaintedItem {
    Q_OBJECT
public:
    StepItem(int step, AppModel &model, QGraphicsItem *parent = nullptr);
    ~StepItem() override;
    int step() const { return m_step; }
    // On screen: entrances and demonstrations start.
    virtual void arrive();
    // Starts to leave: demonstrations stop.
    void leave();
    bool leaving() const { return m_token->isCancelled(); }
    // A key the tour did not use; true when the step took it.
    virtual bool takeKey(QKeyEvent *) { return false; }
    StepTitle *heading() const { return m_title; }

    // The transition's share of the placement, set by the tour.
    qreal slide = 0;
    qreal transitionScale = 1;

signals:
    void resized();

protected:
    Velk::EngineClock &clock() const;
    double now() const; // seconds since 2001
    // Items one under another, centred, `spacing` apart; sets the size.
    void stack(const QList<PaintedItem *> &items, qreal spacing);
    QColor accentColor() const;

    AppModel &m_model;
    Velk::CancelToken m_token = std::make_shared<Velk::TaskToken>();
    StepTitle *m_title = nullptr;

private:
    int m_step;
};

// Makes the step for a step number; 7 and anything outside 0 to 6 is Done.
StepItem *makeStep(int step, AppModel &model, bool reduceMotion);

// What the steps' drawings and motions share.
namespace Steps {

// A spring from 0 to 1 that starts after `delay` and feeds `apply`.
void springAfter(QObject *owner, double delay, double response, double damping, std::function<void(qreal)> apply);
// The same on an easing curve of `duration` seconds.
void easeAfter(QObject *owner, double delay, double duration, const QEasingCurve &curve, std::function<void(qreal)> apply);
// Sets the alpha, where the look's withAlpha multiplies it.
QColor withAlpha(QColor color, qreal alpha);
qreal lerp(qreal a, qreal b, qreal k);
// Text drawn straight, left or centred in `rect`.
void text(QPainter &p, const QRectF &rect, const QString &words, const QFont &font, const QColor &color,
          Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);
void drawCheckCircle(QPainter &p, const QRectF &r, const QColor &fill);
QPainterPath capsule(const QRectF &r);
// A row of the miniature inbox, in the Split and Keys steps.
constexpr qreal miniRowHeight = 40;

} // namespace Steps

} // namespace DuzaZiver
