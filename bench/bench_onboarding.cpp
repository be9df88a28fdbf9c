// The welcome tour: one painted frame of each step with its backdrop, and of
// the reveal over the main window, at 1240 by 780 and 2560 by 1600, 300
// frames each on hand-driven clocks (16 ms a frame); and the main thread's
// share of the Accounts step's once-a-second count over a synthetic mailbox
// of 1,000,000 messages (first argument to change it). Offscreen;
// On the shared cached mailbox (BenchCache.h), on a copy in a scratch
// folder (BENCH_MODEL_DIR chooses where).

#include "BenchCache.h"
#include "WindowBench.h"

#include "MainWindow/MainWindow.h"
#include "Shell/WindowViews.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Onboarding/OnboardingView.h"

#include "Engine/Engine.h"
#include "Sessions/SessionInterface.h"
#include "Store/Store.h"
#include "Store/SyntheticRows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Velk;
using namespace DuzaZiver;

namespace {

constexpr int frames = 300;


void report(const QString &name, const std::vector<double> &ms, double target)
{
    WindowBench::reportFrames(qPrintable(name), ms, target);
}

double elapsedMs(const QElapsedTimer &t) { return double(t.nsecsElapsed()) / 1e6; }

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 1'000'000;
    std::printf("bench_onboarding: %d synthetic messages\n", count);
    const BenchCache::Cached cached = BenchCache::inbox(count);
    QTemporaryDir scratch(WindowBench::scratchTemplate(QStringLiteral("bench-tour")));
    auto store = WindowBench::openStore(scratch, cached.path);

    auto clock = std::make_shared<ManualClock>();
    MailEngine engine(
        store, true, [](const Account &, std::shared_ptr<Store>, PasswordProvider) { return std::shared_ptr<SessionInterface>(); },
        KeychainAccess{[](const QString &) { return std::optional<QString>(); }, [](const QString &, const QString &) {},
                       [](const QString &) {}},
        clock);
    Preferences preferences(scratch.filePath(QStringLiteral("DuzaZiver.conf")));
    preferences.setValue(QStringLiteral("onboardingDone"), true);
    AppModel model(store, engine, false, preferences);
    // Goes before the application: a driver uninstalled after it restarts
    // Qt's own timer on a thread with no event loop left.
    ManualAnimationDriver manualDriver;
    ManualAnimationDriver *driver = &manualDriver;
    driver->install();
    // Between frames, as an event loop would, the backdrop pictures made
    // on the worker thread come in; nothing else is painted untimed.
    const auto frameOn = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
        clock->advance(0.016);
        driver->advanceBy(16);
    };

    for (const QSize size : {QSize(1240, 780), QSize(2560, 1600)}) {
        model.setOnboardingStep(0);
        OnboardingView tour(model, [] {});
        tour.resize(size);
        tour.show();
        QTest::qWaitForWindowExposed(&tour);
        for (int step = 0; step < 8; ++step) {
            model.setOnboardingStep(step);
            std::vector<double> ms;
            for (int i = 0; i < frames; ++i) {
                frameOn();
                QElapsedTimer t;
                t.start();
                tour.viewport()->repaint();
                ms.push_back(elapsedMs(t));
            }
            report(QStringLiteral("step %1 at %2x%3").arg(step).arg(size.width()).arg(size.height()), ms, 16);
        }
    }

    // The reveal over the window: the tour shown, finished, gone, again.
    for (const QSize size : {QSize(1240, 780), QSize(2560, 1600)}) {
        MainWindow window(model);
        installSheetsAndTour(window);
        window.resize(size);
        window.show();
        QTest::qWaitForWindowExposed(&window);
        std::vector<double> ms;
        while (int(ms.size()) < frames) {
            model.setOnboardingStep(7);
            model.setOnboardingActive(true);
            QCoreApplication::processEvents();
            window.finishOnboarding();
            for (int i = 0; i < 50 && int(ms.size()) < frames; ++i) {
                driver->advanceBy(16);
                QElapsedTimer t;
                t.start();
                window.repaint();
                ms.push_back(elapsedMs(t));
            }
            clock->advance(0.85);
            QCoreApplication::processEvents();
        }
        report(QStringLiteral("reveal at %1x%2").arg(size.width()).arg(size.height()), ms, 16);
    }

    // The Accounts tick: what the main thread spends starting the count and
    // taking its answer; the COUNT itself runs on the pool.
    {
        model.setOnboardingStep(1);
        OnboardingView tour(model, [] {});
        tour.resize(1240, 780);
        tour.show();
        // The first paint of the tour is not the tick's.
        QTest::qWaitForWindowExposed(&tour);
        AppModel::countsPool().waitForDone();
        QCoreApplication::processEvents();
        std::vector<double> stall;
        double counting = 0;
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer t;
            t.start();
            clock->advance(1.0);
            double spent = elapsedMs(t);
            QElapsedTimer pool;
            pool.start();
            AppModel::countsPool().waitForDone();
            counting = std::max(counting, elapsedMs(pool));
            t.restart();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            spent += elapsedMs(t);
            stall.push_back(spent);
        }
        report(QStringLiteral("Accounts tick, main thread"), stall, 2);
        std::printf("  (the count itself, on the pool: %.1f ms at most)\n", counting);
    }
    return 0;
}
