#pragma once
// The shape shared by the typed operations: one call, then a typed decoding
// of the reply. Internal to veskrpc.

#include <nlohmann/json.hpp>
#include <string_view>

#include "veskrpc/client.h"
#include "veskrpc/decode.h"
#include "veskrpc/rpc_error.h"

namespace veskrpc::internal {

// A parameter map: its members in ascending key order.
inline vrpc::Params Sorted(const nlohmann::json& map) { return nlohmann::ordered_json::parse(map.dump()); }

// True when `err` is a failed reply with error number `code`.
inline bool HasCode(const hubmodel::Error& err, int64_t code) {
  const RpcError* e = AsRpcError(err);
  return e && e->Code == code;
}

// Decodes the reply's member "data".
template <class T>
hubmodel::Result<T> CallMember(std::string_view service, std::string_view method, const vrpc::Params& params = {}) {
  auto r = call(service, method, params);
  if (!r) return hubmodel::Fail(r.error());
  return decode::parseData<T>((*r)->Data());
}

// Decodes the payload (the first object or list after "data").
template <class T>
hubmodel::Result<T> CallPayload(std::string_view service, std::string_view method, const vrpc::Params& params = {}) {
  auto r = call(service, method, params);
  if (!r) return hubmodel::Fail(r.error());
  return decode::parsePayload<T>((*r)->AppData());
}

}  // namespace veskrpc::internal
