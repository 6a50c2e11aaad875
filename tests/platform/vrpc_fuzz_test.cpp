// Random and garbage input for the packet decoders and for the receive path:
// every outcome is an error or a well-formed value, never a crash or a read
// past a buffer. Seeds are fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>

#include "vesk-rpc/client.h"
#include "vesk-rpc/internal/packet/rpc_packet.h"
#include "vesk-rpc/internal/packet/vesk_srv_packet.h"
#include "vesk-rpc/internal/response/rpc_response.h"
#include "vesk-rpc/internal/rpc_connection.h"
#include "vesk-rpc/internal/service/service_info.h"
#include "vrpc_test_peer.h"

namespace {

std::string BytesOfLength(std::mt19937& rng, size_t length, const std::string& alphabet = "") {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(length, '\0');
  for (char& c : out) {
    c = alphabet.empty() ? static_cast<char>(byte(rng)) : alphabet[static_cast<size_t>(byte(rng)) % alphabet.size()];
  }
  return out;
}

std::string RandomBytes(std::mt19937& rng, size_t maxLength, const std::string& alphabet = "") {
  return BytesOfLength(rng, std::uniform_int_distribution<size_t>(0, maxLength)(rng), alphabet);
}

// Half of the time exactly `length` bytes, else any length up to twice it
// (at most 4 KiB either way: large announced lengths meet short bodies).
std::string BodyFor(std::mt19937& rng, uint32_t length) {
  if (length <= 4096 && rng() % 2 == 0) return BytesOfLength(rng, length);
  return RandomBytes(rng, 2 * std::min<uint32_t>(length, 4096) + 2);
}

TEST(VrpcFuzz, PacketDecoders) {
  std::mt19937 rng(20240611);
  // Decoding failures print; keep them off the test's output.
  vrpctest::StdoutCapture capture;
  for (int i = 0; i < 20000; ++i) {
    std::string header = RandomBytes(rng, 40);
    // Small length fields now and then, so bodies get decoded too.
    if (header.size() >= 30 && i % 2 == 0) {
      for (size_t at : {14, 16}) header[at + 1] = 0, header[at] = static_cast<char>(header[at] & 0x0F);
      for (size_t at : {18, 26}) header[at + 1] = header[at + 2] = header[at + 3] = 0;
    }
    vrpcpacket::RpcPacket json;
    if (json.UnserializeHeader(header)) {
      ASSERT_GE(header.size(), 30u);
      ASSERT_LE(json.BodyLength(), vrpcpacket::kMaxBodyLength);
      std::string body = BodyFor(rng, json.BodyLength());
      bool exact = body.size() == json.BodyLength();
      ASSERT_EQ(json.UnserializeBody(body).has_value(), exact);
      if (exact) {
        const auto& b = json.Body();
        ASSERT_EQ(b.appId + b.appKey + b.data + b.extraData, body);
        auto response = vrpc::NewResponse(std::make_unique<vrpcpacket::RpcPacket>(json));
        auto decoded = response->UnMarshal();
        if (decoded) {
          ASSERT_GE(json.Data().size(), 9u);
        }
      }
    }

    std::string sys = RandomBytes(rng, 14);
    if (sys.size() >= 12 && i % 2 == 0) sys[1] = sys[2] = sys[3] = 0;  // a packetLength below 256
    if (sys.size() >= 12 && i % 3 == 0) sys[4] = static_cast<char>("\x02\x30"[i % 2]), sys[5] = 0;
    auto packet = std::make_unique<vrpcpacket::VeskSrvPacket>();
    if (!packet->UnserializeHeader(sys)) continue;
    ASSERT_GE(vrpctest::ReadLe(sys, 0, 4), 12u);
    std::string payload = BodyFor(rng, packet->BodyLength());
    if (!packet->UnserializeBody(payload)) {
      ASSERT_NE(payload.size(), packet->BodyLength());
      continue;
    }
    auto response = vrpc::NewResponse(std::move(packet));
    auto decoded = response->UnMarshal();
    if (decoded && response->ResultStruct() != nullptr) {
      if (const auto* t = std::get_if<vrpccommands::TokenQueryResult>(response->ResultStruct())) {
        ASSERT_GE(payload.size(), 12u);
        ASSERT_LE(t->UserName.size(), payload.size() - 12);
      }
    }
  }
  capture.Text();
}

TEST(VrpcFuzz, AppDataIsABalancedPieceOfTheReply) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text = RandomBytes(rng, 60, "{}[]\"data:,x ");
    if (i % 2 == 0) text.insert(std::min(text.size(), size_t{5}), "\"data\"");
    std::string payload = vrpcresponse::ExtractAppData(text);
    if (payload.empty()) continue;
    ASSERT_NE(text.find(payload), std::string::npos) << text;
    char open = payload.front(), close = open == '{' ? '}' : ']';
    ASSERT_TRUE(open == '{' || open == '[') << text;
    ASSERT_EQ(payload.back(), close) << text;
    int depth = 0;
    for (size_t k = 0; k < payload.size(); ++k) {
      depth += payload[k] == open ? 1 : payload[k] == close ? -1 : 0;
      ASSERT_TRUE(depth > 0 || k + 1 == payload.size()) << text;
    }
    ASSERT_EQ(depth, 0) << text;
  }
}

// A peer answers each request with random bytes (sometimes behind a header
// of the right session) and hangs up. JSON-bus calls all fail; a system
// reply that happens to be well framed may decode, since any 12 bytes are a
// token-query answer. Nothing crashes, and a sound reply afterwards is read.
TEST(VrpcFuzz, GarbageFromAPeer) {
  struct Kind {
    const char* id;
    vrpcsrv::ServiceType type;
  } kinds[] = {{"com.vesk.test.fuzz.json", 0}, {"com.vesk.test.fuzz.sys", 1}};
  vrpcbase::ForgetConnectionsForTest();
  for (const auto& kind : kinds) {
    std::string path = std::string("/run/vrpc-test/") + kind.id + ".sock";
    vrpcsrv::AddServiceForTest({kind.id, kind.id, path, "", "", kind.type});
    std::mt19937 rng(kind.type + 99);
    constexpr int kRounds = 40;
    std::atomic<int> round = 0;
    vrpctest::TestPeer peer(path, [&](int fd) {
      uint64_t session = 0;
      if (kind.type == 0) {
        auto r = vrpctest::ReadJsonRequest(fd);
        if (!r) return;
        session = r->session;
      } else {
        auto r = vrpctest::ReadSysRequest(fd);
        if (!r) return;
        session = r->serialNo;
      }
      std::string garbage = RandomBytes(rng, 120);
      if (round == kRounds) {
        garbage = kind.type == 0 ? vrpctest::JsonReply(session, vrpctest::SuccEnvelope("0123456789abcdef"))
                                 : vrpctest::SysReply(session, std::string(12, '\0'));
      } else if (round % 2 == 1) {
        // A header of the right session announcing a random length.
        std::string body = RandomBytes(rng, 40);
        garbage = kind.type == 0 ? vrpctest::JsonReply(session, body).substr(0, 30)
                                 : vrpctest::SysReply(session, body).substr(0, 12);
        std::uniform_int_distribution<uint32_t> len(0, 200);
        std::string lenBytes = vrpctest::Le(len(rng), 4);
        garbage.replace(kind.type == 0 ? 18 : 0, 4, lenBytes);
        garbage += body;
      }
      vrpctest::WriteFull(fd, garbage);
    });
    for (round = 0; round < kRounds; ++round) {
      vrpc::Client client("com.vesk.photo", "4b1e0d9a-6c35-4f8e-9a21-7d0c3e5b8f16");
      vrpc::Params params;
      if (kind.type != 0) params = vrpccommands::TokenQueryCommand{"YWxpY2U="};
      // What the receive thread prints about the garbage stays off the test's output.
      vrpctest::StdoutCapture capture;
      auto r = client.Call(kind.id, "tokenQuery", params);
      capture.Text();
      if (!r) {
        ASSERT_FALSE(r.error().Text().empty());
        continue;
      }
      ASSERT_EQ(kind.type, 1u) << "round " << round;
      ASSERT_EQ(round % 2, 1) << "unframed garbage decoded in round " << round;
      const vrpc::Response& response = **r;
      ASSERT_EQ(response.Result(), response.Errno() == 0 ? "succ" : "fail");
      ASSERT_NE(response.ResultStruct(), nullptr);
    }
    // A round whose reply decoded may leave its connection cached until its
    // receive thread sees the hang-up; a call on it would fail to write.
    vrpcbase::ForgetConnectionsForTest();
    vrpc::Client client("com.vesk.photo", "4b1e0d9a-6c35-4f8e-9a21-7d0c3e5b8f16");
    vrpc::Params params;
    if (kind.type != 0) params = vrpccommands::TokenQueryCommand{"YWxpY2U="};
    auto sound = client.Call(kind.id, "tokenQuery", params);
    ASSERT_TRUE(sound) << kind.id << ": " << sound.error().Text();
    EXPECT_EQ((*sound)->Result(), "succ");
  }
  vrpcbase::ForgetConnectionsForTest();
}

}  // namespace
