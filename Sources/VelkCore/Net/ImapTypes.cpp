/*
 * Turns parsed IMAP values into mail data and back into wire forms. ImapDecode reads envelopes,
 * body structures, FETCH items, LIST, SELECT and SEARCH data, COPYUID and APPENDUID codes and
 * unsolicited events from ImapResponse values. It hands encoded words, RFC 2231 parameters and
 * unusual dates to GMime after fast paths for plain ASCII and the common date form. ImapSet
 * converts between number lists and sequence-set text, and MailboxName converts folder names to
 * and from IMAP's modified UTF-7. ImapBodyPart and ownParts work on the flat part list that
 * walkBody builds in section order.
 */
#include "Net/ImapTypes.h"

#include "Net/GMimeSupport.h"

#include <QRegularExpression>

#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <algorithm>
#include <cstring>
#include <limits>

namespace Velk::Net {

namespace {

QString utf8OrLatin1(QByteArrayView v)
{
    return QString::fromUtf8(v);
}

// Nil, lists and cut literals give none; atoms and strings are read as UTF-8.
std::optional<QString> optionalText(const ImapValue &v)
{
    if (!v.isString())
        return std::nullopt;
    return QString::fromUtf8(v.text);
}

// Takes ownership of a GLib-allocated string and frees it with g_free; null gives an empty string.
QString withGChars(char *s)
{
    if (!s)
        return {};
    QString out = QString::fromUtf8(s);
    g_free(s);
    return out;
}

// True for the empty string and for any control, space, non-ASCII byte or MIME special, so an
// empty value is written as "" and "a b" as "a b" in quotes.
bool needsQuoting(QByteArrayView v)
{
    if (v.isEmpty())
        return true;
    for (char c : v) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?=", c))
            return true;
    }
    return false;
}

// Parameters as the server sent them, RFC 2231 continuations and charsets
// (and RFC 2047 words some senders put in quoted values) decoded by GMime.
QList<std::pair<QByteArray, QString>> decodeParameters(const ImapValue &list)
{
    QList<std::pair<QByteArray, QString>> out;
    if (!list.isList())
        return out;
    bool anyExtended = false;
    // The fast path applies only when no name holds '*' (RFC 2231 continuations or charsets) and
    // no value holds "=?"; pairs are then kept as sent.
    for (size_t i = 0; i + 1 < list.items.size(); i += 2)
        if (list.items[i].text.contains('*') || list.items[i + 1].text.contains("=?"))
            anyExtended = true;
    if (!anyExtended) {
        out.reserve(qsizetype(list.items.size() / 2));
        for (size_t i = 0; i + 1 < list.items.size(); i += 2)
            if (list.items[i].isString() && list.items[i + 1].isString())
                out.append({list.items[i].bytes(), utf8OrLatin1(list.items[i + 1].text)});
        return out;
    }
    // Otherwise a header-style string is rebuilt for GMime: ("name*0" "a b" "name*1" "c") becomes
    // name*0="a b"; name*1=c, which GMime joins and decodes.
    QByteArray joined;
    for (size_t i = 0; i + 1 < list.items.size(); i += 2) {
        const ImapValue &k = list.items[i];
        const ImapValue &v = list.items[i + 1];
        if (!k.isString() || !v.isString())
            continue;
        if (!joined.isEmpty())
            joined += "; ";
        joined += k.text.toByteArray();
        joined += '=';
        // Values of names ending in '*' are RFC 2231 extended values (charset'lang'%XX) and are
        // written bare, as that form is unquoted.
        if (needsQuoting(v.text) && !k.text.endsWith('*')) {
            joined += '"';
            for (char c : v.text) {
                if (c == '"' || c == '\\')
                    joined += '\\';
                joined += c;
            }
            joined += '"';
        } else {
            joined += v.text.toByteArray();
        }
    }
    ensureGMime();
    GMimeParamList *params = g_mime_param_list_parse(nullptr, joined.constData());
    if (!params)
        return out;
    const int n = g_mime_param_list_length(params);
    for (int i = 0; i < n; ++i) {
        GMimeParam *p = g_mime_param_list_get_parameter_at(params, i);
        const char *name = g_mime_param_get_name(p);
        const char *value = g_mime_param_get_value(p);
        out.append({QByteArray(name ? name : ""), QString::fromUtf8(value ? value : "")});
    }
    // The list and its parameters belong to GMime; name and value were copied out above, before
    // this release.
    g_object_unref(params);
    return out;
}

std::optional<QString> findParameter(const QList<std::pair<QByteArray, QString>> &params, QByteArrayView name)
{
    for (const auto &[k, v] : params)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return std::nullopt;
}

// NIL is an empty list and succeeds; each address must be a list of at least four fields: name,
// route, mailbox and host.
bool decodeAddressList(const ImapValue &v, QList<ImapAddress> &out)
{
    if (v.isNil())
        return true;
    if (!v.isList())
        return false;
    ImapAddress *group = nullptr;
    for (const ImapValue &a : v.items) {
        if (!a.isList() || a.items.size() < 4)
            return false;
        const ImapValue &name = a.items[0];
        const ImapValue &mailbox = a.items[2];
        const ImapValue &host = a.items[3];
        // With a NIL host, a NIL mailbox closes a group, and a mailbox holding text opens one
        // named by it.
        if (host.isNil()) {
            if (mailbox.isNil()) { // end of a group
                group = nullptr;
                continue;
            }
            // Start of a group; its name is in the mailbox field.
            out.append(ImapAddress{ImapDecode::phrase(mailbox.text), {}});
            // group points into out, and out grows again only after group is reset or reassigned,
            // so the pointer is never used after out has grown.
            group = &out.last();
            continue;
        }
        ImapMailbox m;
        if (name.hasText())
            m.name = ImapDecode::phrase(name.text);
        const QString local = mailbox.isString() ? QString::fromUtf8(mailbox.text) : QString();
        const QString domain = host.isString() ? QString::fromUtf8(host.text) : QString();
        // Without a host the address is the mailbox text alone, with no '@'.
        m.address = domain.isEmpty() ? local : local + QLatin1Char('@') + domain;
        if (group)
            group->mailboxes.append(m);
        else
            out.append(ImapAddress{std::nullopt, {m}});
    }
    return true;
}

// Reads the disposition type and its filename parameter, which is decoded like any other parameter
// list.
void readDisposition(const ImapValue &dsp, ImapBodyPart &part)
{
    if (dsp.isList() && !dsp.items.empty() && dsp.items[0].isString()) {
        part.disposition = QString::fromUtf8(dsp.items[0].text);
        if (dsp.items.size() > 1)
            part.filename = findParameter(decodeParameters(dsp.items[1]), "filename");
    }
}

// A media type that does not read as type and subtype is text/plain in
// US-ASCII (RFC 2045 section 5.2): some servers hand on a broken header
// ("text plain") as a type with a blank and no subtype.
bool readableType(const ImapValue &type, const ImapValue &subtype)
{
    auto token = [](const ImapValue &v) {
        if (!v.isString() || v.text.isEmpty())
            return false;
        for (char c : v.text)
            if (c == ' ' || c == '/' || c == '\t')
                return false;
        return true;
    };
    return token(type) && token(subtype);
}

// Flattens a body structure; false when it does not follow the grammar
// (too few fields, a multipart without parts, values of the wrong kind).
bool walkBody(const ImapValue &v, const QList<int> &path, bool whole, QList<ImapBodyPart> &out)
{
    // Example: a multipart/mixed of a text part and an image gives the multipart with section []
    // followed by parts [1] and [2].
    if (!v.isList() || v.items.empty())
        return false;
    if (v.items[0].isList()) {
        ImapBodyPart part;
        part.section = path;
        part.type = "multipart";
        size_t i = 0;
        QList<const ImapValue *> children;
        // A multipart lists its children first, then subtype, parameters and disposition, in that
        // order.
        while (i < v.items.size() && v.items[i].isList())
            children.append(&v.items[i++]);
        if (i < v.items.size() && v.items[i].isString())
            part.subtype = v.items[i++].bytes();
        if (i < v.items.size())
            part.parameters = decodeParameters(v.items[i++]);
        if (i < v.items.size())
            readDisposition(v.items[i], part);
        out.append(part);
        int n = 0;
        for (const ImapValue *child : children) {
            QList<int> childPath = path;
            childPath.append(++n);
            if (!walkBody(*child, childPath, false, out))
                return false;
        }
        return true;
    }
    const auto &it = v.items;
    // A single part needs at least type, subtype, parameters, id, description, encoding and size.
    if (it.size() < 7 || !it[0].isString() || !(it[1].isString() || it[1].isNil()))
        return false;
    ImapBodyPart part;
    part.section = path;
    if (whole)
        part.section.append(1);
    part.parameters = decodeParameters(it[2]);
    if (readableType(it[0], it[1])) {
        part.type = it[0].bytes();
        part.subtype = it[1].bytes();
    } else {
        // The charset is replaced, not merely added, so a leftover charset from the broken header
        // cannot compete with us-ascii.
        part.type = "text";
        part.subtype = "plain";
        part.parameters.removeIf([](const auto &p) { return p.first.compare("charset", Qt::CaseInsensitive) == 0; });
        part.parameters.prepend({"charset", QStringLiteral("us-ascii")});
    }
    part.contentId = optionalText(it[3]);
    part.transferEncoding = optionalText(it[5]);
    if (auto n = it[6].number())
        part.size = qint64(std::min<quint64>(*n, quint64(std::numeric_limits<qint64>::max())));
    size_t ext = 7;
    const ImapValue *inner = nullptr;
    const bool isMessage = it[0].text.compare("message", Qt::CaseInsensitive) == 0;
    // message/rfc822 carries envelope, body and line count after the size, so its extensions begin
    // at 10; text carries a line count, so they begin at 8.
    if (isMessage && it.size() >= 10 && it[7].isList() && it[8].isList()) {
        inner = &it[8];
        ext = 10;
    } else if (part.type.compare("text", Qt::CaseInsensitive) == 0) {
        ext = 8;
    }
    // body-ext-1part: md5, then the disposition.
    if (it.size() > ext + 1)
        readDisposition(it[ext + 1], part);
    if (!part.filename)
        part.filename = findParameter(part.parameters, "name");
    const QList<int> own = part.section;
    out.append(part);
    // The inner body is walked with whole=true, so an inner single part gets section own.1, while
    // an inner multipart shares own.
    if (inner)
        return walkBody(*inner, own, true, out);
    return true;
}

// The English abbreviations of IMAP and of mail headers, whatever the locale.
const char *const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives 1 to 12 for a three-letter English abbreviation in any letter case, and 0 for anything
// else.
int monthNumber(QByteArrayView m)
{
    if (m.size() != 3)
        return 0;
    for (int i = 0; i < 12; ++i)
        if (QByteArrayView(monthNames[i]).compare(m, Qt::CaseInsensitive) == 0)
            return i + 1;
    return 0;
}

QString sectionKey(QByteArrayView key)
{
    // "BODY[1.2]<0>" -> "1.2"
    const qsizetype open = key.indexOf('[');
    // lastIndexOf keeps inner brackets, so "BODY[HEADER.FIELDS (Subject)]" gives "HEADER.FIELDS
    // (SUBJECT)".
    const qsizetype close = key.lastIndexOf(']');
    if (open < 0 || close < open)
        return {};
    return QString::fromLatin1(key.sliced(open + 1, close - open - 1)).toUpper();
}

} // namespace

// Group members appear in place of their group, in order; group names are dropped.
QList<ImapMailbox> flattenAddresses(const QList<ImapAddress> &list)
{
    QList<ImapMailbox> out;
    for (const ImapAddress &a : list)
        out.append(a.mailboxes);
    return out;
}

// Sections are joined with dots, so [2, 1] gives "2.1" and an empty section gives "".
QString ImapBodyPart::sectionText() const
{
    QStringList pieces;
    for (int n : section)
        pieces << QString::number(n);
    return pieces.join(QLatin1Char('.'));
}

QString ImapBodyPart::mimeType() const
{
    return QString::fromUtf8(type) + QLatin1Char('/') + QString::fromUtf8(subtype);
}

// Rebuilds a Content-Type value, quoting values that need it and escaping backslashes and quotes
// within them, as in name="a b.txt".
QString ImapBodyPart::contentType() const
{
    QString out = mimeType();
    for (const auto &[k, v] : parameters) {
        out += QStringLiteral("; ") + QString::fromUtf8(k) + QLatin1Char('=');
        const QByteArray utf8 = v.toUtf8();
        if (needsQuoting(utf8)) {
            QString q = v;
            q.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
            out += QLatin1Char('"') + q + QLatin1Char('"');
        } else {
            out += v;
        }
    }
    return out;
}

std::optional<QString> ImapBodyPart::parameter(QByteArrayView name) const
{
    return findParameter(parameters, name);
}

bool ImapBodyPart::isAttachedMessage() const
{
    return type.compare("message", Qt::CaseInsensitive) == 0 &&
           (subtype.compare("rfc822", Qt::CaseInsensitive) == 0 || subtype.compare("global", Qt::CaseInsensitive) == 0);
}

// Example: sections [], [1], [2] message/rfc822, [2] multipart, [2,1], [3] keep [], [1], [2] and
// [3]; every part under [2] is skipped, nested messages included.
QList<ImapBodyPart> ownParts(const QList<ImapBodyPart> &parts)
{
    QList<ImapBodyPart> out;
    // The parts of an attached message follow it, their sections under its
    // own (its inner multipart has the very same section).
    std::optional<QList<int>> skipping;
    for (const ImapBodyPart &part : parts) {
        if (skipping && part.section.size() >= skipping->size() &&
            std::equal(skipping->cbegin(), skipping->cend(), part.section.cbegin()))
            continue;
        skipping.reset();
        out.append(part);
        if (part.isAttachedMessage())
            skipping = part.section;
    }
    return out;
}

bool ImapFolderInfo::hasAttribute(const QString &attribute) const
{
    for (const QString &a : attributes)
        if (a.compare(attribute, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool ImapFolderInfo::selectable() const
{
    return !hasAttribute(QStringLiteral("\\Noselect")) && !hasAttribute(QStringLiteral("\\NonExistent"));
}

namespace ImapSet {

// The list is taken by value and is sorted and deduplicated. Example: 5,3,4,9,9 gives "3:5,9".
QByteArray fromNumbers(QList<quint32> numbers)
{
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    QByteArray out;
    qsizetype i = 0;
    while (i < numbers.size()) {
        qsizetype j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        if (!out.isEmpty())
            out += ',';
        out += QByteArray::number(numbers[i]);
        if (j > i)
            out += ':' + QByteArray::number(numbers[j]);
        i = j + 1;
    }
    return out;
}

// Expands "3:5,9" into 3,4,5,9 in the order given, keeping duplicates and swapping reversed ranges
// such as 5:3. Any non-number, '*' included, gives none, as does an expansion past cap.
std::optional<QList<quint32>> toNumbers(QByteArrayView set, qsizetype cap)
{
    QList<quint32> out;
    for (QByteArrayView piece : QByteArray(set.toByteArray()).split(',')) {
        const qsizetype colon = piece.indexOf(':');
        bool ok1 = true, ok2 = true;
        quint32 a = 0, b = 0;
        if (colon < 0) {
            a = b = piece.toUInt(&ok1);
        } else {
            a = piece.first(colon).toUInt(&ok1);
            b = piece.sliced(colon + 1).toUInt(&ok2);
        }
        if (!ok1 || !ok2)
            return std::nullopt;
        if (a > b)
            std::swap(a, b);
        if (qsizetype(b - a) + out.size() >= cap)
            return std::nullopt;
        // n is 64-bit so that a range ending at 4294967295 still terminates.
        for (quint64 n = a; n <= b; ++n)
            out.append(quint32(n));
    }
    return out;
}

} // namespace ImapSet

namespace MailboxName {

namespace {
// The base64 alphabet of IMAP's modified UTF-7, with ',' in place of '/'.
const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
int b64Value(char c)
{
    const char *p = std::strchr(b64, c);
    // strchr also matches the terminator, so a NUL byte is excluded explicitly.
    return (p && c) ? int(p - b64) : -1;
}
} // namespace

// Printable ASCII is copied, with '&' written as "&-"; other runs go as UTF-16BE in modified
// base64 between '&' and '-'. Example: "é" (U+00E9) gives "&AOk-".
QByteArray encode(const QString &name)
{
    QByteArray out;
    qsizetype i = 0;
    while (i < name.size()) {
        const ushort c = name[i].unicode();
        if (c >= 0x20 && c <= 0x7e) {
            out += char(c);
            if (c == '&')
                out += '-';
            ++i;
            continue;
        }
        QByteArray utf16;
        while (i < name.size() && !(name[i].unicode() >= 0x20 && name[i].unicode() <= 0x7e)) {
            utf16 += char(name[i].unicode() >> 8);
            utf16 += char(name[i].unicode() & 0xff);
            ++i;
        }
        out += '&';
        quint32 bits = 0;
        int count = 0;
        for (char byte : utf16) {
            bits = (bits << 8) | quint8(byte);
            count += 8;
            while (count >= 6) {
                count -= 6;
                out += b64[(bits >> count) & 0x3f];
            }
        }
        // Leftover bits are padded with zeros to a full base64 digit.
        if (count > 0)
            out += b64[(bits << (6 - count)) & 0x3f];
        out += '-';
    }
    return out;
}

QString decode(QByteArrayView name)
{
    QString out;
    qsizetype i = 0;
    while (i < name.size()) {
        const char c = name[i];
        if (c != '&') {
            out += QChar(ushort(quint8(c)));
            ++i;
            continue;
        }
        const qsizetype end = name.indexOf('-', i + 1);
        // A shift with no closing '-' cannot be decoded, so the whole name is read as UTF-8.
        if (end < 0)
            return QString::fromUtf8(name);
        // "&-" is a literal '&'.
        if (end == i + 1) {
            out += QLatin1Char('&');
            i = end + 1;
            continue;
        }
        quint32 bits = 0;
        int count = 0;
        QString run;
        for (qsizetype k = i + 1; k < end; ++k) {
            const int v = b64Value(name[k]);
            if (v < 0)
                return QString::fromUtf8(name);
            bits = (bits << 6) | quint32(v);
            count += 6;
            // Each 16 bits yield one UTF-16 unit; padding bits left at the end are dropped.
            if (count >= 16) {
                count -= 16;
                run += QChar(ushort((bits >> count) & 0xffff));
            }
        }
        out += run;
        i = end + 1;
    }
    // Names that were plain UTF-8 (servers that ignore the encoding).
    bool eightBit = false;
    for (char c : name)
        if (quint8(c) >= 0x80)
            eightBit = true;
    // Any byte at or above 0x80 means the server sent UTF-8 instead, and the decoded run is
    // discarded.
    return eightBit ? QString::fromUtf8(name) : out;
}

} // namespace MailboxName

namespace ImapDecode {

namespace {
// Most header text is plain ASCII without encoded words; GMime is for the rest.
bool plainAscii(QByteArrayView raw)
{
    for (char c : raw)
        if (quint8(c) >= 0x80 || c == '\0')
            return false;
    // Bytes here are all below 0x80, so reading them as Latin-1 gives the same text as UTF-8.
    return !raw.contains("=?");
}

// GMime joins the payloads of neighbouring words in one charset before it
// decodes them (a character may be split between words), and base64 ends
// at the first word's padding: "=?UTF-8?B?QQ==?= =?UTF-8?B?Qg==?=" would
// read "A". Each base64 word is handed over as the same bytes in the Q form,
// which joins safely.
QByteArray base64WordsAsQ(QByteArrayView raw)
{
    static const QRegularExpression word(QStringLiteral("=\\?([^?\\s]+)\\?[Bb]\\?([A-Za-z0-9+/=]*)\\?="));
    const QString text = QString::fromLatin1(raw);
    QByteArray out;
    out.reserve(raw.size() * 3);
    qsizetype done = 0;
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const auto decoded =
            QByteArray::fromBase64Encoding(match.captured(2).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // Base64 that will not decode is left in its B form, untouched.
        if (!decoded)
            continue; // left as it is
        out += raw.sliced(done, match.capturedStart() - done);
        out += "=?" + match.captured(1).toLatin1() + "?Q?";
        static const char hex[] = "0123456789ABCDEF";
        for (const char c : *decoded) {
            // Only letters and digits are copied; every other byte is hex-escaped, so a space
            // becomes =20 rather than '_'.
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                out += c;
            } else {
                out += '=';
                out += hex[quint8(c) >> 4];
                out += hex[quint8(c) & 0xf];
            }
        }
        out += "?=";
        done = match.capturedEnd();
    }
    out += raw.sliced(done);
    return out;
}

using HeaderDecoder = char *(*)(GMimeParserOptions *, const char *);

QString decodedHeader(QByteArrayView raw, HeaderDecoder decode)
{
    ensureGMime();
    // The rewrite runs only when a B word may be present; z also gives GMime a NUL-terminated
    // copy.
    const QByteArray z = raw.contains("?B?") || raw.contains("?b?") ? base64WordsAsQ(raw) : raw.toByteArray();
    return withGChars(decode(nullptr, z.constData()));
}

} // namespace

QString headerText(QByteArrayView raw)
{
    if (plainAscii(raw))
        return QString::fromLatin1(raw);
    return decodedHeader(raw, g_mime_utils_header_decode_text);
}

QString phrase(QByteArrayView raw)
{
    // Quotes and backslashes need phrase decoding even in plain ASCII, so only text without them
    // takes the fast path.
    if (plainAscii(raw) && !raw.contains('"') && !raw.contains('\\'))
        return QString::fromLatin1(raw);
    return decodedHeader(raw, g_mime_utils_header_decode_phrase);
}

namespace {
// "Mon, 7 Dec 2026 10:00:00 +0100" and the same without the weekday or
// with a comment after the zone; none for anything else.
std::optional<QDateTime> commonDate(QByteArrayView raw)
{
    QByteArrayView s = raw.trimmed();
    const qsizetype comma = s.indexOf(',');
    // A comma within the first five bytes is taken as the weekday's and skipped.
    if (comma >= 0 && comma <= 4)
        s = s.sliced(comma + 1).trimmed();
    QList<QByteArrayView> f;
    qsizetype i = 0;
    // At most six fields are split off, so a comment after the zone never affects the result.
    while (i < s.size() && f.size() < 6) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        const qsizetype start = i;
        while (i < s.size() && s[i] != ' ')
            ++i;
        if (i > start)
            f.append(s.sliced(start, i - start));
    }
    // Needs at least day, month, year, HH:MM:SS and a signed four-digit zone.
    if (f.size() < 5 || f[4].size() != 5 || (f[4][0] != '+' && f[4][0] != '-') || f[3].size() != 8)
        return std::nullopt;
    // No field of a date has more than four digits; a longer run is no date
    // and would overflow.
    auto number = [](QByteArrayView v, bool *ok) {
        int n = 0;
        *ok = !v.isEmpty() && v.size() <= 4;
        if (!*ok)
            return 0;
        for (char c : v) {
            if (c < '0' || c > '9') {
                *ok = false;
                return 0;
            }
            n = n * 10 + (c - '0');
        }
        return n;
    };
    bool ok[7];
    const int day = number(f[0], &ok[0]);
    const int month = monthNumber(f[1]);
    int year = number(f[2], &ok[1]);
    const int h = number(f[3].sliced(0, 2), &ok[2]);
    const int m = number(f[3].sliced(3, 2), &ok[3]);
    const int sec = number(f[3].sliced(6, 2), &ok[4]);
    const int zh = number(f[4].sliced(1, 2), &ok[5]);
    const int zm = number(f[4].sliced(3, 2), &ok[6]);
    if (!std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }) || month == 0 || f[2].size() != 4
        || f[3][2] != ':' || f[3][5] != ':')
        return std::nullopt;
    const QDate date(year, month, day);
    const QTime time(h, m, sec);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const int offset = (f[4][0] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
    // The zone is removed to reach UTC: 10:00:00 +0100 gives 09:00:00 UTC.
    return QDateTime(date, time, Qt::UTC).addSecs(-offset);
}
} // namespace

std::optional<QDateTime> headerDate(QByteArrayView raw)
{
    // Every form other than the common one goes to GMime; a date it cannot read gives none.
    if (auto common = commonDate(raw))
        return common;
    ensureGMime();
    const QByteArray z = raw.toByteArray();
    GDateTime *dt = g_mime_utils_header_decode_date(z.constData());
    if (!dt)
        return std::nullopt;
    const qint64 secs = g_date_time_to_unix(dt);
    g_date_time_unref(dt);
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
}

std::optional<QDateTime> internalDate(QByteArrayView text)
{
    // "17-Jul-1996 02:44:25 -0700", the day possibly space-padded.
    const QByteArray s = text.toByteArray().trimmed();
    const QList<QByteArray> parts = s.split(' ');
    if (parts.size() != 3)
        return std::nullopt;
    const QList<QByteArray> dmy = parts[0].split('-');
    const QList<QByteArray> hms = parts[1].split(':');
    if (dmy.size() != 3 || hms.size() != 3 || parts[2].size() != 5)
        return std::nullopt;
    bool ok[6];
    const int day = dmy[0].toInt(&ok[0]);
    const int month = monthNumber(dmy[1]);
    const int year = dmy[2].toInt(&ok[1]);
    const int h = hms[0].toInt(&ok[2]), m = hms[1].toInt(&ok[3]), sec = hms[2].toInt(&ok[4]);
    const int zone = parts[2].sliced(1).toInt(&ok[5]);
    if (!std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }) || month == 0)
        return std::nullopt;
    const QDate date(year, month, day);
    const QTime time(h, m, sec);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // "-0700" reads 700, which gives 7 * 3600 seconds and is then negated, so 02:44:25 -0700
    // becomes 09:44:25 UTC.
    int offset = (zone / 100) * 3600 + (zone % 100) * 60;
    if (parts[2][0] == '-')
        offset = -offset;
    else if (parts[2][0] != '+')
        return std::nullopt;
    return QDateTime(date, time, Qt::OffsetFromUTC, offset).toUTC();
}

// Unfolds header lines into name and value pairs and stops at the first blank line; values are
// read as UTF-8.
QList<std::pair<QString, QString>> headerFields(QByteArrayView block)
{
    QList<std::pair<QString, QString>> out;
    QByteArray name, value;
    auto flush = [&] {
        if (!name.isEmpty())
            out.append({QString::fromUtf8(name), QString::fromUtf8(value)});
        name.clear();
        value.clear();
    };
    qsizetype i = 0;
    while (i < block.size()) {
        qsizetype end = block.indexOf('\n', i);
        if (end < 0)
            end = block.size();
        QByteArrayView line = block.sliced(i, end - i);
        if (line.endsWith('\r'))
            line.chop(1);
        i = end + 1;
        if (line.isEmpty()) {
            flush();
            break;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (!name.isEmpty())
                value += line.toByteArray();
            continue;
        }
        flush();
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon, or starting with one, are skipped.
        if (colon <= 0)
            continue;
        name = line.first(colon).trimmed().toByteArray();
        QByteArrayView rest = line.sliced(colon + 1);
        while (!rest.isEmpty() && (rest[0] == ' ' || rest[0] == '\t'))
            rest = rest.sliced(1);
        value = rest.toByteArray();
    }
    flush();
    return out;
}

bool envelope(const ImapValue &v, ImapEnvelope &out)
{
    // The envelope fields come in a fixed order: date, subject, from, sender, reply-to, to, cc,
    // bcc, in-reply-to and message-id.
    if (!v.isList() || v.items.size() < 10)
        return false;
    const auto &it = v.items;
    if (it[0].isString())
        out.date = headerDate(it[0].text);
    // A subject over the literal limit is kept cut, not lost.
    if (it[1].hasText())
        out.subject = headerText(it[1].text);
    // Any malformed address list rejects the whole envelope.
    if (!decodeAddressList(it[2], out.from) || !decodeAddressList(it[3], out.sender)
        || !decodeAddressList(it[4], out.replyTo) || !decodeAddressList(it[5], out.to)
        || !decodeAddressList(it[6], out.cc) || !decodeAddressList(it[7], out.bcc))
        return false;
    out.inReplyTo = optionalText(it[8]);
    out.messageId = optionalText(it[9]);
    return true;
}

bool bodyStructure(const ImapValue &v, QList<ImapBodyPart> &out)
{
    out.clear();
    return walkBody(v, {}, true, out);
}

bool fetchItems(const ImapValue &list, ImapMessage &out, const ImapResponse *owner)
{
    if (!list.isList())
        return false;
    // An item that cannot be read is noted and left out; the message keeps
    // every other item, and the other messages are not touched.
    auto unreadable = [&out](const ImapValue &key) { out.unreadableItems.append(key.bytes()); };
    // Items come as key and value pairs; an odd trailing key is ignored.
    for (size_t i = 0; i + 1 < list.items.size(); i += 2) {
        const ImapValue &key = list.items[i];
        const ImapValue &value = list.items[i + 1];
        if (key.type != ImapValue::Type::atom) {
            // The pairs are out of step: nothing after this reads reliably.
            out.unreadableItems.append("?");
            break;
        }
        if (key.isAtom("UID")) {
            auto n = value.number();
            if (!n || *n > 0xffffffffu)
                unreadable(key);
            else
                out.uid = quint32(*n);
        } else if (key.isAtom("FLAGS")) {
            if (!value.isList()) {
                unreadable(key);
                continue;
            }
            QStringList flags;
            for (const ImapValue &f : value.items)
                if (f.isString())
                    flags << QString::fromUtf8(f.text);
            out.flags = flags;
        } else if (key.isAtom("INTERNALDATE")) {
            if (value.isString())
                out.internalDate = internalDate(value.text);
        } else if (key.isAtom("RFC822.SIZE")) {
            if (auto n = value.number())
                out.size = qint64(std::min<quint64>(*n, quint64(std::numeric_limits<qint64>::max())));
        } else if (key.isAtom("ENVELOPE")) {
            ImapEnvelope e;
            if (envelope(value, e))
                out.envelope = std::move(e);
            else
                unreadable(key);
        } else if (key.isAtom("BODYSTRUCTURE") || key.isAtom("BODY")) {
            // BODY without a section reads the same as BODYSTRUCTURE, and its partial parts are
            // cleared on failure.
            if (bodyStructure(value, out.parts)) {
                out.hasBodyStructure = true;
            } else {
                out.parts.clear();
                unreadable(key);
            }
        } else if (key.isAtom("X-GM-THRID")) {
            out.gmThreadId = value.number();
            if (!out.gmThreadId)
                unreadable(key);
        } else if (key.isAtom("X-GM-MSGID")) {
            out.gmMessageId = value.number();
        } else if (key.text.startsWith("BODY[") || key.text.startsWith("body[") || key.text.startsWith("BINARY[")
                   || key.text.startsWith("binary[") || key.text.startsWith("RFC822")) {
            // Section contents are keyed by their bracket text, so "BODY[1.2]<0>" is stored under
            // "1.2", while RFC822 keys such as RFC822.HEADER are kept whole.
            const QString section = key.text.startsWith("RFC822") ? QString::fromLatin1(key.text) : sectionKey(key.text);
            const bool headers = section.startsWith(QLatin1String("HEADER.FIELDS")) || section == QLatin1String("HEADER");
            // A cut header block still gives its fields, the last one cut;
            // a cut part is no part.
            if (value.type == ImapValue::Type::cut && !headers) {
                unreadable(key); // larger than it could be used for
                continue;
            }
            // NIL is no part: the server did not give it, which an empty
            // part would hide.
            if (value.isNil())
                continue;
            // With owner given, a separately received literal is shared rather than copied.
            const QByteArray bytes = !value.hasText() ? QByteArray() : owner ? owner->bytesOf(value) : value.bytes();
            if (headers)
                out.headerFields.append(headerFields(bytes));
            out.sections.insert(section, bytes);
        }
        // Anything else (MODSEQ, X-GM-LABELS, ...) is not used.
    }
    return true;
}

bool listEntry(const ImapResponse &r, ImapFolderInfo &out)
{
    if (r.data.size() < 3 || !r.data[0].isList())
        return false;
    for (const ImapValue &a : r.data[0].items) {
        if (!a.isString())
            continue;
        // Some servers write attributes without spaces: "\HasNoChildren\Sent".
        const QString all = QString::fromUtf8(a.text);
        qsizetype start = 0;
        // Splits at every backslash after the first byte, so "\HasNoChildren\Sent" gives two
        // attributes.
        for (qsizetype k = 1; k <= all.size(); ++k) {
            if (k == all.size() || all[k] == QLatin1Char('\\')) {
                const QString piece = all.mid(start, k - start);
                if (!piece.isEmpty())
                    out.attributes << piece;
                start = k;
            }
        }
    }
    // The delimiter is the first byte of a string; NIL leaves it unset; any other value rejects
    // the entry.
    if (r.data[1].isString() && !r.data[1].text.isEmpty())
        out.delimiter = QChar(ushort(quint8(r.data[1].text[0])));
    else if (!r.data[1].isNil())
        return false;
    if (!r.data[2].isString())
        return false;
    out.name = MailboxName::decode(r.data[2].text);
    return true;
}

// Returns true when the response is SELECT data and has been applied to info, and false so the
// caller can handle it otherwise.
bool selectData(const ImapResponse &r, ImapSelectInfo &info)
{
    if (r.number && r.name == "EXISTS") {
        info.exists = *r.number;
        return true;
    }
    if (r.number && r.name == "RECENT") {
        info.recent = *r.number;
        return true;
    }
    if (r.name == "FLAGS" && !r.data.empty() && r.data[0].isList()) {
        for (const ImapValue &f : r.data[0].items)
            info.flags << QString::fromUtf8(f.text);
        return true;
    }
    if (r.name == "OK") {
        selectCode(r, info);
        return true;
    }
    return false;
}

void selectCode(const ImapResponse &r, ImapSelectInfo &info)
{
    // A missing or non-numeric argument stores 0.
    if (r.code == "UIDVALIDITY" && !r.codeArgs.empty())
        info.uidValidity = quint32(r.codeArgs[0].number().value_or(0));
    else if (r.code == "UIDNEXT" && !r.codeArgs.empty())
        info.uidNext = quint32(r.codeArgs[0].number().value_or(0));
    else if (r.code == "HIGHESTMODSEQ" && !r.codeArgs.empty())
        info.highestModSeq = r.codeArgs[0].number().value_or(0);
    else if (r.code == "PERMANENTFLAGS" && !r.codeArgs.empty() && r.codeArgs[0].isList())
        for (const ImapValue &f : r.codeArgs[0].items)
            info.permanentFlags << QString::fromUtf8(f.text);
    else if (r.code == "READ-ONLY")
        info.readOnly = true;
}

// A single non-number, or a value above 32 bits, rejects the whole result rather than dropping
// that value.
std::optional<QList<quint32>> searchNumbers(const ImapResponse &r)
{
    QList<quint32> out;
    out.reserve(r.data.size());
    for (const ImapValue &v : r.data) {
        const auto n = v.number();
        if (!n || *n > 0xffffffffu)
            return std::nullopt;
        out.append(quint32(*n));
    }
    return out;
}

std::optional<ImapCopyUid> copyUid(const ImapResponse &r)
{
    if (r.code != "COPYUID" || r.codeArgs.size() < 3)
        return std::nullopt;
    ImapCopyUid out;
    const auto validity = r.codeArgs[0].number();
    // Each set expands with no cap, so a set like 1:4294967295 is expanded in full.
    const auto from = ImapSet::toNumbers(r.codeArgs[1].text);
    const auto to = ImapSet::toNumbers(r.codeArgs[2].text);
    if (!validity || !from || !to || *validity > 0xffffffffu)
        return std::nullopt;
    out.uidValidity = quint32(*validity);
    out.sourceUids = *from;
    out.destinationUids = *to;
    return out;
}

std::optional<ImapAppendUid> appendUid(const ImapResponse &r)
{
    if (r.code != "APPENDUID" || r.codeArgs.size() < 2)
        return std::nullopt;
    const auto validity = r.codeArgs[0].number();
    const auto uid = r.codeArgs[1].number();
    if (!validity || !uid || *validity > 0xffffffffu || *uid > 0xffffffffu)
        return std::nullopt;
    return ImapAppendUid{quint32(*validity), quint32(*uid)};
}

std::optional<ImapEvent> event(const ImapResponse &r)
{
    using Kind = ImapEvent::Kind;
    if (r.number && r.name == "EXISTS")
        return ImapEvent{Kind::exists, *r.number, {}};
    if (r.number && r.name == "EXPUNGE")
        return ImapEvent{Kind::expunge, *r.number, {}};
    if (r.number && r.name == "RECENT")
        return ImapEvent{Kind::recent, *r.number, {}};
    if (r.number && r.name == "FETCH") {
        ImapMessage m;
        // A FETCH that includes a UID is reported by its UID; otherwise it is reported by its
        // sequence number.
        const bool hasUid = !r.data.empty() && fetchItems(r.data[0], m) && m.uid;
        return ImapEvent{hasUid ? Kind::fetchUid : Kind::fetch, hasUid ? *m.uid : *r.number, {}};
    }
    if (r.name == "VANISHED")
        return ImapEvent{Kind::vanished, 0, r.data.empty() ? QString() : QString::fromUtf8(r.data.back().text)};
    if (r.name == "FLAGS")
        return ImapEvent{Kind::flags, 0, {}};
    if (r.name == "CAPABILITY")
        return ImapEvent{Kind::capability, 0, {}};
    if (r.name == "BYE")
        return ImapEvent{Kind::bye, 0, QString::fromUtf8(r.text)};
    if (r.name == "OK" && r.code == "ALERT")
        return ImapEvent{Kind::alert, 0, QString::fromUtf8(r.text)};
    return std::nullopt;
}

} // namespace ImapDecode

std::optional<QByteArray> ImapEncode::internalDate(const QDateTime &when)
{
    const QDateTime utc = when.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    // Years are limited to 1 through 9999 to fit the four-digit field; the time is always written
    // in UTC with a +0000 zone, inside quotes.
    if (!utc.isValid() || date.year() < 1 || date.year() > 9999)
        return std::nullopt;
    return QString::asprintf("\"%02d-%s-%04d %02d:%02d:%02d +0000\"", date.day(), monthNames[date.month() - 1],
                             date.year(), time.hour(), time.minute(), time.second())
        .toLatin1();
}

} // namespace Velk::Net
