#pragma once
// The profiling server of debug mode: command line, heap statistics, a CPU
// profile and "/gc", on the loopback address only (it has no authentication).

#include <cstdint>

namespace debug_server {

// Port 0 means 11111; a negative port runs no server. Listens before it
// returns and serves on threads of its own; a failure to listen is logged
// and the service goes on without it.
void StartInBackground(int64_t port);

}  // namespace debug_server
