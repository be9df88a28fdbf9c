#pragma once
// The eases the window's reveal and the tour share, and a call after a
// wait on the engine's clock (which the tests move by hand).

#include "Engine/EngineClock.h"

#include <QEasingCurve>

#include <qcoro/qcorotask.h>

#include <functional>

namespace DuzaZiver {

// The eases, as cubic Bézier splines.
namespace Ease {
QEasingCurve inOut(); // 0.42, 0, 0.58, 1
QEasingCurve out();   // 0, 0, 0.58, 1
QEasingCurve in();    // 0.42, 0, 1, 1
} // namespace Ease

// Calls `then` after `seconds` on the clock, unless the token is cancelled
// first.
QCoro::Task<> runAfter(Velk::EngineClock &clock, double seconds, Velk::CancelToken token, std::function<void()> then);

} // namespace DuzaZiver
