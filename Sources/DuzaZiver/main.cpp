#include "MainWindow/MainWindow.h"
#include "Shell/DesktopEntry.h"
#include "Shell/SingleInstance.h"

#include "Store/DemoData.h"
#include "Engine/Engine.h"
#include "Records/Log.h"
#include "Sessions/MailSession.h"
#include "Store/Store.h"

#include <QApplication>
#include <QDateTime>
#include <QSettings>

#include <cstdio>
#include <memory>

using namespace Velk;

namespace {

bool demoMode()
{
    return qEnvironmentVariable("DUZAZIVER_DEMO") == u"1" || qEnvironmentVariableIsSet("DUZAZIVER_SNAPSHOT");
}

// The demo store lives in a fresh private folder; when that cannot be had
// the demo runs in memory.
std::shared_ptr<Store> openDemoStore()
{
    std::shared_ptr<Store> store;
    const QString path = DemoData::freshStorePath();
    if (!path.isEmpty()) {
        try {
            store = std::make_shared<Store>(path);
        } catch (const std::exception &) {
        }
    }
    if (!store)
        store = std::make_shared<Store>(); // a failure here ends the program
    try {
        DemoData::install(*store, QDateTime::currentDateTime());
    } catch (const std::exception &) {
    }
    return store;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("DuzaZiver"));
    // Closing the last window does not quit.
    QApplication::setQuitOnLastWindowClosed(false);

    const bool demo = demoMode();
    const QString id = DuzaZiver::DesktopEntry::applicationId(demo);
    QGuiApplication::setDesktopFileName(id);
    // One copy per id, decided before the store is opened.
    DuzaZiver::SingleInstance instance(id);
    if (instance.claim(app.arguments().mid(1)) == DuzaZiver::SingleInstance::Role::forwarded)
        return 0;

    std::shared_ptr<Store> store;
    try {
        store = demo ? openDemoStore() : std::make_shared<Store>(Store::defaultURL());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "DuzaZiver could not open its mail database: %s\n", error.what());
        return 1;
    }

    MailEngine engine(store, demo, MailSession::factory());
    const QSettings settings;
    if (settings.contains(QStringLiteral("undoWindow")))
        engine.setUndoWindow(settings.value(QStringLiteral("undoWindow")).toDouble());
    if (settings.contains(QStringLiteral("sendDelay")))
        engine.setSendDelay(settings.value(QStringLiteral("sendDelay")).toDouble());

    if (!qEnvironmentVariableIsSet("DUZAZIVER_SEND_TEST"))
        engine.start();
    VelkLog::write(QStringLiteral("launch demo=%1 accounts=%2")
                       .arg(demo ? QStringLiteral("true") : QStringLiteral("false"))
                       .arg(engine.accounts().size()));

    DuzaZiver::MainWindow window;
    window.show();
    return app.exec();
}
