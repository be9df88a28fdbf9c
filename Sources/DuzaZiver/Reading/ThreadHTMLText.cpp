// The page's text: plain text as escaped HTML and the items as JSON for
// the page script. Qt Core only, apart from the page builder.

#include "Reading/ThreadHTML.h"

#include <QRegularExpression>

namespace DuzaZiver::ThreadHTML {

namespace {

// The one pass that writes the items, in order, with our escapes.
class JsonText {
public:
    explicit JsonText(qsizetype reserve) { m_out.reserve(reserve); }

    // Starts an array or object. m_first is set so that the first member inside gets no comma.
    void open(char bracket)
    {
        separator();
        m_out += QLatin1Char(bracket);
        m_first = true;
    }
    // After a close, the container is a finished value, so the next sibling needs a comma.
    void close(char bracket) { m_out += QLatin1Char(bracket); m_first = false; }
    // Writes the separator before the name. Names go out unescaped, so they must be plain ASCII
    // without quotes.
    JsonText &key(const char *name)
    {
        separator();
        m_out += QLatin1Char('"');
        m_out += QLatin1String(name);
        m_out += QLatin1String("\":");
        m_first = true; // the value follows without a comma
        return *this;
    }
    void value(const QString &text)
    {
        separator();
        m_out += QLatin1Char('"');
        const QChar *chars = text.constData();
        const qsizetype size = text.size();
        qsizetype run = 0; // start of the pending run of plain characters
        auto flush = [&](qsizetype end) {
            if (end > run)
                m_out.append(chars + run, end - run);
        };
        // Plain characters are skipped here and later copied in runs by flush. Only a character
        // that needs escaping breaks a run.
        for (qsizetype i = 0; i < size; ++i) {
            const char16_t c = chars[i].unicode();
            if (c >= 0x20 && c != u'"' && c != u'\\' && c != u'<' && c != 0x2028 && c != 0x2029 &&
                (c < 0xD800 || c > 0xDFFF))
                continue;
            if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(chars[i + 1].unicode())) {
                ++i; // a whole pair stays as it is
                continue;
            }
            flush(i);
            run = i + 1;
            switch (c) {
            case u'"': m_out += QLatin1String("\\\""); break;
            case u'\\': m_out += QLatin1String("\\\\"); break;
            case u'\n': m_out += QLatin1String("\\n"); break;
            case u'\r': m_out += QLatin1String("\\r"); break;
            case u'\t': m_out += QLatin1String("\\t"); break;
            case u'<': m_out += QLatin1String("\\u003c"); break;
            case 0x2028: m_out += QLatin1String("\\u2028"); break;
            case 0x2029: m_out += QLatin1String("\\u2029"); break;
            default:
                if (QChar::isSurrogate(c))
                    m_out += QLatin1String("\\ufffd"); // a lone half is no text
                else
                    escape(c);
            }
        }
        flush(size);
        m_out += QLatin1Char('"');
        m_first = false;
    }
    void value(qint64 number) { separator(); m_out += QString::number(number); m_first = false; }
    void value(bool flag) { separator(); m_out += flag ? QLatin1String("true") : QLatin1String("false"); m_first = false; }
    // Deleted so that a string literal cannot bind to value(bool) through pointer-to-bool
    // conversion.
    void value(const char *) = delete;

    // Moves the built text out, so take() must be the last call on the writer.
    QString take() { return std::move(m_out); }

private:
    // Every key and value passes through here. A set m_first suppresses one comma and is then
    // cleared.
    void separator()
    {
        if (!m_first)
            m_out += QLatin1Char(',');
        m_first = false;
    }
    void escape(char16_t c)
    {
        static const char digits[] = "0123456789abcdef";
        m_out += QLatin1String("\\u00");
        m_out += QLatin1Char(digits[(c >> 4) & 0xf]);
        m_out += QLatin1Char(digits[c & 0xf]);
    }

    QString m_out;
    bool m_first = true;
};

// Escapes &, <, > and the double quote, but leaves single quotes as they are. The output is
// therefore fit for text and double-quoted attributes only.
QString escaped(QStringView text)
{
    QString out;
    // Leaves room for about one escape per eight characters before the string regrows.
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += QLatin1String("&amp;"); break;
        case u'<': out += QLatin1String("&lt;"); break;
        case u'>': out += QLatin1String("&gt;"); break;
        case u'"': out += QLatin1String("&quot;"); break;
        default: out += c;
        }
    }
    return out;
}

const QRegularExpression &linkRegex()
{
    // Function-local statics are initialised once even when threads race.
    static const QRegularExpression regex(QStringLiteral("https?://[^\\s<>\"')\\]]+"));
    return regex;
}

} // namespace

QString itemsJSON(const QList<Item> &items)
{
    // The estimate is 64 for the brackets, 512 per card for the fixed fields, plus the body
    // lengths, then a sixteenth more for escapes.
    qsizetype reserve = 64;
    for (const Item &item : items)
        reserve += 512 + item.html.value_or(QString()).size() + item.text.value_or(QString()).size() +
                   item.quoted.value_or(QString()).size();
    JsonText json(reserve + reserve / 16);
    json.open('[');
    for (const Item &item : items) {
        json.open('{');
        // Keys are written in the Item's declaration order. The optional html, text, quoted and
        // failure keys are left out when unset, not written as null.
        json.key("id").value(item.id);
        json.key("name").value(item.name);
        json.key("address").value(item.address);
        json.key("initials").value(item.initials);
        json.key("color").value(item.color);
        json.key("to").value(item.to);
        json.key("time").value(item.time);
        json.key("snippet").value(item.snippet);
        json.key("collapsed").value(item.collapsed);
        if (item.html)
            json.key("html").value(*item.html);
        if (item.text)
            json.key("text").value(*item.text);
        if (item.quoted)
            json.key("quoted").value(*item.quoted);
        json.key("loading").value(item.loading);
        if (item.failure)
            json.key("failure").value(*item.failure);
        json.key("trackers").value(item.trackers);
        json.key("remoteImages").value(item.remoteImages);
        json.key("hasCid").value(item.hasCid);
        // Because key() leaves m_first set, open() adds no comma before '[' and the array starts
        // empty of commas.
        json.key("attachments").open('[');
        for (const Attachment &chip : item.attachments) {
            json.open('{');
            json.key("section").value(chip.section);
            json.key("name").value(chip.name);
            json.key("size").value(chip.size);
            json.key("icon").value(chip.icon);
            json.close('}');
        }
        json.close(']');
        json.close('}');
    }
    json.close(']');
    return json.take();
}

QString textHTML(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    qsizetype done = 0;
    QRegularExpressionMatchIterator matches = linkRegex().globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        QStringView link = QStringView(text).mid(match.capturedStart(), match.capturedLength());
        qsizetype trailing = 0;
        while (trailing < link.size() &&
               QStringView(u".,;:!?").contains(link.at(link.size() - 1 - trailing)))
            ++trailing;
        const QStringView punctuation = link.right(trailing);
        link.chop(trailing);
        out += escaped(QStringView(text).mid(done, match.capturedStart() - done));
        if (link.isEmpty()) {
            out += escaped(punctuation);
        } else {
            // The same escaped text serves as both the href and the label. Escaping the double
            // quote keeps the href attribute closed at its own quote.
            const QString address = escaped(link);
            out += QLatin1String("<a href=\"") + address + QLatin1String("\">") + address + QLatin1String("</a>");
            out += escaped(punctuation);
        }
        // Text between matches is escaped in order, with done marking the end of the last match.
        // The rest of the text is escaped after the loop.
        done = match.capturedEnd();
    }
    out += escaped(QStringView(text).mid(done));
    return out;
}

} // namespace DuzaZiver::ThreadHTML
