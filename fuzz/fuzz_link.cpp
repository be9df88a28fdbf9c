// Link cleaning on arbitrary URLs: always a valid URL back, and cleaning is
// done after one pass (cleaning the result again changes nothing).

#include "Analysis/Detection.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk;

namespace {

void check(const QUrl &link)
{
    const QUrl cleaned = Detection::cleanedLink(link);
    if (link.isValid() && !cleaned.isValid()) {
        std::fprintf(stderr, "a valid link became invalid\n");
        std::abort();
    }
    if (Detection::cleanedLink(cleaned).toEncoded() != cleaned.toEncoded()) {
        std::fprintf(stderr, "link property: cleaning twice gave another link than cleaning once: %s\n",
                     cleaned.toEncoded().constData());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    check(QUrl::fromEncoded(bytes));
    check(QUrl(QString::fromUtf8(bytes)));
    return 0;
}
