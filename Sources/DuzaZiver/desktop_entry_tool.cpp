// Run by `make install`: writes the desktop file for the installed program
// and the icon under the given share folder.
//   duzaziver-desktop-entry <installed program> <share folder>

#include "Desktop/DesktopEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace {

// Creates the folder (everything before the last '/'), then writes through QSaveFile. The target
// is replaced only on commit(), so a failed write leaves no partial file. Any failing step returns
// false.
bool write(const QString &path, const QByteArray &data)
{
    QDir().mkpath(path.section(u'/', 0, -2));
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Needs exactly two arguments with an absolute program path; exits 2 otherwise.
    if (args.size() != 3 || !QDir::isAbsolutePath(args[1])) {
        std::fprintf(stderr, "usage: duzaziver-desktop-entry <installed program> <share folder>\n");
        return 2;
    }
    const QString id = DuzaZiver::DesktopEntry::applicationId();
    QFile icon(QStringLiteral(":/shell/mark.svg"));
    // The && chain stops at the first failure. The icon must open first, and the desktop file is
    // written before the icon. Any failure exits 1.
    const bool ok = icon.open(QIODevice::ReadOnly) &&
                    write(args[2] + QStringLiteral("/applications/") + id + QStringLiteral(".desktop"),
                          DuzaZiver::DesktopEntry::applicationFile(args[1]).toUtf8()) &&
                    write(args[2] + QStringLiteral("/icons/hicolor/scalable/apps/") + id + QStringLiteral(".svg"),
                          icon.readAll());
    if (!ok)
        std::fprintf(stderr, "duzaziver-desktop-entry: could not write under %s\n", qPrintable(args[2]));
    return ok ? 0 : 1;
}
