// Recipients as typed in the address fields: every entry read gives an
// address with an "@", and what a compose seed writes of them reads back
// as the same recipients with the same names when every entry is readable
// (a line break in a name is written as a space; blanks around a name do
// not count). Received addresses need not be readable as typed: any name
// with any quoted local part ("a<b>, c"@x.org) also reads back from a seed.

#include "Model/RecipientText.h"

#include <cstdio>
#include <cstdlib>

using namespace DuzaZiver;
using Velk::MailAddress;

namespace {

QString name(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(u'\r', u' ');
    text.replace(u'\n', u' ');
    return RecipientText::trimmedBlanks(text);
}

QString hex(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toHex());
}

QList<MailAddress> named(const QList<MailAddress> &addresses)
{
    QList<MailAddress> result;
    for (const MailAddress &address : addresses)
        result.append({name(address.name), address.address});
    return result;
}

// What a seed writes of the addresses reads back as them.
void checkWrittenBack(const QList<MailAddress> &addresses, const QString &text, const char *what)
{
    const QString written = RecipientText::seeds(addresses);
    if (named(RecipientText::parse(written)) != named(addresses)) {
        std::fprintf(stderr, "%s change when written back: %s -> %s\n", what, qPrintable(hex(text)),
                     qPrintable(hex(written)));
        std::abort();
    }
}

// The input up to its first unit separator as a name, the rest as a
// quoted local part, seeded named and bare beside a plain address.
void checkQuotedLocalPart(const QString &text)
{
    const qsizetype cut = text.indexOf(u'\x1f');
    QString local = cut < 0 ? text : text.mid(cut + 1);
    local.replace(u'\\', QLatin1String("\\\\"));
    local.replace(u'"', QLatin1String("\\\""));
    const QString address = u'"' + local + QLatin1String("\"@x.org");
    checkWrittenBack({{cut < 0 ? QString() : text.left(cut), address},
                      {QString(), address},
                      {QString(), QStringLiteral("bob@x.org")}},
                     text, "a quoted local part and its name");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Longer lists take no other path through the reader, only more time.
    if (size > 4096)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    checkQuotedLocalPart(text);
    const QList<MailAddress> read = RecipientText::parse(text);
    for (const MailAddress &address : read) {
        if (!address.address.contains(u'@')) {
            std::fprintf(stderr, "an address without @ from %s\n", qPrintable(hex(text)));
            std::abort();
        }
    }
    // An entry the fields would mark as unreadable ("<,@>") may read
    // otherwise when written back; the user is asked to mend it first.
    if (RecipientText::unreadable(text).isEmpty())
        checkWrittenBack(read, text, "recipients");
    return 0;
}
