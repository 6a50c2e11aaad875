/*
 * Runs watch and unwatch commands from text lines, one after another, on a single client that
 * lives for the whole call. A line that is not blank is split into words, matched to a row of
 * kCommands, checked against that row's parameters and then sent to the client. Events come
 * through the client's callback to the same write function, so their lines may fall between
 * results. A bad line is reported and the loop goes on.
 */
#include "fmonitor_stream.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "fswatch-client/monitor/monitor_client.h"
#include "invocation.h"
#include "output.h"

namespace vesk_call {
namespace {

// The stream's commands, read as the one-call rows are; they run on the
// stream's own client, so they have no start-up and no call of their own.
constexpr Param kWatch[] = {{"path", Kind::Path}, {"mask", Kind::Int}};
constexpr Param kUnwatch[] = {{"path", Kind::Path}};
const Operation kCommands[] = {{"watch", {}, kWatch, nullptr}, {"unwatch", {}, kUnwatch, nullptr}};

std::string Usage() { return Signature(kCommands[0]) + " or " + Signature(kCommands[1]); }

// The command's result, or why it cannot run; `words` is not empty.
hubmodel::Result<int> RunCommand(fswatch::MonitorClient& client, std::span<const std::string> words) {
  const Operation* op = nullptr;
  for (const Operation& c : kCommands) {
    if (words[0] == c.name) op = &c;
  }
  if (!op) return hubmodel::Fail(hubmodel::Error("unknown command " + words[0] + "; wants " + Usage()));
  auto args = ParseArguments(*op, words.subspan(1));
  if (!args) return hubmodel::Fail(args.error());
  // kCommands[1] is unwatch, so the order of that table matters; the other row is watch, which has
  // a mask as its second argument.
  if (op == &kCommands[1]) return client.Unwatch(args->Text(0));
  const int64_t mask = args->Int(1);
  // Checked before the cast, which would drop the high bits: 0x100000000 would become 0.
  if (mask < 0 || mask > std::numeric_limits<uint32_t>::max()) {
    return hubmodel::Fail(hubmodel::Error("watch: argument mask: want 0 to 0xffffffff, got " + std::to_string(mask)));
  }
  return client.WatchDirectory(args->Text(0), static_cast<uint32_t>(mask));
}

}  // namespace

int RunFmonitor(std::istream& in, const std::function<void(const std::string&)>& write) {
  auto client = fswatch::NewMonitorClient(
      [&write](const std::string& path, const std::string& second, uint32_t mask, int32_t pid) {
        write(JsonLine({{"event", {{"path", path}, {"second", second}, {"mask", mask}, {"pid", pid}}}}));
      });
  int status = 0;
  std::string line;
  // Blank lines count too, so the number in an error is the line's place in the input.
  for (size_t number = 1; std::getline(in, line); ++number) {
    auto words = SplitLine(line);
    if (words && words->empty()) continue;
    auto result = words ? RunCommand(*client, *words) : hubmodel::Result<int>(std::unexpected(words.error()));
    if (result) {
      write(OutcomeLine(nlohmann::json(*result)));
    } else {
      write(ErrorLine("line " + std::to_string(number) + ": " + result.error().Text()));
      status = 2;
    }
  }
  return status;
}

}  // namespace vesk_call
