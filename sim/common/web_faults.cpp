/*
 * Loads the configured faults and plays them out on requests. ParseFaults checks each entry as it
 * reads it, so the later steps can rely on its rules. For a request, TakeFault picks an entry and
 * uses up one of its turns, and ApplyFault then acts on it. Normal handling goes on when TakeFault
 * gives nullptr or ApplyFault gives false.
 */
#include "common/web_faults.h"

#include <chrono>
#include <map>
#include <thread>

#include "common/fault_uses.h"
#include "common/yaml_fields.h"

namespace sim {

namespace {

using yaml::Fail;
using yaml::Get;

FaultAction ParseAction(const std::string& text, const std::string& where) {
  static const std::map<std::string, FaultAction> kActions = {
      {"status", FaultAction::kStatus},     {"biz_error", FaultAction::kBizError},
      {"null_data", FaultAction::kNullData}, {"non_json", FaultAction::kNonJson},
      {"delay", FaultAction::kDelay},       {"close", FaultAction::kClose},
      {"close_mid_reply", FaultAction::kCloseMidReply},
  };
  auto it = kActions.find(text);
  if (it == kActions.end()) Fail(where, "unknown action \"" + text + "\"");
  return it->second;
}

}  // namespace

std::vector<Fault> ParseFaults(const YAML::Node& root, bool service_calls) {
  std::vector<Fault> faults;
  yaml::ForEach(root, "faults", [&](const YAML::Node& n, const std::string& where) {
    if (service_calls) {
      yaml::CheckKeys(n, where,
                      {"path", "srvName", "method", "action", "status", "body", "code", "msg", "delay_ms", "times"});
    } else {
      yaml::CheckKeys(n, where, {"path", "action", "status", "body", "code", "msg", "delay_ms", "times"});
    }
    Fault f;
    f.path = Get<std::string>(n, "path", where, "");
    f.srv_name = Get<std::string>(n, "srvName", where, "");
    f.method = Get<std::string>(n, "method", where, "");
    f.action = ParseAction(yaml::Require<std::string>(n, "action", where), where + ".action");
    f.status = Get<int>(n, "status", where, 500);
    f.body = Get<std::string>(n, "body", where, "");
    f.code = Get<int64_t>(n, "code", where, 0);
    f.msg = Get<std::string>(n, "msg", where, "");
    f.delay_ms = Get<int64_t>(n, "delay_ms", where, 0);
    f.times = Get<int64_t>(n, "times", where, 0);
    // Without service calls CheckKeys has already refused "srvName", so this gives a clearer
    // message than the next check would.
    if (!service_calls && f.path.empty()) Fail(where, "missing \"path\"");
    // Equal emptiness means both are set or both are missing; TakeFault relies on exactly one
    // being there to decide how an entry matches.
    if (f.path.empty() == f.srv_name.empty()) Fail(where, "give either \"path\" or \"srvName\"");
    if (!f.method.empty() && f.srv_name.empty()) Fail(where, "\"method\" needs \"srvName\"");
    if (f.status < 100 || f.status > 999) Fail(where + ".status", "must be 100 to 999");
    // Code 0 is what null_data answers with, so a forgotten code is refused here.
    if (f.action == FaultAction::kBizError && f.code == 0) Fail(where, "biz_error needs a non-zero code");
    if (f.action == FaultAction::kDelay && f.delay_ms <= 0) Fail(where, "delay needs a positive delay_ms");
    if (f.times < 0) Fail(where + ".times", "must not be negative");
    faults.push_back(std::move(f));
  });
  return faults;
}

const Fault* TakeFault(const std::vector<Fault>& faults, const std::string& path, const std::string& srv_name,
                       const std::string& method) {
  // Order in the list matters: with an entry of times 2 followed by another for the same path, the
  // first two requests take the first entry and the third falls through to the second.
  return TakeFirstFault(faults, [&](const Fault& f) {
    // An entry without a path matches on the service name, and its empty method stands for every
    // method.
    return f.path.empty() ? (!srv_name.empty() && f.srv_name == srv_name && (f.method.empty() || f.method == method))
                          : f.path == path;
  });
}

void Answer(hubweb::Context& ctx, int64_t code, const std::string& msg, const nlohmann::json& data) {
  // A nullptr passed as data becomes JSON null.
  ctx.Data(200, "application/json", nlohmann::json{{"code", code}, {"msg", msg}, {"data", data}}.dump());
}

bool ApplyFault(hubweb::Context& ctx, const Fault& fault) {
  switch (fault.action) {
    case FaultAction::kStatus:
      ctx.Data(fault.status, "application/json", fault.body);
      return true;
    case FaultAction::kBizError:
      Answer(ctx, fault.code, fault.msg, nullptr);
      return true;
    case FaultAction::kNullData:
      Answer(ctx, 0, "", nullptr);
      return true;
    case FaultAction::kNonJson:
      ctx.Data(200, "application/json", fault.body.empty() ? "<html>busy</html>" : fault.body);
      return true;
    case FaultAction::kDelay:
      std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
      return false;
    case FaultAction::kClose:
      ctx.AbortConnection();
      return true;
    case FaultAction::kCloseMidReply:
      ctx.SetHeader("Content-Type", "application/json");
      // Promises 64 bytes while the fragment below has 29, so the client can tell that the body
      // was cut off.
      ctx.SetHeader("Content-Length", "64");
      ctx.WriteHeader(200);
      ctx.Write(R"({"code":0,"msg":"success","da)");
      // Flushed before the abort, so that the head and the fragment are not left in a buffer when
      // the connection goes.
      ctx.Flush();
      ctx.AbortConnection();
      return true;
  }
  return true;
}

}  // namespace sim
