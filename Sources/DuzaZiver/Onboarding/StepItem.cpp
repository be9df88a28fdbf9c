/*
 * Holds the helpers the tour steps share and their base, StepItem. springAfter and easeAfter put a
 * pause before an animation inside a sequential group owned by the caller's object; the group
 * deletes itself when it stops. The other helpers are drawing helpers. StepItem keeps the model
 * and a cancel token that leave() and the destructor cancel, so coroutines waiting with it stop.
 * stack() sizes a step from its items. makeStep maps each step number to its concrete step.
 */
#include "Onboarding/StepItem.h"

#include "Kit/Points.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Onboarding/AIStep.h"
#include "Onboarding/AccountsStep.h"
#include "Onboarding/AlertsStep.h"
#include "Onboarding/DoneStep.h"
#include "Onboarding/KeysStep.h"
#include "Onboarding/PrivacyStep.h"
#include "Onboarding/SplitStep.h"
#include "Onboarding/WelcomeStep.h"

#include <QPainter>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>

#include <cmath>

namespace DuzaZiver {

namespace Steps {

void springAfter(QObject *owner, double delay, double response, double damping, std::function<void(qreal)> apply)
{
    auto *group = new QSequentialAnimationGroup(owner);
    // The delay in seconds becomes rounded milliseconds: 0.15 gives 150.
    group->addPause(int(std::lround(delay * 1000)));
    // The spring has no parent; the group takes ownership when it is added, so the two are deleted
    // together.
    auto *spring = new SpringAnimation(response, damping);
    spring->setRange(0, 1);
    // The owner is the connection's context, so apply isn't called after the owner is gone.
    QObject::connect(spring, &SpringAnimation::valueChanged, owner, std::move(apply));
    group->addAnimation(spring);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void easeAfter(QObject *owner, double delay, double duration, const QEasingCurve &curve, std::function<void(qreal)> apply)
{
    auto *group = new QSequentialAnimationGroup(owner);
    group->addPause(int(std::lround(delay * 1000)));
    auto *ease = new QVariantAnimation;
    ease->setDuration(int(std::lround(duration * 1000)));
    ease->setEasingCurve(curve);
    ease->setStartValue(0.0);
    ease->setEndValue(1.0);
    // The animation reports values as QVariant, converted here to a real in 0 to 1, apart from any
    // overshoot the easing curve gives.
    QObject::connect(ease, &QVariantAnimation::valueChanged, owner, [apply = std::move(apply)](const QVariant &v) { apply(v.toReal()); });
    group->addAnimation(ease);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

QColor withAlpha(QColor color, qreal alpha)
{
    // Alpha is clamped, so overshooting springs can't set it outside 0 to 1.
    color.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    return color;
}

// k = 0 gives a and k = 1 gives b. k outside that range extrapolates, for example lerp(3.4, 1,
// 1.1) = 0.76.
qreal lerp(qreal a, qreal b, qreal k) { return a + (b - a) * k; }

void text(QPainter &p, const QRectF &rect, const QString &words, const QFont &font, const QColor &color,
          Qt::Alignment alignment)
{
    p.setFont(font);
    p.setPen(color);
    p.drawText(rect, int(alignment), words);
}

void drawCheckCircle(QPainter &p, const QRectF &r, const QColor &fill)
{
    // The symbol's size is the rect's width truncated to an int. A painter without a device uses a
    // pixel ratio of 1.
    p.drawPixmap(r.toRect(), Points::symbol(fill, QChar(0x2713), int(r.width()), p.device() ? p.device()->devicePixelRatioF() : 1.0));
}

// A radius of half the height gives semicircular ends.
QPainterPath capsule(const QRectF &r) { return Tour::rounded(r, r.height() / 2); }

} // namespace Steps

StepItem::StepItem(int step, AppModel &model, QGraphicsItem *parent)
    : PaintedItem(QSizeF(), {}, parent), m_model(model), m_step(step)
{
}

// Cancelling on destruction lets coroutines still holding the token see it and return.
StepItem::~StepItem() { m_token->cancel(); }

void StepItem::arrive()
{
    if (m_title)
        m_title->show();
}

void StepItem::leave() { m_token->cancel(); }

Velk::EngineClock &StepItem::clock() const { return m_model.engine().clock(); }

double StepItem::now() const { return tourTime(clock().now()); }

QColor StepItem::accentColor() const { return Tour::accent(m_model.preferences()); }

void StepItem::stack(const QList<PaintedItem *> &items, qreal spacing)
{
    qreal width = 0, height = 0;
    for (PaintedItem *item : items) {
        width = std::max(width, item->size().width());
        height += item->size().height();
    }
    // n items have n − 1 gaps, and the max keeps an empty list from subtracting spacing. Heights
    // of 80, 120 and 32 with a spacing of 30 give 292.
    height += spacing * std::max<qsizetype>(0, items.size() - 1);
    setSize(QSizeF(width, height));
    qreal y = 0;
    for (PaintedItem *item : items) {
        item->setPos((width - item->size().width()) / 2, y);
        y += item->size().height() + spacing;
    }
    // The signal is sent after the size and positions are set.
    emit resized();
}

StepItem *makeStep(int step, AppModel &model, bool reduceMotion)
{
    // Numbers 0 to 6 pick their own steps, and every other number falls to Done.
    switch (step) {
    case 0: return new WelcomeStep(model, reduceMotion);
    case 1: return new AccountsStep(model);
    case 2: return new PrivacyStep(model, reduceMotion);
    case 3: return new SplitStep(model);
    case 4: return new KeysStep(model);
    case 5: return new AIStep(model);
    case 6: return new AlertsStep(model);
    default: return new DoneStep(model);
    }
}

} // namespace DuzaZiver
