#include "hubweb/request_logger.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace hubweb {

Handler RequestLogger() {
  return [](Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    ctx.Next();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    std::string line = fmt::format("[WEB] {} | {:3d} | {:10.3f}ms | {:<7} \"{}\"\n", when, ctx.ResponseStatus(), ms,
                                   ctx.Method(), ctx.Target());
    // One write call per line keeps lines of parallel requests whole.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

}  // namespace hubweb
