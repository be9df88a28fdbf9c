#include "MainWindow/MainWindow.h"

namespace DuzaZiver {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("DuzaZiver"));
    resize(1240, 780);
}

} // namespace DuzaZiver
