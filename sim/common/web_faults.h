#pragma once
// The faults a simulated web service can be told to answer with, read from
// its YAML "faults:" list, and the envelope its answers use.
//
// Each entry matches a request by its path (exact, as decoded from the
// request line), or by the "srvName" (and, when set, "method") of a service
// call where the simulator has those. A loaded Fault is shared between
// threads; only its use counter changes, atomically.

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hubweb/context.h"

namespace sim {

enum class FaultAction {
  kStatus,        // HTTP `status` with `body`
  kBizError,      // 200 {"code": code, "msg": msg, "data": null}
  kNullData,      // 200 {"code": 0, "msg": "", "data": null}
  kNonJson,       // 200 with a body that is not JSON
  kDelay,         // waits `delay_ms`, then answers normally
  kClose,         // closes the connection without an answer
  kCloseMidReply  // sends the head and part of the body, then closes
};

struct Fault {
  std::string path;
  std::string srv_name;
  std::string method;
  FaultAction action = FaultAction::kStatus;
  int status = 500;
  std::string body;
  int64_t code = 0;
  std::string msg;
  int64_t delay_ms = 0;
  int64_t times = 0;  // 0: every matching request
  std::shared_ptr<std::atomic<int64_t>> used = std::make_shared<std::atomic<int64_t>>(0);
};

// The entries of the list `faults` under `root` (none when absent). With
// `service_calls` false the keys "srvName" and "method" are refused and
// "path" is required. Throws yaml::ConfigError naming the entry at fault.
std::vector<Fault> ParseFaults(const YAML::Node& root, bool service_calls);

// The first fault for the request that still has uses left, counting the
// use; nullptr when the request is to be answered normally. `srv_name` and
// `method` are empty for requests that are not service calls.
const Fault* TakeFault(const std::vector<Fault>& faults, const std::string& path, const std::string& srv_name = "",
                       const std::string& method = "");

// Answers as the fault says; false when the request is to go on (a delay,
// which has then been waited out).
bool ApplyFault(hubweb::Context& ctx, const Fault& fault);

// A 200 answer {"code": code, "msg": msg, "data": data}.
void Answer(hubweb::Context& ctx, int64_t code, const std::string& msg, const nlohmann::json& data);

}  // namespace sim
