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
    if (at < 0 || isAscii(QStringView(address).mid(at + 1)))
        return address;
    const QByteArray ace = QUrl::toAce(address.mid(at + 1));
    if (ace.isEmpty())
        return QString();
    return address.left(at + 1) + QString::fromLatin1(ace);
}

bool hasAsciiLocalPart(const QString &address)
{
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    return isAscii(QStringView(address).left(at < 0 ? address.size() : at));
}

} // namespace Velk::Net::AddressForm
