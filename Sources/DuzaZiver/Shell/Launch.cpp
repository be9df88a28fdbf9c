#include "Shell/Launch.h"

#include "Shell/App.h"
#include "Shell/DesktopEntry.h"
#include "Shell/SingleInstance.h"

#include "Reading/MailWebView.h"

#include "Store/DemoData.h"
#include "Store/Store.h"

#include <QApplication>
#include <QDateTime>
#include <QIcon>

#include <cstdio>
#include <memory>

namespace DuzaZiver {

namespace {

bool demoMode()
{
    return qEnvironmentVariable("DUZAZIVER_DEMO") == u"1" || qEnvironmentVariableIsSet("DUZAZIVER_SNAPSHOT");
}

// The demo store lives in a fresh private folder; when that cannot be had
// the demo runs in memory.
std::shared_ptr<Velk::Store> openDemoStore()
{
    std::shared_ptr<Velk::Store> store;
    const QString path = Velk::DemoData::freshStorePath();
    if (!path.isEmpty()) {
        try {
            store = std::make_shared<Velk::Store>(path);
        } catch (const std::exception &) {
        }
    }
    if (!store)
        store = std::make_shared<Velk::Store>(); // a failure here ends the program
    try {
        Velk::DemoData::install(*store, QDateTime::currentDateTime());
    } catch (const std::exception &) {
    }
    return store;
}

} // namespace

int launch(int argc, char *argv[], const std::function<void(App &)> &started)
{
    // Registered later, the reader's scheme would bypass its navigation policy.
    MailWebView::registerScheme();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("DuzaZiver"));
    // Closing the last window does not quit.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/shell/mark.svg")));

    const bool demo = demoMode();
    const QString id = DesktopEntry::applicationId(demo);
    QGuiApplication::setDesktopFileName(id);
    SingleInstance instance(id);
    const QStringList links = app.arguments().mid(1);
    if (instance.claim(links) == SingleInstance::Role::forwarded)
        return 0;

    std::shared_ptr<Velk::Store> store;
    try {
        store = demo ? openDemoStore() : std::make_shared<Velk::Store>(Velk::Store::defaultURL());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "DuzaZiver could not open its mail database: %s\n", error.what());
        return 1;
    }

    App shell(store, demo);
    QObject::connect(&instance, &SingleInstance::openRequested, &shell, &App::openLinks);
    QObject::connect(&instance, &SingleInstance::activateRequested, &shell, &App::showMainWindow);
    shell.finishLaunching();
    // Links of the command line open once the main window is there.
    shell.openLinks(links, SingleInstance::launchPlatformData());
    if (started)
        started(shell);
    return app.exec();
}

} // namespace DuzaZiver
