/*
 * Copies a bus reply's failure fields into an RpcError and attaches it as detail to a
 * hubmodel::Error, so AsRpcError can give callers the code without parsing text.
 */
#include "veskrpc/rpc_error.h"

#include "hubfmt/printf.h"

namespace veskrpc {

std::string RpcError::Text() const {
  return hubfmt::Sprintf("response: result '%v', reqid %v, errno %v, errmsg '%v'", Result, Reqid, Code, Message);
}

RpcError buildRpcError(const vrpc::Response& response) {
  return RpcError{response.Errno(), response.Errmsg(), response.Result(), response.Reqid()};
}

hubmodel::Error ToError(const RpcError& e) { return hubmodel::Error::WithDetail(e.Text(), e); }

const RpcError* AsRpcError(const hubmodel::Error& err) { return err.Detail<RpcError>(); }

}  // namespace veskrpc
