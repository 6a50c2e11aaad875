#pragma once
// The failed reply of a bus service, carried as the detail of the call's
// hubmodel::Error so callers can test its code.

#include <cstdint>
#include <string>

#include "hubmodel/error.h"
#include "vesk-rpc/response.h"

namespace veskrpc {

struct RpcError {
  int64_t Code = 0;     // the reply's "errno"
  std::string Message;  // "errmsg"
  std::string Result;   // "result"
  std::string Reqid;    // "reqid"

  // "response: result '<result>', reqid <reqid>, errno <code>, errmsg '<message>'"
  std::string Text() const;
};

// The RpcError of a reply whose result is not "succ".
RpcError buildRpcError(const vrpc::Response& response);

// The error value of `e`: its text is e.Text() and AsRpcError gives `e` back.
hubmodel::Error ToError(const RpcError& e);

// The RpcError `err` carries; null when it is another failure.
const RpcError* AsRpcError(const hubmodel::Error& err);

}  // namespace veskrpc
