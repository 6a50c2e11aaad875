#pragma once
// The simulator's YAML configuration: who the users are, what the file store
// shares, and which calls are made to fail.
//
// A loaded Config is immutable and shared between threads; only the fault
// use counters change, atomically.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sim::bus {

struct User {
  uint32_t uid = 0;
  std::string name;
  bool admin = false;
  bool no_login = false;
  std::vector<uint32_t> groups;
  std::vector<std::string> token_bytes;  // the configured Base64 tokens, decoded
};

struct Group {
  uint32_t gid = 0;
  std::string name;
};

struct Share {
  std::string name;
  std::string path;  // as the platform reports it, no leading "/"
  std::string dir;   // the real folder
  uint32_t owner = 0;
  std::vector<uint32_t> users;
};

struct Removable {
  std::string name;
  std::string path;
  int64_t frsize = 0;
  int64_t fssize = 0;
};

struct Favorite {
  std::string name;
  std::string path;  // absolute; reported without the leading "/"
  int64_t dir = 1;   // 1 a folder, 0 a file; other values as configured
};

// A user's quota. The bytes used and the free space are measured on the
// volume unless fixed here; a fixed free space is reported as it is.
struct Quota {
  int64_t max = -1;
  std::optional<int64_t> used;
  std::optional<int64_t> free;
};

// What one user may do below one path on veskAccessStat, over the default
// rule: the most specific rule naming the asked type decides.
struct AccessRule {
  uint32_t uid = 0;
  std::string path;  // clean and absolute; matched on whole components
  int64_t types = 0;  // bits of the asked types: 4 read, 2 write
  bool allow = false;
};

struct Cpu {
  std::string name = "Sim CPU";
  int64_t num = 1, core = 4, thread = 8;
  std::vector<int64_t> temp = {45};
  int64_t busy_all = 3, busy_user = 2, busy_system = 1, busy_iowait = 0, busy_other = 0;
  double avg1min = 0.1, avg5min = 0.2, avg15min = 0.3;
};

enum class FaultAction { kFail, kDelay, kClose, kCloseMidReply, kGarbage, kShortReply };

struct Fault {
  std::string service;
  std::string method;
  FaultAction action = FaultAction::kFail;
  int64_t err_no = 0;
  std::string errmsg;
  int64_t delay_ms = 0;
  int64_t times = 0;  // 0: every matching call
  // Request parameters the call must carry with these exact text values
  // ("fileType": ".png"); empty: any call of the method.
  std::map<std::string, std::string> match;
  std::shared_ptr<std::atomic<int64_t>> used = std::make_shared<std::atomic<int64_t>>(0);
};

// Where the file service judges a path: kResolved where its links lead (a
// link out of the user's folders is refused), kAsGiven exactly as it is
// written, links not looked at ("access_judges: as-given"), as a platform
// that trusts its caller to have resolved them would.
enum class AccessJudges { kResolved, kAsGiven };

struct Config {
  std::string socket_dir = "/run/vesk_app_cgi";
  std::string broker_socket = "/run/vesk_app_cgi/rpcbroker";
  std::string app_key;
  bool deny = false;
  int64_t report_limit = -1;
  std::string machine_id = "9f3c0a7e5b2d4c1f8e6a0b3c5d7e9f10";
  Cpu cpu;
  std::string reserved_partition;
  std::vector<User> users;
  std::vector<Group> groups;
  std::vector<int64_t> volumes = {1, 2};
  std::vector<Share> shares;
  std::vector<Removable> removables;
  std::map<uint32_t, std::vector<Favorite>> favorites;
  std::map<uint32_t, Quota> quota;
  std::vector<AccessRule> access;
  AccessJudges access_judges = AccessJudges::kResolved;
  std::vector<Fault> faults;

  // nullptr when no such user.
  const User* FindUser(uint32_t uid) const;
  const Group* FindGroup(uint32_t gid) const;
  // The first fault for this call (its method and, when the fault has a
  // match, its `params`) that still has uses left, counting the use; nullptr
  // when the call is to be answered normally.
  const Fault* TakeFault(const std::string& service, const std::string& method, const nlohmann::json& params) const;
};

// Reads and checks the file; the error text says what is wrong and where.
std::expected<Config, std::string> LoadConfig(const std::string& path);

}  // namespace sim::bus
