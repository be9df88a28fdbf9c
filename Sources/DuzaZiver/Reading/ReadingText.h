#pragma once
// Texts of the reading views that the page and the widgets share.

#include <QDateTime>
#include <QString>

namespace DuzaZiver::ReadingText {

// Long date and short time in the user's locale.
QString longDateTime(const QDateTime &date);
// Bytes as a file size in SI units: "812 bytes", "12 KB", "1.4 MB", "2.35 GB".
QString fileSize(qint64 bytes);
// Up to two upper-cased initials of the name's (else the address's) words.
QString initials(const QString &name, const QString &address);
// One of ten avatar colours, by a hash of the lower-cased key.
QString avatarHex(const QString &key);

} // namespace DuzaZiver::ReadingText
