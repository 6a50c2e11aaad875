#pragma once
// The request log of the debug mode and of the internal engine, and the form
// in which every log line shows a request target.

#include <string>
#include <string_view>

#include "hubweb/context.h"

namespace hubweb {

// Middleware that runs the rest of the chain, then writes one line per
// request to standard output:
//   [WEB] 2024/05/01 - 12:00:00 | 200 |    1.234ms | GET "/p/api/v1/health"
// Lines of concurrent requests never mix. The target is shown as LogTarget
// gives it.
Handler RequestLogger();

// `target` as log lines show it: the value of each query parameter that
// carries a one-use key ("uuid", however its name is escaped or cased)
// becomes "***"; every other byte stays as sent. Thread-safe.
std::string LogTarget(std::string_view target);

}  // namespace hubweb
