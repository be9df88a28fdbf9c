#include "Shell/App.h"

#include "Assistant/AISettings.h"
#include "Assistant/Assistant.h"
#include "Compose/ComposeView.h"
#include "Kit/AfterFirstPaint.h"
#include "Kit/ConfirmSheet.h"
#include "MainWindow/MainWindow.h"
#include "Model/AppModel.h"
#include "Model/Preferences.h"
#include "Model/Theme.h"
#include "Notifications/MenuBarInbox.h"
#include "Notifications/Notch.h"
#include "Desktop/SystemNotifier.h"
#include "Reading/AssistantService.h"
#include "Reading/ReaderView.h"
#include "Setup/AddAccountSheet.h"
#include "Setup/SettingsView.h"
#include "Shell/AppMenus.h"
#include "Desktop/DesktopEntry.h"
#include "Shell/KeyShortcuts.h"
#include "Shell/ReaderAssistant.h"
#include "Shell/SingleInstance.h"
#include "Shell/QuitNotice.h"
#include "Shell/Shutdown.h"
#include "Shell/TrayIcon.h"
#include "Shell/WindowPlacement.h"
#include "Shell/WindowViews.h"

#include "Engine/Engine.h"
#include "Engine/MailNotifications.h"
#include "Records/Background.h"
#include "Records/Log.h"
#include "Sessions/MailSession.h"
#include "Store/Store.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QDesktopServices>
#include <QSystemTrayIcon>
#include <QPointer>
#include <QTimer>
#include <QEvent>
#include <QUrl>
#include <QWindow>

#include <cstdio>

namespace DuzaZiver {

namespace {

AppModel *runningModel = nullptr;
App *runningApp = nullptr;

} // namespace

AppModel *App::model()
{
    return runningModel;
}

App::App(std::shared_ptr<Velk::Store> store, bool demo, QString preferencesFile, QObject *parent)
    : QObject(parent),
      m_preferences(preferencesFile.isEmpty() ? std::make_unique<Preferences>()
                                              : std::make_unique<Preferences>(preferencesFile)),
      m_store(std::move(store)), m_badge(DesktopEntry::applicationId(demo)), m_demo(demo)
{
    m_engine = std::make_unique<Velk::MailEngine>(m_store, demo, Velk::MailSession::factory());
    if (const auto seconds = m_preferences->undoWindow())
        m_engine->setUndoWindow(*seconds);
    if (const auto seconds = m_preferences->sendDelay())
        m_engine->setSendDelay(*seconds);
    m_model = std::make_unique<AppModel>(m_store, *m_engine, demo, *m_preferences, &m_badge);
    runningModel = m_model.get();
    runningApp = this;
    // The keyring is read off the main thread from here on.
    Assistant::setUp(m_preferences.get());
    m_shutdown = std::make_unique<Shutdown>([this] { return m_engine.get(); });
    m_shutdown->catchTerminationSignals();
    // What the engine still sends at quit goes on without a window: the
    // program looks ended at once, and a new start opens its own.
    connect(m_shutdown.get(), &Shutdown::begun, this, [this] {
        for (QWidget *window : QApplication::topLevelWidgets())
            window->hide();
        if (m_tray && m_tray->systemTrayIcon())
            m_tray->systemTrayIcon()->hide();
    });
    connect(m_shutdown.get(), &Shutdown::waitingForDelivery, this, [this](int count) {
        if (!m_quitNotice) {
            m_quitNotice = new QuitNotice([this] { m_shutdown->quitNow(); });
            m_quitNotice->setAttribute(Qt::WA_DeleteOnClose);
        }
        static_cast<QuitNotice *>(m_quitNotice.data())->setSending(count);
        raiseWithToken(m_quitNotice, {});
    });

    if (!qEnvironmentVariableIsSet("DUZAZIVER_SEND_TEST"))
        m_engine->start();
    Velk::VelkLog::write(QStringLiteral("launch demo=%1 accounts=%2")
                             .arg(demo ? QStringLiteral("true") : QStringLiteral("false"))
                             .arg(m_engine->accounts().size()));
}

App::~App()
{
    // Windows and the tray first: they read the model.
    qDeleteAll(composeWindows());
    delete m_settings;
    m_notch.reset();
    m_trayInbox.reset();
    m_tray.reset();
    m_keys.reset();
    m_menus.reset();
    m_mainWindow.reset();
    if (runningModel == m_model.get())
        runningModel = nullptr;
    if (runningApp == this)
        runningApp = nullptr;
    m_model.reset();
}

void App::finishLaunching(const Harness &harness)
{
    m_keys = std::make_unique<ShortcutFilter>(
        [](KeyInput &in) {
            AppModel *model = App::model();
            if (!model)
                return;
            in.model = KeyInput::ModelState{model->onboardingActive(), model->showPalette(), model->focusReading(),
                                            int(model->selection().size()), !model->conversation().isEmpty(),
                                            model->isSearching()};
            in.preset = ShortcutPreset::current(model->preferences());
            in.layout = WindowLayout::current(model->preferences());
        },
        [this](KeyAction action) { perform(action); });
    qApp->installEventFilter(m_keys.get());

    applyAppearance();
    connect(&m_colorScheme, &PortalColorScheme::changed, this, &App::applyAppearance);
    connect(m_preferences.get(), &Preferences::changed, this, [this](const QString &key) {
        if (key == QLatin1String(PreferenceKey::themeAppearance))
            applyAppearance();
    });

    m_mainWindow = std::make_unique<MainWindow>(*m_model);
    installSheetsAndTour(*m_mainWindow);
    // The reader's web engine takes a few hundred milliseconds of the main
    // thread to start: the reader is made after the window's first paint,
    // once the keys and pointer have rested a moment (a key pressed as the
    // window shows would wait for it otherwise), or as soon as a
    // conversation opens; the web view is then mostly warm for the first.
    auto *reader = new AfterFirstQuiet(m_mainWindow.get(), 400, [this] {
        // The web view draws through OpenGL, for which Qt makes the window
        // anew: the activation it had, or had asked for and not yet got,
        // went with the old one. Unless another window of ours took over,
        // the new one asks again.
        const QWindow *before = m_mainWindow->windowHandle();
        m_mainWindow->setReaderFactory([](AppModel &model, QWidget *parent) {
            return new ReaderView(model, ReaderAssistant::shared(), parent);
        });
        const QWidget *active = QApplication::activeWindow();
        if (m_mainWindow->windowHandle() != before && m_mainWindow->isVisible() &&
            (!active || active == m_mainWindow.get()) && !m_mainWindow->isActiveWindow())
            m_mainWindow->activateWindow();
    });
    connect(m_model.get(), &AppModel::conversationChanged, reader, [this, reader] {
        if (!m_model->conversation().isEmpty())
            reader->soon();
    });
    // Analysing a large mailbox just synced takes seconds: the planner's
    // statistics are brought up to date off the main thread once the window
    // is up; the queries before it read the same rows, maybe slower.
    new AfterFirstPaint(m_mainWindow.get(), [store = m_store] {
        Velk::backgroundPool()->start([store] { store->optimize(); });
    });
    // The window puts the opener in the model each time it comes on screen
    // (an accent rebuild included); links waiting for it open then.
    m_mainWindow->setComposeOpener([this](const ComposeSeed &seed) { openCompose(seed); });
    m_mainWindow->setSettingsOpener([this] { showSettings(); });
    connect(m_mainWindow.get(), &MainWindow::cameOnScreen, this, &App::openWaitingLinks);
    m_mainWindow->setSheetFactory(MainWindow::Sheet::addAccount, [](AppModel &model, QWidget *parent) -> QDialog * {
        return AddAccountSheet::present(model, parent);
    });
    m_mainWindow->setSheetFactory(MainWindow::Sheet::ask, [](AppModel &model, QWidget *parent) -> QDialog * {
        return new AskSheet(model, parent);
    });
    m_menus = std::make_unique<AppMenus>(m_mainWindow->menuBar(), menuCommands());
    m_menus->setAccounts(m_model->accounts());
    connect(m_model.get(), &AppModel::accountsChanged, this, [this] { m_menus->setAccounts(m_model->accounts()); });

    makeTray();
    startAlerts();

    if (qEnvironmentVariableIsSet("DUZAZIVER_ICON")) {
        const QString path = qEnvironmentVariable("DUZAZIVER_ICON");
        const QColor accent = AccentTheme::color(AccentTheme::current(*m_preferences));
        const bool written = harness.writeIcon && harness.writeIcon(path, accent);
        if (!written)
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        // The quit goes through the event loop: before it runs, exit() does
        // nothing.
        QMetaObject::invokeMethod(
            m_shutdown.get(), [this, written] { m_shutdown->request(written ? 0 : 1); }, Qt::QueuedConnection);
        return;
    }
    if (qEnvironmentVariableIsSet("DUZAZIVER_SNAPSHOT")) {
        // The harness shows the window, drives the program and ends it. The
        // size it gives the window is for its images, not the user's.
        m_mainWindow->setKeepsGeometry(false);
        HarnessShellHooks hooks;
        hooks.holdAppearance = [this](bool dark) { holdAppearance(dark); };
        hooks.showMainWindow = [this] { showMainWindow(); };
        hooks.quit = [this](int exitCode) { m_shutdown->request(exitCode); };
        if (harness.run)
            harness.run(qEnvironmentVariable("DUZAZIVER_SNAPSHOT"), std::move(hooks));
        else // a program built without the harness takes no pictures
            QMetaObject::invokeMethod(
                m_shutdown.get(), [this] { m_shutdown->request(1); }, Qt::QueuedConnection);
        return;
    }
    showMainWindow();
}

MenuCommands App::menuCommands()
{
    AppModel *model = m_model.get();
    MenuCommands c;
    c.newMessage = [this] { composeNew(); };
    c.settings = [this] { showSettings(); };
    c.quit = [this] { quit(); };
    c.togglePalette = [model] { model->setShowPalette(!model->showPalette()); };
    c.ask = [model] { model->setShowAsk(true); };
    c.setLayout = [model](WindowLayout::Case layout) { model->setLayout(layout); };
    c.support = [] {
        QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + supportAddress() +
                                       QStringLiteral("?subject=DuzaZiver%20support")));
    };
    c.website = [] { QDesktopServices::openUrl(QUrl(websiteAddress())); };
    c.checkMail = [this] { m_engine->syncAll(); };
    c.allInboxes = [model] { model->select(Velk::MailboxScope::ofRole(Velk::FolderRole::inbox)); };
    c.accountInbox = [model](const QString &id) {
        model->select(Velk::MailboxScope::ofRole(Velk::FolderRole::inbox, id));
    };
    c.cleanUp = [model] { model->setShowCleanup(true); };
    c.wrapped = [model] { model->setShowWrapped(true); };
    c.addAccount = [model] { model->setShowAddAccount(true); };
    c.welcomeTour = [model] {
        model->setOnboardingStep(0);
        model->setOnboardingActive(true);
    };
    c.reply = [model] { model->reply(AppModel::ReplyKind::reply); };
    c.replyAll = [model] { model->reply(AppModel::ReplyKind::replyAll); };
    c.forward = [model] { model->reply(AppModel::ReplyKind::forward); };
    c.archive = [model] { model->archiveSelection(); };
    c.trash = [model] { model->trashSelection(); };
    c.toggleRead = [model] { model->toggleRead(); };
    c.flag = [model] { model->toggleFlag(); };
    c.undoLastChange = [model] { model->undo(); };
    return c;
}

void App::perform(KeyAction action)
{
    AppModel &model = *m_model;
    switch (action) {
    case KeyAction::pass: break;
    case KeyAction::undo: model.undo(); break;
    case KeyAction::trash: model.trashSelection(); break;
    case KeyAction::leaveReading: model.setFocusReading(false); break;
    case KeyAction::clearSearch: model.setSearchText(QString()); break;
    case KeyAction::openInPlace: model.openInPlace(); break;
    case KeyAction::snoozeTomorrow:
        for (const SnoozeOption &option : SnoozeOption::standard(model.now())) {
            if (option.id == u"tomorrow") {
                model.snoozeSelection(option.date);
                break;
            }
        }
        break;
    case KeyAction::next: model.moveSelection(1); break;
    case KeyAction::previous: model.moveSelection(-1); break;
    case KeyAction::archive: model.archiveSelection(); break;
    case KeyAction::focusQuickReply: Velk::MailNotifications::shared().postFocusQuickReply(); break;
    case KeyAction::replyAll: model.reply(AppModel::ReplyKind::replyAll); break;
    case KeyAction::forward: model.reply(AppModel::ReplyKind::forward); break;
    case KeyAction::compose: composeNew(); break;
    case KeyAction::toggleRead: model.toggleRead(); break;
    case KeyAction::toggleFlag: model.toggleFlag(); break;
    case KeyAction::focusSearch: model.setFocusSearch(true); break;
    }
}

// The opener the main window installs is ours: before it, nothing opens.
void App::composeNew()
{
    if (!m_model->hasOpenCompose())
        return;
    ComposeSeed seed;
    seed.accountId = m_model->defaultAccountId();
    openCompose(seed);
}

void App::openLinks(const QStringList &links, const QVariantMap &platformData)
{
    for (const QString &link : links) {
        if (const auto mailto = parseMailto(QUrl(link)))
            m_waitingLinks.append(*mailto);
    }
    m_platformData = platformData;
    if (m_model->hasOpenCompose())
        openWaitingLinks();
}

void App::openWaitingLinks()
{
    const QList<MailtoLink> links = std::exchange(m_waitingLinks, {});
    for (const MailtoLink &link : links) {
        ComposeSeed seed;
        seed.accountId = m_model->defaultAccountId();
        seed.to = link.to;
        seed.cc = link.cc;
        seed.subject = link.subject;
        seed.body = link.body;
        openCompose(seed);
    }
}

void App::openCompose(const ComposeSeed &seed)
{
    QPointer<QWidget> window = m_compose.value(seed.id);
    if (!window) {
        window = new ComposeView(*m_model, seed);
        placeNewWindow(window, m_mainWindow.get());
        m_compose.insert(seed.id, window);
        connect(window, &QObject::destroyed, this, [this, id = seed.id] { m_compose.remove(id); });
    }
    raiseWithToken(window, std::exchange(m_platformData, {}));
}

void App::quit()
{
    if (m_shutdown->isRunning())
        return;
    QList<QPointer<ComposeView>> unsent;
    for (QWidget *window : composeWindows()) {
        auto *compose = qobject_cast<ComposeView *>(window);
        if (compose && compose->holdsContent())
            unsent.append(compose);
    }
    if (unsent.isEmpty()) {
        m_shutdown->request();
        return;
    }
    if (m_quitQuestion) {
        m_quitQuestion->raise();
        return;
    }
    ComposeView *first = unsent.first();
    raiseWithToken(first, {});
    const QString question = unsent.size() == 1 ? QString::fromUtf8(ComposeView::discardQuestion)
                                                 : QStringLiteral("Discard %1 unsent messages?").arg(unsent.size());
    m_quitQuestion = ConfirmSheet::ask(first, question, QStringLiteral("Quitting closes every compose window."),
                                       QStringLiteral("Discard"), [this, unsent] {
                                           for (const QPointer<ComposeView> &compose : unsent) {
                                               if (compose)
                                                   compose->discard();
                                           }
                                           m_shutdown->request();
                                       });
}

QList<QWidget *> App::composeWindows() const
{
    QList<QWidget *> windows;
    for (const QPointer<QWidget> &window : m_compose) {
        if (window)
            windows.append(window);
    }
    return windows;
}

void App::showMainWindow(const QVariantMap &platformData)
{
    raiseWithToken(m_mainWindow.get(), platformData);
}

void App::showSettings()
{
    if (!m_settings) {
        SettingsOptions options;
        options.desktop = &m_colorScheme;
        options.aiSettings = new AISettings(*m_preferences);
        m_settings = new SettingsView(*m_model, nullptr, options);
        m_settings->setObjectName(QStringLiteral("settings"));
        placeNewWindow(m_settings, m_mainWindow.get());
    }
    raiseWithToken(m_settings, {});
}

// A new sheet for each presentation; closing it clears the flag.
AskSheet *App::askSheet() const
{
    return m_mainWindow ? qobject_cast<AskSheet *>(m_mainWindow->sheet(MainWindow::Sheet::ask)) : nullptr;
}

void App::makeTray()
{
    if (m_tray)
        return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // A tray host that starts after us (a panel at login) still gets us.
        auto *watcher = new QDBusServiceWatcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForRegistration,
                                                this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this, watcher] {
            watcher->deleteLater();
            makeTray();
        });
        return;
    }
    TrayCommands commands;
    commands.open = [this] { showMainWindow(); };
    commands.newMessage = [this] { composeNew(); };
    commands.checkMail = [this] { m_engine->syncAll(); };
    commands.quit = [this] { quit(); };
    // The tray shows the main window even when its close button hid it.
    const MenuBarCommands inbox{[this] { showMainWindow(); }, [this] {
                                    if (m_tray && m_tray->popup())
                                        m_tray->popup()->hide();
                                }};
    commands.makePopup = [this, inbox] { return new MenuBarInbox(*m_model, inbox); };
    m_tray = std::make_unique<TrayIcon>(std::move(commands));
    m_trayInbox = std::make_unique<MenuBarMenu>(*m_tray->systemTrayIcon()->contextMenu(), *m_model, inbox);
    m_tray->setUnread(m_model->unreadTotal());
    connect(m_model.get(), &AppModel::unreadTotalChanged, this, [this] { m_tray->setUnread(m_model->unreadTotal()); });
}

// The panel first, then the system notifications; each once. A window
// hidden by its close button counts as closed: neither shows it.
void App::startAlerts()
{
    if (!m_notch) {
        NotchController::Hooks hooks;
        hooks.model = [] { return App::model(); };
        hooks.raiseMainIfOpen = [this] {
            if (m_mainWindow && m_mainWindow->isVisible())
                raiseWithToken(m_mainWindow.get(), {});
        };
        m_notch = std::make_unique<NotchController>(std::move(hooks));
        m_notch->start();
    }
    SystemNotifier::Hooks hooks;
    hooks.model = [] { return App::model(); };
    // The shared notifier outlives this App: it reaches the running one.
    hooks.raiseMainIfOpen = [](const QVariantMap &platformData) {
        if (runningApp && runningApp->m_mainWindow && runningApp->m_mainWindow->isVisible())
            raiseWithToken(runningApp->m_mainWindow.get(), platformData);
    };
    hooks.appId = DesktopEntry::applicationId(m_demo);
    SystemNotifier::shared().start(std::move(hooks));
}

void App::applyAppearance()
{
    if (m_heldDark)
        return; // a held look stays, whatever the desktop says meanwhile
    AppearanceMode::apply(*m_preferences, &m_colorScheme);
}

void App::holdAppearance(bool dark)
{
    m_heldDark = dark;
    AppearanceMode::applyPalette(dark);
}

} // namespace DuzaZiver
