#pragma once
// What the main-window benchmarks share: a scratch folder (BENCH_MODEL_DIR
// chooses where), a store in it (new, or a copy of a cached mailbox), an
// offline engine without sessions, the preferences with the tour seen, and
// the timing helpers.

#include "Model/Preferences.h"

#include "Engine/Engine.h"
#include "Sessions/SessionInterface.h"
#include "Store/Store.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace WindowBench {

inline double percentile(std::vector<double> ms, double q)
{
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))];
}

inline double elapsedMs(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// A line of frame times: p50, p99 and the longest, judged on the last two.
inline void reportFrames(const char *name, const std::vector<double> &ms, double target)
{
    const double p99 = percentile(ms, 0.99), most = *std::max_element(ms.begin(), ms.end());
    std::printf("  %-46s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (n=%zu)  target p99 and max <= %.0f ms %s\n", name,
                percentile(ms, 0.5), p99, most, ms.size(), target, p99 <= target && most <= target ? "\u2713" : "\u2717");
    std::fflush(stdout);
}

inline QString scratchTemplate(const QString &name)
{
    const QString base = qEnvironmentVariableIsSet("BENCH_MODEL_DIR") ? qEnvironmentVariable("BENCH_MODEL_DIR")
                                                                      : QDir::tempPath();
    return base + QLatin1Char('/') + name + QStringLiteral("-XXXXXX");
}

// Wall time set back by `shift` seconds: on a mailbox built earlier, the
// present stands as far from its newest mail as when it was built.
class ShiftedClock final : public QObject, public Velk::EngineClock {
public:
    explicit ShiftedClock(double shift) : m_shift(shift) {}
    double now() const override { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - m_shift; }

protected:
    std::function<void()> schedule(double seconds, std::function<void()> wake) override
    {
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, this, [timer, wake = std::move(wake)] {
            timer->deleteLater();
            wake();
        });
        timer->start(int(std::min(std::ceil(seconds * 1000.0), 2e9)));
        return [timer = QPointer<QTimer>(timer)] {
            if (timer) {
                timer->stop();
                timer->deleteLater();
            }
        };
    }

private:
    double m_shift;
};

// A store in `scratch`: a copy of the mailbox at `cached`, or a new one.
inline std::shared_ptr<Velk::Store> openStore(const QTemporaryDir &scratch, const QString &cached)
{
    const QString path = scratch.filePath(QStringLiteral("mail.sqlite"));
    if (!cached.isEmpty()) {
        QElapsedTimer t;
        t.start();
        // Figures of an empty mailbox would pass for the real ones.
        if (!QFile::copy(cached, path)) {
            std::fprintf(stderr, "no copy of %s could be made (no room?)\n", qPrintable(cached));
            std::exit(1);
        }
        std::printf("  copied the cached mailbox in %.1f s\n", double(t.elapsed()) / 1000.0);
    }
    return std::make_shared<Velk::Store>(path);
}

struct Rig {
    QTemporaryDir scratch;
    std::shared_ptr<Velk::Store> store;
    DuzaZiver::Preferences preferences;
    std::unique_ptr<Velk::MailEngine> engine;
    std::shared_ptr<Velk::EngineClock> clock = std::make_shared<Velk::SystemClock>();

    explicit Rig(const QString &name) : Rig(name, QString(), 0) {}

    // On a copy of the mailbox at `cached` (none: a new one), built at
    // `builtAt`, so the runs write to the copy only.
    Rig(const QString &name, const QString &cached, double builtAt)
        : scratch(scratchTemplate(name)), store(openStore(scratch, cached)),
          preferences(scratch.filePath(QStringLiteral("DuzaZiver.conf")))
    {
        preferences.setValue(QStringLiteral("onboardingDone"), true);
        if (!cached.isEmpty())
            clock = std::make_shared<ShiftedClock>(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - builtAt);
    }

    // After the mail is stored: the engine reads the accounts stored by then.
    Velk::MailEngine &makeEngine()
    {
        engine = std::make_unique<Velk::MailEngine>(
            store, true,
            [](const Velk::Account &, std::shared_ptr<Velk::Store>, Velk::PasswordProvider) {
                return std::shared_ptr<Velk::SessionInterface>();
            },
            Velk::KeychainAccess{[](const QString &) { return std::optional<QString>(); },
                                 [](const QString &, const QString &) {}, [](const QString &) {}},
            clock);
        return *engine;
    }

};

} // namespace WindowBench
