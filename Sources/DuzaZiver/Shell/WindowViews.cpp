/*
 * Registers the wrapped and cleanup sheet factories on the main window, and a tour factory that
 * builds an OnboardingView with the given finish callback.
 */
#include "Shell/WindowViews.h"

#include "MainWindow/MainWindow.h"
#include "Onboarding/OnboardingView.h"
#include "Wrapped/Wrapped.h"

namespace DuzaZiver {

void installSheetsAndTour(MainWindow &window)
{
    window.setSheetFactory(MainWindow::Sheet::wrapped, makeWrappedSheet);
    window.setSheetFactory(MainWindow::Sheet::cleanup, makeCleanupSheet);
    window.setTourFactory([](AppModel &model, QWidget *parent, std::function<void()> finish) {
        return new OnboardingView(model, std::move(finish), parent);
    });
}

} // namespace DuzaZiver
