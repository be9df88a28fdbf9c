#pragma once
// The main window over the model rig: the demo mailbox in memory, the real
// offline engine on a manual clock, en_US, the tour already seen unless a
// test says otherwise, and a compose opener that records its seeds.

#include "../Model/ModelRig.h"

#include "MainWindow/MainWindow.h"
#include "Shell/WindowViews.h"

#include <QApplication>
#include <QLocale>
#include <QTest>

namespace DuzaZiver::Testing {

inline void useEnglish()
{
    qputenv("LC_ALL", "en_US.UTF-8");
    qputenv("LANG", "en_US.UTF-8");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

struct WindowRig : ModelRig {
    std::unique_ptr<MainWindow> window;
    QList<ComposeSeed> opened;

    explicit WindowRig(bool demo = true, bool tourSeen = true) : ModelRig(demo)
    {
        if (tourSeen)
            preferences.setValue(QStringLiteral("onboardingDone"), true);
    }

    MainWindow &makeWindow(bool show = true)
    {
        if (!model)
            makeModel();
        window = std::make_unique<MainWindow>(*model);
        installSheetsAndTour(*window);
        window->setComposeOpener([this](const ComposeSeed &seed) { opened.append(seed); });
        if (show) {
            window->show();
            if (!QTest::qWaitForWindowExposed(window.get()))
                QTest::qFail("the window never came on screen", __FILE__, __LINE__);
            QCoreApplication::processEvents();
        }
        return *window;
    }

    ~WindowRig() { window.reset(); }
};

} // namespace DuzaZiver::Testing
