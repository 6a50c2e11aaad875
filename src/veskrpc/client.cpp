/*
 * Holds the process's one RPC client and sends the module's calls through it. defaultInit creates
 * the client from the configuration and publishes it; call, callTimeout and callMain then load the
 * pointer and fail with a "disabled" error while it is null. A reply whose result is not "succ"
 * becomes an error carrying an RpcError, so code above can test its number. call and callTimeout
 * return the raw reply, callMain the decoded command result.
 */
#include "veskrpc/client.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "hubconfig/config.h"
#include "hubfmt/printf.h"
#include "vesk-rpc/client.h"
#include "vesk-rpc/internal/rpc_connection.h"
#include "veskrpc/rpc_error.h"

namespace veskrpc {
namespace {

// Set once during start-up, before any call; never replaced while serving.
std::unique_ptr<vrpc::Client> gOwned;
// The pointer that calls read, without a lock; gOwned keeps the object alive behind it.
std::atomic<vrpc::Client*> gClient{nullptr};

hubmodel::Error Disabled() { return hubmodel::Error("VRPC client disabled"); }

// Go's rendering of a list of texts: "[a b c]".
std::string IdList(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + ids[i];
  return out + "]";
}

// Passes transport errors through unchanged and turns a reply that reports failure into an error,
// so callers receive a reply only when it says "succ".
hubmodel::Result<std::unique_ptr<vrpc::Response>> Checked(hubmodel::Result<std::unique_ptr<vrpc::Response>> r) {
  if (!r) return r;
  if ((*r)->Result() != "succ") return hubmodel::Fail(ToError(buildRpcError(**r)));
  return r;
}

}  // namespace

void defaultInit() {
  // Returning here leaves gClient null, so later calls fail with the "disabled" error and do not
  // crash.
  if (hubconfig::GetBool("infra.vesk-rpc.disabled")) return;
  gOwned = std::make_unique<vrpc::Client>(hubconfig::GetString("infra.vesk-rpc.appid"),
                                          hubconfig::GetString("infra.vesk-rpc.appkey"));
  gClient.store(gOwned.get());
  std::vector<std::string> ids = hubconfig::GetStringList("infra.vesk-rpc.service-ids");
  // There is no status to return, so refused permissions stop start-up by exception unless the
  // caller catches it.
  if (auto st = gOwned->ApplyPermission(ids); !st)
    throw std::runtime_error(hubfmt::Sprintf("ApplyPermission for '%v' error, %v\n", IdList(ids), st.error()));
}

hubmodel::Result<std::unique_ptr<vrpc::Response>> call(std::string_view serviceId, std::string_view method,
                                                       const vrpc::Params& params) {
  vrpc::Client* c = gClient.load();
  if (!c) return hubmodel::Fail(Disabled());
  return Checked(c->Call(serviceId, method, params));
}

hubmodel::Result<std::unique_ptr<vrpc::Response>> callTimeout(std::string_view serviceId, std::string_view method,
                                                              int seconds, const vrpc::Params& params) {
  vrpc::Client* c = gClient.load();
  if (!c) return hubmodel::Fail(Disabled());
  return Checked(c->CallWithTimeout(serviceId, method, params, seconds));
}

hubmodel::Result<vrpccommands::CommandResult> callMain(std::string_view serviceId, std::string_view method,
                                                       const vrpc::Params& params) {
  vrpc::Client* c = gClient.load();
  if (!c) return hubmodel::Fail(Disabled());
  auto r = c->Call(serviceId, method, params);
  if (!r) return hubmodel::Fail(r.error());
  const vrpc::Response& resp = **r;
  // Checked is not used here because this error text also names the service, the method and the
  // error number.
  if (resp.Result() != "succ") {
    // The RpcError lets callers test the error number.
    return hubmodel::Fail(hubmodel::Error::WithDetail(
        hubfmt::Sprintf("call %v.%v: result '%v' is not succ, errno %v", serviceId, method, resp.Result(),
                        resp.Errno()),
        buildRpcError(resp)));
  }
  const vrpccommands::CommandResult* result = resp.ResultStruct();
  if (!result) return hubmodel::Fail(hubmodel::Error("unmarshal response error, the reply has no result"));
  // Returned as a copy, since the reply that supplied the pointer is released when this function
  // ends.
  return *result;
}

void ResetForTest() {
  // The pointer is cleared before the client is destroyed, so a new call finds null. A call
  // already running still uses the old client, so none may be in progress.
  gClient.store(nullptr);
  gOwned.reset();
  vrpcbase::ForgetConnectionsForTest();
}

}  // namespace veskrpc
