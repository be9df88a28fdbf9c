#pragma once
// One run of the screenshot harness: its folder, its look, the main window
// once found and whether an image went unwritten. Each step acts through
// the model, the `windowLayout` setting and two mouse events, as a user
// would; every wait suspends the run and leaves the event loop running.

#include "Snapshot/Snapshot.h"

#include <QPointer>
#include <QString>

#include <functional>

namespace DuzaZiver {

class AppModel;

namespace Snapshot {

class Run {
public:
    // Where the run's lines go: standard output (flushed, never the log)
    // and standard error by default.
    struct Lines {
        std::function<void(const QString &line)> out;
        std::function<void(const QString &line)> error;
    };

    Run(AppModel &model, QString folder, bool dark, ShellHooks hooks, Lines lines = {});

    // The whole script, from the opening to the quit.
    QCoro::Task<> script();

    // The main window: the top-level widget whose name contains "main".
    static QWidget *findMainWindow();
    // Its sheet on screen: the visible window-modal dialog of a sheet.
    static QWidget *attachedSheet(QWidget *mainWindow);

    // The click into the one-list layout, on the window found; writes
    // 21-layout-list-open.png when it ran.
    QCoro::Task<> clickIntoList();
    void setWindow(QWidget *window) { m_window = window; }

    bool failed() const { return m_failed; }
    // Every wait of the run is multiplied by this (tests shorten them).
    void setTimeScale(double scale) { m_timeScale = scale; }

private:
    QCoro::Task<> wait(double seconds);
    QCoro::Task<> tour();
    QCoro::Task<> fullRun();
    QCoro::Task<> open(QString subject);
    QCoro::Task<> captureWindow(QString name);
    QCoro::Task<> captureSheet(QString name);
    QCoro::Task<> acceptAndTakeBackInvite();
    QCoro::Task<> sheets();
    QCoro::Task<> ask();
    void renderLayoutPicker();
    void renderAlertCards();
    void renderMenuBar();
    void renderCards();
    void setLayoutWord(const QString &word);

    QString pathOf(const QString &fileName) const;
    // The image or its name on standard error.
    void written(const QString &fileName, bool ok);
    void writePng(const QString &fileName, const std::optional<QByteArray> &png);
    void finish();

    QPointer<AppModel> m_model;
    QString m_folder;
    bool m_dark;
    QString m_suffix;
    ShellHooks m_hooks;
    Lines m_lines;
    QPointer<QWidget> m_window;
    bool m_failed = false;
    double m_timeScale = 1.0;
};

} // namespace Snapshot
} // namespace DuzaZiver
