#include "Net/PartDecoding.h"

#include "Net/GMimeSupport.h"

#include <QHash>
#include <QRegularExpression>

#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <cerrno>
#include <iconv.h>

namespace Velk::Net::PartDecoding {

namespace {

// Base64 with its state carried across calls: padding ends the data, and
// line breaks, blanks and stray bytes are passed over.
void appendBase64(QByteArrayView text, quint32 &bits, int &count, bool &padded, QByteArray &out)
{
    for (char c : text) {
        if (padded)
            return;
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+' || c == '-')
            v = 62;
        else if (c == '/' || c == '_')
            v = 63;
        else if (c == '=') {
            padded = true;
            return;
        } else
            continue;
        bits = (bits << 6) | quint32(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xff);
        }
    }
}

// Quoted-printable up to where the meaning of what follows depends on bytes
// not seen yet (an escape, a soft break or blanks cut off), unless `atEnd`
// says none come. Gives how much of `text` was used, so that a part decoded
// in pieces reads exactly as it does whole.
qsizetype appendQuotedPrintable(QByteArrayView text, bool atEnd, QByteArray &out)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '=') {
            if (i + 2 < n && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
                out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
                i += 3;
                continue;
            }
            if (i + 2 >= n && !atEnd)
                return i;
            // A soft line break: "=" then optional blanks and a line end.
            qsizetype j = i + 1;
            while (j < n && (text[j] == ' ' || text[j] == '\t'))
                ++j;
            if (j < n && text[j] == '\r')
                ++j;
            if (j >= n) {
                if (!atEnd)
                    return i;
                i = j;
                continue;
            }
            if (text[j] == '\n') {
                i = j + 1;
                continue;
            }
            out += c;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t') {
            // Blanks at the end of a line were added in transport.
            qsizetype j = i;
            while (j < n && (text[j] == ' ' || text[j] == '\t'))
                ++j;
            if (j >= n && !atEnd)
                return i;
            if (j >= n || text[j] == '\r' || text[j] == '\n') {
                i = j;
                continue;
            }
            out.append(text.sliced(i, j - i).data(), j - i);
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return n;
}

} // namespace

QByteArray decodeBase64(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size() * 3 / 4 + 3);
    quint32 bits = 0;
    int count = 0;
    bool padded = false;
    appendBase64(text, bits, count, padded, out);
    return out;
}

QByteArray decodeQuotedPrintable(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    appendQuotedPrintable(text, true, out);
    return out;
}

QByteArray undoTransferEncoding(const QByteArray &bytes, const QString &encoding)
{
    const QString e = encoding.trimmed().toLower();
    if (e == QLatin1String("base64"))
        return decodeBase64(bytes);
    if (e == QLatin1String("quoted-printable"))
        return decodeQuotedPrintable(bytes);
    return bytes;
}

TransferDecoder::TransferDecoder(const QString &encoding)
{
    const QString e = encoding.trimmed().toLower();
    if (e == QLatin1String("base64"))
        m_kind = Kind::base64;
    else if (e == QLatin1String("quoted-printable"))
        m_kind = Kind::quotedPrintable;
}

QByteArray TransferDecoder::feed(QByteArrayView piece)
{
    QByteArray out;
    switch (m_kind) {
    case Kind::none:
        return piece.toByteArray();
    case Kind::base64:
        out.reserve(piece.size() * 3 / 4 + 3);
        appendBase64(piece, m_bits, m_bitCount, m_padded, out);
        return out;
    case Kind::quotedPrintable:
        break;
    }
    const QByteArray text = m_waiting + piece.toByteArray();
    out.reserve(text.size());
    m_waiting = text.mid(appendQuotedPrintable(text, false, out));
    return out;
}

QByteArray TransferDecoder::finish()
{
    QByteArray out = m_kind == Kind::quotedPrintable ? decodeQuotedPrintable(m_waiting) : QByteArray();
    m_waiting.clear();
    return out;
}

namespace {

// Opening a converter loads the charset's module and closing it may unload
// it again: kept open per thread, a part costs microseconds instead of
// milliseconds. Only names the system knows get in, and only a few.
iconv_t converterFrom(const char *canon)
{
    struct Converters {
        QHash<QByteArray, iconv_t> open;
        ~Converters()
        {
            for (iconv_t cd : std::as_const(open))
                g_mime_iconv_close(cd);
        }
    };
    thread_local Converters kept;
    const QByteArray name(canon);
    if (const auto found = kept.open.constFind(name); found != kept.open.cend()) {
        iconv(*found, nullptr, nullptr, nullptr, nullptr); // back to the initial shift state
        return *found;
    }
    iconv_t cd = g_mime_iconv_open("UTF-8", canon);
    if (cd == (iconv_t)-1)
        return cd;
    if (kept.open.size() >= 32) {
        for (iconv_t old : std::as_const(kept.open))
            g_mime_iconv_close(old);
        kept.open.clear();
    }
    kept.open.insert(name, cd);
    return cd;
}

} // namespace

std::optional<QString> convert(const QByteArray &bytes, const QByteArray &charset)
{
    ensureGMime();
    const QByteArray name = charset.trimmed();
    const char *canon = g_mime_charset_canon_name(name.constData());
    if (QByteArray(canon).compare("UTF-8", Qt::CaseInsensitive) == 0) {
        QString out = QString::fromUtf8(bytes);
        // Strict: replacement characters mean the bytes were not UTF-8.
        if (out.contains(QChar::ReplacementCharacter) && !bytes.contains("\xEF\xBF\xBD"))
            return std::nullopt;
        return out;
    }
    iconv_t cd = converterFrom(canon);
    if (cd == (iconv_t)-1)
        return std::nullopt;
    QByteArray out;
    out.resize(bytes.size() * 4 + 16);
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char *dst = out.data();
    size_t outLeft = size_t(out.size());
    bool ok = true;
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &dst, &outLeft) == size_t(-1)) {
            if (errno == E2BIG) {
                const qsizetype used = dst - out.data();
                out.resize(out.size() * 2);
                dst = out.data() + used;
                outLeft = size_t(out.size() - used);
                continue;
            }
            ok = false;
            break;
        }
    }
    if (ok && iconv(cd, nullptr, nullptr, &dst, &outLeft) == size_t(-1))
        ok = false;
    const qsizetype used = dst - out.data();
    if (!ok)
        return std::nullopt;
    out.resize(used);
    return QString::fromUtf8(out);
}

namespace {
bool mostlyJapanese(const QString &text)
{
    qsizetype other = 0, japanese = 0;
    for (QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x80)
            continue;
        if ((u >= 0x3000 && u <= 0x30ff) || (u >= 0x4e00 && u <= 0x9fff) || (u >= 0xff00 && u <= 0xffef))
            ++japanese;
        else
            ++other;
    }
    return japanese > 0 && japanese >= other * 4;
}
} // namespace

std::optional<QString> text(const QByteArray &bytes, const QString &contentType)
{
    static const QRegularExpression charsetParam(QStringLiteral("(?:^|;)\\s*charset\\s*=\\s*(\"[^\"]*\"|[^;\\s]*)"),
                                                 QRegularExpression::CaseInsensitiveOption);
    const auto match = charsetParam.match(contentType);
    if (match.hasMatch()) {
        QString name = match.captured(1).trimmed();
        if (name.startsWith(QLatin1Char('"')))
            name = name.mid(1, name.size() - 2).trimmed();
        if (!name.isEmpty()) {
            ensureGMime();
            const bool known = converterFrom(g_mime_charset_canon_name(name.toLatin1().constData())) != (iconv_t)-1;
            if (auto t = convert(bytes, known ? name.toLatin1() : QByteArray("UTF-8")))
                return t;
        }
    }
    for (const char *guess : {"ISO-2022-JP", "UTF-8"})
        if (auto t = convert(bytes, guess))
            return t;
    // Shift_JIS and EUC-JP accept many Latin byte pairs: take them only
    // when most of what they give is Japanese.
    for (const char *guess : {"Shift_JIS", "EUC-JP"})
        if (auto t = convert(bytes, guess); t && mostlyJapanese(*t))
            return t;
    for (const char *guess : {"Windows-1252", "ISO-8859-1", "US-ASCII"})
        if (auto t = convert(bytes, guess))
            return t;
    return std::nullopt;
}

namespace {

struct TextCandidates {
    std::optional<MessageText> html;
    std::optional<MessageText> plain;
    bool anyPart = false; // any part but a multipart, attached messages too
};

void collectText(GMimeObject *, GMimeObject *object, gpointer data)
{
    auto *found = static_cast<TextCandidates *>(data);
    if (!GMIME_IS_MULTIPART(object))
        found->anyPart = true;
    // An attached message is left whole: its text is another mail's.
    if (!GMIME_IS_PART(object))
        return;
    GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(object);
    if (disposition && g_mime_content_disposition_is_attachment(disposition))
        return;
    GMimeContentType *type = g_mime_object_get_content_type(object);
    const bool html = g_mime_content_type_is_type(type, "text", "html");
    if (!html && !g_mime_content_type_is_type(type, "text", "plain"))
        return;
    std::optional<MessageText> &slot = html ? found->html : found->plain;
    if (slot)
        return;
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(object));
    if (!content)
        return;
    // The data wrapper undoes the transfer encoding as it writes.
    GMimeStream *out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, out);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    const QByteArray decoded(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
    g_object_unref(out);
    const char *charset = g_mime_content_type_get_parameter(type, "charset");
    const QString mediaType = html ? QStringLiteral("text/html") : QStringLiteral("text/plain");
    const QString contentType =
        charset ? mediaType + QStringLiteral("; charset=") + QString::fromLatin1(charset) : mediaType;
    if (auto readable = text(decoded, contentType))
        slot = MessageText{*readable, mediaType};
}

// The bytes after a message's header block, which ends at its first empty line.
QByteArray bodyAfterHeaders(const QByteArray &raw)
{
    for (qsizetype at = 0; at < raw.size();) {
        const qsizetype end = raw.indexOf('\n', at);
        if (end < 0)
            break;
        if (end == at || (end == at + 1 && raw[at] == '\r'))
            return raw.mid(end + 1);
        at = end + 1;
    }
    return {};
}

} // namespace

std::optional<MessageText> messageText(const QByteArray &raw)
{
    ensureGMime();
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(raw.constData(), size_t(raw.size()));
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (!message)
        return std::nullopt;
    TextCandidates found;
    g_mime_message_foreach(message, collectText, &found);
    GMimeObject *top = g_mime_message_get_mime_part(message);
    const QByteArray charset(top ? g_mime_object_get_content_type_parameter(top, "charset") : nullptr);
    g_object_unref(message);
    if (found.html || found.plain)
        return found.html ? found.html : found.plain;
    if (found.anyPart)
        return std::nullopt;
    // Nothing inside at all: a boundary the body never uses (written
    // without its leading "--", say). Its text is all there after the
    // header block, and shown as it stands rather than not at all.
    const QByteArray body = bodyAfterHeaders(raw);
    if (body.trimmed().isEmpty())
        return std::nullopt;
    std::optional<QString> text = charset.isEmpty() ? std::nullopt : convert(body, charset);
    return MessageText{text.value_or(QString::fromUtf8(body)), QStringLiteral("text/plain")};
}

} // namespace Velk::Net::PartDecoding
