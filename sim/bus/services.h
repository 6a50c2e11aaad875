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
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "bus/config.h"

namespace sim::bus {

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

// Answers `method` of a JSON-bus service with the request's parameters (the
// request object without "req" and "reqid").
using JsonHandler = CallResult (*)(const CallContext& ctx, const std::string& method,
                                   const nlohmann::json& params);

// The binary commands of the system service.
struct SystemHandler {
  // The command's name for the log and the faults ("tokenQuery"), or its
  // code in decimal when it has none.
  std::string (*name)(uint32_t command);
  // The reply payload of a command.
  std::string (*answer)(const Config& config, uint32_t command, std::string_view payload);
  // The reply payload of a command made to fail with `err_no`.
  std::string (*fail)(uint32_t command, int64_t err_no);
  // `full` cut below the command's fixed reply fields.
  std::string (*cut)(uint32_t command, std::string_view full);
};

// One simulated service: the protocol it speaks follows from its handler.
struct ServiceEntry {
  const char* id;
  const char* name;
  std::variant<JsonHandler, SystemHandler> handler;

  // What the broker reports as the service's type: 1 for the system
  // service, 0 for the JSON bus.
  uint32_t Type() const { return std::holds_alternative<SystemHandler>(handler) ? 1 : 0; }
};

// The services the broker reports, in a fixed order; each listens on
// "<socket_dir>/<id>.sock".
std::span<const ServiceEntry> Services();
// The broker itself: it listens on the configured broker socket and does not
// report itself.
const ServiceEntry& Broker();

// Per-service handlers, split by file.
CallResult HandleFilestor(const CallContext& ctx, const std::string& method, const nlohmann::json& params);
CallResult HandleImagesrv(const CallContext& ctx, const std::string& method, const nlohmann::json& params);

// Parameter readers: nullopt when the member is missing or of another type.
std::optional<int64_t> IntParam(const nlohmann::json& params, const char* key);
std::optional<std::string> StringParam(const nlohmann::json& params, const char* key);

}  // namespace sim::bus
