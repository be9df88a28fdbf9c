// Recipient text as typed and as seeds write it: split into entries,
// each read as "Name <address>" or a bare address, and written back so
// that it reads the same.

#include "Model/RecipientText.h"

#include <QRegularExpression>

#include <functional>

using namespace Velk;

namespace DuzaZiver {

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString trimmed(const QString &text, const std::function<bool(QChar)> &strip)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && strip(text.at(begin)))
        ++begin;
    while (end > begin && strip(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool needsQuoting(const QString &name)
{
    for (QChar c : name) {
        switch (c.unicode()) {
        case u',':
        case u';':
        case u'"':
        case u'@':
        case u'<':
        case u'>':
        case u'\\':
        case u'\n':
        case u'\r':
            return true;
        default:
            break;
        }
    }
    return false;
}

bool isSeparator(QChar c)
{
    return c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char('\n');
}

// Calls `unquoted` with the index of each character outside double quotes
// (inside them a backslash escapes the next character); false when a
// quote is left open.
template <typename Unquoted>
bool eachUnquoted(const QString &text, Unquoted unquoted)
{
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted && c == QLatin1Char('\\'))
            ++i;
        else if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (!quoted)
            unquoted(i);
    }
    return !quoted;
}

// The pieces of recipient text between separators that stand outside double
// quotes. Unbalanced quotes give the plain split.
QStringList recipientPieces(const QString &text)
{
    QStringList pieces;
    qsizetype start = 0;
    const auto cut = [&](qsizetype i) {
        if (isSeparator(text.at(i))) {
            pieces.append(text.mid(start, i - start));
            start = i + 1;
        }
    };
    if (!eachUnquoted(text, cut)) {
        pieces.clear();
        start = 0;
        for (qsizetype i = 0; i < text.size(); ++i)
            cut(i);
    }
    pieces.append(text.mid(start));
    return pieces;
}

// The name before "<": a quoted string loses its quotes and escapes;
// otherwise spaces and quotes are trimmed at both ends.
QString displayName(const QString &raw)
{
    const QString spaced = trimmed(raw, [](QChar c) { return c == QLatin1Char(' '); });
    if (spaced.size() >= 2 && spaced.startsWith(QLatin1Char('"')) && spaced.endsWith(QLatin1Char('"'))) {
        QString name;
        bool closedEarly = false;
        for (qsizetype i = 1; i < spaced.size() - 1; ++i) {
            const QChar c = spaced.at(i);
            if (c == QLatin1Char('\\') && i + 1 < spaced.size() - 1) {
                name += spaced.at(++i);
            } else if (c == QLatin1Char('"')) {
                closedEarly = true;
                break;
            } else {
                name += c;
            }
        }
        if (!closedEarly)
            return name;
    }
    return trimmed(raw, [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('"'); });
}

// One entry as typed: "Name <address>" or a bare address; none without "@".
std::optional<MailAddress> addressIn(const QString &piece)
{
    // Brackets inside a quoted name or local part ("a<b>"@x.org) are text.
    qsizetype open = -1;
    qsizetype close = -1;
    const auto bracket = [&](qsizetype i) {
        if (piece.at(i) == QLatin1Char('<'))
            open = i;
        else if (piece.at(i) == QLatin1Char('>'))
            close = i;
    };
    if (!eachUnquoted(piece, bracket)) {
        open = piece.lastIndexOf(QLatin1Char('<'));
        close = piece.lastIndexOf(QLatin1Char('>'));
    }
    if (open >= 0 && close >= 0 && open < close) {
        const QString address = RecipientText::trimmedBlanks(piece.mid(open + 1, close - open - 1));
        if (address.contains(QLatin1Char('@')))
            return MailAddress{displayName(piece.left(open)), address};
        return std::nullopt;
    }
    if (piece.contains(QLatin1Char('@')))
        return MailAddress{QString(), piece};
    return std::nullopt;
}

} // namespace

namespace RecipientText {

QString trimmedBlanks(const QString &text)
{
    return trimmed(text, isBlank);
}

QString seed(const MailAddress &address)
{
    if (address.name.isEmpty() || !needsQuoting(address.name))
        return address.formatted();
    QString name = address.name;
    name.replace(QLatin1String("\r\n"), QLatin1String(" "));
    name.replace(QLatin1Char('\r'), QLatin1Char(' '));
    name.replace(QLatin1Char('\n'), QLatin1Char(' '));
    name.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    name.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + name + QStringLiteral("\" <") + address.address + QLatin1Char('>');
}

QString seeds(const QList<MailAddress> &addresses)
{
    QStringList parts;
    parts.reserve(addresses.size());
    for (const MailAddress &address : addresses)
        parts.append(seed(address));
    return parts.join(QStringLiteral(", "));
}

QList<MailAddress> parse(const QString &text)
{
    QList<MailAddress> result;
    for (const QString &rawPiece : recipientPieces(text)) {
        const QString piece = trimmedBlanks(rawPiece);
        if (piece.isEmpty())
            continue;
        if (const std::optional<MailAddress> address = addressIn(piece))
            result.append(*address);
    }
    return result;
}

QStringList unreadable(const QString &text)
{
    // A local part and a domain, neither with blanks, brackets or separators.
    static const QRegularExpression plausible(QStringLiteral("^[^\\s@<>,;\"]+@[^\\s@<>,;\"]+$"));
    QStringList wrong;
    for (const QString &rawPiece : recipientPieces(text)) {
        const QString piece = trimmedBlanks(rawPiece);
        if (piece.isEmpty())
            continue;
        const std::optional<MailAddress> address = addressIn(piece);
        if (!address || !plausible.match(address->address).hasMatch())
            wrong.append(piece);
    }
    return wrong;
}

} // namespace RecipientText
} // namespace DuzaZiver
