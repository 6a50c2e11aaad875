#pragma once
// The process-wide bus client and the calls every typed operation makes.
//
// `defaultInit` runs once in the start-up order; afterwards the calls are
// safe from any number of threads. With `infra.vesk-rpc.disabled` there is no
// client and every call fails at once without sending anything.

#include <memory>
#include <string_view>

#include "hubmodel/error.h"
#include "vesk-rpc/command/commands.h"
#include "vesk-rpc/params.h"
#include "vesk-rpc/response.h"

namespace veskrpc {

// Makes the client from the settings and registers it with the broker for
// `infra.vesk-rpc.service-ids`. A failed registration throws
// "ApplyPermission for '[ids]' error, <cause>\n", which ends start-up.
void defaultInit();

// A call with the ordinary time-out. Transport failures are returned as they
// are; a reply whose result is not "succ" fails with its RpcError (see
// rpc_error.h); otherwise the reply.
hubmodel::Result<std::unique_ptr<vrpc::Response>> call(std::string_view serviceId, std::string_view method,
                                                       const vrpc::Params& params = {});
// The same with a time-out of `seconds`.
hubmodel::Result<std::unique_ptr<vrpc::Response>> callTimeout(std::string_view serviceId, std::string_view method,
                                                              int seconds, const vrpc::Params& params = {});
// A command of the system service: its decoded result on "succ". The error
// text of any other result never holds the parameters (they carry tokens);
// the error carries the reply's RpcError (AsRpcError).
hubmodel::Result<vrpccommands::CommandResult> callMain(std::string_view serviceId, std::string_view method,
                                                       const vrpc::Params& params);

// Forgets the process-wide client (tests that init more than once).
void ResetForTest();

}  // namespace veskrpc
