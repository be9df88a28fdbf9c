// Text from hostile HTML: never a crash or a hang, never more text than came in,
// and the snippet and quote stripping over the result hold their limits.

#include "Analysis/Detection.h"

#include <cstdio>
#include <cstdlib>

using namespace Velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString html = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = Detection::plainText(html);
    if (text.size() > html.size()) {
        std::fprintf(stderr, "plain text longer than its HTML\n");
        std::abort();
    }
    const QString snippet = Detection::snippet(text, 180);
    if (Detection::characterCount(snippet) > 180 || snippet.contains(u'\n')) {
        std::fprintf(stderr, "snippet over its limit or on two lines\n");
        std::abort();
    }
    Detection::strippingQuotes(text);
    Detection::asksQuestion(text);
    return 0;
}
