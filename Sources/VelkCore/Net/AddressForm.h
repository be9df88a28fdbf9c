#pragma once
// The forms of a mail address on the way out. A server without SMTPUTF8
// (RFC 6531) takes ASCII only: an international domain goes as its IDNA
// (punycode) form, which names the same host; a local part outside ASCII
// has no such form and can only go to a server that offers SMTPUTF8.

#include <QByteArray>
#include <QString>

namespace Velk::Net::AddressForm {

bool isAscii(QStringView text);
// The address with the part after its last "@" in ASCII form; the address
// unchanged when that part is ASCII already. Empty when it is no valid
// domain name.
QString withAsciiDomain(const QString &address);
// The part before the last "@" (the whole text when there is none) is ASCII.
bool hasAsciiLocalPart(const QString &address);
// RFC 5322 atoms joined by single dots; letters outside ASCII count as atom
// text (RFC 6532).
bool isDotAtom(QStringView text);
// A well-formed quoted string, quotes included.
bool isQuotedString(QStringView text);
// The address with the part before its last "@" as it must be written:
// unchanged when it is a dot-atom or a quoted string already, else quoted,
// so that "a,b" stays one local part and does not read as two addresses.
QString withQuotedLocalPart(const QString &address);

} // namespace Velk::Net::AddressForm
