/*
 * Carries one main-service call in either direction. For a request, SetCommandAndSerialNo must run
 * before Serialize, which lets the chosen command build the frame. For a reply, UnserializeHeader,
 * UnserializeBody and BuildReturnResult run in that order, each using what the one before stored.
 * The command code travels inside the serial number, so a reply can be decoded by a packet that
 * never saw the request.
 */
#include "vesk-rpc/internal/packet/vesk_srv_packet.h"

#include "hubfmt/printf.h"
#include "vesk-rpc/internal/packet/wire.h"

namespace vrpcpacket {

uint32_t VeskSrvPacket::BodyLength() const {
  return packetLength_ >= kVeskSrvReplyHeaderLength ? packetLength_ - kVeskSrvReplyHeaderLength : 0;
}

void VeskSrvPacket::PrintHeader() const {
  PrintStdout(hubfmt::Sprintf("VESK SRV Pakcet, packet length: %v, data length %v, serial no:%x, command:%v\n",
                              packetLength_, rawdata_.size(), serialNo_, commandId_));
}

hubmodel::Result<std::string> VeskSrvPacket::Serialize(const Payload& data) {
  if (!command_) return hubmodel::Fail(hubmodel::Error("invalid command"));
  const auto* params = std::get_if<vrpc::Params>(&data);
  // A payload without Params is passed on as a default-constructed one, leaving the verdict to the
  // command's own check.
  auto frame = command_->Build(params != nullptr ? *params : vrpc::Params{}, serialNo_);
  if (!frame) return frame;
  // The frame begins with its packetLength, so the field is read back from the bytes just built.
  packetLength_ = GetLe<uint32_t>(*frame, 0);
  return frame;
}

hubmodel::Status VeskSrvPacket::UnserializeHeader(std::string_view header) {
  if (header.size() < kVeskSrvReplyHeaderLength) {
    return hubmodel::Fail(hubmodel::Error(
        hubfmt::Sprintf("header len expected:%v, receiving:%v", kVeskSrvReplyHeaderLength, header.size())));
  }
  packetLength_ = GetLe<uint32_t>(header, 0);
  serialNo_ = GetLe<uint64_t>(header, 4);
  commandId_ = static_cast<uint32_t>(serialNo_ & 0xFFFFFFFFu);
  // This check must precede the size limit, because BodyLength() gives 0 for a too small
  // packetLength and would pass it.
  if (packetLength_ < kVeskSrvReplyHeaderLength) {
    return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("invalid packet length %v", packetLength_)));
  }
  if (BodyLength() > kMaxBodyLength) {
    return hubmodel::Fail(hubmodel::Error(
        hubfmt::Sprintf("body length %v exceeds the limit of %v bytes", BodyLength(), kMaxBodyLength)));
  }
  return {};
}

hubmodel::Status VeskSrvPacket::UnserializeBody(std::string body) {
  if (body.size() != BodyLength()) {
    return hubmodel::Fail(
        hubmodel::Error(hubfmt::Sprintf("body len expected:%v, receiving:%v", BodyLength(), body.size())));
  }
  rawdata_ = std::move(body);
  return {};
}

hubmodel::Status VeskSrvPacket::BuildReturnResult() {
  if (built_) return *built_;
  // The lambda lets each early return end up in built_, so failures are remembered as well as
  // results.
  built_ = [this]() -> hubmodel::Status {
    if (rawdata_.empty() && commandId_ != kCmdTokenQuery) return {};
    auto command = NewCommand(commandId_);
    if (!command) {
      PrintStdout(hubfmt::Sprintf("Command %x not found\n", commandId_));
      return {};
    }
    auto reply = command->HandleResponse(rawdata_);
    if (!reply) return hubmodel::Fail(reply.error());
    result_ = std::move(reply->result);
    errorCode_ = reply->code;
    return {};
  }();
  return *built_;
}

uint32_t VeskSrvPacket::GetCommandId(std::string_view name) { return CommandCode(name); }

void VeskSrvPacket::SetCommandAndSerialNo(std::string_view name, uint64_t session) {
  commandId_ = GetCommandId(name);
  command_ = NewCommand(commandId_);
  // Session 5 with "sendNotify" (0x200) gives 0x0000000500000200. Sessions that differ only above
  // their low 32 bits get the same number.
  serialNo_ = ((session & 0xFFFFFFFFu) << 32) | commandId_;
}

}  // namespace vrpcpacket
