#include "Analysis/Detection.h"

#include <QHash>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace Velk::Detection {

namespace {

// A code unit at or above U+0300 that never joins a neighbour into one
// user-perceived character: letters, digits, punctuation and symbols of the
// BMP, minus the few that do join (Hangul jamo and syllables, prepended
// marks, the two Thai and Lao vowels that are spacing marks, the halfwidth
// sound marks). Anything else takes the boundary finder, so a wrong "no"
// only costs time.
bool standsAlone(char16_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        break;
    default:
        return false;
    }
    if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF))
        return false;
    if ((c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F || c == 0x0890 || c == 0x0891 || c == 0x08E2 ||
        c == 0x0D4E)
        return false;
    return c != 0x0E33 && c != 0x0EB3 && c != 0xFF9E && c != 0xFF9F;
}

// Whether a character ends between these two code units without asking the finder.
bool knownBreak(char16_t c, char16_t d)
{
    if (c < 0x300 && d < 0x300)
        return !(c == u'\r' && d == u'\n');
    return (c < 0x300 || standsAlone(c)) && (d < 0x300 || standsAlone(d));
}

// Walks a text one user-perceived character at a time. Pairs of code units
// below U+0300 never join (except CR LF), so plain text needs no boundary
// finder; it is built, once, only when other text shows up.
class Characters {
public:
    explicit Characters(QStringView text) : m_text(text) {}

    // The end of the character that starts at `i`.
    qsizetype next(qsizetype i)
    {
        const qsizetype n = m_text.size();
        if (i + 1 >= n)
            return n;
        const char16_t c = m_text.at(i).unicode();
        const char16_t d = m_text.at(i + 1).unicode();
        if (c == u'\r' && d == u'\n')
            return i + 2;
        if (knownBreak(c, d))
            return i + 1;
        QTextBoundaryFinder &f = finder();
        f.setPosition(i);
        const qsizetype end = f.toNextBoundary();
        return end < 0 ? n : end;
    }

    // Whether a character ends at `i`, so a single code unit before it stands alone.
    bool boundaryAt(qsizetype i)
    {
        if (i <= 0 || i >= m_text.size())
            return true;
        const char16_t c = m_text.at(i - 1).unicode();
        const char16_t d = m_text.at(i).unicode();
        if (knownBreak(c, d))
            return true;
        if (c == u'\r' && d == u'\n')
            return false;
        QTextBoundaryFinder &f = finder();
        f.setPosition(i);
        return f.isAtBoundary();
    }

private:
    QTextBoundaryFinder &finder()
    {
        if (!m_finder)
            m_finder.emplace(QTextBoundaryFinder::Grapheme, m_text);
        return *m_finder;
    }

    QStringView m_text;
    std::optional<QTextBoundaryFinder> m_finder;
};

bool isBlank(char16_t c)
{
    return c == u'\t' || QChar::category(c) == QChar::Separator_Space;
}

bool isNewline(char16_t c)
{
    return c == u'\n' || c == 0x0B || c == 0x0C || c == u'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Trims characters that are a lone code unit accepted by `trimmable`; a blank
// that carries a combining mark is a different character and stays.
template <typename Pred>
QStringView trimmedBy(QStringView text, Pred trimmable)
{
    Characters chars(text);
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end) {
        const qsizetype next = chars.next(begin);
        const char16_t c = text.at(begin).unicode();
        // CR LF is one newline character.
        const bool lone = next == begin + 1 && trimmable(c);
        const bool crlf = next == begin + 2 && c == u'\r' && text.at(begin + 1) == u'\n' && trimmable(u'\n');
        if (!lone && !crlf)
            break;
        begin = next;
    }
    while (end > begin) {
        const char16_t c = text.at(end - 1).unicode();
        if (c == u'\n' && end - 2 >= begin && text.at(end - 2) == u'\r') {
            if (!trimmable(u'\n'))
                break;
            end -= 2;
            continue;
        }
        if (!trimmable(c) || !chars.boundaryAt(end - 1))
            break;
        --end;
    }
    return text.mid(begin, end - begin);
}

QStringView trimmedBlanks(QStringView text)
{
    return trimmedBy(text, isBlank);
}

QStringView trimmedBlanksAndNewlines(QStringView text)
{
    return trimmedBy(text, [](char16_t c) { return isBlank(c) || isNewline(c); });
}

} // namespace

// Mail from a server ends its lines in CR LF, older mail in CR alone; a rule
// that reads lines must see the same lines either way.
QStringList lines(const QString &text)
{
    QStringList out;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'\n' && c != u'\r')
            continue;
        out.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    out.append(text.mid(start));
    return out;
}

QString withLfLineEnds(const QString &text)
{
    if (!text.contains(u'\r'))
        return text;
    return lines(text).join(u'\n');
}

namespace {

// Whether one user-perceived character is canonically equivalent to the
// ASCII character `a`. Only a short cluster can be: a base with a run of
// marks never composes to a single character, and normalising the run
// would cost time that grows faster than its length.
bool sameCharacter(QStringView cluster, char16_t a)
{
    if (cluster.size() == 1 && cluster.at(0).unicode() < 0x300)
        return cluster.at(0).unicode() == a;
    if (cluster.size() > 8)
        return false;
    const QString normal = cluster.toString().normalized(QString::NormalizationForm_C);
    return normal.size() == 1 && normal.at(0).unicode() == a;
}

// Where `prefix`, compared as whole characters with canonically equivalent
// forms equal, ends in `text`; -1 when the text does not begin with it.
// Only the characters compared are looked at, so a long line costs no more
// than a short one.
qsizetype prefixEnd(QStringView text, QLatin1StringView prefix)
{
    Characters chars(text);
    qsizetype i = 0;
    for (const char a : prefix) {
        if (i >= text.size())
            return -1;
        const qsizetype next = chars.next(i);
        if (!sameCharacter(text.mid(i, next - i), char16_t(a)))
            return -1;
        i = next;
    }
    return i;
}

bool beginsWith(QStringView text, QLatin1StringView prefix)
{
    return prefixEnd(text, prefix) >= 0;
}

bool equalsText(QStringView text, QLatin1StringView ascii)
{
    return prefixEnd(text, ascii) == text.size();
}

// The same for the end of the text.
bool endsWithText(QStringView text, QLatin1StringView suffix)
{
    Characters chars(text);
    qsizetype end = text.size();
    for (qsizetype k = suffix.size() - 1; k >= 0; --k) {
        // The last character is at most 8 code units long, or it matches nothing.
        qsizetype start = end - 1;
        while (start > 0 && end - start < 8 && !chars.boundaryAt(start))
            --start;
        if (start < 0 || !chars.boundaryAt(start) ||
            !sameCharacter(text.mid(start, end - start), char16_t(suffix.at(k).unicode())))
            return false;
        end = start;
    }
    return true;
}

const QHash<QString, QString> &entities()
{
    static const QHash<QString, QString> table = {
        {u"nbsp"_qs, u" "_qs},           {u"amp"_qs, u"&"_qs},           {u"lt"_qs, u"<"_qs},
        {u"gt"_qs, u">"_qs},             {u"quot"_qs, u"\""_qs},         {u"apos"_qs, u"'"_qs},
        {u"zwnj"_qs, QString()},         {u"zwj"_qs, QString()},         {u"shy"_qs, QString()},
        {u"rsquo"_qs, u"\u2019"_qs},     {u"lsquo"_qs, u"\u2018"_qs},    {u"rdquo"_qs, u"\u201D"_qs},
        {u"ldquo"_qs, u"\u201C"_qs},     {u"hellip"_qs, u"\u2026"_qs},   {u"ndash"_qs, u"\u2013"_qs},
        {u"mdash"_qs, u"\u2014"_qs},     {u"copy"_qs, u"\u00A9"_qs},     {u"reg"_qs, u"\u00AE"_qs},
        {u"trade"_qs, u"\u2122"_qs},     {u"bull"_qs, u"\u2022"_qs},     {u"middot"_qs, u"\u00B7"_qs},
        {u"euro"_qs, u"\u20AC"_qs},      {u"pound"_qs, u"\u00A3"_qs},
    };
    return table;
}

std::optional<QString> decodeEntity(QStringView name)
{
    const auto &table = entities();
    const auto found = table.constFind(name.toString());
    if (found != table.constEnd())
        return *found;
    if (name.size() < 2 || name.at(0) != u'#')
        return std::nullopt;
    QStringView digits = name.mid(1);
    int base = 10;
    if (digits.at(0) == u'x' || digits.at(0) == u'X') {
        base = 16;
        digits = digits.mid(1);
    }
    if (digits.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (QChar c : digits) {
        const char16_t u = c.unicode();
        int digit;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (base == 16 && u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else if (base == 16 && u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    const char32_t codePoint = char32_t(value);
    return QString::fromUcs4(&codePoint, 1);
}

QString collapseBlankLines(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool previousEmpty = true;
    bool first = true;
    qsizetype start = 0;
    auto line = [&](qsizetype end) {
        const QStringView trimmed = trimmedBlanks(QStringView(text).mid(start, end - start));
        if (!trimmed.isEmpty() || !previousEmpty) {
            if (!first)
                out.append(u'\n');
            out.append(trimmed);
            first = false;
        }
        previousEmpty = trimmed.isEmpty();
        start = end + 1;
    };
    for (qsizetype i = text.indexOf(u'\n'); i >= 0; i = text.indexOf(u'\n', i + 1)) {
        if (i == 0 || text.at(i - 1) != u'\r')
            line(i);
    }
    line(text.size());
    return trimmedBlanksAndNewlines(out).toString();
}

// The names that matter to the walk: the skipped elements first, then the
// block elements. Every other name is -1.
constexpr std::array<std::string_view, 22> knownTags = {
    "style", "script", "head", "title", "noscript", "template",                           // skipped
    "p", "div", "br", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6", "table", "blockquote", // block
    "hr", "section", "article"};
constexpr int firstBlockTag = 6;

int lookupTag(std::string_view name)
{
    const auto found = std::find(knownTags.begin(), knownTags.end(), name);
    return found == knownTags.end() ? -1 : int(found - knownTags.begin());
}

// The lowercased run of letters and digits at the start of a tag's text, as
// an index into knownTags. A name with any non-ASCII letter or digit, or longer
// than the longest known name, is none of them.
int tagId(QStringView tag)
{
    char name[11];
    qsizetype length = 0;
    for (qsizetype i = 0; i < tag.size(); ++i) {
        char32_t c = tag.at(i).unicode();
        if (c < 0x80) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                break;
            if (length == qsizetype(sizeof name))
                return -1;
            name[length++] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < tag.size() && tag.at(i + 1).isLowSurrogate())
            c = QChar::surrogateToUcs4(tag.at(i), tag.at(i + 1));
        return QChar::isLetterOrNumber(c) ? -1 : (length == 0 ? -1 : lookupTag({name, size_t(length)}));
    }
    return length == 0 ? -1 : lookupTag({name, size_t(length)});
}

} // namespace

QString normalizedForComparison(const QString &text)
{
    if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x300; }))
        return text; // nothing below U+0300 changes under NFC
    // Normalised in pieces of whole characters, each bounded, so the cost
    // stays linear; a character longer than 32 code units stays as it is.
    constexpr qsizetype piece = 4096;
    QString out;
    out.reserve(text.size());
    Characters chars(text);
    qsizetype start = 0;
    auto flush = [&](qsizetype end) {
        if (end > start)
            out.append(text.mid(start, end - start).normalized(QString::NormalizationForm_C));
    };
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype next = chars.next(i);
        if (next - i > 32) {
            flush(i);
            out.append(QStringView(text).mid(i, next - i));
            start = next;
        } else if (next - start >= piece) {
            flush(next);
            start = next;
        }
        i = next;
    }
    flush(text.size());
    return out;
}

QString firstCharacters(const QString &text, qsizetype count)
{
    if (count <= 0)
        return QString();
    if (text.size() <= count)
        return text;
    Characters chars(text);
    qsizetype i = 0;
    for (qsizetype taken = 0; taken < count && i < text.size(); ++taken)
        i = chars.next(i);
    return text.left(i);
}

qsizetype characterCount(const QString &text)
{
    Characters chars(text);
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); i = chars.next(i))
        ++count;
    return count;
}

QString plainText(const QString &html)
{
    QString out;
    out.reserve(html.size() / 3);
    Characters chars(html);
    const qsizetype n = html.size();
    int skipped = -1;
    auto endsWith = [&out](char16_t c) { return !out.isEmpty() && out.back() == c; };
    auto plain = [](char16_t c) {
        if (c >= 0x300)
            return standsAlone(c);
        return c != u'<' && c != u'&' && c != u' ' && c != u'\t' && !isNewline(c);
    };

    qsizetype i = 0;
    while (i < n) {
        if (skipped >= 0) {
            // Only a tag can end a skipped element; everything up to it is dropped.
            i = html.indexOf(u'<', i);
            if (i < 0)
                break;
        } else {
            // A run of ordinary characters, each a character of its own, goes in whole.
            qsizetype j = i;
            while (j < n && plain(html.at(j).unicode()) &&
                   (j + 1 == n || html.at(j + 1).unicode() < 0x300 || standsAlone(html.at(j + 1).unicode())))
                ++j;
            if (j > i) {
                out.append(QStringView(html).mid(i, j - i));
                i = j;
                continue;
            }
        }
        const qsizetype next = chars.next(i);
        const char16_t c = html.at(i).unicode();
        const bool single = next == i + 1;

        if (single && c == u'<') {
            // The tag ends at the next ">" that is a character of its own.
            qsizetype close = html.indexOf(u'>', i + 1);
            while (close >= 0 && !chars.boundaryAt(close + 1))
                close = html.indexOf(u'>', close + 1);
            if (close < 0)
                break;
            const QStringView tag = QStringView(html).mid(i + 1, close - i - 1);
            if (tag.startsWith(u"!--")) {
                const qsizetype end = html.indexOf(u"-->", i);
                if (end < 0)
                    break;
                i = end + 3;
                continue;
            }
            const bool closing = tag.startsWith(u'/');
            const int id = tagId(closing ? tag.mid(1) : tag);
            if (skipped >= 0) {
                if (closing && id == skipped)
                    skipped = -1;
            } else if (!closing && id >= 0 && id < firstBlockTag && !tag.endsWith(u'/')) {
                skipped = id;
            } else if (id >= firstBlockTag && !endsWith(u'\n')) {
                out.append(u'\n');
            }
            i = close + 1;
            continue;
        }
        if (skipped >= 0) {
            i = next;
            continue;
        }
        if (single && c == u'&') {
            // A reference needs its ";" within the 12 characters that begin with the "&".
            qsizetype j = next;
            qsizetype semicolon = -1;
            for (int taken = 1; taken < 12 && j < n; ++taken) {
                const qsizetype after = chars.next(j);
                if (after == j + 1 && html.at(j) == u';') {
                    semicolon = j;
                    break;
                }
                j = after;
            }
            if (semicolon >= 0) {
                if (const auto value = decodeEntity(QStringView(html).mid(next, semicolon - next))) {
                    out.append(*value);
                    i = semicolon + 1;
                    continue;
                }
            }
            out.append(u'&');
            i = next;
            continue;
        }
        const bool spacing = (single && (c == u' ' || c == u'\t' || isNewline(c))) ||
                             (next == i + 2 && c == u'\r' && html.at(i + 1) == u'\n');
        if (spacing) {
            if (!endsWith(u' ') && !endsWith(u'\n'))
                out.append(u' ');
        } else {
            out.append(QStringView(html).mid(i, next - i));
        }
        i = next;
    }
    return collapseBlankLines(out);
}

QString strippingQuotes(const QString &text)
{
    QStringList kept;
    for (const QString &line : lines(text)) {
        const QStringView trimmed = trimmedBlanks(line);
        if (beginsWith(trimmed, QLatin1StringView(">")))
            continue;
        if (equalsText(trimmed, QLatin1StringView("--")))
            break;
        if (beginsWith(trimmed, QLatin1StringView("On ")) && endsWithText(trimmed, QLatin1StringView("wrote:")))
            break;
        if (beginsWith(trimmed, QLatin1StringView("-----Original Message-----")))
            break;
        if (beginsWith(trimmed, QLatin1StringView("________________________________")))
            break;
        kept.append(line);
    }
    return trimmedBlanksAndNewlines(kept.join(u'\n')).toString();
}

QString snippet(const QString &text, qsizetype limit)
{
    // At most `limit` characters: nothing at all for a limit of 0 or less.
    if (limit <= 0)
        return QString();
    QString source = strippingQuotes(text);
    if (source.isEmpty())
        source = text;

    QString out;
    out.reserve(limit + 8);
    qsizetype count = 0;
    bool previousWhitespace = true;
    Characters chars(source);
    for (qsizetype i = 0; i < source.size();) {
        const qsizetype next = chars.next(i);
        const QStringView character = QStringView(source).mid(i, next - i);
        i = next;
        if (character.size() == 1) {
            const char16_t c = character.at(0).unicode();
            if (c == 0x200B || c == 0x200C || c == 0x034F || c == 0xFEFF || c == 0x00AD)
                continue;
        }
        const char32_t first = character.at(0).isHighSurrogate() && character.size() > 1
                                   ? QChar::surrogateToUcs4(character.at(0), character.at(1))
                                   : char32_t(character.at(0).unicode());
        if (QChar::isSpace(first)) {
            if (!previousWhitespace) {
                out.append(u' ');
                ++count;
            }
            previousWhitespace = true;
        } else {
            out.append(character);
            ++count;
            previousWhitespace = false;
        }
        if (count >= limit)
            break;
    }
    return trimmedBlanks(out).toString();
}

} // namespace Velk::Detection
