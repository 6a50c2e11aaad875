// The bus client over real unix sockets, against a test peer that answers
// with bytes the test controls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hubtime/period.h"
#include "vesk-rpc/client.h"
#include "vesk-rpc/internal/rpc_connection.h"
#include "vesk-rpc/internal/service/service_info.h"
#include "vrpc_test_peer.h"

namespace {

using nlohmann::ordered_json;
using vrpctest::JsonReply;
using vrpctest::ReadJsonRequest;
using vrpctest::ReqidOf;
using vrpctest::SuccEnvelope;
using vrpctest::TestPeer;
using vrpctest::WriteFull;

const std::string kAppId = "com.vesk.photo";
// 36 characters long; the permission test shortens it to 35 and lengthens it to 37 to get the
// format error.
const std::string kAppKey = "4b1e0d9a-6c35-4f8e-9a21-7d0c3e5b8f16";
// The path the client dials for the broker. FakeBroker must listen on exactly this one, and the
// dialling errors below name it.
const std::string kBrokerSocket = "/run/vesk_app_cgi/rpcbroker";

// Guards tests whose calls would otherwise wait for ever if waking failed.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Connections are kept per service id for the whole process, not per client object, so a fresh
// client_ is not enough to separate tests. They are dropped both before and after each test.
class VrpcClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // The optional keeps "not set" apart from "set to empty", so that TearDown can put back either
    // state.
    if (const char* p = std::getenv("VESK_PHOTOS_PERIODS")) savedPeriods_ = p;
    vrpcbase::ForgetConnectionsForTest();
  }
  void TearDown() override {
    vrpcbase::ForgetConnectionsForTest();
    // The environment is restored first and the periods are reloaded after it; the other way
    // round, the shortened time-out would carry over into later tests.
    savedPeriods_ ? setenv("VESK_PHOTOS_PERIODS", savedPeriods_->c_str(), 1) : unsetenv("VESK_PHOTOS_PERIODS");
    hubtime::ReloadForTest();
  }
  // The ordinary 10 s wait of a call becomes `periods`' value.
  void ShortenCallTimeout(const char* periods) {
    // The variable has to be set before the reload that reads it.
    setenv("VESK_PHOTOS_PERIODS", periods, 1);
    hubtime::ReloadForTest();
  }
  // Registers `id` as a service listening on a test socket and returns its path.
  static std::string Service(const std::string& id, vrpcsrv::ServiceType type = 0) {
    std::string path = "/run/vrpc-test/" + id + ".sock";
    // Type 0 selects the JSON framing and type 1 the system framing. This enters just the address:
    // the test must put a TestPeer on the returned path before it calls the service.
    vrpcsrv::AddServiceForTest({id, id, path, "", "", type});
    return path;
  }

  vrpc::Client client_{kAppId, kAppKey};
  std::optional<std::string> savedPeriods_;
};

TEST_F(VrpcClientTest, ConcurrentCallsShareOneConnectionAndGetTheirOwnReplies) {
  std::string path = Service("com.vesk.test.reverse");
  TestPeer peer(path, [](int fd) {
    // Both requests are read before anything is answered. A client that held back the second call
    // until the first reply came would get stuck here, so passing shows that calls overlap on one
    // connection.
    auto first = ReadJsonRequest(fd);
    auto second = ReadJsonRequest(fd);
    if (!first || !second) return;
    // Answer in reverse order, each echoing its request's "n".
    for (const auto* r : {&*second, &*first}) {
      // The number sent by the caller is copied into the reply. Since the replies go out in
      // reverse order, each caller gets its own number back only if replies are matched by
      // session.
      auto n = nlohmann::json::parse(r->data)["data"]["n"];
      WriteFull(fd, JsonReply(r->session, SuccEnvelope(ReqidOf(r->data), ",\"data\":{\"n\":" + n.dump() + "}")));
    }
    std::string rest;
    // Returning from the handler closes the connection, so it blocks here until the client hangs
    // up.
    vrpctest::ReadFull(fd, 1, rest);  // until the client goes
  });

  // Errors are returned as text too, so a failed call shows its reason in the comparison below.
  auto call = [&](int n) {
    ordered_json params;
    params["n"] = n;
    auto r = client_.Call("com.vesk.test.reverse", "echo", params);
    return r ? (*r)->AppData() : "error: " + r.error().Text();
  };
  auto a = std::async(std::launch::async, call, 1);
  auto b = std::async(std::launch::async, call, 2);
  EXPECT_EQ(a.get(), R"({"n":1})");
  EXPECT_EQ(b.get(), R"({"n":2})");
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST_F(VrpcClientTest, LateReplyAfterTimeOutIsDroppedAndTheConnectionStaysUsable) {
  ShortenCallTimeout("vrpc-timeout-10s=200ms");
  std::string path = Service("com.vesk.test.late");
  // Two promises fix the order between the threads: lateSession tells the test which session went
  // unanswered, and timedOut holds the peer back until the call has given up.
  std::promise<uint64_t> lateSession;
  std::promise<void> timedOut;
  TestPeer peer(path, [&](int fd) {
    auto slow = ReadJsonRequest(fd);
    if (!slow) return;
    lateSession.set_value(slow->session);
    timedOut.get_future().wait();
    // Sent after the caller has gone, under its old session. The reply to the next request follows
    // on the same stream.
    WriteFull(fd, JsonReply(slow->session, SuccEnvelope(ReqidOf(slow->data), ",\"data\":{\"late\":true}")));
    auto next = ReadJsonRequest(fd);
    if (!next) return;
    WriteFull(fd, JsonReply(next->session, SuccEnvelope(ReqidOf(next->data), ",\"data\":{\"late\":false}")));
    std::string rest;
    vrpctest::ReadFull(fd, 1, rest);
  });

  auto first = client_.Call("com.vesk.test.late", "slow", {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "VRPC read timeout");
  uint64_t session = lateSession.get_future().get();
  // Capturing starts before the peer is released, otherwise the line about the unknown session
  // could be printed too early to be caught.
  vrpctest::StdoutCapture capture;
  timedOut.set_value();
  // The late reply stands before this call's reply in the stream, so once this call returns the
  // client has already dealt with it and the log line can be checked.
  auto second = client_.Call("com.vesk.test.late", "next", {});
  std::string out = capture.Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ((*second)->AppData(), R"({"late":false})");
  EXPECT_NE(out.find("[VRPC] not found session " + std::to_string(session) + "\n"), std::string::npos) << out;
  // Still the first connection: a time-out gives up the call, not the connection.
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST_F(VrpcClientTest, PeerClosingMidReplyWakesEveryWaiterAtOnceAndTheNextCallDialsAgain) {
  std::string path = Service("com.vesk.test.midreply");
  int connection = 0;
  TestPeer peer(path, [&connection](int fd) {
    // The first connection breaks off in the middle of a reply; a later one answers properly.
    if (++connection == 1) {
      // Both requests are read first, so both calls are waiting when the connection closes. The
      // cut reply belongs to one of them, but both must be woken.
      auto a = ReadJsonRequest(fd);
      auto b = ReadJsonRequest(fd);
      if (!a || !b) return;
      std::string reply = JsonReply(a->session, SuccEnvelope(ReqidOf(a->data)));
      // The header takes 30 bytes. A reply of 130 bytes would be cut after 30 + 100 / 2 = 80, so
      // the client knows how long the body is and is left waiting for the rest.
      WriteFull(fd, reply.substr(0, 30 + (reply.size() - 30) / 2));
      return;  // closes with half a body sent
    }
    auto r = ReadJsonRequest(fd);
    if (r) WriteFull(fd, JsonReply(r->session, SuccEnvelope(ReqidOf(r->data))));
    std::string rest;
    vrpctest::ReadFull(fd, 1, rest);
  });

  // Time-out 0: without waking they would wait for ever.
  auto call = [&] {
    auto r = client_.CallWithTimeout("com.vesk.test.midreply", "wait", {}, 0);
    return r ? std::string("succ") : r.error().Text();
  };
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  ASSERT_EQ(a.wait_for(kHangGuard), std::future_status::ready) << "a waiting call was never woken";
  ASSERT_EQ(b.wait_for(kHangGuard), std::future_status::ready) << "a waiting call was never woken";
  // Named as what happened: no time-out passed.
  EXPECT_EQ(a.get(), "VRPC connection closed by the peer");
  EXPECT_EQ(b.get(), "VRPC connection closed by the peer");
  // The broken connection is no longer kept under the service id, which is what makes the next
  // call dial again.
  EXPECT_EQ(vrpcbase::getConnection("com.vesk.test.midreply"), nullptr);

  auto again = client_.Call("com.vesk.test.midreply", "again", {});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Result(), "succ");
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST_F(VrpcClientTest, BadlyFramedRepliesFailTheirCallAndDropTheConnection) {
  // Each case gives the framing, a function that builds the reply for the session just received,
  // and the exact error the caller must see.
  struct Case {
    const char* name;
    vrpcsrv::ServiceType type;
    std::function<std::string(uint64_t session)> reply;
    const char* error;
  } cases[] = {
      {"announced body over 64 MiB", 0,
       [](uint64_t s) {
         // Fields of 4, 2, 8, 4, 4 and 8 bytes make the 30-byte header. 0x7FFFFFFF is the
         // announced body length of 2147483647, far over 64 * 1024 * 1024 = 67108864. No body
         // follows, so the call must fail on the header alone.
         return "CPRV" + vrpctest::Le(1, 2) + vrpctest::Le(s, 8) + vrpctest::Le(0, 4) + vrpctest::Le(0x7FFFFFFF, 4) +
                vrpctest::Le(0, 8);
       },
       "body length 2147483647 exceeds the limit of 67108864 bytes"},
      {"system reply with packet length 11", 1, [](uint64_t s) { return vrpctest::Le(11, 4) + vrpctest::Le(s, 8); },
       "invalid packet length 11"},
  };
  // The system case announces a packet of 11 bytes, although its length field and session alone
  // take 4 + 8 = 12.
  for (const auto& c : cases) {
    // Each framing gets its own id and so its own socket and connection.
    std::string id = std::string("com.vesk.test.framing") + (c.type ? ".sys" : ".json");
    std::string path = Service(id, c.type);
    TestPeer peer(path, [&](int fd) {
      uint64_t session;
      // The two framings are read differently, but both carry a number that the reply has to
      // repeat: session in one, serialNo in the other.
      if (c.type == 0) {
        auto r = ReadJsonRequest(fd);
        if (!r) return;
        session = r->session;
      } else {
        auto r = vrpctest::ReadSysRequest(fd);
        if (!r) return;
        session = r->serialNo;
      }
      WriteFull(fd, c.reply(session));
      std::string rest;
      vrpctest::ReadFull(fd, 1, rest);
    });
    vrpc::Params params;
    // A system service takes a typed command instead of JSON parameters. Its token has to be valid
    // base64, or the call would fail before anything is sent.
    if (c.type != 0) params = vrpccommands::TokenQueryCommand{"YWxpY2U="};
    vrpctest::StdoutCapture capture;
    // Time-out 0 sets no limit, so the error can come from the bad frame alone and not from a
    // timer.
    auto r = client_.CallWithTimeout(id, "tokenQuery", params, 0);
    std::string out = capture.Text();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    EXPECT_NE(out.find(std::string("[VRPC] UnserializeHeader error, '") + c.error + "'\n"), std::string::npos)
        << c.name << ": " << out;
    // After a bad frame the start of the next one is unknown, so the connection has to be given
    // up, not just the call.
    EXPECT_EQ(vrpcbase::getConnection(id), nullptr) << c.name;
  }
}

TEST_F(VrpcClientTest, SystemServiceCalls) {
  std::string path = Service("com.vesk.test.main", 1);
  // The peer's thread adds to payloadsSeen while the test's thread reads it at the end.
  std::mutex mu;
  std::vector<std::string> payloadsSeen;
  TestPeer peer(path, [&](int fd) {
    using vrpctest::Hex;
    // One connection serves the calls in turn, and i chooses the reply: a known user, an unknown
    // one, then a payload that is too short.
    for (int i = 0;; ++i) {
      auto r = vrpctest::ReadSysRequest(fd);
      if (!r) return;
      {
        std::lock_guard lock(mu);
        payloadsSeen.push_back(r->payload);
      }
      // Numbers are little-endian: e8 03 00 00 is 0x3E8, uid 1000. The explicit length 6 keeps the
      // zero byte that ends the name. A uid of ff ff ff ff stands for an unknown token. The last
      // payload has 3 bytes where the fixed fields need 12.
      std::string payload = i == 0   ? Hex("e8 03 00 00  01 00 00 00 00 00 00 00") + std::string("alice\0", 6)
                            : i == 1 ? Hex("ff ff ff ff  00 00 00 00 00 00 00 00")
                                     : Hex("e8 03 00");  // shorter than the fixed fields
      WriteFull(fd, vrpctest::SysReply(r->serialNo, payload));
    }
  });

  const std::string token = "c2RoysE3ADXdc7RhIIV=";  // "secret-token-1"
  vrpctest::StdoutCapture capture;
  auto known = client_.Call("com.vesk.test.main", "tokenQuery", vrpccommands::TokenQueryCommand{token});
  auto unknown = client_.Call("com.vesk.test.main", "tokenQuery", vrpccommands::TokenQueryCommand{token});
  auto tooShort = client_.Call("com.vesk.test.main", "tokenQuery", vrpccommands::TokenQueryCommand{token});
  // Fails while the token is being decoded and is never sent, which is why the peer has seen three
  // payloads and not four.
  auto badToken = client_.Call("com.vesk.test.main", "tokenQuery", vrpccommands::TokenQueryCommand{"not base64"});
  std::string out = capture.Text();

  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_EQ((*known)->Result(), "succ");
  // get_if gives null when the reply holds another kind of result, so the pointer is asserted
  // before use.
  const auto* user = std::get_if<vrpccommands::TokenQueryResult>((*known)->ResultStruct());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Uid, 1000u);
  EXPECT_EQ(user->IsAdmin, 1u);
  EXPECT_EQ(user->UserName, "alice");
  ASSERT_TRUE(unknown) << unknown.error().Text();
  // An unknown token is a completed call with result "fail" and a code, unlike the short reply
  // below, which is an error of the call itself.
  EXPECT_EQ((*unknown)->Result(), "fail");
  EXPECT_EQ((*unknown)->Errno(), 135168);
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().Text(), "token query reply too short: 3 bytes");
  ASSERT_FALSE(badToken);
  EXPECT_EQ(badToken.error().Text(), "invalid token data");

  std::lock_guard lock(mu);
  ASSERT_EQ(payloadsSeen.size(), 3u);
  // The service receives the decoded token, not its base64 text.
  for (const auto& p : payloadsSeen) EXPECT_EQ(p, "secret-token-1");
  // The token never reaches standard output, in either form.
  EXPECT_EQ(out.find("secret-token"), std::string::npos) << out;
  EXPECT_EQ(out.find(token), std::string::npos) << out;
}

TEST_F(VrpcClientTest, UnknownServiceIdDialsNothing) {
  // The id is looked up before any socket is touched, so the error names the id and no connection
  // is left behind.
  auto r = client_.Call("com.vesk.test.nosuch", "anything", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "VRPC service id 'com.vesk.test.nosuch' not found");
  EXPECT_EQ(vrpcbase::getConnection("com.vesk.test.nosuch"), nullptr);
}

// --- registration ---

const std::vector<std::string> kSevenServices = {"com.vesk.main",     "com.vesk.sysinfo",  "com.vesk.usersrv",
                                                 "com.vesk.filestor", "com.vesk.mountmgr", "com.vesk.imagesrv",
                                                 "com.vesk.resmon"};

// A broker that answers "apply" with the first `report` asked services (or
// with result "fail" when `report` is negative) and keeps what it was sent.
struct FakeBroker {
  // Handles one request per connection and then closes it. A count above the number of services
  // asked for is cut to that number.
  explicit FakeBroker(int report)
      : peer(kBrokerSocket, [this, report](int fd) {
          auto r = ReadJsonRequest(fd);
          if (!r) return;
          {
            // The request is stored before the reply goes out, so Seen() finds it once
            // ApplyPermission has returned. The lock ends with this block and is not held while
            // writing.
            std::lock_guard lock(mu);
            seen = *r;
          }
          std::string reqid = ReqidOf(r->data);
          if (report < 0) {
            WriteFull(fd, JsonReply(r->session, R"({"data":{"result":"fail","reqid":")" + reqid +
                                                    R"(","errno":1,"errmsg":"denied"}})"));
            return;
          }
          auto asked = nlohmann::json::parse(r->data)["data"]["services"];
          nlohmann::json list = nlohmann::json::array();
          for (int i = 0; i < report && i < static_cast<int>(asked.size()); ++i) {
            std::string id = asked[i];
            // com.vesk.main is reported with type 1 and the others with 0, so registration has to
            // carry over the type of each service.
            list.push_back({{"id", id}, {"name", id}, {"uds", "/run/vesk_app_cgi/" + id + ".sock"}, {"ip", ""},
                            {"token", ""}, {"type", id == "com.vesk.main" ? 1 : 0}});
          }
          WriteFull(fd, JsonReply(r->session, SuccEnvelope(reqid, ",\"data\":" + list.dump())));
        }) {}
  // Returns a copy made under the lock, so the caller can read it while the broker's thread goes
  // on.
  std::optional<vrpctest::JsonRequest> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::optional<vrpctest::JsonRequest> seen;
  // Declared last on purpose: its handler uses mu and seen, which must exist before it can run and
  // must outlive it. Members are built in this order and destroyed in reverse.
  TestPeer peer;
};

TEST_F(VrpcClientTest, ApplyPermissionChecksAppIdAndKeyBeforeDialling) {
  // No broker runs in this test. A check made after dialling would therefore show up as a dialling
  // error instead of the text expected here.
  struct Case {
    std::string appId, appKey, error;
  } cases[] = {
      {"com.vesk.photo2", kAppKey, "AppId format error"},
      {"com.vesk.Photo", kAppKey, "AppId format error"},
      {"com.vesk.ph oto", kAppKey, "AppId format error"},
      {"com.vesk.ph\xc3", kAppKey, "AppId format error"},  // cut UTF-8
      {"com.vesk.phÖto", kAppKey, "AppId format error"},
      {"org.vesk.photo", kAppKey, "AppId missing prefix 'com.vesk.'"},
      {"com.vesk", kAppKey, "AppId missing prefix 'com.vesk.'"},
      {kAppId, kAppKey.substr(0, 35), "AppKey format error"},
      {kAppId, kAppKey + "0", "AppKey format error"},
  };
  for (const auto& c : cases) {
    // The constructor accepts any id and key; the checks are made in ApplyPermission.
    vrpc::Client client(c.appId, c.appKey);
    auto r = client.ApplyPermission(kSevenServices);
    ASSERT_FALSE(r) << c.appId;
    EXPECT_EQ(r.error().Text(), c.error) << c.appId;
  }
  // Lower-case letters beyond ASCII and "-", "_" pass; with no broker the
  // dialling error is what comes back.
  vrpc::Client client("com.vesk.phöto-app_x", kAppKey);
  auto r = client.ApplyPermission(kSevenServices);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("dial unix /run/vesk_app_cgi/rpcbroker: connect: ", 0), 0u) << r.error().Text();
}

TEST_F(VrpcClientTest, ApplyPermissionRegistersWhatTheBrokerReports) {
  // All seven services asked for are reported, the one count that lets the call succeed.
  FakeBroker broker(7);
  auto r = client_.ApplyPermission(kSevenServices);
  ASSERT_TRUE(r) << r.error().Text();

  auto seen = broker.Seen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->appId, kAppId);
  EXPECT_EQ(seen->appKey, kAppKey);
  EXPECT_EQ(seen->uid, static_cast<uint32_t>(getuid()));
  // The whole text is compared, so the order of the keys and of the services matters too. The
  // request id is different each time and is taken from the request itself.
  std::string expected = R"({"data":{"req":"com.vesk.rpcbroker.apply","reqid":")" + ReqidOf(seen->data) +
                         R"(","pid":)" + std::to_string(getpid()) + R"(,"services":["com.vesk.main","com.vesk.sysinfo",)"
                         R"("com.vesk.usersrv","com.vesk.filestor","com.vesk.mountmgr","com.vesk.imagesrv",)"
                         R"("com.vesk.resmon"]}})";
  EXPECT_EQ(seen->data, expected);

  auto main = vrpcsrv::GetServiceInfo("com.vesk.main");
  ASSERT_TRUE(main);
  EXPECT_EQ(*main, (vrpcsrv::ServiceInfo{"com.vesk.main", "com.vesk.main", "/run/vesk_app_cgi/com.vesk.main.sock", "",
                                         "", 1}));
  EXPECT_EQ(vrpcsrv::GetServiceType("com.vesk.resmon"), 0u);
  // How a request is built follows the registered type: com.vesk.main came back with type 1, so
  // its requests are not marshalled as JSON.
  EXPECT_FALSE(vrpc::NewRequest("com.vesk.main", "tokenQuery")->NeedMarshal());
}

TEST_F(VrpcClientTest, ApplyPermissionFailures) {
  {
    // One service short fails the call, but those reported are registered all the same:
    // com.vesk.imagesrv is the sixth in the list and can be found afterwards.
    FakeBroker broker(6);
    auto r = client_.ApplyPermission(kSevenServices);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "not all services ready, request:7, received:6");
    EXPECT_TRUE(vrpcsrv::GetServiceInfo("com.vesk.imagesrv"));
  }
  // The next broker is a new peer on the same path, so no connection to the previous one may be
  // left for reuse.
  vrpcbase::ForgetConnectionsForTest();
  {
    FakeBroker broker(-1);
    vrpctest::StdoutCapture capture;
    auto r = client_.ApplyPermission(kSevenServices);
    std::string out = capture.Text();
    ASSERT_FALSE(r);
    // The caller gets a fixed text, while the broker's code and message go to standard output. The
    // application key must not appear there.
    EXPECT_EQ(r.error().Text(), "permission deny");
    EXPECT_NE(out.find("RpcResponse: result 'fail', reqid '"), std::string::npos) << out;
    EXPECT_NE(out.find("errno 1, errmsg 'denied'"), std::string::npos) << out;
    EXPECT_EQ(out.find(kAppKey), std::string::npos) << out;
  }
  vrpcbase::ForgetConnectionsForTest();
  {
    // Nothing listens on the broker's socket any more.
    auto r = client_.ApplyPermission(kSevenServices);
    ASSERT_FALSE(r);
    // The exact reason shows that the socket file went away with the last broker; a file left
    // without a listener would give a refused connection instead.
    EXPECT_EQ(r.error().Text(), "dial unix /run/vesk_app_cgi/rpcbroker: connect: No such file or directory");
  }
}

}  // namespace
