/*
 * Packs a JSON-bus request into one byte string and takes a reply apart again. A request gets its
 * session, app id and key in the constructor, and Serialize then fills in the text and the length
 * fields before writing anything. A reply is decoded in two calls on an empty packet:
 * UnserializeHeader first, because the lengths it stores tell UnserializeBody how to cut the body.
 * Both directions share header_ and body_, so decoding into a request packet overwrites its
 * fields.
 */
#include "vesk-rpc/internal/packet/rpc_packet.h"

#include <limits>

#include "hubfmt/printf.h"
#include "vesk-rpc/internal/packet/wire.h"

namespace vrpcpacket {

RpcPacket::RpcPacket(uint64_t sessionId, std::string appId, std::string appKey) {
  header_.SessionId = sessionId;
  header_.Uid = ProcessUid();
  body_.appId = std::move(appId);
  body_.appKey = std::move(appKey);
}

// Added in 32 bits, so a sum past 4294967295 wraps; the two decoders therefore build their own
// 64-bit sum for their checks.
uint32_t RpcPacket::BodyLength() const {
  return header_.DataLength + header_.ExtraDataLength + header_.AppIdLength + header_.AppKeyLength;
}

void RpcPacket::PrintBody() const {
  PrintStdout(hubfmt::Sprintf("RPC Pakcet body: appId '%v', data '%v', extraData '%v'\n", body_.appId, body_.data,
                              body_.extraData));
}

void RpcPacket::PrintHeader() const {
  PrintStdout(hubfmt::Sprintf("RPC Pakcet: Magic %v, Revision %v, SessionId %v, DataLength %v\n", header_.Magic,
                              header_.Revision, header_.SessionId, header_.DataLength));
}

hubmodel::Result<std::string> RpcPacket::Serialize(const Payload& data) {
  const auto* text = std::get_if<std::string>(&data);
  if (text == nullptr) return hubmodel::Fail(hubmodel::Error("invalid request data"));
  // The limit is inclusive: 65535 bytes fit, while a size of 65536 would be cast to a length of 0.
  // All checks come before the first assignment, so a refused request leaves the packet as it was.
  constexpr size_t kMax16 = std::numeric_limits<uint16_t>::max();
  if (body_.appId.size() > kMax16 || body_.appKey.size() > kMax16) {
    return hubmodel::Fail(hubmodel::Error("app id or key too long"));
  }
  if (text->size() > kMaxBodyLength) return hubmodel::Fail(hubmodel::Error("request data too long"));
  body_.data = *text;
  body_.extraData.clear();
  // The lengths must be set before BodyLength() and the header writes below read them. App id
  // "ab", key "k" and text "{}" give 2, 1 and 2, hence a frame of 30 + 5 = 35 bytes.
  header_.AppIdLength = static_cast<uint16_t>(body_.appId.size());
  header_.AppKeyLength = static_cast<uint16_t>(body_.appKey.size());
  header_.DataLength = static_cast<uint32_t>(body_.data.size());
  header_.ExtraDataLength = 0;

  std::string out;
  out.reserve(kRpcHeaderLength + BodyLength());
  // The order and width of these writes fix the offsets 0, 4, 6, 14, 16, 18, 22 and 26 that
  // UnserializeHeader reads; change both together.
  PutLe(out, header_.Magic);
  PutLe(out, header_.Revision);
  PutLe(out, header_.SessionId);
  PutLe(out, header_.AppIdLength);
  PutLe(out, header_.AppKeyLength);
  PutLe(out, header_.DataLength);
  PutLe(out, header_.Uid);
  PutLe(out, header_.ExtraDataLength);
  out += body_.appId;
  out += body_.appKey;
  out += body_.data;
  return out;
}

hubmodel::Status RpcPacket::UnserializeHeader(std::string_view header) {
  if (header.size() < kRpcHeaderLength) {
    return hubmodel::Fail(hubmodel::Error(
        hubfmt::Sprintf("header len expected:%v, receiving:%v", kRpcHeaderLength, header.size())));
  }
  header_.Magic = GetLe<uint32_t>(header, 0);
  header_.Revision = GetLe<uint16_t>(header, 4);
  header_.SessionId = GetLe<uint64_t>(header, 6);
  header_.AppIdLength = GetLe<uint16_t>(header, 14);
  header_.AppKeyLength = GetLe<uint16_t>(header, 16);
  header_.DataLength = GetLe<uint32_t>(header, 18);
  header_.Uid = GetLe<uint32_t>(header, 22);
  header_.ExtraDataLength = GetLe<uint32_t>(header, 26);
  // Summed wide: a 32-bit wrap would announce a short body for long parts.
  uint64_t total = uint64_t{header_.DataLength} + header_.ExtraDataLength + header_.AppIdLength +
                   header_.AppKeyLength;
  // DataLength 0xFFFFFFFF with ExtraDataLength 2 gives 4294967297 here, where 32 bits would give
  // 1. The fields are already stored when this fails.
  if (total > kMaxBodyLength) {
    return hubmodel::Fail(
        hubmodel::Error(hubfmt::Sprintf("body length %v exceeds the limit of %v bytes", total, kMaxBodyLength)));
  }
  return {};
}

hubmodel::Status RpcPacket::UnserializeBody(std::string body) {
  uint64_t expected = uint64_t{header_.DataLength} + header_.ExtraDataLength + header_.AppIdLength +
                      header_.AppKeyLength;
  if (body.size() != expected) {
    return hubmodel::Fail(
        hubmodel::Error(hubfmt::Sprintf("body len expected:%v, receiving:%v", BodyLength(), body.size())));
  }
  // The exact size match above keeps each cut in range and leaves just the extra data in the view
  // at the end. The view points into the parameter, so each part is copied out.
  std::string_view rest(body);
  body_.appId = rest.substr(0, header_.AppIdLength);
  rest.remove_prefix(header_.AppIdLength);
  body_.appKey = rest.substr(0, header_.AppKeyLength);
  rest.remove_prefix(header_.AppKeyLength);
  body_.data = rest.substr(0, header_.DataLength);
  rest.remove_prefix(header_.DataLength);
  body_.extraData = header_.ExtraDataLength != 0 ? std::string(rest) : std::string();
  return {};
}

}  // namespace vrpcpacket
