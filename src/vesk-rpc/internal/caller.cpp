/*
 * Looks up the connection first, because its service type decides which packet is built. The
 * packet's session id goes along with the bytes so that the reply can be matched to this request.
 */
#include "vesk-rpc/internal/caller.h"

#include "vesk-rpc/internal/rpc_connection.h"

namespace vrpcbase {

hubmodel::Result<std::unique_ptr<vrpcpacket::Packet>> Caller::Call(std::string_view serviceId,
                                                                   std::string_view method,
                                                                   const vrpcpacket::Payload& data,
                                                                   int seconds) const {
  auto connection = NewRpcConnection(serviceId);
  if (!connection) return hubmodel::Fail(connection.error());
  auto packet = vrpcpacket::NewPacket((*connection)->SrvInfo.Type, method, appId, appKey);
  // Data the packet cannot encode fails here, before anything is sent.
  auto bytes = packet->Serialize(data);
  if (!bytes) return hubmodel::Fail(bytes.error());
  return (*connection)->SendInSync(packet->SessionId(), *bytes, seconds);
}

}  // namespace vrpcbase
