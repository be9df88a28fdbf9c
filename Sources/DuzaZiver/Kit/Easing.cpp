/*
 * Builds three cubic Bézier easing curves, and a coroutine that waits on the engine clock before
 * calling back.
 */
#include "Kit/Easing.h"

#include <QPointF>

namespace DuzaZiver {

namespace {

QEasingCurve bezier(qreal x1, qreal y1, qreal x2, qreal y2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The segment ends at (1, 1); the spline starts at (0, 0), so only the two control points
    // differ between the eases.
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}

} // namespace

namespace Ease {
QEasingCurve inOut() { return bezier(0.42, 0, 0.58, 1); }
QEasingCurve out() { return bezier(0, 0, 0.58, 1); }
QEasingCurve in() { return bezier(0.42, 0, 1, 1); }
} // namespace Ease

QCoro::Task<> runAfter(Velk::EngineClock &clock, double seconds, Velk::CancelToken token, std::function<void()> then)
{
    auto wait = clock.sleep(seconds, token);
    co_await wait;
    // The token is checked after the wait, so cancelling it during the sleep skips `then`; a null
    // token counts as never cancelled.
    if (token && token->isCancelled())
        co_return;
    then();
}

} // namespace DuzaZiver
