#pragma once
// The main window shows views of other areas; the shell, which alone links
// them all, gives the window their factories.

namespace DuzaZiver {

class MainWindow;

// The statistics and clean-up sheets and the welcome tour.
void installSheetsAndTour(MainWindow &window);

} // namespace DuzaZiver
