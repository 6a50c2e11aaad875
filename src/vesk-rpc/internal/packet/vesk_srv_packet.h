#pragma once
// The packet of the platform's main service ("com.vesk.main"). A request is
// a 16-byte CommandHeader and a command payload; a reply is packetLength
// (u32), the echoed serial number (u64) and the payload.
//
// The serial number carries the session number's low 32 bits in its upper
// half and the command code in its lower half; replies are matched by the
// whole 64 bits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk-rpc/command/commands.h"
#include "vesk-rpc/internal/packet/packet.h"
#include "vesk-rpc/internal/packet/vesk_srv_command.h"

namespace vrpcpacket {

inline constexpr size_t kVeskSrvReplyHeaderLength = 12;

class VeskSrvPacket : public Packet {
 public:
  // An empty packet without command, to decode a reply into.
  VeskSrvPacket() = default;

  // packetLength - 12 (0 before a header is decoded).
  uint32_t BodyLength() const override;
  // The reply payload.
  const std::string& Data() const override { return rawdata_; }
  void PrintBody() const override {}
  void PrintHeader() const override;
  // `data` must hold the command's record; fails with "invalid command" when
  // the packet has no command, else with the command's own errors.
  hubmodel::Result<std::string> Serialize(const Payload& data) override;
  uint64_t SessionId() const override { return serialNo_; }
  // Keeps the bytes as the reply payload; they must be BodyLength() long.
  hubmodel::Status UnserializeBody(std::string body) override;
  // Needs 12 bytes; a packetLength below 12 or a payload over
  // kMaxBodyLength fails.
  hubmodel::Status UnserializeHeader(std::string_view header) override;

  // Decodes the payload with the command of the serial number's low half.
  // An empty payload gives no result and code 0, except for "tokenQuery",
  // whose reply needs its fixed fields; an unknown command code prints
  // "Command %x not found" and gives no result. A short payload fails.
  // Decoding twice returns the first outcome.
  hubmodel::Status BuildReturnResult();
  // The result code of the decoded reply (0 before BuildReturnResult).
  int64_t ErrorNo() const { return errorCode_; }
  // The decoded result; null when there is none.
  const vrpccommands::CommandResult* Result() const { return result_ ? &*result_ : nullptr; }

  // The command code of a method name, 0 for an unknown one.
  static uint32_t GetCommandId(std::string_view name);
  // Picks the command of `name` (none for an unknown name) and builds the
  // serial number from `session`.
  void SetCommandAndSerialNo(std::string_view name, uint64_t session);

  uint32_t PacketLength() const { return packetLength_; }
  uint32_t CommandId() const { return commandId_; }

 private:
  uint32_t packetLength_ = 0;
  uint64_t serialNo_ = 0;
  uint32_t commandId_ = 0;
  int64_t errorCode_ = 0;
  std::unique_ptr<VeskSrvCommand> command_;
  std::string rawdata_;
  std::optional<vrpccommands::CommandResult> result_;
  std::optional<hubmodel::Status> built_;
};

}  // namespace vrpcpacket
