#pragma once
// The simulated web services' log on standard output, which tests and
// scripts read: one line per note, and for each request
//   request {"method":..,"target":..,"headers":[[name,value],..],"body":..,"sign":..}
// with the raw request target and the signature verdict. Safe from any
// thread: lines never interleave.

#include <string>

#include "hubweb/context.h"

namespace sim {

// Writes one line to standard output, whole, and flushes it.
void LogLine(const std::string& line);

// Logs the request line of `ctx` with `verdict` (see common/signature.h).
void LogRequest(hubweb::Context& ctx, const std::string& verdict);

}  // namespace sim
