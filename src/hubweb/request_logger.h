#pragma once
// The request log of the debug mode and of the internal engine.

#include "hubweb/context.h"

namespace hubweb {

// Middleware that runs the rest of the chain, then writes one line per
// request to standard output:
//   [WEB] 2024/05/01 - 12:00:00 | 200 |    1.234ms | GET "/p/api/v1/health"
// Lines of concurrent requests never mix.
Handler RequestLogger();

}  // namespace hubweb
