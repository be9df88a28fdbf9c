#pragma once
// The desktop's view of the program: its application id, the desktop file
// that lets it handle "mailto:" links, and the autostart file that opens it
// at login. The text is built here; nothing ever makes us the default.

#include <QString>

namespace DuzaZiver::DesktopEntry {

// The reverse-domain id: bus name, desktop file and icon name. The demo
// mailbox runs as a program of its own beside the real one.
QString applicationId(bool demo = false);

// The Exec= value that starts `program` (an absolute path), quoted and
// escaped for a desktop file, followed by " %u" when `withLink`.
QString execLine(const QString &program, bool withLink);

// The desktop file for `program`, named applicationId() + ".desktop".
QString applicationFile(const QString &program);
// The autostart file: the same program, started without a link.
QString autostartFile(const QString &program);

} // namespace DuzaZiver::DesktopEntry
