#pragma once
// What the main-window benchmarks share: a scratch folder (BENCH_MODEL_DIR
// chooses where), a store in it, an offline engine without sessions, the
// preferences with the tour seen, and the timing helpers.

#include "Model/Preferences.h"

#include "Engine/Engine.h"
#include "Sessions/SessionInterface.h"
#include "Store/Store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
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

inline QString scratchTemplate(const QString &name)
{
    const QString base = qEnvironmentVariableIsSet("BENCH_MODEL_DIR") ? qEnvironmentVariable("BENCH_MODEL_DIR")
                                                                      : QDir::tempPath();
    return base + QLatin1Char('/') + name + QStringLiteral("-XXXXXX");
}

struct Rig {
    QTemporaryDir scratch;
    std::shared_ptr<Velk::Store> store;
    DuzaZiver::Preferences preferences;
    std::unique_ptr<Velk::MailEngine> engine;

    explicit Rig(const QString &name)
        : scratch(scratchTemplate(name)),
          store(std::make_shared<Velk::Store>(scratch.filePath(QStringLiteral("mail.sqlite")))),
          preferences(scratch.filePath(QStringLiteral("DuzaZiver.conf")))
    {
        preferences.setValue(QStringLiteral("onboardingDone"), true);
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
                                 [](const QString &, const QString &) {}, [](const QString &) {}});
        return *engine;
    }
};

} // namespace WindowBench
