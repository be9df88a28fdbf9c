#pragma once
// Motion shared by the areas: the spring every animated change runs on, a
// hand-driven animation clock for tests, and the desktop's reduce-motion
// setting.

#include <QAbstractAnimation>
#include <QAnimationDriver>

namespace DuzaZiver {

// A spring from `from` to `to`: ω = 2π / response, ζ = damping. Ends by
// itself once within 0.1 % of the way and at rest. QEasingCurve's custom
// type takes a bare function pointer, so the spring is an animation.
class SpringAnimation final : public QAbstractAnimation {
    Q_OBJECT
public:
    SpringAnimation(double response, double damping, QObject *parent = nullptr);
    // Another spring, for the next start.
    void setSpring(double response, double damping);
    void setRange(qreal from, qreal to);
    // From where the spring is now to `to`, and start.
    void retarget(qreal to);
    qreal value() const { return m_value; }
    qreal target() const { return m_to; }
    int duration() const override { return -1; }

    // The unit step's position after `seconds`, and whether it has settled.
    static qreal progress(double response, double damping, double seconds);
    static bool settled(double response, double damping, double seconds);

signals:
    void valueChanged(qreal value);

protected:
    void updateCurrentTime(int ms) override;

private:
    double m_response;
    double m_damping;
    qreal m_from = 0;
    qreal m_to = 1;
    qreal m_value = 0;
};

// Qt's animation clock moved by hand: installed, every animation (springs,
// pauses, timelines) advances only when a test says so.
class ManualAnimationDriver final : public QAnimationDriver {
public:
    explicit ManualAnimationDriver(QObject *parent = nullptr) : QAnimationDriver(parent) {}
    // Since the driver last started, as Qt expects: it adds this to the time
    // at the start, so a total would count earlier runs twice and make the
    // first animation after a pause jump to its end.
    qint64 elapsed() const override { return m_elapsed - m_startedAt; }
    // Moves in frames of at most 16 ms, so springs see each frame.
    void advanceBy(int ms);

protected:
    void start() override;

private:
    qint64 m_elapsed = 0;
    qint64 m_startedAt = 0;
};

// The system's reduce-motion setting: GNOME's enable-animations false or
// KDE's AnimationDurationFactor 0, through the settings portal.
bool reduceMotionWanted();

} // namespace DuzaZiver
