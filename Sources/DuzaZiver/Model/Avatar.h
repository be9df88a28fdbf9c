#pragma once
// The round avatar's initials and colour, chosen from the sender.

#include <QColor>
#include <QString>

namespace DuzaZiver::Avatar {

// The first user-perceived character of the first two words of the name (or
// of the address's first piece), upper-cased; "?" when there is none.
QString initials(const QString &name, const QString &address);
// One of ten colours, by a hash of the lower-cased key.
QString hex(const QString &key);
QColor color(const QString &key);
const QStringList &palette();

} // namespace DuzaZiver::Avatar
