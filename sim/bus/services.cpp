/*
 * Turns a decoded request and the configuration into the content of a reply, and holds the table
 * that ties each service id to its handler. The server takes an entry from Services() or Broker()
 * and calls through its function pointers. JSON handlers dispatch on the method name and return a
 * CallResult built by Succeed, Failed or Malformed, while the system service's functions switch on
 * a command number and return raw payload bytes. Nothing here changes between calls, so the same
 * request under the same configuration gets the same answer from the handlers defined here.
 */
#include "bus/services.h"

#include <algorithm>

#include "bus/framing.h"

namespace sim::bus {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr uint32_t kTokenQuery = 2;
constexpr uint32_t kRefreshToken = 48;
constexpr uint32_t kSendNotify = 512;
constexpr uint32_t kCheckUpload = 0x100000;
// Sent as the uid when no user holds the token. The token reply has no error field, so this value
// is what marks the miss.
constexpr uint32_t kUnknownUid = 0xFFFFFFFF;

CallResult Apply(const CallContext& ctx, const json& params) {
  const Config& c = ctx.config;
  // An empty configured key accepts whatever key the packet carries. Denial is decided before the
  // parameters are looked at, so a denied caller gets "denied" even for a malformed request.
  if (c.deny || (!c.app_key.empty() && ctx.app_key != c.app_key)) return Failed(1, "denied");
  auto asked = params.find("services");
  if (asked == params.end() || !asked->is_array()) return Malformed("\"services\" must be a list");
  ordered_json list = ordered_json::array();
  for (const json& id : *asked) {
    if (!id.is_string()) return Malformed("\"services\" must hold service ids");
    // Each Services() call returns a new span, but over the same static array, so iterators from
    // separate calls may be compared.
    auto known = std::find_if(Services().begin(), Services().end(),
                              [&](const ServiceEntry& e) { return id.get<std::string>() == e.id; });
    // Unknown ids are left out without an error, and so is the broker's own, as it is not in
    // Services(). An id asked for twice is listed twice.
    if (known == Services().end()) continue;
    // A negative limit means no limit. It counts entries listed, not ids asked for: with limit 1,
    // an unknown id followed by two known ones yields the first known one. Ids after the break are
    // not even checked for being strings.
    if (c.report_limit >= 0 && static_cast<int64_t>(list.size()) >= c.report_limit) break;
    list.push_back({{"id", known->id},
                    {"name", known->name},
                    {"uds", ctx.sockets.at(known->id)},
                    {"ip", ""},
                    {"token", ""},
                    {"type", known->Type()}});
  }
  return Succeed(std::move(list));
}

CallResult Rpcbroker(const CallContext& ctx, const std::string& method, const json& params) {
  if (method == "apply") return Apply(ctx, params);
  return Failed(kErrUnknownMethod, "unknown method");
}

CallResult Sysinfo(const CallContext& ctx, const std::string& method, const json&) {
  const Config& c = ctx.config;
  if (method == "getMachineId") return Succeed({{"machineId", c.machine_id}});
  if (method == "getVolsList") return Succeed({{"vols", c.volumes}, {"count", c.volumes.size()}});
  if (method == "getReservedPartition") {
    if (c.reserved_partition.empty()) return Failed(kErrNoReservedPartition, "no reserved partition");
    return Succeed({{"path", c.reserved_partition}});
  }
  return Failed(kErrUnknownMethod, "unknown method");
}

// Appends the entries of the list `key` (absent or null: none) to `out`; the
// error reply when it is not a list or `fits` refuses an entry.
template <typename T>
std::optional<CallResult> AppendList(const json& params, const char* key, bool (*fits)(const json&),
                                     std::vector<T>* out) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return Malformed(std::string("\"") + key + "\" must be a list");
  for (const json& v : *it) {
    // Must come before get<T>(), which throws on a value of another JSON type. Entries already
    // appended stay in `out`, so the caller has to discard it on error.
    if (!fits(v)) return Malformed(std::string("bad entry in \"") + key + "\"");
    out->push_back(v.get<T>());
  }
  return std::nullopt;
}

CallResult Usersrv(const CallContext& ctx, const std::string& method, const json& params) {
  const Config& c = ctx.config;
  if (method == "getUserList") {
    ordered_json list = ordered_json::array();
    for (const User& u : c.users) list.push_back({{"uid", u.uid}, {"name", u.name}});
    return Succeed({{"userList", std::move(list)}});
  }
  if (method == "getUserInfo") {
    std::vector<uint32_t> uids;
    std::vector<std::string> names;
    // The parser stores non-negative integer literals as unsigned, so -1 and 1.0 are both refused
    // here.
    if (auto bad = AppendList(params, "uidList", [](const json& v) { return v.is_number_unsigned(); }, &uids)) {
      return *bad;
    }
    if (auto bad = AppendList(params, "nameList", [](const json& v) { return v.is_string(); }, &names)) return *bad;
    ordered_json list = ordered_json::array();
    for (const User& u : c.users) {
      // The two lists add up: a user matching either one is included, once, in configuration
      // order. With both absent or empty, all users are returned; entries that match nobody are
      // ignored.
      bool wanted = (uids.empty() && names.empty()) || std::find(uids.begin(), uids.end(), u.uid) != uids.end() ||
                    std::find(names.begin(), names.end(), u.name) != names.end();
      if (!wanted) continue;
      list.push_back({{"uid", u.uid}, {"name", u.name}, {"isAdmin", u.admin ? 1 : 0}, {"noLogin", u.no_login ? 1 : 0}});
    }
    return Succeed({{"userList", std::move(list)}});
  }
  if (method == "getUserName" || method == "getUserGroupId") {
    std::optional<int64_t> uid = IntParam(params, "uid");
    if (!uid) return Malformed("\"uid\" must be an integer");
    // The range is checked before the cast, which would otherwise wrap 4294967296 to uid 0. An
    // integer out of range is reported as an unknown user, not as a malformed request.
    const User* u = *uid >= 0 && *uid <= UINT32_MAX ? c.FindUser(static_cast<uint32_t>(*uid)) : nullptr;
    if (u == nullptr) return Failed(kErrNoSuchUser, "no such user");
    if (method == "getUserName") return Succeed({{"user", u->name}});
    return Succeed({{"gid", u->groups}});
  }
  if (method == "getGroupName") {
    std::optional<int64_t> gid = IntParam(params, "gid");
    if (!gid) return Malformed("\"gid\" must be an integer");
    const Group* g = *gid >= 0 && *gid <= UINT32_MAX ? c.FindGroup(static_cast<uint32_t>(*gid)) : nullptr;
    if (g == nullptr) return Failed(kErrNoSuchGroup, "no such group");
    return Succeed({{"group", g->name}});
  }
  return Failed(kErrUnknownMethod, "unknown method");
}

CallResult Resmon(const CallContext& ctx, const std::string& method, const json&) {
  const Config& c = ctx.config;
  if (method != "cpu") return Failed(kErrUnknownMethod, "unknown method");
  const Cpu& cpu = c.cpu;
  ordered_json record = {
      {"name", cpu.name},
      {"num", cpu.num},
      {"core", cpu.core},
      {"thread", cpu.thread},
      {"temp", cpu.temp},
      {"busy",
       {{"all", cpu.busy_all},
        {"user", cpu.busy_user},
        {"system", cpu.busy_system},
        {"iowait", cpu.busy_iowait},
        {"other", cpu.busy_other}}},
      {"loadavg", {{"avg1min", cpu.avg1min}, {"avg5min", cpu.avg5min}, {"avg15min", cpu.avg15min}}},
  };
  return Succeed({{"cpu", std::move(record)}});
}

// Compares the whole payload with each user's tokens; the first match in configuration order wins.
// The pointer refers into `c` and is valid only as long as that configuration.
const User* UserOfToken(const Config& c, std::string_view token) {
  for (const User& u : c.users) {
    if (std::find(u.token_bytes.begin(), u.token_bytes.end(), token) != u.token_bytes.end()) return &u;
  }
  return nullptr;
}

std::string ErrnoPayload(int64_t err_no) {
  std::string out;
  // Goes through int32_t so that a negative number keeps its two's complement bits: -1 is written
  // as 0xFFFFFFFF.
  PutU32(&out, static_cast<uint32_t>(static_cast<int32_t>(err_no)));
  return out;
}

// The fixed part is 4 + 8 = 12 bytes, a size MainShortPayload relies on. The name has no
// terminator or length of its own; it runs to the end of the payload.
std::string TokenPayload(uint32_t uid, uint64_t is_admin, std::string_view name) {
  std::string out;
  PutU32(&out, uid);
  PutU64(&out, is_admin);
  out.append(name);
  return out;
}

// uid, category, level, then title, content and sender, each ending in a
// zero byte.
bool WellFormedNotify(std::string_view payload) {
  if (payload.size() < 12) return false;
  // Empty texts pass, so the shortest valid payload is 12 + 3 = 15 bytes. "a\0b\0c" after the
  // fixed fields fails with only two zero bytes. Extra zero bytes are accepted.
  return std::count(payload.begin() + 12, payload.end(), '\0') >= 3 && payload.back() == '\0';
}

std::string MainCommandName(uint32_t command) {
  switch (command) {
    case kTokenQuery: return "tokenQuery";
    case kRefreshToken: return "refreshToken";
    case kSendNotify: return "sendNotify";
    case kCheckUpload: return "checkUpload";
    default: return std::to_string(command);
  }
}

std::string HandleMainCommand(const Config& config, uint32_t command, std::string_view payload) {
  switch (command) {
    case kTokenQuery: {
      const User* u = UserOfToken(config, payload);
      if (u == nullptr) return TokenPayload(kUnknownUid, 0, "");
      return TokenPayload(u->uid, u->admin ? 1 : 0, u->name);
    }
    case kRefreshToken: return ErrnoPayload(UserOfToken(config, payload) != nullptr ? 0 : 1);
    case kSendNotify: return ErrnoPayload(WellFormedNotify(payload) ? 0 : kErrMalformed);
    case kCheckUpload: {
      // The reply is text ending in a zero byte, as the request must be. The std::string is needed
      // because adding '\0' to a bare literal would only offset the pointer by zero. The 10003
      // repeats kErrMalformed and has to change with it.
      if (payload.empty() || payload.back() != '\0') return std::string(R"({"result":"fail","errno":10003})") + '\0';
      return std::string(R"({"result":"succ"})") + '\0';
    }
    default: return ErrnoPayload(kErrUnknownMethod);
  }
}

std::string MainFailPayload(uint32_t command, int64_t err_no) {
  // This reply has no place for `err_no`, so a failed query looks the same as an unknown token.
  if (command == kTokenQuery) return TokenPayload(kUnknownUid, 0, "");
  if (command == kCheckUpload) return R"({"result":"fail","errno":)" + std::to_string(err_no) + "}" + '\0';
  return ErrnoPayload(err_no);
}

std::string MainShortPayload(uint32_t command, std::string_view full) {
  // Half the fixed size is kept: a token reply is cut to 6 bytes, the uid and part of the admin
  // flag, and an errno reply to 2 of its 4. The upload reply has no fixed fields and becomes
  // empty.
  size_t fixed = command == kTokenQuery ? 12 : command == kCheckUpload ? 0 : 4;
  return std::string(full.substr(0, std::min(full.size(), fixed / 2)));
}

// The mount manager: the simulator answers none of its methods yet.
CallResult NoMethods(const CallContext&, const std::string&, const json&) {
  return Failed(kErrUnknownMethod, "unknown method");
}

}  // namespace

CallResult Succeed(ordered_json data) {
  CallResult r;
  r.members["data"] = std::move(data);
  return r;
}

// Leaves `members` empty, so the reply carries "result" and "reqid" but no "data", unlike Succeed
// with an empty object.
CallResult SucceedEmpty() { return CallResult{}; }

CallResult Failed(int64_t err_no, std::string errmsg) {
  CallResult r;
  r.ok = false;
  r.err_no = err_no;
  r.errmsg = std::move(errmsg);
  return r;
}

CallResult Malformed(const std::string& why) { return Failed(kErrMalformed, "malformed request: " + why); }

std::optional<int64_t> IntParam(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return std::nullopt;
  // is_number_integer() is also true for unsigned values. One above INT64_MAX, such as
  // 9223372036854775808, would turn negative in the conversion below, so it counts as missing.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<std::string> StringParam(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::span<const ServiceEntry> Services() {
  // Static because the server keeps pointers to these entries for its whole life. The handler's
  // type selects the protocol and the reported type. The server also compares against the id
  // "com.vesk.imagesrv" by its text, so renaming it here alone would stop resizes from getting
  // their own threads.
  static const ServiceEntry kServices[] = {
      {"com.vesk.main", "Main service", SystemHandler{MainCommandName, HandleMainCommand, MainFailPayload,
                                                      MainShortPayload}},
      {"com.vesk.sysinfo", "System information", Sysinfo},
      {"com.vesk.usersrv", "User service", Usersrv},
      {"com.vesk.filestor", "File store", HandleFilestor},
      {"com.vesk.mountmgr", "Mount manager", NoMethods},
      {"com.vesk.imagesrv", "Image service", HandleImagesrv},
      {"com.vesk.resmon", "Resource monitor", Resmon},
  };
  return kServices;
}

const ServiceEntry& Broker() {
  static const ServiceEntry kBroker = {"com.vesk.rpcbroker", "RPC broker", Rpcbroker};
  return kBroker;
}

}  // namespace sim::bus
