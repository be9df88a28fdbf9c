/*
 * Runs g_mime_init exactly once per process; concurrent first callers wait until it finishes.
 */
#include "Net/GMimeSupport.h"

#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <mutex>

namespace Velk::Net {

void ensureGMime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

} // namespace Velk::Net
