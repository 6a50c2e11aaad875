/*
 * Reads the media simulator's YAML file into a Config and picks the fault for a request. Parse
 * fills the fields over their defaults and calls Fail on a bad value; LoadConfig runs it through
 * yaml::LoadFile. TakeFault later looks a request up in the parsed fault list.
 */
#include "media/config.h"

#include <map>

#include "common/fault_uses.h"
#include "common/yaml_fields.h"

namespace sim::media {

namespace {

using yaml::CheckKeys;
using yaml::Fail;
using yaml::ForEach;
using yaml::Get;
using yaml::Require;

FaultAction ParseAction(const std::string& text, const std::string& where) {
  static const std::map<std::string, FaultAction> kActions = {
      {"fail", FaultAction::kFail},       {"status", FaultAction::kStatus}, {"delay", FaultAction::kDelay},
      {"garbage", FaultAction::kGarbage}, {"close", FaultAction::kClose},   {"never_finish", FaultAction::kNeverFinish},
  };
  auto it = kActions.find(text);
  // Fail must not return: the next step dereferences the iterator, which is end() here.
  if (it == kActions.end()) Fail(where, "unknown action \"" + text + "\"");
  return it->second;
}

Config Parse(const YAML::Node& root) {
  Config c;
  if (root.IsNull()) return c;
  CheckKeys(root, "config",
            {"socket", "hls_dir", "gpus", "gpu_enable", "selected_sequence", "allow_decoding", "extract_at_once",
             "faults"});
  // The field is passed as its own fallback, so a key left out keeps the struct's default.
  c.socket = Get(root, "socket", "config", c.socket);
  if (c.socket.empty() || c.socket[0] != '/') Fail("socket", "must be an absolute path");
  c.hls_dir = Get(root, "hls_dir", "config", c.hls_dir);
  if (c.hls_dir.empty()) Fail("hls_dir", "must not be empty");
  c.gpu_enable = Get(root, "gpu_enable", "config", c.gpu_enable);
  c.selected_sequence = Get(root, "selected_sequence", "config", c.selected_sequence);
  c.allow_decoding = Get(root, "allow_decoding", "config", c.allow_decoding);
  c.extract_at_once = Get(root, "extract_at_once", "config", c.extract_at_once);
  ForEach(root, "gpus", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"sequence", "model"});
    // A sequence is required; a model may be left out and is then empty. Entries keep file order,
    // and duplicates are not refused.
    c.gpus.push_back({Require<int64_t>(n, "sequence", where), Get<std::string>(n, "model", where, "")});
  });
  ForEach(root, "faults", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"req", "action", "errno", "errmsg", "status", "body", "delay_ms", "times"});
    Fault f;
    f.req = Require<std::string>(n, "req", where);
    f.action = ParseAction(Require<std::string>(n, "action", where), where + ".action");
    f.errnum = Get<int64_t>(n, "errno", where, 0);
    f.errmsg = Get<std::string>(n, "errmsg", where, "");
    f.status = Get<int>(n, "status", where, 500);
    f.body = Get<std::string>(n, "body", where, "");
    f.delay_ms = Get<int64_t>(n, "delay_ms", where, 0);
    f.times = Get<int64_t>(n, "times", where, 0);
    // Checked whatever the action; the default 500 passes, so only a written value can fail.
    if (f.status < 100 || f.status > 999) Fail(where + ".status", "must be 100 to 999");
    // Only a delay action has its delay_ms checked: 0, the default, is refused there, while other
    // actions accept even a negative one.
    if (f.action == FaultAction::kDelay && f.delay_ms <= 0) Fail(where, "delay needs a positive delay_ms");
    if (f.times < 0) Fail(where + ".times", "must not be negative");
    c.faults.push_back(std::move(f));
  });
  return c;
}

}  // namespace

// Matches on the whole req text, case included, so a fault does not cover requests that merely
// share a prefix.
const Fault* Config::TakeFault(const std::string& req) const {
  return TakeFirstFault(faults, [&](const Fault& f) { return f.req == req; });
}

std::expected<Config, std::string> LoadConfig(const std::string& path) { return yaml::LoadFile(path, Parse); }

}  // namespace sim::media
