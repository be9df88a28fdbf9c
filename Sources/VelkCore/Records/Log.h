#pragma once
// The process-wide diagnostic log: one text file, one stamped line per
// entry. Writing never blocks and never fails visibly: the line is built on
// the caller's thread and appended by one serial writer.

#include <QString>

namespace Velk {

namespace VelkCoreInfo {
inline constexpr const char *version = "0.1.0";
}

namespace VelkLog {

// Builds "yyyy-MM-dd HH:mm:ss.SSS <message>\n" now and queues it.
void write(const QString &message);

// $XDG_STATE_HOME/DuzaZiver/duzaziver.log (~/.local/state/... by default);
// its folder is created the first time the location is computed.
QString url();

// Where the log goes when nothing else was set, from the environment now.
QString defaultURL();

// For tests: point the log elsewhere before the first line, and wait until
// every queued line has reached the file.
void setURL(const QString &path);
void waitUntilWritten();

// The rule the writer applies before each line: past this size the file
// is deleted whole and the line starts a new one.
inline constexpr qint64 maximumSize = 1'000'000;

} // namespace VelkLog
} // namespace Velk
