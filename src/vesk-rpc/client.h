#pragma once
// The bus client: registers with the platform's broker, then makes
// synchronous calls to the platform services over one cached unix-socket
// connection per service (see internal/rpc_connection.h).
//
// Thread-safe after ApplyPermission: any number of threads may call at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"
#include "vesk-rpc/params.h"
#include "vesk-rpc/request.h"
#include "vesk-rpc/response.h"

namespace vrpc {

// The time-out of an ordinary call, in seconds.
inline constexpr int kDefaultTimeoutSeconds = 10;

class Client {
 public:
  Client(std::string appId, std::string appKey);

  // Checks the app id and key, asks the broker for `serviceIds` and stores
  // the services it reports in the registry. Fails with "AppId missing prefix
  // 'com.vesk.'", "AppId format error", "AppKey format error", the dialling
  // error, "permission deny" (reply not "succ"; the reply is printed to
  // standard output) or "not all services ready, request:N, received:M".
  hubmodel::Status ApplyPermission(const std::vector<std::string>& serviceIds);

  // One call with the ordinary time-out. The response is returned whatever its
  // result; errors are transport, packet and envelope failures.
  hubmodel::Result<std::unique_ptr<Response>> Call(std::string_view serviceId, std::string_view method,
                                                   const Params& params);
  // The same with a time-out of `seconds` (0: wait without limit). The wait is
  // a period of the service kit named "vrpc-timeout-<seconds>s", so tests can
  // shorten it.
  hubmodel::Result<std::unique_ptr<Response>> CallWithTimeout(std::string_view serviceId, std::string_view method,
                                                              const Params& params, int seconds);
  hubmodel::Result<std::unique_ptr<Response>> CallUseRequest(Request& request, const Params& params);
  hubmodel::Result<std::unique_ptr<Response>> CallUseRequestWithTimeout(Request& request, const Params& params,
                                                                        int seconds);

  const std::string AppId;
  const std::string AppKey;
};

// A JSON-bus request for services of type 0 and for ids not in the registry,
// otherwise a system-service request.
std::unique_ptr<Request> NewRequest(std::string_view serviceId, std::string_view method);

}  // namespace vrpc
