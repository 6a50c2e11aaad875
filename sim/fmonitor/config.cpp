/*
 * Turns the YAML configuration into a Config, refusing what it does not know. LoadConfig lets
 * LoadFile read the file and call Parse, which hands the two fault sections to their own parsers
 * and builds the injected events itself. The helpers report a bad value by throwing through Fail,
 * and LoadFile turns that into the error text, so a caller gets a complete Config or none.
 */
#include "fmonitor/config.h"

#include "common/yaml_fields.h"

namespace sim::fmonitor {
namespace {

using namespace sim::yaml;

// Decodes digit pairs, high digit first: "4f" gives 4 * 16 + 15 = 79. Spaces are skipped wherever
// they stand, even inside a pair.
std::string FromHex(const std::string& hex, const std::string& where) {
  std::string out;
  // The first digit of an unfinished pair; -1 means none, because 0 is a digit itself.
  int pending = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) Fail(where, "raw_hex holds a character that is no hex digit");
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) Fail(where, "raw_hex has an odd number of digits");
  return out;
}

CommandFault ParseCommandFault(const YAML::Node& node, const std::string& where) {
  CheckKeys(node, where, {"kind", "times", "delay_ms"});
  CommandFault f;
  std::string kind = Require<std::string>(node, "kind", where);
  if (kind == "no_reply") {
    f.kind = CommandFault::Kind::NoReply;
  } else if (kind == "late_reply") {
    f.kind = CommandFault::Kind::LateReply;
  } else {
    Fail(where + ".kind", "expected no_reply or late_reply");
  }
  f.times = Get<int>(node, "times", where, 1);
  f.delayMs = Get<int>(node, "delay_ms", where, 0);
  // The default delay is 0, so a late_reply that leaves delay_ms out is refused too.
  if (f.kind == CommandFault::Kind::LateReply && f.delayMs <= 0) Fail(where, "late_reply needs delay_ms");
  return f;
}

EventFault ParseEventFault(const YAML::Node& node, const std::string& where) {
  CheckKeys(node, where, {"kind", "count"});
  EventFault f;
  std::string kind = Require<std::string>(node, "kind", where);
  if (kind == "drop") {
    f.kind = EventFault::Kind::Drop;
  } else if (kind == "duplicate") {
    f.kind = EventFault::Kind::Duplicate;
  } else if (kind == "garble") {
    f.kind = EventFault::Kind::Garble;
  } else if (kind == "truncate") {
    f.kind = EventFault::Kind::Truncate;
  } else {
    Fail(where + ".kind", "expected drop, duplicate, garble or truncate");
  }
  f.count = Get<int>(node, "count", where, 1);
  return f;
}

Config Parse(const YAML::Node& root) {
  Config c;
  // An empty file is a valid configuration with no faults and nothing to inject.
  if (!root || root.IsNull()) return c;
  CheckKeys(root, "config", {"faults", "inject"});
  if (YAML::Node faults = root["faults"]; faults && !faults.IsNull()) {
    CheckKeys(faults, "faults", {"commands", "events"});
    if (faults["commands"]) c.commandFault = ParseCommandFault(faults["commands"], "faults.commands");
    if (faults["events"]) c.eventFault = ParseEventFault(faults["events"], "faults.events");
  }
  ForEach(root, "inject", [&](const YAML::Node& node, const std::string& where) {
    CheckKeys(node, where, {"folders", "files", "records", "raw_hex"});
    Inject in;
    if (node["raw_hex"]) {
      // Raw bytes are sent as the whole message, so there is no table for the other keys to fill.
      if (node["folders"] || node["files"] || node["records"]) Fail(where, "raw_hex stands alone");
      in.raw = FromHex(Require<std::string>(node, "raw_hex", where), where);
    } else {
      // Set only when the key is there: "folders: []" gives an empty vector in the event, while
      // leaving the key out leaves the vector out.
      if (node["folders"]) in.folders = GetList<std::string>(node, "folders", where);
      if (node["files"]) in.files = GetList<std::string>(node, "files", where);
      ForEach(node, "records", [&](const YAML::Node& r, const std::string& rwhere) {
        CheckKeys(r, where + "." + rwhere, {"folder", "file", "mask", "pid"});
        // The mask alone has no default; the other three numbers fall back to 0.
        in.records.push_back({Get<uint16_t>(r, "folder", rwhere, 0), Get<uint16_t>(r, "file", rwhere, 0),
                              Require<uint32_t>(r, "mask", rwhere), Get<int32_t>(r, "pid", rwhere, 0)});
      });
    }
    c.inject.push_back(std::move(in));
  });
  return c;
}

}  // namespace

std::expected<Config, std::string> LoadConfig(const std::string& path) { return LoadFile(path, Parse); }

}  // namespace sim::fmonitor
