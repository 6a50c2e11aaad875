#pragma once
// Request envelopes. RpcRequest turns a call into the JSON-bus request text
//   {"data":{"req":"<service>.<method>","reqid":"<16 hex>",<parameters>}}
// written compactly, the parameters in their object's own order.
// VeskSrvRequest carries a system-service call, whose command record goes
// unchanged to the packet. Each is used by one thread at a time.

#include <string>
#include <string_view>

#include "vesk-rpc/request.h"

namespace vrpcrequest {

class RpcRequest : public vrpc::Request {
 public:
  RpcRequest(std::string_view serviceId, std::string_view method);

  // A new Reqid for every call. Fails with "VRPC generate request id error"
  // when no random bytes can be had and with "VRPC params must be a JSON
  // object" for parameters that are not one.
  hubmodel::Result<std::string> Marshal(const vrpc::Params& params) override;
  const std::string& Method() const override { return Method_; }
  bool NeedMarshal() const override { return true; }
  const std::string& ServiceId() const override { return ServiceId_; }

  std::string Req;    // "<service id>.<method>"
  std::string Reqid;  // of the last Marshal

 private:
  std::string ServiceId_;
  std::string Method_;
};

class VeskSrvRequest : public vrpc::Request {
 public:
  VeskSrvRequest(std::string_view serviceId, std::string_view method);

  // Always an empty text.
  hubmodel::Result<std::string> Marshal(const vrpc::Params& params) override;
  const std::string& Method() const override { return Method_; }
  bool NeedMarshal() const override { return false; }
  const std::string& ServiceId() const override { return ServiceId_; }

  std::string Req;
  std::string Reqid;

 private:
  std::string ServiceId_;
  std::string Method_;
};

// 16 lower-case hex digits from 8 bytes of the system's random source.
hubmodel::Result<std::string> NewReqid();

}  // namespace vrpcrequest
