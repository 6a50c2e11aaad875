// Both bus packet kinds against byte vectors written from the wire tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "vesk-rpc/internal/packet/rpc_packet.h"
#include "vesk-rpc/internal/packet/vesk_srv_packet.h"
#include "vrpc_test_peer.h"

namespace vrpc_packet_test {
namespace {

using vrpctest::Hex;
using vrpctest::Le;
using vrpcpacket::RpcPacket;
using vrpcpacket::VeskSrvPacket;

// The length is part of the expected bytes: 36 is 0x24, written as 24 00 in the request header
// below.
const std::string kAppKey = "0123456789abcdef0123456789abcdef0123";  // 36 bytes

TEST(VrpcRpcPacket, RequestBytesFollowTheHeaderTable) {
  std::string data = R"({"data":{"req":"com.vesk.sysinfo.getMachineId","reqid":"00112233445566778899"}})";
  // Padding to 80 bytes makes the data length field 50 00 00 00.
  data.resize(80, ' ');
  ASSERT_EQ(kAppKey.size(), 36u);
  RpcPacket packet(0x0102030405060708ull, "com.vesk.photo", kAppKey);
  auto bytes = packet.Serialize(data);
  ASSERT_TRUE(bytes) << bytes.error().Text();

  // The header carries the uid of the calling process, so these four bytes are worked out at run
  // time, lowest byte first. Uid 1000 gives e8 03 00 00.
  uint32_t uid = static_cast<uint32_t>(getuid());
  std::string uidBytes{static_cast<char>(uid & 0xFF), static_cast<char>((uid >> 8) & 0xFF),
                       static_cast<char>((uid >> 16) & 0xFF), static_cast<char>(uid >> 24)};
  // In order: magic (4 bytes), revision (2), session (8), lengths of app id (2), app key (2) and
  // data (4), uid (4), length of extra data (4). That makes 30 header bytes; with a body of 14 +
  // 36 + 80 = 130 the frame is 160 bytes long.
  std::string expected = Hex("43 50 52 56  01 00  08 07 06 05 04 03 02 01  0e 00  24 00  50 00 00 00") + uidBytes +
                         Hex("00 00 00 00") + "com.vesk.photo" + kAppKey + data;
  ASSERT_EQ(bytes->size(), 160u);
  EXPECT_EQ(bytes->substr(0, 4), "CPRV");
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(packet.BodyLength(), 130u);
  EXPECT_EQ(packet.SessionId(), 0x0102030405060708ull);
}

TEST(VrpcRpcPacket, RequestDataMustBeText) {
  RpcPacket packet(1, "com.vesk.photo", kAppKey);
  // A JSON bus packet takes text that is already marshalled, so Params without a string is refused
  // instead of being sent as an empty body.
  auto bytes = packet.Serialize(vrpc::Params{});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Text(), "invalid request data");
}

TEST(VrpcRpcPacket, NewPacketTakesTheNextSessionNumbers) {
  // The numbers are compared only with each other, so the test holds wherever the counter stands.
  // It does need the three NewPacket calls to follow one another with no other draw in between.
  auto first = vrpcpacket::NewPacket(0, "getMachineId", "com.vesk.photo", kAppKey);
  auto second = vrpcpacket::NewPacket(0, "getMachineId", "com.vesk.photo", kAppKey);
  ASSERT_NE(dynamic_cast<RpcPacket*>(first.get()), nullptr);
  EXPECT_EQ(second->SessionId(), first->SessionId() + 1);
  auto sys = vrpcpacket::NewPacket(1, "tokenQuery", "com.vesk.photo", kAppKey);
  ASSERT_NE(dynamic_cast<VeskSrvPacket*>(sys.get()), nullptr);
  // The session after `second`, in the upper half; the command code below.
  EXPECT_EQ(sys->SessionId(), ((second->SessionId() + 1) << 32) | 2u);
}

TEST(VrpcRpcPacket, ReplyIsCutIntoItsFourParts) {
  // Magic and revision are not checked: a reply with other values still reads.
  std::string header = Hex("00 00 00 00  07 00  11 00 00 00 00 00 00 00  02 00  00 00  03 00 00 00") +
                       Hex("e8 03 00 00  01 00 00 00");
  RpcPacket packet;
  ASSERT_TRUE(packet.UnserializeHeader(header));
  EXPECT_EQ(packet.SessionId(), 0x11u);
  // The body length is the sum of the four part lengths, 2 + 0 + 3 + 1; the uid field between them
  // does not count.
  EXPECT_EQ(packet.BodyLength(), 6u);

  // A body of the wrong size is refused but leaves the decoded header usable, as the same packet
  // accepts the right body just after.
  auto wrong = packet.UnserializeBody("abxy!");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "body len expected:6, receiving:5");

  ASSERT_TRUE(packet.UnserializeBody("abxyz!"));
  EXPECT_EQ(packet.Body().appId, "ab");
  EXPECT_EQ(packet.Body().appKey, "");
  EXPECT_EQ(packet.Data(), "xyz");
  EXPECT_EQ(packet.Body().extraData, "!");
}

TEST(VrpcRpcPacket, AnnouncedLengthsAreBounded) {
  // The limit of 64 MiB applies to the sum of the parts and is itself allowed. Only headers are
  // decoded here, so no row needs a body of the announced size.
  struct Case {
    const char* name;
    uint16_t appId;
    uint32_t data, extra;
    bool ok;
  } cases[] = {
      {"64 MiB exactly", 0, 64u << 20, 0, true},
      {"one byte over", 1, 64u << 20, 0, false},
      // The 32-bit sum would wrap to 0 and pass the body check.
      {"wrapping sum", 1, 0xFFFFFFFFu, 0, false},
      {"huge extra data", 0, 0, 0x80000000u, false},
  };
  for (const auto& c : cases) {
    std::string header = "CPRV" + Le(1, 2) + Le(9, 8) + Le(c.appId, 2) + Le(0, 2) + Le(c.data, 4) + Le(0, 4) +
                         Le(c.extra, 4);
    RpcPacket packet;
    auto decoded = packet.UnserializeHeader(header);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.name;
    // The session is readable even from a header whose lengths are refused.
    EXPECT_EQ(packet.SessionId(), 9u) << c.name;
    if (!c.ok) {
      EXPECT_NE(decoded.error().Text().find("exceeds the limit"), std::string::npos) << c.name;
    }
  }
  // One byte short of the 30-byte header.
  RpcPacket shortHeader;
  EXPECT_FALSE(shortHeader.UnserializeHeader(std::string(29, '\0')));
}

TEST(VrpcRpcPacket, PrintNeverShowsTheAppKey) {
  RpcPacket packet(5, "com.vesk.photo", kAppKey);
  // Serialize comes first because it sets the data length; the two bytes of {} are the DataLength
  // 2 expected below.
  ASSERT_TRUE(packet.Serialize(std::string("{}")));
  vrpctest::StdoutCapture capture;
  packet.PrintHeader();
  packet.PrintBody();
  std::string out = capture.Text();
  // The magic is printed as a decimal number: the bytes 43 50 52 56 read in little-endian order
  // are 0x56525043, or 1448235075. The spelling of the label is part of the compared text.
  EXPECT_NE(out.find("RPC Pakcet: Magic 1448235075, Revision 1, SessionId 5, DataLength 2\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("com.vesk.photo"), std::string::npos) << out;
  EXPECT_EQ(out.find(kAppKey), std::string::npos) << out;
}

// --- system service: requests ---

std::string Serialized(const char* method, uint64_t session, const vrpc::Params& params, std::string* error) {
  VeskSrvPacket packet;
  // The command has to be set before Serialize, since it decides which parameter record is
  // accepted and how the payload is laid out.
  packet.SetCommandAndSerialNo(method, session);
  auto bytes = packet.Serialize(params);
  // On success *error is left untouched, so callers pass a fresh string for each request and can
  // take "" as success.
  if (!bytes) {
    *error = bytes.error().Text();
    return "";
  }
  return *bytes;
}

TEST(VrpcVeskSrvPacket, SerialNumberKeepsOnlyTheSessionsLowHalf) {
  VeskSrvPacket packet;
  // The session's low half, 5, moves to the upper half of the serial and command 2 fills the
  // lower; the 1 in the session's high half is lost. Sessions that differ only in their high half
  // therefore get the same serial for the same command.
  packet.SetCommandAndSerialNo("tokenQuery", 0x0000000100000005ull);
  EXPECT_EQ(packet.SessionId(), 0x0000000500000002ull);
  EXPECT_EQ(packet.CommandId(), 2u);
  EXPECT_EQ(VeskSrvPacket::GetCommandId("refreshToken"), 0x30u);
  EXPECT_EQ(VeskSrvPacket::GetCommandId("sendNotify"), 0x200u);
  EXPECT_EQ(VeskSrvPacket::GetCommandId("checkUpload"), 0x100000u);
  // A method without a command code maps to 0, which Serialize later refuses as "invalid command".
  EXPECT_EQ(VeskSrvPacket::GetCommandId("getMachineId"), 0u);
}

TEST(VrpcVeskSrvPacket, RequestFrames) {
  const std::string serial = Hex("02 00 00 00 05 00 00 00");  // session 5, command in the low half
  // A request starts with 16 bytes: length, command and serial. Replies have no separate command
  // field and start with only 12. The length counts the whole frame, so the five decoded bytes of
  // "alice" give 16 + 5 = 21, or 0x15. Payloads with zero bytes are built with an explicit count,
  // because a plain literal would end at the first zero.
  struct Case {
    const char* method;
    vrpc::Params params;
    std::string expected;
  } cases[] = {
      {"tokenQuery", vrpccommands::TokenQueryCommand{"YWxpY2U="},  // "alice"
       Hex("15 00 00 00  02 00 00 00") + serial + "alice"},
      {"refreshToken", vrpccommands::RefreshTokenCommand{"AP8="},  // bytes 00 ff
       Hex("12 00 00 00  30 00 00 00  30 00 00 00 05 00 00 00  00 ff")},
      // Empty title: eight spaces; 16 + 12 + 8 + 2 + 3 + 3 zero bytes = 44.
      {"sendNotify", vrpccommands::NotifcationCommand{1000, 2, -1, "", "hi", "app"},
       Hex("2c 00 00 00  00 02 00 00  00 02 00 00 05 00 00 00  e8 03 00 00  02 00 00 00  ff ff ff ff") +
           std::string("        \0hi\0app\0", 16)},
      {"checkUpload", vrpccommands::CheckUploadCommand{"{}"},
       Hex("13 00 00 00  00 00 10 00  00 00 10 00 05 00 00 00") + std::string("{}\0", 3)},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(Serialized(c.method, 5, c.params, &error), c.expected) << c.method << " " << error;
  }
}

TEST(VrpcVeskSrvPacket, InvalidRequests) {
  // Each pair holds the longest accepted value and one a byte longer: 128 for the sender, 0x80000
  // (524288) for the content and 1024 for the title.
  const std::string from129(129, 'f'), from128(128, 'f');
  const std::string content(0x80000, 'c'), contentOver(0x80001, 'c');
  const std::string title(1024, 't'), titleOver(1025, 't');
  // Base64 is checked strictly: missing or misplaced padding, blanks and the URL alphabet are
  // errors. The record type must also fit the method, so a refresh record is refused for
  // tokenQuery even though its text is valid base64.
  struct Case {
    const char* method;
    vrpc::Params params;
    const char* error;  // nullptr: builds
  } cases[] = {
      {"tokenQuery", vrpccommands::TokenQueryCommand{""}, "invalid token data"},
      {"tokenQuery", vrpccommands::TokenQueryCommand{"YWxpY2U"}, "invalid token data"},   // no padding
      {"tokenQuery", vrpccommands::TokenQueryCommand{"YW=pY2U="}, "invalid token data"},  // padding inside
      {"tokenQuery", vrpccommands::TokenQueryCommand{"YWxp Y2U="}, "invalid token data"},
      {"tokenQuery", vrpccommands::TokenQueryCommand{"===="}, "invalid token data"},
      {"tokenQuery", vrpccommands::RefreshTokenCommand{"YWxpY2U="}, "invalid token data"},  // wrong record
      {"refreshToken", vrpccommands::RefreshTokenCommand{"-_8="}, "invalid token data"},  // URL alphabet
      {"sendNotify", vrpccommands::NotifcationCommand{1, 0, 0, "t", "c", ""}, "invalid parameters, from is empty"},
      {"sendNotify", vrpccommands::NotifcationCommand{1, 0, 0, "t", "c", from129}, "invalid parameters"},
      {"sendNotify", vrpccommands::NotifcationCommand{1, 0, 0, "t", "c", from128}, nullptr},
      {"sendNotify", vrpccommands::NotifcationCommand{1, 0, 0, "t", contentOver, "f"}, "invalid parameters"},
      {"sendNotify", vrpccommands::NotifcationCommand{1, 0, 0, "t", content, "f"}, nullptr},
      {"sendNotify", vrpccommands::NotifcationCommand{1, 0, 0, titleOver, "c", "f"}, "invalid parameters"},
      {"sendNotify", vrpccommands::NotifcationCommand{1, 0, 0, title, "c", "f"}, nullptr},
      {"checkUpload", vrpccommands::CheckUploadCommand{""}, "invalid json data"},
      {"getMachineId", vrpccommands::TokenQueryCommand{"YWxpY2U="}, "invalid command"},
  };
  for (const auto& c : cases) {
    std::string error;
    std::string bytes = Serialized(c.method, 1, c.params, &error);
    if (c.error == nullptr) {
      EXPECT_EQ(error, "") << c.method;
      // The length field counts every byte of the frame.
      EXPECT_EQ(vrpctest::ReadLe(bytes, 0, 4), bytes.size()) << c.method;
    } else {
      EXPECT_EQ(error, c.error) << c.method;
    }
  }
}

// --- system service: replies ---

struct Decoded {
  // The flags follow the three decoding steps. A step that is not reached keeps its flag false,
  // and error holds the text of the step that failed. The packet is kept here so that tests can
  // query it after a failure as well.
  bool headerOk = false, bodyOk = false, resultOk = false;
  std::string error;
  VeskSrvPacket packet;
};

// The order is fixed: the header announces the body length, the body is checked against it, and
// only then can the result be built. The vectors used in these tests have at least 12 bytes, so
// substr(12) does not throw.
void Decode(const std::string& bytes, Decoded& d) {
  auto h = d.packet.UnserializeHeader(std::string_view(bytes).substr(0, 12));
  d.headerOk = h.has_value();
  if (!h) {
    d.error = h.error().Text();
    return;
  }
  auto b = d.packet.UnserializeBody(bytes.substr(12));
  d.bodyOk = b.has_value();
  if (!b) {
    d.error = b.error().Text();
    return;
  }
  auto r = d.packet.BuildReturnResult();
  d.resultOk = r.has_value();
  if (!r) d.error = r.error().Text();
}

// Session 5 in the upper half, command 2 in the lower. The command in the serial is what selects
// the result type of a reply.
const std::string kTokenSerial = Hex("02 00 00 00 05 00 00 00");

TEST(VrpcVeskSrvPacket, TokenQueryReplies) {
  {
    Decoded d;
    // uid 1000, admin 1, "alice" and two trailing zero bytes; 12 + 12 + 7 = 31.
    Decode(Hex("1f 00 00 00") + kTokenSerial + Hex("e8 03 00 00  01 00 00 00 00 00 00 00") +
               std::string("alice\0\0", 7),
           d);
    ASSERT_TRUE(d.resultOk) << d.error;
    EXPECT_EQ(d.packet.SessionId(), 0x0000000500000002ull);
    EXPECT_EQ(d.packet.CommandId(), 2u);
    const auto* r = std::get_if<vrpccommands::TokenQueryResult>(d.packet.Result());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Uid, 1000u);
    EXPECT_EQ(r->IsAdmin, 1u);
    // The zero bytes after the name are cut off; a plain copy of the remaining payload would be 7
    // characters long.
    EXPECT_EQ(r->UserName, "alice");
    EXPECT_EQ(d.packet.ErrorNo(), 0);
  }
  {
    Decoded d;
    // Length 0x18 is 24, the 12-byte header plus the 12 fixed bytes with no name. The uid of all
    // ones is not passed on: Uid stays 0 and the failure is reported through ErrorNo.
    Decode(Hex("18 00 00 00") + kTokenSerial + Hex("ff ff ff ff  00 00 00 00 00 00 00 00"), d);
    ASSERT_TRUE(d.resultOk) << d.error;
    const auto* r = std::get_if<vrpccommands::TokenQueryResult>(d.packet.Result());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Uid, 0u);
    EXPECT_EQ(r->UserName, "");
    EXPECT_EQ(d.packet.ErrorNo(), 0x21000);
    EXPECT_EQ(d.packet.ErrorNo(), 135168);
  }
}

TEST(VrpcVeskSrvPacket, MalformedReplies) {
  // In the rows with headerOk true the length field matches the bytes supplied, so the error comes
  // from building the result. In the last row 0x0400000d is 67108877; less the 12 header bytes
  // that is 67108865, one over the limit. A length below 12 has to be refused before the
  // subtraction, which would wrap in unsigned arithmetic.
  struct Case {
    const char* name;
    std::string bytes;
    bool headerOk;
    const char* error;
  } cases[] = {
      {"token reply of 11 bytes", Hex("17 00 00 00") + kTokenSerial + std::string(11, '\0'), true,
       "token query reply too short: 11 bytes"},
      {"token reply without payload", Hex("0c 00 00 00") + kTokenSerial, true, "token query reply too short: 0 bytes"},
      {"refresh reply of 2 bytes", Hex("0e 00 00 00  30 00 00 00 01 00 00 00  01 00"), true,
       "refresh token reply too short: 2 bytes"},
      {"packet length below 12", Hex("0b 00 00 00") + kTokenSerial, false, "invalid packet length 11"},
      {"packet length 0", Hex("00 00 00 00") + kTokenSerial, false, "invalid packet length 0"},
      {"body over the limit", Hex("0d 00 00 04") + kTokenSerial, false,
       "body length 67108865 exceeds the limit of 67108864 bytes"},
  };
  for (const auto& c : cases) {
    Decoded d;
    Decode(c.bytes, d);
    EXPECT_EQ(d.headerOk, c.headerOk) << c.name;
    EXPECT_FALSE(d.resultOk) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
    // A reply that fails at any step must leave no half-built result behind.
    EXPECT_EQ(d.packet.Result(), nullptr) << c.name;
  }
}

TEST(VrpcVeskSrvPacket, OtherCommandReplies) {
  {
    Decoded d;
    Decode(Hex("10 00 00 00  30 00 00 00 01 00 00 00  01 00 00 00"), d);
    ASSERT_TRUE(d.resultOk) << d.error;
    // std::get throws if the variant holds another type, so this line checks the kind of result as
    // well as its value.
    EXPECT_EQ(std::get<vrpccommands::RefreshTokenResult>(*d.packet.Result()).ErrNo, 1);
    EXPECT_EQ(d.packet.ErrorNo(), 1);
  }
  {
    Decoded d;
    // Command 0x200 is sendNotify. The four payload bytes are read as a signed number, so fe ff ff
    // ff is -2.
    Decode(Hex("10 00 00 00  00 02 00 00 01 00 00 00  fe ff ff ff"), d);
    ASSERT_TRUE(d.resultOk) << d.error;
    EXPECT_EQ(std::get<vrpccommands::NotifcationResult>(*d.packet.Result()).ErrNo, -2);
    EXPECT_EQ(d.packet.ErrorNo(), -2);
  }
  {
    Decoded d;
    // The JSON text has 17 characters and two zero bytes follow, so the length is 12 + 19 = 31, or
    // 0x1f. The zeros must not end up in ResultJson.
    Decode(Hex("1f 00 00 00  00 00 10 00 01 00 00 00") + std::string("{\"result\":\"succ\"}\0\0", 19), d);
    ASSERT_TRUE(d.resultOk) << d.error;
    EXPECT_EQ(std::get<vrpccommands::CheckUploadResult>(*d.packet.Result()).ResultJson, R"({"result":"succ"})");
    EXPECT_EQ(d.packet.ErrorNo(), 0);
  }
  {
    // A refresh reply without payload has no result and stays code 0.
    Decoded d;
    // Length 12 is a header alone. Unlike the 2-byte refresh reply above, which is refused as too
    // short, an absent payload is accepted.
    Decode(Hex("0c 00 00 00  30 00 00 00 01 00 00 00"), d);
    ASSERT_TRUE(d.resultOk) << d.error;
    EXPECT_EQ(d.packet.Result(), nullptr);
    EXPECT_EQ(d.packet.ErrorNo(), 0);
  }
  {
    Decoded d;
    // Only the decoding is captured, since that is where the message for an unknown command is
    // printed. Command 7 is not an error: the step succeeds and simply leaves no result.
    vrpctest::StdoutCapture capture;
    Decode(Hex("10 00 00 00  07 00 00 00 01 00 00 00  00 00 00 00"), d);
    std::string out = capture.Text();
    ASSERT_TRUE(d.resultOk) << d.error;
    EXPECT_EQ(d.packet.Result(), nullptr);
    EXPECT_EQ(out, "Command 7 not found\n");
  }
}

TEST(VrpcVeskSrvPacket, PrintHeader) {
  Decoded d;
  Decode(Hex("10 00 00 00  30 00 00 00 01 00 00 00  01 00 00 00"), d);
  vrpctest::StdoutCapture capture;
  d.packet.PrintHeader();
  d.packet.PrintBody();
  // The serial is printed in hex without leading zeros, 100000030 for session 1 and command 0x30,
  // while the command is printed in decimal as 48. The comparison covers both calls, so PrintBody
  // must add nothing for this packet.
  EXPECT_EQ(capture.Text(),
            "VESK SRV Pakcet, packet length: 16, data length 4, serial no:100000030, command:48\n");
}

}  // namespace
}  // namespace vrpc_packet_test
