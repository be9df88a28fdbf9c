#pragma once
// The screenshot harness sits above the shell: main() hands the launch its
// entry points, and the shell calls them when the environment asks for
// pictures (DUZAZIVER_SNAPSHOT) or the icon (DUZAZIVER_ICON).

#include <QColor>
#include <QString>

#include <functional>

namespace DuzaZiver {

// What a run needs of the shell.
struct HarnessShellHooks {
    // Hold the light or dark look for the whole run, whatever the settings
    // or the desktop say.
    std::function<void(bool dark)> holdAppearance;
    // Put the main window on screen.
    std::function<void()> showMainWindow;
    // The program's own way out, with its exit code.
    std::function<void(int exitCode)> quit;
};

struct Harness {
    // Writes the icon art as a PNG file; false when nothing was written.
    std::function<bool(const QString &path, const QColor &accent)> writeIcon;
    // Starts a run into `directory` and returns at once; it ends by `quit`.
    std::function<void(const QString &directory, HarnessShellHooks hooks)> run;
};

} // namespace DuzaZiver
