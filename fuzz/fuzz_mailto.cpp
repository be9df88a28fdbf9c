// "mailto:" links as the desktop hands them over, from any text: parsing
// never fails loudly, and strict percent-decoding never guesses.

#include "Shell/MailtoLink.h"

#include <cstdlib>

using namespace DuzaZiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)parseMailto(QUrl(text));
    (void)parseMailto(QUrl(text, QUrl::StrictMode));
    if (const std::optional<QString> decoded = strictPercentDecoded(text)) {
        // Text without a "%" decodes to itself.
        if (!text.contains(u'%') && *decoded != text)
            std::abort();
    }
    return 0;
}
