#pragma once
// The simulated file monitor's configuration (YAML, re-read on SIGHUP):
//
//   faults:
//     commands: {kind: no_reply | late_reply, times: N, delay_ms: MS}
//     events: {kind: drop | duplicate | garble | truncate, count: N}
//   inject:
//     - {folders: [TEXT...], files: [TEXT...], records: [{folder, file, mask, pid}]}
//     - {raw_hex: "HEX"}
//
// A command fault applies to the next `times` commands, an event fault to the
// next `count` published events (injected ones included), both counted again
// from each load. Injected entries are published once per load, in order; an
// entry without `folders` or `files` leaves that vector out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sim::fmonitor {

struct CommandFault {
  enum class Kind { NoReply, LateReply } kind = Kind::NoReply;
  int times = 1;
  int delayMs = 0;
};

struct EventFault {
  enum class Kind { Drop, Duplicate, Garble, Truncate } kind = Kind::Drop;
  int count = 1;
};

struct Record {
  uint16_t folder = 0;
  uint16_t file = 0;
  uint32_t mask = 0;
  int32_t pid = 0;
};

struct Inject {
  std::optional<std::vector<std::string>> folders;
  std::optional<std::vector<std::string>> files;
  std::vector<Record> records;
  std::optional<std::string> raw;  // bytes sent as they are
};

struct Config {
  std::optional<CommandFault> commandFault;
  std::optional<EventFault> eventFault;
  std::vector<Inject> inject;
};

std::expected<Config, std::string> LoadConfig(const std::string& path);

}  // namespace sim::fmonitor
