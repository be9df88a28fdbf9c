#include "MainWindow.h"

#include "Log.h"
#include "Store.h"

#include <QApplication>

#include <cstdio>
#include <memory>

using namespace Velk;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("DuzaZiver"));
    // Closing the last window does not quit.
    QApplication::setQuitOnLastWindowClosed(false);

    std::unique_ptr<Store> store;
    try {
        store = std::make_unique<Store>(Store::defaultURL());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "DuzaZiver could not open its mail database: %s\n", error.what());
        return 1;
    }

    qsizetype accounts = 0;
    try {
        accounts = store->accounts().size();
    } catch (const std::exception &) {
    }
    VelkLog::write(QStringLiteral("launch demo=false accounts=%1").arg(accounts));

    DuzaZiver::MainWindow window;
    window.show();
    return app.exec();
}
