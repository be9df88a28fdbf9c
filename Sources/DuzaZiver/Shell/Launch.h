#pragma once
// The program's start, as main() runs it: the application object, one
// running copy per id (decided before the store is opened), the store
// (the demo mailbox in demo mode), the App, the links of the command line,
// and the event loop.

#include "Shell/Harness.h"

#include <functional>

namespace DuzaZiver {

class App;

// Returns the exit code. `started` (the benchmarks) sees the App once
// launching has finished, before the event loop runs; `harness` is the
// screenshot harness, which the program links above the shell.
int launch(int argc, char *argv[], const std::function<void(App &)> &started = {}, const Harness &harness = {});

} // namespace DuzaZiver
