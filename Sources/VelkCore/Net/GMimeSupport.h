#pragma once
// GMime is initialised once per process, on first use from any thread.

namespace Velk::Net {
void ensureGMime();
}
