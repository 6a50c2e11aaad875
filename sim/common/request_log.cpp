/*
 * Formats log entries and writes them to standard output: LogRequest packs a request into one JSON
 * object and passes it to LogLine, whose mutex holds text, newline and flush together.
 */
#include "common/request_log.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

namespace sim {

namespace {

std::mutex log_mutex;

}  // namespace

void LogLine(const std::string& line) {
  std::lock_guard lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void LogRequest(hubweb::Context& ctx, const std::string& verdict) {
  using nlohmann::json;
  json headers = json::array();
  for (const auto& [name, value] : ctx.Headers()) headers.push_back({std::string(name), std::string(value)});
  json entry = {{"method", std::string(ctx.Method())}, {"target", std::string(ctx.Target())}, {"headers", headers},
                {"body", ctx.Body()}, {"sign", verdict}};
  // Bytes that are not valid UTF-8 become replacement characters; with the default handler, dump
  // would throw on them.
  LogLine("request " + entry.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace sim
