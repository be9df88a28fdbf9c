#include "MainWindow/MainWindow.h"

#include "Records/Log.h"

#include <QFileInfo>
#include <QHideEvent>
#include <QSettings>

namespace DuzaZiver {

namespace {

const QString geometryKey = QStringLiteral("mainWindow/geometry");

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("DuzaZiver"));
    resize(1240, 780);
    const QSettings state(geometryFile(), QSettings::IniFormat);
    restoreGeometry(state.value(geometryKey).toByteArray());
}

MainWindow::~MainWindow()
{
    if (isVisible())
        saveGeometryToFile();
}

QString MainWindow::geometryFile()
{
    return QFileInfo(Velk::VelkLog::defaultURL()).absolutePath() + QStringLiteral("/window.conf");
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        emit firstShown();
    }
}

void MainWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    if (!event->spontaneous())
        saveGeometryToFile();
}

void MainWindow::saveGeometryToFile() const
{
    QSettings state(geometryFile(), QSettings::IniFormat);
    state.setValue(geometryKey, saveGeometry());
}

} // namespace DuzaZiver
