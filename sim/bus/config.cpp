/*
 * Turns the YAML configuration into a Config and answers lookups on it. LoadConfig hands Parse to
 * the shared file loader; Parse starts from Config's defaults, overlays one section after another
 * and checks values as it reads them, so an error can name the place it stands in. The first
 * mistake ends the parse through Fail, which does not return, and the caller of LoadConfig gets
 * error text in place of a Config. After loading, users and groups are searched by id, and
 * TakeFault picks the fault that applies to a call by its service, method and parameters.
 */
#include "bus/config.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/fault_uses.h"
#include "common/yaml_fields.h"

namespace sim::bus {

namespace {

using yaml::CheckKeys;
using yaml::Fail;
using yaml::ForEach;
using yaml::Get;
using yaml::GetList;
using yaml::Require;

// Standard alphabet with padding, the form the tokens are handed out in.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Empty text is refused here too, so an empty token is an error and not a token of zero bytes.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Collects four characters of six bits each into 24 bits, which are then cut into three bytes.
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only as the third or fourth character of the last group. Anywhere else
      // \"=\" falls through to value(), which gives -1, and the text is refused.
      if (c == '=' && last && j >= 2) {
        ++pad;
        group <<= 6;
        continue;
      }
      int v = value(c);
      // Once padding has begun nothing but padding may follow, so \"QQ=A\" is refused.
      if (v < 0 || pad > 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // Each \"=\" takes one byte off the end: \"QUI=\" has one and gives the two bytes \"AB\",
    // \"QQ==\" has two and gives \"A\".
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

// std::stoul throws on text without a leading number and on numbers too large for it; the empty
// handler lets both reach the same Fail as the checks inside the try block.
uint32_t ParseUidKey(const std::string& key, const std::string& where) {
  try {
    size_t used = 0;
    unsigned long v = std::stoul(key, &used);
    // The length check refuses trailing text such as \"12ab\". The range check matters where
    // unsigned long has 64 bits: there \"-1\" wraps to a huge value and is refused as well.
    if (used == key.size() && v <= UINT32_MAX) return static_cast<uint32_t>(v);
  } catch (const std::exception&) {
  }
  Fail(where, "\"" + key + "\" is not a uid");
}

// An unknown word is an error, so a misspelt action cannot leave a test running without its fault.
FaultAction ParseAction(const std::string& text, const std::string& where) {
  static const std::map<std::string, FaultAction> kActions = {
      {"fail", FaultAction::kFail},       {"delay", FaultAction::kDelay},
      {"close", FaultAction::kClose},     {"close_mid_reply", FaultAction::kCloseMidReply},
      {"garbage", FaultAction::kGarbage}, {"short_reply", FaultAction::kShortReply},
  };
  auto it = kActions.find(text);
  if (it == kActions.end()) Fail(where, "unknown action \"" + text + "\"");
  return it->second;
}

// Passes each member's present value as the fallback, so a key left out keeps the default set in
// Cpu.
void ParseCpu(const YAML::Node& node, Cpu* cpu) {
  CheckKeys(node, "cpu", {"name", "num", "core", "thread", "temp", "busy", "loadavg"});
  cpu->name = Get(node, "name", "cpu", cpu->name);
  cpu->num = Get(node, "num", "cpu", cpu->num);
  cpu->core = Get(node, "core", "cpu", cpu->core);
  cpu->thread = Get(node, "thread", "cpu", cpu->thread);
  cpu->temp = GetList<int64_t>(node, "temp", "cpu", cpu->temp);
  // A key with nothing after it is null in YAML and counts as left out; the other optional
  // sections follow the same rule.
  if (YAML::Node busy = node["busy"]; busy && !busy.IsNull()) {
    CheckKeys(busy, "cpu.busy", {"all", "user", "system", "iowait", "other"});
    cpu->busy_all = Get(busy, "all", "cpu.busy", cpu->busy_all);
    cpu->busy_user = Get(busy, "user", "cpu.busy", cpu->busy_user);
    cpu->busy_system = Get(busy, "system", "cpu.busy", cpu->busy_system);
    cpu->busy_iowait = Get(busy, "iowait", "cpu.busy", cpu->busy_iowait);
    cpu->busy_other = Get(busy, "other", "cpu.busy", cpu->busy_other);
  }
  if (YAML::Node avg = node["loadavg"]; avg && !avg.IsNull()) {
    CheckKeys(avg, "cpu.loadavg", {"avg1min", "avg5min", "avg15min"});
    cpu->avg1min = Get(avg, "avg1min", "cpu.loadavg", cpu->avg1min);
    cpu->avg5min = Get(avg, "avg5min", "cpu.loadavg", cpu->avg5min);
    cpu->avg15min = Get(avg, "avg15min", "cpu.loadavg", cpu->avg15min);
  }
}

Config Parse(const YAML::Node& root) {
  Config c;
  // An empty file is a valid configuration and gives the defaults.
  if (root.IsNull()) return c;
  // A new setting needs its key in this list as well as a line below that reads it.
  CheckKeys(root, "config",
            {"socket_dir", "broker_socket", "app_key", "deny", "report_limit", "machine_id", "cpu",
             "reserved_partition", "users", "groups", "volumes", "shares", "removables", "favorites", "quota",
             "access", "access_judges", "faults"});
  c.socket_dir = Get(root, "socket_dir", "config", c.socket_dir);
  c.broker_socket = Get(root, "broker_socket", "config", c.broker_socket);
  c.app_key = Get(root, "app_key", "config", c.app_key);
  c.deny = Get(root, "deny", "config", c.deny);
  c.report_limit = Get(root, "report_limit", "config", c.report_limit);
  c.machine_id = Get(root, "machine_id", "config", c.machine_id);
  c.reserved_partition = Get(root, "reserved_partition", "config", c.reserved_partition);
  c.volumes = GetList<int64_t>(root, "volumes", "config", c.volumes);
  // Read as text first so that other words can be refused. \"resolved\" assigns nothing: the
  // member then keeps its default.
  if (const std::string judges = Get(root, "access_judges", "config", std::string("resolved")); judges == "as-given") {
    c.access_judges = AccessJudges::kAsGiven;
  } else if (judges != "resolved") {
    Fail("access_judges", "must be \"resolved\" or \"as-given\"");
  }
  if (YAML::Node cpu = root["cpu"]; cpu && !cpu.IsNull()) ParseCpu(cpu, &c.cpu);
  // Runs after the fallbacks are applied, so it covers the defaults as well as given paths. The
  // empty test has to come before the look at the first character.
  if (c.socket_dir.empty() || c.socket_dir[0] != '/') Fail("socket_dir", "must be an absolute path");
  if (c.broker_socket.empty() || c.broker_socket[0] != '/') Fail("broker_socket", "must be an absolute path");

  ForEach(root, "users", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"uid", "name", "admin", "no_login", "groups", "tokens"});
    User u;
    u.uid = Require<uint32_t>(n, "uid", where);
    u.name = Require<std::string>(n, "name", where);
    u.admin = Get(n, "admin", where, false);
    u.no_login = Get(n, "no_login", where, false);
    u.groups = GetList<uint32_t>(n, "groups", where);
    // Tokens are stored as decoded bytes, and a single bad one rejects the whole configuration.
    for (const std::string& token : GetList<std::string>(n, "tokens", where)) {
      std::optional<std::string> bytes = DecodeBase64(token);
      if (!bytes) Fail(where + ".tokens", "\"" + token + "\" is not Base64");
      u.token_bytes.push_back(*bytes);
    }
    c.users.push_back(std::move(u));
  });
  ForEach(root, "groups", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"gid", "name"});
    c.groups.push_back({Require<uint32_t>(n, "gid", where), Require<std::string>(n, "name", where)});
  });
  ForEach(root, "shares", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"name", "path", "dir", "owner", "users"});
    Share s;
    s.name = Require<std::string>(n, "name", where);
    s.path = Require<std::string>(n, "path", where);
    s.dir = Require<std::string>(n, "dir", where);
    s.owner = Require<uint32_t>(n, "owner", where);
    s.users = GetList<uint32_t>(n, "users", where);
    // The two paths have opposite rules: `path` must not start with a slash, while `dir` must.
    if (s.path.empty() || s.path[0] == '/') Fail(where + ".path", "must be relative, without the leading \"/\"");
    if (s.dir.empty() || s.dir[0] != '/') Fail(where + ".dir", "must be an absolute path");
    c.shares.push_back(std::move(s));
  });
  ForEach(root, "removables", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"name", "path", "frsize", "fssize"});
    c.removables.push_back({Require<std::string>(n, "name", where), Require<std::string>(n, "path", where),
                            Get<int64_t>(n, "frsize", where, 0), Get<int64_t>(n, "fssize", where, 0)});
  });
  if (YAML::Node favs = root["favorites"]; favs && !favs.IsNull()) {
    if (!favs.IsMap()) Fail("favorites", "expected a mapping of uid to a list");
    // These entries are keyed by uid and not a plain list, so the loop builds its own error
    // positions, such as \"favorites.1000[2]\" for the third entry of uid 1000.
    for (const auto& item : favs) {
      std::string key = item.first.as<std::string>();
      std::string where = "favorites." + key;
      uint32_t uid = ParseUidKey(key, "favorites");
      if (!item.second.IsSequence()) Fail(where, "expected a list");
      for (size_t i = 0; i < item.second.size(); ++i) {
        // The index operator returns a node by value; binding it to a const reference keeps it
        // alive to the end of the loop body.
        const YAML::Node& n = item.second[i];
        std::string at = where + "[" + std::to_string(i) + "]";
        CheckKeys(n, at, {"name", "path", "dir"});
        Favorite f;
        f.name = Require<std::string>(n, "name", at);
        f.path = Require<std::string>(n, "path", at);
        f.dir = Get<int64_t>(n, "dir", at, f.dir);
        if (f.path.empty() || f.path[0] != '/') Fail(at + ".path", "must be an absolute path");
        // The first favorite creates the uid's list, so a uid given with an empty list gets no
        // entry in the map.
        c.favorites[uid].push_back(std::move(f));
      }
    }
  }
  if (YAML::Node quota = root["quota"]; quota && !quota.IsNull()) {
    if (!quota.IsMap()) Fail("quota", "expected a mapping of uid to {max, used, free}");
    for (const auto& item : quota) {
      std::string key = item.first.as<std::string>();
      std::string where = "quota." + key;
      CheckKeys(item.second, where, {"max", "used", "free"});
      Quota q;
      q.max = Require<int64_t>(item.second, "max", where);
      // Looked up before being read, because Require is for keys that must be there: a missing
      // figure leaves the member as Quota initialises it.
      if (item.second["used"]) q.used = Require<int64_t>(item.second, "used", where);
      if (item.second["free"]) q.free = Require<int64_t>(item.second, "free", where);
      // Keys are compared as numbers: \"7\" and \"07\" are the same uid, and the later entry
      // replaces the earlier one.
      c.quota[ParseUidKey(key, "quota")] = q;
    }
  }
  ForEach(root, "access", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"uid", "path", "allow", "deny"});
    AccessRule r;
    r.uid = Require<uint32_t>(n, "uid", where);
    r.path = Require<std::string>(n, "path", where);
    if (r.path.empty() || r.path[0] != '/') Fail(where + ".path", "must be an absolute path");
    // Lets \"/data/\" and \"/data\" give the same rule path; the size test keeps the root \"/\"
    // from becoming empty.
    if (r.path.size() > 1 && r.path.back() == '/') r.path.pop_back();
    if (n["allow"] && n["deny"]) Fail(where, "give either allow or deny");
    // A rule with neither key is taken as deny here, finds no list, and is refused below because
    // its types stay 0.
    r.allow = static_cast<bool>(n["allow"]);
    const char* key = r.allow ? "allow" : "deny";
    // The types are bits, read 4 and write 2, so both together give 6 and naming one twice changes
    // nothing.
    for (const std::string& type : GetList<std::string>(n, key, where)) {
      if (type == "read") {
        r.types |= 4;
      } else if (type == "write") {
        r.types |= 2;
      } else {
        Fail(where + "." + key, "\"" + type + "\" is neither read nor write");
      }
    }
    if (r.types == 0) Fail(where, "needs allow or deny with read and/or write");
    c.access.push_back(std::move(r));
  });
  ForEach(root, "faults", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"service", "method", "action", "errno", "errmsg", "delay_ms", "times", "match"});
    Fault f;
    f.service = Require<std::string>(n, "service", where);
    f.method = Require<std::string>(n, "method", where);
    f.action = ParseAction(Require<std::string>(n, "action", where), where + ".action");
    f.err_no = Get<int64_t>(n, "errno", where, 0);
    f.errmsg = Get<std::string>(n, "errmsg", where, "");
    f.delay_ms = Get<int64_t>(n, "delay_ms", where, 0);
    f.times = Get<int64_t>(n, "times", where, 0);
    if (const YAML::Node match = n["match"]) {
      if (!match.IsMap()) Fail(where + ".match", "must be a map of parameter names to texts");
      for (const auto& item : match) {
        // Values are kept as text, so an unquoted 5 in the file is stored as \"5\"; lists and maps
        // have no such form and are refused.
        if (!item.second.IsScalar()) Fail(where + ".match", "values must be texts");
        f.match[item.first.as<std::string>()] = item.second.as<std::string>();
      }
    }
    // Checks that join several fields wait until all of them are read. The delay length is checked
    // for the delay action alone.
    if (f.action == FaultAction::kDelay && f.delay_ms <= 0) Fail(where, "delay needs a positive delay_ms");
    if (f.action == FaultAction::kShortReply && f.service != "com.vesk.main") {
      Fail(where, "short_reply applies to com.vesk.main only");
    }
    if (f.times < 0) Fail(where + ".times", "must not be negative");
    c.faults.push_back(std::move(f));
  });
  return c;
}

}  // namespace

// Returns the first user with the uid, so a duplicate later in the list is never found, or null if
// there is none. The pointer leads into this Config's own list and is valid only while that list
// is unchanged.
const User* Config::FindUser(uint32_t uid) const {
  for (const User& u : users) {
    if (u.uid == uid) return &u;
  }
  return nullptr;
}

// Follows the same rules as FindUser: first match, null for an unknown gid, and a pointer into the
// Config.
const Group* Config::FindGroup(uint32_t gid) const {
  for (const Group& g : groups) {
    if (g.gid == gid) return &g;
  }
  return nullptr;
}

namespace {

// Every listed parameter must be present as a JSON string of exactly that text; parameters not
// listed are ignored. With path \"/a\" asked for, {\"path\": \"/a\", \"x\": 1} matches and
// {\"path\": 5} does not. A fault without a match list fits any parameters, even ones that are not
// an object.
bool Matches(const Fault& f, const nlohmann::json& params) {
  for (const auto& [name, value] : f.match) {
    auto it = params.is_object() ? params.find(name) : params.end();
    if (it == params.end() || !it->is_string() || it->get<std::string>() != value) return false;
  }
  return true;
}

}  // namespace

const Fault* Config::TakeFault(const std::string& service, const std::string& method,
                               const nlohmann::json& params) const {
  // Service and method are compared first, so the parameters are examined only for faults set on
  // this very call.
  return TakeFirstFault(faults, [&](const Fault& f) {
    return f.service == service && f.method == method && Matches(f, params);
  });
}

std::expected<Config, std::string> LoadConfig(const std::string& path) { return yaml::LoadFile(path, Parse); }

}  // namespace sim::bus
