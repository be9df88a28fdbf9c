/*
 * Builds the text of two desktop files, the application entry that handles mailto links and the
 * autostart entry, from one shared header, so both carry the same Exec, Icon and Name lines.
 */
#include "Desktop/DesktopEntry.h"

#include "Analysis/Providers.h"

namespace DuzaZiver::DesktopEntry {

QString applicationId(bool demo)
{
    const QString id = QString::fromUtf16(Velk::Keychain::service);
    return demo ? id + QStringLiteral(".Demo") : id;
}

QString execLine(const QString &program, bool withLink)
{
    // The desktop entry rules, applied in the reverse order of reading:
    // quote the argument, double "%" (field codes), then escape the value.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    quoted.replace(u'%', QStringLiteral("%%"));
    QString value;
    // Then the value layer doubles every backslash, including those just added, so "/tmp/a\"b"
    // ends as "/tmp/a\\"b"; newline, tab and carriage return become two-character escapes.
    for (const QChar c : std::as_const(quoted)) {
        switch (c.unicode()) {
        case '\\': value += QStringLiteral("\\\\"); break;
        case '\n': value += QStringLiteral("\\n"); break;
        case '\t': value += QStringLiteral("\\t"); break;
        case '\r': value += QStringLiteral("\\r"); break;
        default: value += c;
        }
    }
    // " %u" is added after the doubling, so it stays a field code for one URL instead of becoming
    // a literal percent.
    return withLink ? value + QStringLiteral(" %u") : value;
}

namespace {

QString entry(const QString &program, bool withLink, const QString &rest)
{
    // The two-argument arg() replaces %1 and %2 in one pass, so percent signs inside the Exec
    // value are never read as markers.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=DuzaZiver\n"
                          "Exec=%1\n"
                          "Icon=%2\n"
                          "Terminal=false\n")
               .arg(execLine(program, withLink), applicationId()) +
           rest;
}

} // namespace

QString applicationFile(const QString &program)
{
    return entry(program, true,
                 QStringLiteral("Categories=Network;Email;\n"
                                "MimeType=x-scheme-handler/mailto;\n"
                                "StartupNotify=true\n"
                                // The X11 class Qt gives the windows: the application name.
                                "StartupWMClass=DuzaZiver\n"));
}

QString autostartFile(const QString &program)
{
    return entry(program, false, QStringLiteral("X-GNOME-Autostart-enabled=true\n"));
}

} // namespace DuzaZiver::DesktopEntry
