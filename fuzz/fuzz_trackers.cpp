// Tracker removal on hostile HTML: only whole img tags go, so the output is
// never longer than the input and removes nothing from a page without "<img".

#include "Analysis/Detection.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString html = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto stripped = Detection::strippingTrackers(html);
    if (stripped.html.size() > html.size() || (stripped.removed == 0 && stripped.html != html)) {
        std::fprintf(stderr, "tracker removal changed more than img tags\n");
        std::abort();
    }
    if (!html.contains(u"<img", Qt::CaseInsensitive) && stripped.removed != 0) {
        std::fprintf(stderr, "removed a tag from a page without images\n");
        std::abort();
    }
    Detection::hasRemoteImages(html);
    return 0;
}
