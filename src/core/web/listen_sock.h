#pragma once
// Serving an engine of the application on its unix socket.

#include <string>

#include "hubweb/engine.h"

namespace web {

// Serves `engine` on a unix socket at `path` until the process ends, like
// hubweb::ListenSock: an empty path, a stale file that cannot be removed, a
// listen or mode failure, or a serving error throws std::runtime_error.
void ListenSock(const std::string& path, hubweb::Engine& engine);

}  // namespace web
