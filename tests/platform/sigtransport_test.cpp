// The signing transport: the parameter digests and sign of hand-written
// vectors, the header it leaves with, bodies that still arrive whole, and
// the failures that stop a request before it is sent, and the simulated
// platform's check of what it sends.
#include "sigtransport/round_trip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "hubconfig/config.h"
#include "hubhttp/curl_transport.h"
#include "hubtime/clock.h"
#include "hubutils/digest/md5.h"
#include "hubweb/sign.h"
#include "support/ai_sim.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"

namespace {

using hubhttp::Request;
using sigtransport::Signer;

constexpr const char* kSalt = "Backend0Salt1Of2Thirty3Letters";
constexpr const char* kKey = "6f1c2e8a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// The inner transport: keeps what it was handed.
class Capture : public hubhttp::RoundTripper {
 public:
  hubmodel::Result<hubhttp::Response> RoundTrip(Request& req) override {
    sent.push_back(req);
    if (req.body) bodies.push_back(*req.body->ReadAll());
    hubhttp::Response resp;
    resp.status = 200;
    return resp;
  }
  std::vector<Request> sent;
  std::vector<std::string> bodies;
};

class FailingBody : public hubhttp::BodyReader {
 public:
  hubmodel::Result<std::string> ReadAll() override { return hubmodel::Fail(hubmodel::Error("read: gone")); }
};

class SigTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hubconfig::SetForTest("infra.web.backend-salt", kSalt);
    hubconfig::SetForTest("infra.web.frontend-salt", "");
    hubtime::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)));
  }
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    hubconfig::ResetForTest();
  }
};

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST_F(SigTransportTest, ParameterDigestsOfHandWrittenVectors) {
  struct Case {
    const char* method;
    const char* url;
    const char* body;  // null: none
    const char* digest;
  } cases[] = {
      // Keys sorted, first value of each.
      {"GET", "http://h/p?b=2&a=1&a=3", nullptr, "ed04c91cf6f6ab5a01a31c0295c5da34"},
      {"GET", "http://h/p", nullptr, "d41d8cd98f00b204e9800998ecf8427e"},
      // Decoded values; a key "sign" takes part.
      {"GET", "http://h/p?sign=zz&b=2&a=%31", nullptr, "9ef6790f6080eb2cb6dda5fc020437d6"},
      // Other methods digest the body's exact bytes and ignore the query.
      {"POST", "http://h/p?x=1", R"({"b":2,"a":"x y"})", "294ae09c4c0ed73047b588fd6c743ce8"},
      {"POST", "http://h/p", nullptr, "d41d8cd98f00b204e9800998ecf8427e"},
      {"DELETE", "http://h/p", "", "d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.url = c.url;
    if (c.body) r.body = hubhttp::StringBody(c.body);
    auto d = sigtransport::getRequestParamContent(r);
    ASSERT_TRUE(d) << c.url;
    EXPECT_EQ(*d, c.digest) << c.method << " " << c.url;
    // The body is still there to be sent, byte for byte.
    if (c.body) {
      EXPECT_EQ(*r.body->ReadAll(), c.body);
    }
  }
}

TEST_F(SigTransportTest, HeaderReplacesAnyOldValueAndSignsTheDecodedPath) {
  auto inner = std::make_shared<Capture>();
  Signer s(inner, kKey, false);
  Request r = Get("http://geo.test//api/v1/re%67eo?b=2&a=1&a=3");
  r.headers = {{"authx", "stale"}, {"X-Nas-Id", "m1"}, {"AUTHX", "older"}};
  ASSERT_TRUE(s.RoundTrip(r));

  // Set on the caller's request, one value, capital first letter.
  auto values = hubhttp::HeaderValues(r.headers, "authx");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(r.headers.back().first, "Authx");
  ASSERT_EQ(inner->sent.size(), 1u);
  EXPECT_EQ(hubhttp::HeaderValues(inner->sent[0].headers, "authx"), values);

  auto a = hubweb::ParseAuthx(values[0]);
  EXPECT_EQ(a.Timestamp, 1700000000123);
  EXPECT_GE(a.Nonce, 100000);
  EXPECT_LE(a.Nonce, 999999);
  const std::string text = std::string(kSalt) + "_//api/v1/regeo_" + std::to_string(a.Nonce) +
                           "_1700000000123_ed04c91cf6f6ab5a01a31c0295c5da34_" + kKey;
  EXPECT_EQ(a.Sign, hubutils::digest::Md5Hex(text));
  EXPECT_EQ(values[0], "nonce=" + std::to_string(a.Nonce) + "&timestamp=1700000000123&sign=" + a.Sign);
}

TEST_F(SigTransportTest, NoncesHaveSixDigitsAndDifferWithinOneMillisecond) {
  auto inner = std::make_shared<Capture>();
  Signer s(inner, kKey, false);
  std::set<int64_t> nonces;
  for (int i = 0; i < 200; ++i) {
    Request r = Get("http://h/p");
    ASSERT_TRUE(s.RoundTrip(r));
    auto a = hubweb::ParseAuthx(*hubhttp::GetHeader(r.headers, "authx"));
    EXPECT_EQ(std::to_string(a.Nonce).size(), 6u);
    nonces.insert(a.Nonce);
  }
  // The clock is frozen: every header has the same timestamp, the nonces vary.
  EXPECT_GT(nonces.size(), 150u);
}

TEST_F(SigTransportTest, FailuresStopTheRequestBeforeTheInnerTransport) {
  auto inner = std::make_shared<Capture>();
  {
    Request r;
    r.method = "POST";
    r.url = "http://h/p";
    r.body = std::make_shared<FailingBody>();
    auto res = Signer(inner, kKey, false).RoundTrip(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "read: gone");
  }
  {
    Request r = Get("http://h/p");
    auto res = Signer(inner, "", false).RoundTrip(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "app.platform.sign-key is not set: request not signed");
  }
  {
    // The frontend salt is unset in this test.
    Request r = Get("http://h/p");
    auto res = Signer(inner, kKey, true).RoundTrip(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "infra.web.frontend-salt is not set: request not signed");
  }
  EXPECT_TRUE(inner->sent.empty());
}

// Through the kit to a server: the body digested is the body that arrives,
// and the server's own check accepts the header.
TEST_F(SigTransportTest, SignedPostArrivesWholeAndVerifies) {
  testproc::TempDir dir;
  testproc::RecordingServer server;
  server.StartUnix(dir / "s.sock");
  hubhttp::CurlTransportOptions o;
  o.unix_socket = dir / "s.sock";
  Signer s(std::make_shared<hubhttp::CurlTransport>(o), kKey, false);
  Request r;
  r.method = "POST";
  r.url = "http://unix/api/v1/vec";
  const std::string body(70000, 'q');
  r.body = hubhttp::StringBody(body);
  ASSERT_TRUE(s.RoundTrip(r));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  auto a = hubweb::ParseAuthx(seen[0].Header("authx"));
  EXPECT_EQ(a.Sign, hubweb::ComputeSign(kSalt, "/api/v1/vec", a.Nonce, a.Timestamp, hubutils::digest::Md5Hex(body), kKey));
}

// The simulated AI manager judges what this signer sends: a GET whose query
// has a key "sign" is signed with that key, and must be found good.
TEST_F(SigTransportTest, SimulatorAcceptsSignedGets) {
  using testproc::AiSim;
  hubconfig::SetForTest("infra.web.backend-salt", AiSim::kSalt);
  AiSim sim(AiSim::Config("reject_bad_sign: true\n"));
  ASSERT_NO_THROW(sim.Start());
  Signer s(std::make_shared<hubhttp::CurlTransport>(hubhttp::LocalServiceOptions(AiSim::kSocket)), AiSim::kApiKey,
           false);
  for (const char* url : {"http://unix/v1/setting/detail?sign=zz&b=2&a=%31", "http://unix/v1/setting/detail?b=2",
                          "http://unix/v1/setting/detail"}) {
    Request r = Get(url);
    auto res = s.RoundTrip(r);
    ASSERT_TRUE(res) << url << ": " << res.error().Text();
    EXPECT_EQ(res->status, 200) << url;
    EXPECT_EQ(sim.Requests().back()["sign"], "ok") << url;
  }
}

}  // namespace
