#pragma once
// The program as the desktop sees it: the store, the engine and the model
// made once at start, the windows (the main window, a compose window per
// seed, the settings window), the menus, the single-key shortcuts, the tray
// entry, the launcher badge, the desktop's colour scheme, "mailto:" links
// and the way out. main() makes one App and runs the event loop.

#include "Assistant/AskSheet.h"
#include "Shell/AppMenus.h"
#include "Shell/Harness.h"
#include "Shell/KeyShortcuts.h"
#include "Shell/LauncherEntryBadge.h"
#include "Shell/MailtoLink.h"
#include "Shell/PortalColorScheme.h"

#include "Model/ModelTypes.h"

#include <QDialog>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace Velk {
class MailEngine;
class Store;
} // namespace Velk

namespace DuzaZiver {

class AppModel;
class ComposeView;
class MainWindow;
class MenuBarMenu;
class NotchController;
class Preferences;
class Shutdown;
class TrayIcon;

class App final : public QObject {
    Q_OBJECT
public:
    // Steps of the launch up to the engine's start and the launch line:
    // the engine over `store`, the saved send settings, the model, published
    // as App::model() before the engine starts. `preferencesFile`: empty for
    // the user's settings.
    App(std::shared_ptr<Velk::Store> store, bool demo, QString preferencesFile = {}, QObject *parent = nullptr);
    ~App() override;

    // The running model; null before the first App and after it is gone.
    static AppModel *model();

    // What follows when the event loop is about to run: the key handler,
    // the appearance, the tray, then the icon export (and quit), or the
    // main window. `harness`: the screenshot harness, when the program
    // has one.
    void finishLaunching(const Harness &harness = {});

    // Links handed to the program (its command line, or a later copy):
    // each "mailto:" link opens a compose window, in order, once the main
    // window has installed the compose opener; anything else is ignored.
    void openLinks(const QStringList &links, const QVariantMap &platformData = {});
    // The main window, shown and raised (a later copy without links).
    void showMainWindow(const QVariantMap &platformData = {});
    void showSettings();
    // The light or dark look from now on, whatever the settings or the
    // desktop say (the screenshot harness).
    void holdAppearance(bool dark);

    MainWindow *mainWindow() const { return m_mainWindow.get(); }
    // The Ask sheet while it is shown.
    AskSheet *askSheet() const;
    QWidget *settingsWindow() const { return m_settings; }
    QList<QWidget *> composeWindows() const;
    TrayIcon *tray() const { return m_tray.get(); }
    NotchController *notch() const { return m_notch.get(); }
    Shutdown &shutdown() const { return *m_shutdown; }
    // The user's quit (menu, Ctrl+Q, tray): compose windows that hold a
    // message ask once for all of them, then the shutdown runs.
    void quit();
    // The question of quit() while it is shown.
    QDialog *quitQuestion() const { return m_quitQuestion; }
    // The notice shown while the quit waits for the mail server.
    QWidget *quitNotice() const { return m_quitNotice; }
    Velk::MailEngine &engine() const { return *m_engine; }
    Preferences &preferences() const { return *m_preferences; }
    PortalColorScheme &colorScheme() { return m_colorScheme; }

private:
    void openCompose(const ComposeSeed &seed);
    void composeNew();
    void openWaitingLinks();
    void makeTray();
    void startAlerts();
    void applyAppearance();
    void perform(KeyAction action);
    MenuCommands menuCommands();

    std::unique_ptr<Preferences> m_preferences;
    std::shared_ptr<Velk::Store> m_store;
    std::unique_ptr<Velk::MailEngine> m_engine;
    PortalColorScheme m_colorScheme;
    LauncherEntryBadge m_badge;
    std::unique_ptr<AppModel> m_model;
    std::unique_ptr<Shutdown> m_shutdown;
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<AppMenus> m_menus;
    std::unique_ptr<ShortcutFilter> m_keys;
    std::unique_ptr<TrayIcon> m_tray;
    std::unique_ptr<MenuBarMenu> m_trayInbox;
    std::unique_ptr<NotchController> m_notch;
    QHash<QUuid, QPointer<QWidget>> m_compose;
    QPointer<QWidget> m_settings;
    QPointer<QDialog> m_quitQuestion;
    QPointer<QWidget> m_quitNotice;
    QList<MailtoLink> m_waitingLinks;
    QVariantMap m_platformData; // of the links being opened
    bool m_demo;
    std::optional<bool> m_heldDark;
};

} // namespace DuzaZiver
