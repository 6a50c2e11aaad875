/*
 * Builds the text a call sends, by splicing the caller's parameters into a small envelope with a
 * fresh request id. The JSON-bus class does this in Marshal, while the other class returns empty
 * text because its record travels in the packet.
 */
#include "vesk-rpc/internal/request/rpc_request.h"

#include <sys/random.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace vrpcrequest {
namespace {

// Invalid UTF-8 is replaced in the output; with the library's default handler, dump would throw
// instead.
std::string Compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

hubmodel::Result<std::string> NewReqid() {
  unsigned char bytes[8];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `got` until all 8 are there.
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return hubmodel::Fail(hubmodel::Error("VRPC generate request id error"));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

RpcRequest::RpcRequest(std::string_view serviceId, std::string_view method)
    : Req(std::string(serviceId) + "." + std::string(method)), ServiceId_(serviceId), Method_(method) {}

hubmodel::Result<std::string> RpcRequest::Marshal(const vrpc::Params& params) {
  const nlohmann::ordered_json* object = nullptr;
  if (!std::holds_alternative<std::monostate>(params)) {
    object = std::get_if<nlohmann::ordered_json>(&params);
    if (object == nullptr || !object->is_object()) {
      return hubmodel::Fail(hubmodel::Error("VRPC params must be a JSON object"));
    }
  }
  auto reqid = NewReqid();
  if (!reqid) return hubmodel::Fail(reqid.error());
  Reqid = *reqid;

  nlohmann::ordered_json envelope;
  envelope["req"] = Req;
  envelope["reqid"] = Reqid;
  std::string text = "{\"data\":" + Compact(envelope);
  // An empty object is skipped, since the added comma would leave invalid JSON. Parameters {"a":1}
  // become ,"a":1} after the request id, and their closing brace then closes the inner object.
  if (object != nullptr && !object->empty()) {
    std::string members = Compact(*object);
    text.pop_back();  // the envelope's closing brace
    text += ",";
    text.append(members, 1);  // without the parameters' opening brace
  }
  text += "}";
  return text;
}

VeskSrvRequest::VeskSrvRequest(std::string_view serviceId, std::string_view method)
    : Req(std::string(serviceId) + "." + std::string(method)), ServiceId_(serviceId), Method_(method) {}

hubmodel::Result<std::string> VeskSrvRequest::Marshal(const vrpc::Params&) { return std::string(); }

}  // namespace vrpcrequest
