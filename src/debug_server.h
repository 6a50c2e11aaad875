#pragma once
// The profiling server of debug mode: command line, heap statistics, a CPU
// profile and "/gc", on the loopback address only (it has no authentication).

#include <cstdint>

namespace debug_server {

// Port 0 means 11111; a negative port runs no server. Serves on a thread of
// its own; a listener failure ends only that thread.
void StartInBackground(int64_t port);

}  // namespace debug_server
