// Typed search text parsed alone, without the index: fast enough to reach
// the parser's corners (the searchquery target also runs each query).

#include "Store/SearchQuery.h"

#include <cstdlib>

using namespace Velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    const SearchQuery query(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (query.ftsExpression && query.ftsExpression->isEmpty())
        std::abort();
    if (!query.ftsExpression && !query.unreadOnly && !query.starredOnly && !query.attachmentOnly && !query.isEmpty())
        std::abort();
    return 0;
}
