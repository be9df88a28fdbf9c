// Recipients as typed in the address fields: every entry read gives an
// address with an "@", and what a compose seed writes of them reads back
// as the same recipients with the same names when every entry is readable
// (a line break in a name is written as a space; blanks around a name do
// not count).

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<MailAddress> read = RecipientText::parse(text);
    QList<MailAddress> expected;
    for (const MailAddress &address : read) {
        if (!address.address.contains(u'@')) {
            std::fprintf(stderr, "an address without @ from %s\n", qPrintable(hex(text)));
            std::abort();
        }
        expected.append({name(address.name), address.address});
    }
    // An entry the fields would mark as unreadable ("<,@>") may read
    // otherwise when written back; the user is asked to mend it first.
    if (!RecipientText::unreadable(text).isEmpty())
        return 0;
    const QString written = RecipientText::seeds(read);
    QList<MailAddress> again;
    for (const MailAddress &address : RecipientText::parse(written))
        again.append({name(address.name), address.address});
    if (again != expected) {
        std::fprintf(stderr, "recipients change when written back: %s -> %s\n", qPrintable(hex(text)),
                     qPrintable(hex(written)));
        std::abort();
    }
    return 0;
}
