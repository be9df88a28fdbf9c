/*
 * Reads the fields of a "mailto:" URL for a new message. The address in the path gets one more
 * round of strict percent-decoding, which rejects broken escapes and bytes that are not UTF-8
 * instead of guessing what they meant.
 */
#include "Shell/MailtoLink.h"

#include <QStringDecoder>
#include <QUrlQuery>

namespace DuzaZiver {

namespace {

// Returns -1 for a character that is not a hex digit, which makes the caller reject the whole
// text.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<QString> strictPercentDecoded(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray bytes;
    bytes.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            bytes += utf8[i];
            continue;
        }
        // Worked example: in "a%4" the '%' sits at index 1 of 3 bytes, so it lacks two digits
        // after it and the decoding fails.
        if (i + 2 >= utf8.size())
            return std::nullopt;
        const int high = hexValue(utf8[i + 1]);
        const int low = hexValue(utf8[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // Worked example: "%41" gives 4*16+1 = 65, which is 'A'.
        bytes += char(high * 16 + low);
        i += 2;
    }
    // Stateless, so hasError reflects only these bytes; a lone "%FF" decodes to byte 0xFF, which
    // is not UTF-8, and the result is none.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

std::optional<MailtoLink> parseMailto(const QUrl &url)
{
    if (url.scheme().toLower() != u"mailto")
        return std::nullopt;
    MailtoLink link;
    // A mailto URL that is not valid still yields a link, only an empty one.
    if (!url.isValid())
        return link;
    // The path comes decoded once; an address may carry a second layer.
    link.to = strictPercentDecoded(url.path(QUrl::FullyDecoded)).value_or(QString());
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &[name, value] : items) {
        const QString key = name.toLower();
        if (key == u"subject")
            link.subject = value;
        else if (key == u"body")
            link.body = value;
        else if (key == u"cc")
            link.cc = value;
        else if (key == u"to")
            link.to += (link.to.isEmpty() ? QString() : QStringLiteral(", ")) + value;
    }
    return link;
}

} // namespace DuzaZiver
