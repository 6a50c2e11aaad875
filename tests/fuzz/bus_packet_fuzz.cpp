// The client's decoders of bus replies: the JSON-bus packet and the main
// service's reply with its command payloads. The simulator's encoders were
// written apart from these decoders; a decoded reply must encode back to the
// bytes it came from.
#include <unistd.h>

#include <string>
#include <string_view>
#include <variant>

#include "bus/framing.h"
#include "fuzz_check.h"
#include "vesk-rpc/internal/packet/rpc_packet.h"
#include "vesk-rpc/internal/packet/vesk_srv_packet.h"

namespace {

using namespace vrpcpacket;

void JsonBusReply(std::string_view in) {
  RpcPacket p;
  if (!p.UnserializeHeader(in)) {
    const RpcHeader& h = p.Header();
    // A header may be refused for two reasons only: too few bytes, or four section lengths that
    // together exceed the body limit.
    FUZZ_CHECK(in.size() < kRpcHeaderLength ||
               uint64_t{h.AppIdLength} + h.AppKeyLength + h.DataLength + h.ExtraDataLength > kMaxBodyLength);
    return;
  }
  FUZZ_CHECK(in.size() >= kRpcHeaderLength);
  const RpcHeader& h = p.Header();
  // Widening the first operand makes the whole sum 64-bit. In a narrower type large lengths could
  // wrap round to a small total and slip under the limit.
  uint64_t body_len = uint64_t{h.AppIdLength} + h.AppKeyLength + h.DataLength + h.ExtraDataLength;
  FUZZ_CHECK(body_len <= kMaxBodyLength && body_len == p.BodyLength());
  std::string_view rest = in.substr(kRpcHeaderLength);
  if (rest.size() < body_len) {
    // A body shorter than the header announced must be refused, and no partial data may stay
    // behind in the packet.
    FUZZ_CHECK(!p.UnserializeBody(std::string(rest)));
    FUZZ_CHECK(p.Data().empty());
    return;
  }
  // Bytes after the announced body are cut off here, so trailing input does not disturb the
  // comparisons below.
  std::string_view body = rest.substr(0, body_len);
  FUZZ_CHECK(p.UnserializeBody(std::string(body)));
  const RpcBody& b = p.Body();
  // The sections lie back to back in this order, so joining them must give the body again without
  // gap or overlap.
  FUZZ_CHECK(b.appId + b.appKey + b.data + b.extraData == body);
  FUZZ_CHECK(b.data.size() == h.DataLength);
  std::string_view packet = in.substr(0, kRpcHeaderLength + body_len);
  // EncodeJsonReply takes only a session id and data. Byte equality can be asked only when the
  // other header fields hold the values tested here; other replies skip the check.
  if (h.Magic == kRpcMagic && h.Revision == kRpcRevision && h.AppIdLength == 0 && h.AppKeyLength == 0 &&
      h.ExtraDataLength == 0 && h.Uid == static_cast<uint32_t>(geteuid())) {
    FUZZ_CHECK(sim::bus::EncodeJsonReply(h.SessionId, b.data) == packet);
  }
  // The client's own Serialize also takes the app id and key, so those may be present here, but
  // extra data still has to be absent.
  if (h.Magic == kRpcMagic && h.Revision == kRpcRevision && h.ExtraDataLength == 0 && h.Uid == ProcessUid()) {
    RpcPacket again(h.SessionId, b.appId, b.appKey);
    auto bytes = again.Serialize(b.data);
    FUZZ_CHECK(bytes && *bytes == packet);
  }
}

void MainReply(std::string_view in) {
  VeskSrvPacket p;
  if (!p.UnserializeHeader(in)) {
    FUZZ_CHECK(in.size() < kVeskSrvReplyHeaderLength || p.PacketLength() < kVeskSrvReplyHeaderLength ||
               p.BodyLength() > kMaxBodyLength);
    return;
  }
  std::string_view rest = in.substr(kVeskSrvReplyHeaderLength);
  if (rest.size() < p.BodyLength()) {
    FUZZ_CHECK(!p.UnserializeBody(std::string(rest)));
    return;
  }
  std::string_view payload = rest.substr(0, p.BodyLength());
  FUZZ_CHECK(p.UnserializeBody(std::string(payload)));
  FUZZ_CHECK(p.Data() == payload);
  FUZZ_CHECK(sim::bus::EncodeMainReply(p.SessionId(), payload) == in.substr(0, kVeskSrvReplyHeaderLength + payload.size()));

  hubmodel::Status first = p.BuildReturnResult();
  // Building the result a second time from the same packet must succeed or fail as the first time
  // did.
  FUZZ_CHECK(static_cast<bool>(p.BuildReturnResult()) == static_cast<bool>(first));
  if (!first) {
    FUZZ_CHECK(p.Result() == nullptr);
    return;
  }
  const auto* result = p.Result();
  if (p.CommandId() == kCmdTokenQuery) {
    // The user name starts at offset 12 of the payload, so a 20-byte payload leaves at most 8
    // bytes for it.
    FUZZ_CHECK(result != nullptr && payload.size() >= 12);
    const auto& token = std::get<vrpccommands::TokenQueryResult>(*result);
    FUZZ_CHECK(token.UserName.size() <= payload.size() - 12);
    FUZZ_CHECK(payload.substr(12).starts_with(token.UserName));
    // The only nonzero error accepted is the unknown-user one, and it must come with Uid 0.
    FUZZ_CHECK(p.ErrorNo() == 0 || (p.ErrorNo() == kTokenQueryUnknownUser && token.Uid == 0));
  } else if (result == nullptr) {
    FUZZ_CHECK(p.ErrorNo() == 0);
  }
}

void Base64(std::string_view in) {
  auto decoded = DecodeStdBase64(in);
  if (!decoded) return;
  // Four characters carry at most three bytes: "QUI=" has 4 characters and decodes to 2 bytes,
  // within the bound of 3.
  FUZZ_CHECK(in.size() % 4 == 0 && decoded->size() <= in.size() / 4 * 3);
  // Only canonical texts decode to the same bytes as their re-encoding; a
  // token frame built from it carries exactly the decoded bytes.
  if (decoded->empty()) return;
  VeskSrvTokenQueryCommand cmd;
  auto frame = cmd.Build(vrpccommands::TokenQueryCommand{std::string(in)}, 7);
  // The decoded bytes follow 16 leading bytes, so 2 decoded bytes make an 18-byte frame.
  FUZZ_CHECK(frame && frame->size() == 16 + decoded->size() && frame->substr(16) == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz::Bytes(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: JsonBusReply(in); break;
    case 1: MainReply(in); break;
    default: Base64(in); break;
  }
  return 0;
}
