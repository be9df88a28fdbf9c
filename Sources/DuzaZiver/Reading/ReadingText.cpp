/*
 * Formats the values the reading views show: a long date with a short time in the user's locale
 * through ICU, falling back to Qt's long format, an SI file size, up to two initials, and an
 * avatar colour picked by hashing a key. The functions do not depend on each other. Only
 * longDateTime keeps state, a per-thread formatter that is rebuilt when the default locale's name
 * changes.
 */
#include "Reading/ReadingText.h"

#include <QLocale>
#include <QStringList>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace DuzaZiver::ReadingText {

QString longDateTime(const QDateTime &date)
{
    const QByteArray name = QLocale().name().toUtf8();
    // The formatter is kept per thread, so threads never share one. It is rebuilt only when
    // QLocale's default name differs from the one it was made for.
    static thread_local std::unique_ptr<icu::DateFormat> format;
    static thread_local QByteArray formatLocale;
    if (!format || formatLocale != name) {
        format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kShort,
                                                             icu::Locale(name.constData())));
        formatLocale = name;
    }
    // If ICU returns a null formatter, Qt's long format is used instead.
    if (!format)
        return QLocale().toString(date, QLocale::LongFormat);
    icu::UnicodeString out;
    format->format(UDate(double(date.toMSecsSinceEpoch())), out);
    // UnicodeString holds UTF-16 like QString, so its buffer is copied as QChars with no
    // conversion.
    return QString(reinterpret_cast<const QChar *>(out.getBuffer()), out.length());
}

QString fileSize(qint64 bytes)
{
    const QLocale locale;
    if (bytes < 1000)
        return bytes == 1 ? QStringLiteral("1 byte") : locale.toString(bytes) + QStringLiteral(" bytes");
    // Rounds to whole kilobytes. For example, 1499 bytes is qRound64(1.499) = 1, giving "1 KB",
    // and 12345 bytes gives "12 KB".
    if (bytes < 1000 * 1000)
        return locale.toString(qRound64(double(bytes) / 1e3)) + QStringLiteral(" KB");
    if (bytes < 1000LL * 1000 * 1000)
        return locale.toString(double(bytes) / 1e6, 'f', 1) + QStringLiteral(" MB");
    return locale.toString(double(bytes) / 1e9, 'f', 2) + QStringLiteral(" GB");
}

QString initials(const QString &name, const QString &address)
{
    // With no name, only the part before '@' is used. For example, "ann.lee@host" gives the source
    // "ann.lee" and the initials "AL".
    const QString source = name.isEmpty() ? address.section(QLatin1Char('@'), 0, 0) : name;
    QString out;
    bool inWord = false;
    int words = 0;
    for (qsizetype i = 0; i < source.size() && words < 2; ++i) {
        const QChar c = source.at(i);
        // Surrogates count as word characters so that letters outside the BMP can start a word. A
        // high surrogate with a following unit is taken as both halves.
        const bool wordChar = c.isLetterOrNumber() || c.isSurrogate();
        if (wordChar && !inWord) {
            if (c.isHighSurrogate() && i + 1 < source.size())
                out += source.mid(i, 2).toUpper();
            else
                out += QString(c).toUpper();
            ++words;
        }
        // Any character that is not a letter or digit ends the word, so "jean-luc" gives "JL".
        inWord = wordChar;
    }
    return out.isEmpty() ? QStringLiteral("?") : out;
}

QString avatarHex(const QString &key)
{
    static const QStringList colours = {
        QStringLiteral("#5E7CE2"), QStringLiteral("#E0457B"), QStringLiteral("#30B158"), QStringLiteral("#FF9F0A"),
        QStringLiteral("#AF52DE"), QStringLiteral("#00A6A6"), QStringLiteral("#D9603B"), QStringLiteral("#6E7B8B"),
        QStringLiteral("#4A9D5B"), QStringLiteral("#C2569B")};
    // A multiply-by-33 XOR hash over the lower-cased UTF-8 bytes, so one address gets the same
    // colour in any case. hash % 10 picks one of the ten entries.
    quint64 hash = 5381;
    for (const char byte : key.toLower().toUtf8())
        hash = (hash * 33) ^ quint64(quint8(byte));
    return colours.at(int(hash % 10));
}

} // namespace DuzaZiver::ReadingText
