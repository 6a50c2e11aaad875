#pragma once
// One exchange with a bus service: build the packet of the service's kind,
// send it on the service's shared connection and wait for its reply.
// Thread-safe; a Caller holds only the app id and key the packets carry.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hubmodel/error.h"
#include "vesk-rpc/internal/packet/packet.h"

namespace vrpcbase {

class Caller {
 public:
  Caller(std::string appId, std::string appKey) : appId(std::move(appId)), appKey(std::move(appKey)) {}

  // The reply packet of the call of `method` on `serviceId`; `data` is the
  // request text (JSON bus) or the parameters (system service). Waits at
  // most CallTimeout(seconds). Errors: those of NewRpcConnection,
  // Packet::Serialize and RpcConnection::SendInSync.
  hubmodel::Result<std::unique_ptr<vrpcpacket::Packet>> Call(std::string_view serviceId, std::string_view method,
                                                             const vrpcpacket::Payload& data, int seconds) const;

  const std::string appId;
  const std::string appKey;
};

}  // namespace vrpcbase
