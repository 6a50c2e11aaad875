#pragma once
// The two packet kinds of the platform's RPC bus behind one interface: the
// JSON-bus packet (RpcPacket) and the byte-coded packet of the main service
// (VeskSrvPacket). Every multi-byte integer is little-endian and every layout
// packed.
//
// A packet is used by one thread at a time; the session counter and the
// process uid are safe from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "hubmodel/error.h"
#include "vesk-rpc/params.h"

namespace vrpcpacket {

// 0 = JSON-bus service; any other value = system service.
using ServiceType = uint32_t;

// The most body bytes a peer's length fields may announce; a larger packet
// ends its connection instead of being read.
inline constexpr uint64_t kMaxBodyLength = 64u << 20;

// What a request packet is built from: the request text (JSON bus) or the
// call's parameters, a command record (system service).
using Payload = std::variant<std::string, vrpc::Params>;

class Packet {
 public:
  virtual ~Packet() = default;

  // Bytes that follow the header on the wire.
  virtual uint32_t BodyLength() const = 0;
  // The data (JSON bus) or the reply payload (system service).
  virtual const std::string& Data() const = 0;
  // Write to standard output; never the app key or a token.
  virtual void PrintBody() const = 0;
  virtual void PrintHeader() const = 0;
  // The request bytes, header included.
  virtual hubmodel::Result<std::string> Serialize(const Payload& data) = 0;
  // The number that pairs a reply with its request.
  virtual uint64_t SessionId() const = 0;
  // Takes exactly BodyLength() bytes.
  virtual hubmodel::Status UnserializeBody(std::string body) = 0;
  // Decodes the fixed header; fields decoded before a failure stay set, so
  // SessionId() names the reply a bad header belongs to.
  virtual hubmodel::Status UnserializeHeader(std::string_view header) = 0;
};

// The next session number of the process: the counter starts at the Unix
// time in microseconds and every call advances it by one.
uint64_t NextSessionId();

// The user id the process runs as, read once.
uint32_t ProcessUid();

// A request packet for a service of `type`: an RpcPacket with the next
// session number, app id and key for type 0, otherwise a VeskSrvPacket whose
// command is picked by `method` (none for an unknown name: Serialize then
// fails with "invalid command").
std::unique_ptr<Packet> NewPacket(ServiceType type, std::string_view method, std::string_view appId,
                                  std::string_view appKey);

// Writes a diagnostic line of the bus to standard output (never the service log).
void PrintStdout(std::string_view text);

}  // namespace vrpcpacket
