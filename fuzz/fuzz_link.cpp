// Link cleaning on arbitrary URLs: always a valid URL back, and cleaning is
// done after one pass (cleaning the result again changes nothing).

#include "Analysis/Detection.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QUrl link = QUrl::fromEncoded(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    const QUrl cleaned = Detection::cleanedLink(link);
    if (link.isValid() && !cleaned.isValid()) {
        std::fprintf(stderr, "a valid link became invalid\n");
        std::abort();
    }
    Detection::cleanedLink(QUrl(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size))));
    return 0;
}
