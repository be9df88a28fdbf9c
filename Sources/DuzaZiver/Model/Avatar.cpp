/*
 * Works out a sender's avatar initials and colour. Initials come from the name, or else from the
 * address text before its first "@". That text is walked one user-perceived character at a time,
 * and the first character of up to two words is kept. The colour is a hash of the lower-cased key,
 * taken modulo the ten-entry palette, so equal keys always get the same colour.
 */
#include "Model/Avatar.h"

#include "Model/Theme.h"

#include <QStringList>
#include <QTextBoundaryFinder>

namespace DuzaZiver::Avatar {

namespace {

// A user-perceived character belongs to a word when its first code point is
// a letter or a number ("é" written with a combining accent is one letter).
bool isWordCharacter(QStringView grapheme)
{
    // toUcs4 joins surrogate pairs, so letters outside the basic plane count too. An empty view
    // gives value(0) == 0, which is not a letter.
    return QChar::isLetterOrNumber(grapheme.toUcs4().value(0));
}

// The first user-perceived character of each word, in order.
QStringList wordStarts(const QString &text)
{
    QStringList starts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    bool inWord = false;
    qsizetype start = 0;
    // toNextBoundary returns -1 past the end. Each pass takes the grapheme between the last
    // boundary and this one. A word start is a word grapheme that follows a non-word one, so
    // "jean-luc" gives "j" and "l".
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        const QStringView grapheme = QStringView(text).mid(start, end - start);
        const bool word = isWordCharacter(grapheme);
        if (word && !inWord)
            starts.append(grapheme.toString());
        inWord = word;
        start = end;
    }
    return starts;
}

} // namespace

QString initials(const QString &name, const QString &address)
{
    QString source = name;
    if (source.isEmpty()) {
        // SkipEmptyParts makes "@host" take "host", while an empty address or a lone "@" gives no
        // pieces and so the source "?".
        const QStringList pieces = address.split(QLatin1Char('@'), Qt::SkipEmptyParts);
        source = pieces.isEmpty() ? QStringLiteral("?") : pieces.first();
    }
    const QStringList starts = wordStarts(source);
    QString result;
    for (qsizetype i = 0; i < std::min<qsizetype>(2, starts.size()); ++i)
        result += starts.at(i).toUpper();
    // "?" holds no letter, so wordStarts returns nothing for it, and any source without letters or
    // numbers also ends here as "?".
    return result.isEmpty() ? QStringLiteral("?") : result;
}

const QStringList &palette()
{
    static const QStringList colours = {
        QStringLiteral("#5E7CE2"), QStringLiteral("#E0457B"), QStringLiteral("#30B158"), QStringLiteral("#FF9F0A"),
        QStringLiteral("#AF52DE"), QStringLiteral("#00A6A6"), QStringLiteral("#D9603B"), QStringLiteral("#6E7B8B"),
        QStringLiteral("#4A9D5B"), QStringLiteral("#C2569B")};
    return colours;
}

QString hex(const QString &key)
{
    quint64 h = 5381;
    // For key "a": 5381 × 33 = 177573, xor 97 gives 177604, and 177604 mod 10 picks palette entry
    // 4.
    for (const char byte : key.toLower().toUtf8())
        h = (h * 33) ^ quint64(static_cast<unsigned char>(byte));
    return palette().at(qsizetype(h % quint64(palette().size())));
}

QColor color(const QString &key)
{
    return colorFromHex(hex(key));
}

} // namespace DuzaZiver::Avatar
