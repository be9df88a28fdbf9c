/*
 * Checks and rewrites the two halves of a mail address, always splitting at the last "@" so that
 * an "@" inside a quoted local part stays in the local part. The domain is made ASCII through
 * QUrl's IDNA conversion, and a local part that is neither a dot-atom nor a quoted string is
 * quoted.
 */
#include "Net/AddressForm.h"

#include <QUrl>

#include <algorithm>

namespace Velk::Net::AddressForm {

bool isAscii(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

QString withAsciiDomain(const QString &address)
{
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    // With no "@", or with an ASCII domain, the address comes back unchanged.
    if (at < 0 || isAscii(QStringView(address).mid(at + 1)))
        return address;
    const QByteArray ace = QUrl::toAce(address.mid(at + 1));
    // QUrl::toAce gives an empty result for a domain it cannot convert, and then the whole address
    // is empty.
    if (ace.isEmpty())
        return QString();
    return address.left(at + 1) + QString::fromLatin1(ace);
}

bool hasAsciiLocalPart(const QString &address)
{
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    return isAscii(QStringView(address).left(at < 0 ? address.size() : at));
}

bool isDotAtom(QStringView text)
{
    static constexpr QLatin1StringView atomSpecials("!#$%&'*+-/=?^_`{|}~");
    // Set at the start and after each dot, so a leading dot, a double dot, a trailing dot or empty
    // text fails. Example: "a.b" passes, while "a..b" and "a." fail.
    bool atomStart = true;
    for (const QChar c : text) {
        if (c == u'.') {
            if (atomStart)
                return false;
            atomStart = true;
            continue;
        }
        const char16_t u = c.unicode();
        const bool atext = u >= 0x80 || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                           (u >= u'0' && u <= u'9') || atomSpecials.contains(c);
        if (!atext)
            return false;
        atomStart = false;
    }
    return !atomStart;
}

bool isQuotedString(QStringView text)
{
    if (text.size() < 2 || !text.startsWith(u'"') || !text.endsWith(u'"'))
        return false;
    for (qsizetype i = 1; i < text.size() - 1; ++i) {
        if (text.at(i) == u'"')
            return false;
        // A backslash quotes the next character, the closing quote excepted.
        if (text.at(i) == u'\\' && ++i == text.size() - 1)
            return false;
    }
    return true;
}

QString withQuotedLocalPart(const QString &address)
{
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const QStringView local = QStringView(address).left(at < 0 ? address.size() : at);
    if (isDotAtom(local) || isQuotedString(local))
        return address;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : local) {
        // Example: a,b@x becomes "a,b"@x; quotes and backslashes inside gain a backslash.
        if (c == u'"' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    // local.size() is the index of the last "@", or the whole length, so the rest keeps its "@".
    return quoted + address.mid(local.size());
}

} // namespace Velk::Net::AddressForm
