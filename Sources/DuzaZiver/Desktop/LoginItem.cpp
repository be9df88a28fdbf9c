/*
 * Manages one autostart desktop file whose path comes from the folder and the application id. It
 * counts as enabled only when its bytes match exactly what autostartFile gives for the program.
 */
#include "Desktop/LoginItem.h"

#include "Desktop/DesktopEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace DuzaZiver {

LoginItem::LoginItem(QString program, QString folder) : m_program(std::move(program)), m_folder(std::move(folder)) {}

QString LoginItem::defaultProgram()
{
    return QCoreApplication::applicationFilePath();
}

QString LoginItem::defaultFolder()
{
    // An unset or relative XDG_CONFIG_HOME is ignored and ~/.config is used instead, as the XDG
    // base directory rules require.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart");
}

QString LoginItem::filePath() const
{
    return m_folder + u'/' + DesktopEntry::applicationId() + QStringLiteral(".desktop");
}

bool LoginItem::isEnabled() const
{
    QFile file(filePath());
    // Any difference, such as an entry written for another program path, reads as not enabled.
    return file.open(QIODevice::ReadOnly) && file.readAll() == DesktopEntry::autostartFile(m_program).toUtf8();
}

void LoginItem::registerItem()
{
    if (!QDir().mkpath(m_folder))
        throw std::runtime_error("the autostart folder could not be made");
    // QSaveFile writes to a temporary file and renames it only on commit, so a failed write leaves
    // any earlier file whole.
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly) || file.write(DesktopEntry::autostartFile(m_program).toUtf8()) < 0 ||
        !file.commit())
        throw std::runtime_error(file.errorString().toStdString());
}

void LoginItem::unregisterItem()
{
    // A missing file, or one with other content, is left alone and is not an error.
    if (!isEnabled())
        return;
    QFile file(filePath());
    if (!file.remove())
        throw std::runtime_error(file.errorString().toStdString());
}

} // namespace DuzaZiver
