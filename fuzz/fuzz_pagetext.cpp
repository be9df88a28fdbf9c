// The conversation page's text. Plain text as HTML: outside the links it
// makes, no markup, and unescaped it is the text again; every link's
// address is an http(s) address from the text. The items as JSON: no "<"
// and no line separator that could end the script they sit in, and read
// back they give every field (a lone surrogate as U+FFFD). The first byte
// picks UTF-8 or raw UTF-16 input.

#include "Reading/ThreadHTML.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace DuzaZiver;

namespace {

// Each UTF-16 code unit is printed as hex bytes in memory order, so lone surrogates and control
// characters in a failing input show exactly as they were.
[[noreturn]] void fail(const char *what, const QString &text)
{
    std::fprintf(stderr, "%s for %s\n", what, QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2).toHex().constData());
    std::abort();
}

// Escaped text back to plain; nothing for a stray "&" or markup.
std::optional<QString> unescaped(QStringView html)
{
    // Only these four entities are read back. Any other "&" sequence makes the text count as not
    // plainly escaped.
    static const std::pair<QStringView, QChar> entities[] = {
        {u"&amp;", u'&'}, {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&quot;", u'"'}};
    QString out;
    for (qsizetype i = 0; i < html.size();) {
        const QChar c = html.at(i);
        // A raw angle bracket or quote in escaped text would be markup or the end of an attribute,
        // so such text has no plain reading.
        if (c == u'<' || c == u'>' || c == u'"')
            return std::nullopt;
        if (c != u'&') {
            out += c;
            ++i;
            continue;
        }
        bool known = false;
        for (const auto &[entity, plain] : entities) {
            if (html.mid(i).startsWith(entity)) {
                out += plain;
                i += entity.size();
                known = true;
                break;
            }
        }
        if (!known)
            return std::nullopt;
    }
    return out;
}

void checkTextHTML(const QString &text)
{
    const QString html = ThreadHTML::textHTML(text);
    static const QLatin1String open("<a href=\"");
    static const QLatin1String close("</a>");
    QString plain;
    qsizetype done = 0;
    for (qsizetype at = html.indexOf(u'<'); at >= 0; at = html.indexOf(u'<', done)) {
        if (!QStringView(html).mid(at).startsWith(open))
            fail("markup outside a link", text);
        // The address is escaped, so its first raw quote followed by ">" ends it.
        const qsizetype hrefEnd = html.indexOf(QLatin1String("\">"), at + open.size());
        if (hrefEnd < 0)
            fail("an open link", text);
        const QStringView href = QStringView(html).mid(at + open.size(), hrefEnd - at - open.size());
        const qsizetype shownAt = hrefEnd + 2;
        // The link's shown text must be its address exactly, directly followed by "</a>".
        if (!QStringView(html).mid(shownAt).startsWith(href) ||
            !QStringView(html).mid(shownAt + href.size()).startsWith(close))
            fail("a link that shows other than its address", text);
        const std::optional<QString> address = unescaped(href);
        if (!address || !(address->startsWith(QLatin1String("http://")) || address->startsWith(QLatin1String("https://"))))
            fail("a link to other than an http(s) address", text);
        plain += QStringView(html).mid(done, at - done);
        // The escaped address stands in for the whole link, so plain stays escaped text and
        // unescapes in one pass.
        plain += href;
        // The next search starts after "</a>", so the link's own markup is never seen as markup
        // outside a link.
        done = shownAt + href.size() + close.size();
    }
    plain += QStringView(html).mid(done);
    const std::optional<QString> back = unescaped(plain);
    if (!back)
        fail("markup in escaped text", text);
    if (*back != text)
        fail("escaped text that reads otherwise", text);
}

// A high surrogate followed by a low one is kept as a pair by skipping over the low one. Any other
// surrogate becomes U+FFFD. For example, D800 'x' gives FFFD 'x', and DC00 D800 gives two U+FFFD.
QString withoutLoneSurrogates(const QString &text)
{
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            out[i] = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

void checkItemsJSON(const QString &text)
{
    // Missing fields read as empty strings. For example, "a\x1fb" gives name "a", address "b" and
    // an empty snippet. One attachment is added only when there are at least four fields.
    const QStringList fields = text.split(u'\x1f');
    ThreadHTML::Item item;
    // The length serves as an id so that an integer field is read back too.
    item.id = text.size();
    item.name = fields.value(0);
    item.address = fields.value(1);
    item.snippet = fields.value(2);
    item.html = text;
    if (fields.size() > 3)
        item.attachments.append({fields.value(3), fields.value(4), fields.value(5), fields.value(6)});
    const QString json = ThreadHTML::itemsJSON({item});
    // A "<" could form "</script>", and U+2028 or U+2029 could end the script the JSON is placed
    // in.
    for (const QChar c : json)
        if (c == u'<' || c.unicode() == 0x2028 || c.unicode() == 0x2029)
            fail("a character that could end the script", text);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        fail("JSON that does not read", text);
    const QJsonObject read = document.array().at(0).toObject();
    // Qt's JSON reader drops U+FEFF inside strings; the page's script keeps it.
    const auto same = [](const QJsonValue &value, const QString &sent) {
        return value.isString() &&
               value.toString().remove(QChar(0xFEFF)) == withoutLoneSurrogates(sent).remove(QChar(0xFEFF));
    };
    if (!same(read.value(QLatin1String("name")), item.name) || !same(read.value(QLatin1String("address")), item.address) ||
        !same(read.value(QLatin1String("snippet")), item.snippet) || !same(read.value(QLatin1String("html")), *item.html) ||
        read.value(QLatin1String("id")).toInteger() != item.id)
        fail("a field that reads back otherwise", text);
    if (!item.attachments.isEmpty()) {
        // Of the attachment's four fields, only name and icon are compared.
        const QJsonObject chip = read.value(QLatin1String("attachments")).toArray().at(0).toObject();
        if (!same(chip.value(QLatin1String("name")), item.attachments[0].name) ||
            !same(chip.value(QLatin1String("icon")), item.attachments[0].icon))
            fail("an attachment that reads back otherwise", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Empty input has no selector byte. The upper bound keeps each run short.
    if (size == 0 || size > 65536)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    QString text;
    // With an odd first byte, the remaining bytes are copied as raw UTF-16 code units in host byte
    // order, and an odd last byte is dropped. For example, 6 bytes in give 2 units. This reaches
    // lone surrogates, which UTF-8 decoding never produces.
    if (data[0] & 1) {
        text = QString(qsizetype((size - 1) / 2), Qt::Uninitialized);
        std::memcpy(text.data(), bytes, size_t(text.size()) * 2);
    } else {
        text = QString::fromUtf8(bytes, qsizetype(size - 1));
    }
    checkTextHTML(text);
    checkItemsJSON(text);
    return 0;
}
