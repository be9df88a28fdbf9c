#pragma once
// Text measured in user-perceived characters (extended grapheme clusters),
// so a CR LF pair or a letter with its accents counts once.

#include <QString>

namespace Velk::Graphemes {

qsizetype count(const QString &text);
// The first n user-perceived characters, or the whole text when shorter.
QString prefix(const QString &text, qsizetype n);

} // namespace Velk::Graphemes
