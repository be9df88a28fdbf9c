#include "Shell/Launch.h"

#include "Shell/App.h"
#include "Desktop/DesktopEntry.h"
#include "Shell/Shutdown.h"
#include "Shell/SingleInstance.h"

#include "Model/Format.h"
#include "Reading/MailWebView.h"

#include "Store/DemoData.h"
#include "Store/Store.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QImageReader>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <future>
#include <memory>

#include <unistd.h>

namespace DuzaZiver {

namespace {

bool demoMode()
{
    return qEnvironmentVariable("DUZAZIVER_DEMO") == u"1" || qEnvironmentVariableIsSet("DUZAZIVER_SNAPSHOT");
}

// The demo mailbox, filled in memory on a thread of its own while the
// application object starts: writing its few hundred rows and their
// full-text index was most of what a demo start did beyond an ordinary one.
// A failure while filling is dropped: the demo shows what is there.
std::future<std::shared_ptr<Velk::Store>> fillDemoStore()
{
    return std::async(std::launch::async, [now = QDateTime::currentDateTime()] {
        auto store = std::make_shared<Velk::Store>(); // a failure here ends the program
        try {
            Velk::DemoData::install(*store, now);
        } catch (const std::exception &) {
        }
        return store;
    });
}

// The demo store lives in a fresh private folder, written there only once
// this copy is the one that runs (making the folder empties a running
// demo's); when the folder cannot be had the demo runs in memory. `folder`
// is that folder, or empty.
std::shared_ptr<Velk::Store> openDemoStore(std::shared_ptr<Velk::Store> filled, QString &folder)
{
    const QString path = Velk::DemoData::freshStorePath();
    folder = path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
    if (!path.isEmpty()) {
        try {
            filled->writeCopy(path);
            return std::make_shared<Velk::Store>(path);
        } catch (const std::exception &) {
        }
    }
    return filled;
}

// Demo mode (the screenshot harness too) reads and writes a copy of the
// user's settings, made now in `folder`: the layouts it switches through
// never reach the user's own file. Empty when no copy could be made.
QString copyOfUserSettings(const QString &folder)
{
    const QString user = QSettings(QStringLiteral("DuzaZiver"), QStringLiteral("DuzaZiver")).fileName();
    const QString copy = QDir(folder).filePath(QStringLiteral("DuzaZiver.conf"));
    QFile::remove(copy);
    if (QFile::exists(user) && !QFile::copy(user, copy))
        return QString();
    // A copy keeps the original's permissions: ours must stay writable.
    if (QFile::exists(copy))
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
    return copy;
}

// Wayland lets no client place a window or keep it above others (Qt 6.4
// has no layer-shell), so the alert panel would land anywhere: with an X
// server at hand too, and no platform chosen by the user, X11 it is.
void preferX11ForThePanel(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || !qEnvironmentVariableIsSet("DISPLAY")
        || qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0 || qstrncmp(argv[i], "-platform=", 10) == 0)
            return;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
}

// The web engine that shows mail will not start its sandbox for root and
// ends the process without a word a user could act on. The sandbox is never
// turned off here: that is the user's choice, made knowingly.
bool refusedAsRoot()
{
    if (geteuid() != 0 || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return false;
    std::fputs("DuzaZiver cannot run as root: the web view that shows mail needs its sandbox, which does not work "
               "for root. Run it as a normal user, or set QTWEBENGINE_DISABLE_SANDBOX=1 to read mail without the "
               "web sandbox.\n",
               stderr);
    return true;
}

// Qt and ICU set up on first use what the first screen draws with, each a
// stretch of the main thread before the window can paint: the image format
// plugins (the toolbar's overflow arrow, made first, reads a PNG),
// fontconfig's list of fonts with the application font's fallbacks, and the
// list's date formats. Made on a thread of its own while the store opens:
// each is safe to use from another thread, and the main thread finds it
// made or waits on its lock. The icon theme stays: Qt's loader is not safe so.
std::future<void> warmUpFirstScreen()
{
    return std::async(std::launch::async, [] {
        QImageReader::supportedImageFormats();
        QFontDatabase::families();
        QFontMetrics(QGuiApplication::font()).height();
        const QDateTime now = QDateTime::currentDateTime();
        for (const int daysAgo : {0, 3, 30, 400})
            Format::listDate(now.addDays(-daysAgo), now);
    });
}

} // namespace

int launch(int argc, char *argv[], const std::function<void(App &)> &started, const Harness &harness)
{
    if (refusedAsRoot())
        return 1;
    const bool demo = demoMode();
    std::future<std::shared_ptr<Velk::Store>> demoStore;
    if (demo)
        demoStore = fillDemoStore();
    // Registered later, the reader's scheme would bypass its navigation policy.
    MailWebView::prepareEngine();
    preferX11ForThePanel(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("DuzaZiver"));
    // Closing the last window does not quit.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/shell/mark.svg")));

    const QString id = DesktopEntry::applicationId(demo);
    QGuiApplication::setDesktopFileName(id);
    SingleInstance instance(id);
    const QStringList links = app.arguments().mid(1);
    if (instance.claim(links) == SingleInstance::Role::forwarded)
        return 0;
    const std::future<void> warmedUp = warmUpFirstScreen();

    std::shared_ptr<Velk::Store> store;
    QString demoFolder;
    try {
        store = demo ? openDemoStore(demoStore.get(), demoFolder)
                     : std::make_shared<Velk::Store>(Velk::Store::defaultURL());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "DuzaZiver could not open its mail database: %s\n", error.what());
        return 1;
    }
    QString preferencesFile;
    std::unique_ptr<QTemporaryDir> spareFolder; // private, for a demo without a folder of its own
    if (demo) {
        if (demoFolder.isEmpty()) {
            spareFolder = std::make_unique<QTemporaryDir>();
            if (spareFolder->isValid())
                demoFolder = spareFolder->path();
        }
        if (!demoFolder.isEmpty())
            preferencesFile = copyOfUserSettings(demoFolder);
        if (preferencesFile.isEmpty()) {
            std::fprintf(stderr, "DuzaZiver could not copy its settings for the demo\n");
            return 1;
        }
    }

    App shell(store, demo, preferencesFile);
    QObject::connect(&instance, &SingleInstance::openRequested, &shell, &App::openLinks);
    QObject::connect(&instance, &SingleInstance::activateRequested, &shell, &App::showMainWindow);
    instance.setEnding([shutdown = QPointer<Shutdown>(&shell.shutdown())] {
        return !shutdown || shutdown->isRunning() || Shutdown::terminationSignalled();
    });
    QObject::connect(&shell.shutdown(), &Shutdown::begun, &instance, &SingleInstance::release);
    shell.finishLaunching(harness);
    // Links of the command line open once the main window is there.
    shell.openLinks(links, SingleInstance::launchPlatformData());
    if (started)
        started(shell);
    return app.exec();
}

} // namespace DuzaZiver
