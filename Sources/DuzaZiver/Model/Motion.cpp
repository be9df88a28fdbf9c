/*
 * Moves values along a damped spring whose position comes from a closed-form step response rather
 * than stepped integration, so any tick time gives its point directly. Each tick emits the value,
 * and the animation stops itself once settled. A hand-advanced clock lets tests move every running
 * Qt animation in small frames. The reduce-motion check asks the desktop settings portal on the
 * session bus for a GNOME setting first, then a KDE one.
 */
#include "Model/Motion.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <cmath>
#include <optional>

namespace DuzaZiver {

// ---- spring

SpringAnimation::SpringAnimation(double response, double damping, QObject *parent)
    : QAbstractAnimation(parent), m_response(response), m_damping(damping)
{
}

// updateCurrentTime reads these on every tick, so a change while running takes effect at once,
// measured from the same start time.
void SpringAnimation::setSpring(double response, double damping)
{
    m_response = response;
    m_damping = damping;
}

// The value jumps to `from`, so value() reports the start even before the first tick.
void SpringAnimation::setRange(qreal from, qreal to)
{
    m_from = from;
    m_to = to;
    m_value = from;
}

// Restarting resets the current time to 0, and the step response has zero slope there, so the new
// run begins at rest from the present value; any velocity is dropped.
void SpringAnimation::retarget(qreal to)
{
    stop();
    setRange(m_value, to);
    start();
}

// An example with damping 1 and response 0.5: ω ≈ 12.57, so at t = 0.5 the result is 1 − e^−6.28 ·
// 7.28 ≈ 0.986.
qreal SpringAnimation::progress(double response, double damping, double t)
{
    const double omega = 2 * M_PI / response;
    const double zeta = damping;
    // Below 1 the spring is underdamped and oscillates around 1 at frequency wd. Any damping of 1
    // or more takes the critically damped form below, where zeta plays no part.
    if (zeta < 1) {
        const double wd = omega * std::sqrt(1 - zeta * zeta);
        return 1 - std::exp(-zeta * omega * t) * (std::cos(wd * t) + zeta * omega / wd * std::sin(wd * t));
    }
    return 1 - std::exp(-omega * t) * (1 + omega * t);
}

// The speed is a forward difference over one 240 Hz step. Dividing it by ω makes the rest test
// scale with the spring, so fast and slow springs settle at the same relative stillness.
bool SpringAnimation::settled(double response, double damping, double t)
{
    const double step = 1.0 / 240;
    const double x = progress(response, damping, t);
    const double speed = (progress(response, damping, t + step) - x) / step;
    const double omega = 2 * M_PI / response;
    return std::abs(1 - x) < 0.001 && std::abs(speed) / omega < 0.001;
}

// `ms` counts from the start. With duration −1, Qt never ends the animation itself, so this check
// is the only way it stops. It snaps to `m_to`, so the last value emitted is exactly the target.
void SpringAnimation::updateCurrentTime(int ms)
{
    const double t = ms / 1000.0;
    if (settled(m_response, m_damping, t)) {
        m_value = m_to;
        emit valueChanged(m_value);
        stop();
        return;
    }
    // An underdamped spring overshoots, so values can fall outside `from` to `to` for a while.
    m_value = m_from + (m_to - m_from) * progress(m_response, m_damping, t);
    emit valueChanged(m_value);
}

// ---- clock

void ManualAnimationDriver::start()
{
    m_startedAt = m_elapsed;
    QAnimationDriver::start();
}

void ManualAnimationDriver::advanceBy(int ms)
{
    while (ms > 0) {
        // Animations join the clock through a queued call.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        // For example, advanceBy(40) runs frames of 16, 16 and 8 ms. Zero or a negative count does
        // nothing.
        const int frame = std::min(ms, 16);
        m_elapsed += frame;
        ms -= frame;
        advance();
    }
}

// ---- reduce motion

namespace {

std::optional<QVariant> portalSetting(const QString &group, const QString &key)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage read = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                       QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.portal.Settings"),
                                                       QStringLiteral("Read"));
    read << group << key;
    // A short wait: without a portal everything simply moves.
    const QDBusMessage reply = bus.call(read, QDBus::Block, 300);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // The portal wraps the setting in a D-Bus variant, possibly several times, so every layer is
    // unwrapped until a plain value remains.
    QVariant inner = reply.arguments().constFirst();
    while (inner.userType() == qMetaTypeId<QDBusVariant>())
        inner = inner.value<QDBusVariant>().variant();
    return inner;
}

} // namespace

bool reduceMotionWanted()
{
    // Only a real boolean false counts; a setting of any other type is ignored.
    if (const auto gnome = portalSetting(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations")))
        if (gnome->typeId() == QMetaType::Bool && !gnome->toBool())
            return true;
    // The KDE factor is accepted as text or a number, and only exactly 0 turns motion off.
    if (const auto kde = portalSetting(QStringLiteral("org.kde.kdeglobals.KDE"), QStringLiteral("AnimationDurationFactor"))) {
        bool ok = false;
        const double factor = kde->toDouble(&ok);
        if (ok && factor == 0)
            return true;
    }
    return false;
}

} // namespace DuzaZiver
