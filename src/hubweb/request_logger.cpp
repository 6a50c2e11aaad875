/*
 * Times each request around the rest of its chain and prints a line once the chain has returned.
 * The handler passes the target through LogTarget, which cuts the query at each "&" and asks
 * IsKeyParameter which values to mask. The server uses LogTarget by itself for its error lines.
 */
#include "hubweb/request_logger.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "hubweb/url.h"

namespace hubweb {
namespace {

// Query parameters whose values grant something by themselves: whoever
// reads a log line must not be able to use them.
bool IsKeyParameter(std::string_view rawName) {
  // Compares the decoded name, so "%75uid" counts as "uuid" too.
  std::optional<std::string> name = QueryUnescape(rawName);
  if (!name || name->size() != 4) return false;
  for (char& c : *name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return *name == "uuid";
}

}  // namespace

std::string LogTarget(std::string_view target) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  bool first = true;
  // Runs at least once and keeps empty pairs, so "/a?" and "/a?x&&y" come back unchanged;
  // "/a?x=1&UUID=9" becomes "/a?x=1&UUID=***".
  while (true) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && IsKeyParameter(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1)).append("***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

Handler RequestLogger() {
  return [](Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    // The status is final only after this returns; an exception passing through here skips the
    // line.
    ctx.Next();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    std::string line = fmt::format("[WEB] {} | {:3d} | {:10.3f}ms | {:<7} \"{}\"\n", when, ctx.ResponseStatus(), ms,
                                   ctx.Method(), LogTarget(ctx.Target()));
    // One write call per line keeps lines of parallel requests whole.
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output is fully buffered when it is not a terminal; without the flush, lines would
    // show up late.
    std::fflush(stdout);
  };
}

}  // namespace hubweb
