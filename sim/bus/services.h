#pragma once
// What each simulated bus service answers. The server decodes the request,
// applies faults and frames the reply; these functions only decide the
// reply's content.
//
// Thread safety: every function reads only its arguments and the file
// system, so any number of calls may run at once.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/config.h"

namespace sim::bus {

inline constexpr const char* kBrokerId = "com.vesk.rpcbroker";
inline constexpr const char* kMainId = "com.vesk.main";

// Error numbers of the simulated services.
inline constexpr int64_t kErrNotSupported = 10001;
inline constexpr int64_t kErrUnknownMethod = 10002;
inline constexpr int64_t kErrMalformed = 10003;
inline constexpr int64_t kErrNoSuchUser = 131073;
inline constexpr int64_t kErrNoSuchGroup = 131074;
inline constexpr int64_t kErrNoReservedPartition = 100060001;

// The outcome of one JSON-bus call. On success `members` go into the reply
// object after "result" and "reqid" (usually one member "data").
struct CallResult {
  bool ok = true;
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  int64_t err_no = 0;
  std::string errmsg;
};

CallResult Succeed(nlohmann::ordered_json data);  // members = {"data": data}
CallResult SucceedEmpty();
CallResult Failed(int64_t err_no, std::string errmsg);
CallResult Malformed(const std::string& why);

struct CallContext {
  const Config& config;
  // Service id -> socket path of every service the simulator serves (the
  // broker included), fixed at start.
  const std::map<std::string, std::string>& sockets;
  std::string_view app_key;  // of the request packet
};

// The services the broker can report, in a fixed order, with their types
// (1: system service, 0: JSON bus).
struct ServiceEntry {
  const char* id;
  const char* name;
  uint32_t type;
};
const std::vector<ServiceEntry>& KnownServices();

// Answers `method` of the JSON-bus service `service` with the request's
// parameters (the request object without "req" and "reqid").
CallResult HandleCall(const CallContext& ctx, const std::string& service, const std::string& method,
                      const nlohmann::json& params);

// Per-service handlers, split by file.
CallResult HandleFilestor(const Config& config, const std::string& method, const nlohmann::json& params);
CallResult HandleImagesrv(const std::string& method, const nlohmann::json& params);

// The system service: the command's name for the log ("tokenQuery"), or its
// code in decimal when it has none.
std::string MainCommandName(uint32_t command);
// The reply payload of a command.
std::string HandleMainCommand(const Config& config, uint32_t command, std::string_view payload);
// The reply payload of a command made to fail with `err_no`.
std::string MainFailPayload(uint32_t command, int64_t err_no);
// `full` cut below the command's fixed reply fields.
std::string MainShortPayload(uint32_t command, std::string_view full);

// Parameter readers: nullopt when the member is missing or of another type.
std::optional<int64_t> IntParam(const nlohmann::json& params, const char* key);
std::optional<std::string> StringParam(const nlohmann::json& params, const char* key);

}  // namespace sim::bus
