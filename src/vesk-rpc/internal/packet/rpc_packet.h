#pragma once
// The JSON-bus packet: a 30-byte header, then app id, app key, data and
// extra data, each as long as its header field says.

#include <cstdint>
#include <string>

#include "vesk-rpc/internal/packet/packet.h"

namespace vrpcpacket {

inline constexpr uint32_t kRpcMagic = 0x56525043;  // "CPRV" on the wire
inline constexpr uint16_t kRpcRevision = 1;
inline constexpr size_t kRpcHeaderLength = 30;

struct RpcHeader {
  uint32_t Magic = kRpcMagic;
  uint16_t Revision = kRpcRevision;
  uint64_t SessionId = 0;
  uint16_t AppIdLength = 0;
  uint16_t AppKeyLength = 0;
  uint32_t DataLength = 0;
  uint32_t Uid = 0;
  uint32_t ExtraDataLength = 0;
};

struct RpcBody {
  std::string appId;
  std::string appKey;
  std::string data;
  std::string extraData;
};

class RpcPacket : public Packet {
 public:
  // An empty packet to decode a reply into.
  RpcPacket() = default;
  // A request packet of session `sessionId` from the process uid.
  RpcPacket(uint64_t sessionId, std::string appId, std::string appKey);

  // The unsigned 32-bit sum of the four lengths.
  uint32_t BodyLength() const override;
  const std::string& Data() const override { return body_.data; }
  void PrintBody() const override;
  void PrintHeader() const override;
  // `data` must be the request text; fails with "invalid request data"
  // otherwise, and when the app id, key or text do not fit their fields.
  hubmodel::Result<std::string> Serialize(const Payload& data) override;
  uint64_t SessionId() const override { return header_.SessionId; }
  // Fails with "body len expected:%v, receiving:%v" unless `body` is exactly
  // BodyLength() bytes.
  hubmodel::Status UnserializeBody(std::string body) override;
  // Needs 30 bytes. Magic, revision and uid are kept but not checked; a
  // body over kMaxBodyLength (or overflowing 32 bits) fails.
  hubmodel::Status UnserializeHeader(std::string_view header) override;

  const RpcHeader& Header() const { return header_; }
  const RpcBody& Body() const { return body_; }

 private:
  RpcHeader header_;
  RpcBody body_;
};

}  // namespace vrpcpacket
