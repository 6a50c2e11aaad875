/*
 * Turns the YAML file into a checked Config and picks the fault for a call at run time. LoadConfig
 * hands Parse to the shared YAML loader; Parse starts from the defaults in Config, overrides what
 * the file sets and checks values as it goes. The code after each Fail relies on it not returning.
 */
#include "sharelink/config.h"

#include <algorithm>
#include <map>

#include "common/fault_uses.h"
#include "common/yaml_fields.h"

namespace sim::sharelink {
namespace {

using yaml::CheckKeys;
using yaml::Fail;
using yaml::ForEach;
using yaml::Get;
using yaml::Require;

// These must equal the names the server passes when it looks up a fault; a name not listed is
// refused in Parse.
constexpr const char* kMethods[] = {"CreateLink", "UpdateLink", "GetLink", "ListLink", "RemoveLink", "GetDefaultLink"};

FaultAction ParseAction(const std::string& text, const std::string& where) {
  static const std::map<std::string, FaultAction> kActions = {
      {"fail", FaultAction::kFail}, {"no_data", FaultAction::kNoData},
      {"status", FaultAction::kStatus}, {"delay", FaultAction::kDelay}};
  auto it = kActions.find(text);
  if (it == kActions.end()) Fail(where, "unknown action \"" + text + "\"");
  return it->second;
}

int ParseCode(const std::string& text, const std::string& where) {
  // The standard gRPC status numbers, which the server casts to grpc::StatusCode. OK is left out,
  // so a fault cannot name it.
  static const std::map<std::string, int> kCodes = {
      {"CANCELLED", 1},          {"UNKNOWN", 2},         {"INVALID_ARGUMENT", 3},  {"DEADLINE_EXCEEDED", 4},
      {"NOT_FOUND", 5},          {"ALREADY_EXISTS", 6},  {"PERMISSION_DENIED", 7}, {"RESOURCE_EXHAUSTED", 8},
      {"FAILED_PRECONDITION", 9}, {"ABORTED", 10},       {"OUT_OF_RANGE", 11},     {"UNIMPLEMENTED", 12},
      {"INTERNAL", 13},          {"UNAVAILABLE", 14},    {"DATA_LOSS", 15},        {"UNAUTHENTICATED", 16}};
  auto it = kCodes.find(text);
  if (it == kCodes.end()) Fail(where, "unknown gRPC status \"" + text + "\"");
  return it->second;
}

Config Parse(const YAML::Node& root) {
  Config c;
  // An empty file is valid and means all defaults.
  if (root.IsNull()) return c;
  CheckKeys(root, "config",
            {"socket", "db", "app_name", "machine_id", "bad_sign_errno", "default_link", "faults"});
  // The current value is passed as the fallback, so defaults are kept in the struct alone.
  c.socket = Get(root, "socket", "config", c.socket);
  if (c.socket.empty() || c.socket[0] != '/') Fail("socket", "must be an absolute path");
  c.db = Get(root, "db", "config", c.db);
  if (c.db.empty()) Fail("db", "must not be empty");
  c.app_name = Get(root, "app_name", "config", c.app_name);
  c.machine_id = Get(root, "machine_id", "config", c.machine_id);
  c.bad_sign_errno = Get(root, "bad_sign_errno", "config", c.bad_sign_errno);
  c.default_link = Get(root, "default_link", "config", c.default_link);

  ForEach(root, "faults", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"method", "action", "errno", "err_msg", "code", "delay_ms", "times"});
    Fault f;
    f.method = Require<std::string>(n, "method", where);
    if (std::find(std::begin(kMethods), std::end(kMethods), f.method) == std::end(kMethods)) {
      Fail(where + ".method", "unknown method \"" + f.method + "\"");
    }
    f.action = ParseAction(Require<std::string>(n, "action", where), where + ".action");
    f.errno_value = Get<uint32_t>(n, "errno", where, 0);
    f.err_msg = Get<std::string>(n, "err_msg", where, "");
    // Checked whatever the action is, so a misspelt code is refused even on a "fail" fault.
    f.code = ParseCode(Get<std::string>(n, "code", where, "UNAVAILABLE"), where + ".code");
    f.delay_ms = Get<int64_t>(n, "delay_ms", where, 0);
    f.times = Get<int64_t>(n, "times", where, 0);
    if (f.action == FaultAction::kDelay && f.delay_ms <= 0) Fail(where, "delay needs a positive delay_ms");
    if (f.times < 0) Fail(where + ".times", "must not be negative");
    // File order is kept, and it decides which of several faults for one method is used first.
    c.faults.push_back(std::move(f));
  });
  return c;
}

}  // namespace

const Fault* Config::TakeFault(const std::string& method) const {
  // Can be const because the use count lies behind a shared pointer, outside the vector's own
  // data.
  return TakeFirstFault(faults, [&](const Fault& f) { return f.method == method; });
}

std::expected<Config, std::string> LoadConfig(const std::string& path) { return yaml::LoadFile(path, Parse); }

}  // namespace sim::sharelink
