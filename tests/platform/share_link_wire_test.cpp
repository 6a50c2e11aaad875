// The share-link client's messages on the wire, against a gRPC peer that
// records the raw request bytes and answers bytes written by hand. The
// expected vectors follow the service's field table: tag = number << 3 |
// wire type (0 varint, 2 length-delimited), default values left out.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/util/share_link/share_link.h"
#include "hubconfig/config.h"
#include "hubtime/clock.h"

namespace share_link_wire_test {
namespace {

namespace sl = share_link;
using namespace std::string_literals;

constexpr const char* kAppName = "TestShareApp14";
constexpr uint32_t kUid = 1000;  // varint e8 07
constexpr std::chrono::seconds kSecond{1700000000};

// SignEntity {Sign: MD5("TestShareApp14`<ts>`"), Timestamp: <ts>} (no
// machine id can be read here): 0a 20 <32 hex> 12 0a <10 digits>, 46 bytes.
const std::string kSignAt0 = "\x0a\x20"s "0608f61b885552bdddc17f18ffacd4bc" "\x12\x0a" "1700000000";
const std::string kSignAt1 = "\x0a\x20"s "a230129f75fcbcaac5300fd52a991186" "\x12\x0a" "1700000001";
const std::string kSucc = "\x0a\x04succ"s;  // Result "succ"

std::string Bytes(grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Records every call's path and request bytes; answers each method with the
// bytes set for it ("succ" alone by default).
class Recorder final : public grpc::CallbackGenericService {
 public:
  struct Call {
    std::string method, body;
  };
  void Answer(const std::string& method, std::string reply) {
    std::lock_guard lock(mu_);
    replies_[method] = std::move(reply);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(this, ctx->method());
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(Recorder* owner, std::string method) : owner_(owner), method_(std::move(method)) { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      grpc::Slice reply(owner_->Record(method_, Bytes(in_)));
      out_ = grpc::ByteBuffer(&reply, 1);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    Recorder* owner_;
    std::string method_;
    grpc::ByteBuffer in_, out_;
  };

  std::string Record(const std::string& method, std::string body) {
    std::lock_guard lock(mu_);
    calls_.push_back({method, std::move(body)});
    auto it = replies_.find(method);
    return it == replies_.end() ? kSucc : it->second;
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> replies_;
};

class ShareLinkWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hubconfig::ResetForTest();
    hubconfig::SetForTest(sl::kAppNameSetting, kAppName);
    hubtime::SetNowForTest(std::chrono::system_clock::time_point(kSecond + std::chrono::milliseconds(200)));
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix://"s + sl::kSocket, grpc::InsecureServerCredentials());
    builder.RegisterCallbackGenericService(&recorder_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    sl::initClient();
  }
  void TearDown() override {
    server_->Shutdown();
    hubtime::SetNowForTest(std::nullopt);
    hubconfig::ResetForTest();
  }

  Recorder recorder_;
  std::unique_ptr<grpc::Server> server_;
  sl::CallContext ctx_;
};

TEST_F(ShareLinkWireTest, RequestsAreTheFieldTablesBytes) {
  const std::vector<std::string> three = {"a", "b", "c"}, none = {};
  req::SetShareLinkReq create;
  create.Name = "trip";
  create.MaxAccess = 5;
  create.Password = "pw";
  req::SetShareLinkReq update;
  update.ValidTo = 1900000000;
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::string method, body;
  };
  const std::vector<Case> cases = {
      {"CreateLink", [&] { return sl::CreateLink(ctx_, kUid, create).has_value(); }, "/SharelinkSrv/CreateLink",
       // Name "trip", MaxAccess 5, Passwd "pw", Type 2, Uid 1000, Sign; no Id, no ValidTo.
       "\x12\x04trip" "\x18\x05" "\x2a\x02pw" "\x30\x02" "\x38\xe8\x07" "\x42\x2e"s + kSignAt0},
      {"UpdateLink", [&] { return sl::UpdateLink(ctx_, kUid, "abc", update).has_value(); },
       "/SharelinkSrv/UpdateLink",
       // Id "abc", ValidTo 1900000000, Type 2, Uid 1000, Sign; empty name and password left out.
       "\x0a\x03" "abc" "\x20\x80\xe6\xfe\x89\x07" "\x30\x02" "\x38\xe8\x07" "\x42\x2e"s + kSignAt0},
      {"GetLink", [&] { return sl::GetLink(ctx_, kUid, "abc").has_value(); }, "/SharelinkSrv/GetLink",
       "\x0a\x03" "abc" "\x30\x02" "\x38\xe8\x07" "\x42\x2e"s + kSignAt0},
      {"ListLinkByIds", [&] { return sl::ListLinkByIds(ctx_, kUid, three).has_value(); }, "/SharelinkSrv/ListLink",
       // PageSzie 3 and no Page; Uid is field 6 and Type field 7 here; Sign 12, IdList 13.
       "\x10\x03" "\x30\xe8\x07" "\x38\x02" "\x62\x2e"s + kSignAt0 + "\x6a\x01" "a" "\x6a\x01" "b" "\x6a\x01" "c"},
      {"DeleteLink without ids", [&] { return sl::DeleteLink(ctx_, kUid, none).has_value(); },
       "/SharelinkSrv/RemoveLink", "\x12\x2e"s + kSignAt0 + "\x18\xe8\x07"},
      {"GetDefaultLink", [&] { return sl::GetDefaultLink(ctx_).has_value(); }, "/SharelinkSrv/GetDefaultLink",
       ""},  // the empty message: nothing signed
  };
  for (const auto& c : cases) {
    const size_t before = recorder_.Calls().size();
    ASSERT_TRUE(c.call()) << c.what;
    const auto calls = recorder_.Calls();
    ASSERT_EQ(before + 1, calls.size()) << c.what;
    EXPECT_EQ(c.method, calls.back().method) << c.what;
    EXPECT_EQ(c.body, calls.back().body) << c.what;
  }
}

TEST_F(ShareLinkWireTest, CallsInOneSecondCarryOneTimestampAndSign) {
  ASSERT_TRUE(sl::GetLink(ctx_, kUid, "abc"));
  hubtime::SetNowForTest(std::chrono::system_clock::time_point(kSecond + std::chrono::milliseconds(999)));
  ASSERT_TRUE(sl::GetLink(ctx_, kUid, "abc"));
  hubtime::SetNowForTest(std::chrono::system_clock::time_point(kSecond + std::chrono::seconds(1)));
  ASSERT_TRUE(sl::GetLink(ctx_, kUid, "abc"));
  const auto calls = recorder_.Calls();
  ASSERT_EQ(3u, calls.size());
  const std::string head = "\x0a\x03" "abc" "\x30\x02" "\x38\xe8\x07" "\x42\x2e"s;
  EXPECT_EQ(head + kSignAt0, calls[0].body);
  EXPECT_EQ(calls[0].body, calls[1].body);
  EXPECT_EQ(head + kSignAt1, calls[2].body) << "the next second signs anew";
}

TEST_F(ShareLinkWireTest, RepliesWithUnknownFieldsDecode) {
  // Link {Id "abc", Name "trip", Passwd "pw", CreatedTime 7, unknown 20
  // (varint 5), unknown 21 ("xyz")}: 26 bytes; then an unknown fixed32
  // field 9 after Data.
  const std::string link = "\x0a\x03" "abc" "\x12\x04" "trip" "\x32\x02" "pw" "\x50\x07" "\xa0\x01\x05" "\xaa\x01\x03" "xyz"s;
  ASSERT_EQ(26u, link.size());
  recorder_.Answer("/SharelinkSrv/GetLink", kSucc + "\x2a\x1a" + link + "\x4d\x01\x02\x03\x04");
  auto got = sl::GetLink(ctx_, kUid, "abc");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ("abc", (*got)->ShareId);
  EXPECT_EQ("trip", (*got)->Name);
  EXPECT_EQ("pw", (*got)->Password);
  EXPECT_EQ(7, (*got)->CreateTime);

  // ListLinkPage {Total 2, List [{Id "y"}, {Id "x"}]}: the service's order is kept.
  recorder_.Answer("/SharelinkSrv/ListLink", kSucc + "\x2a\x0c" "\x08\x02" "\x12\x03\x0a\x01" "y" "\x12\x03\x0a\x01" "x");
  const std::vector<std::string> ids = {"x", "y"};
  auto listed = sl::ListLinkByIds(ctx_, kUid, ids);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(2u, listed->Links.size());
  EXPECT_EQ("y", listed->Links[0].ShareId);
  EXPECT_EQ("x", listed->Links[1].ShareId);

  // "succ" with a DefaultLink {DefaultLink "https://s"}.
  recorder_.Answer("/SharelinkSrv/GetDefaultLink", kSucc + "\x2a\x0b\x0a\x09https://s");
  auto base = sl::GetDefaultLink(ctx_);
  ASSERT_TRUE(base);
  EXPECT_EQ("https://s", *base);
}

TEST_F(ShareLinkWireTest, AReplyThatIsNotTheMessageIsAnError) {
  // A length prefix that runs past the end of the reply.
  recorder_.Answer("/SharelinkSrv/GetLink", "\x0a\x40succ"s);
  auto got = sl::GetLink(ctx_, kUid, "abc");
  ASSERT_FALSE(got);
  // gRPC reports a reply it cannot parse as a status of its own choosing.
  EXPECT_EQ(0u, got.error().Text().find("rpc error: code = ")) << got.error().Text();
}

// A peer that takes the connection and closes it mid-call.
TEST(ShareLinkPeerTest, APeerClosingMidCallIsATransportError) {
  hubconfig::ResetForTest();
  hubconfig::SetForTest(sl::kAppNameSetting, kAppName);
  unlink(sl::kSocket);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sl::kSocket, sizeof(addr.sun_path) - 1);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(listener, 8));
  std::thread peer([listener] {
    // Reads the client's first bytes (its connection preface), then hangs up.
    int fd = accept(listener, nullptr, nullptr);
    char buf[64];
    if (fd >= 0 && read(fd, buf, sizeof(buf)) > 0) close(fd);
  });
  sl::initClient();
  auto got = sl::GetLink({}, kUid, "abc");
  peer.join();
  close(listener);
  ASSERT_FALSE(got);
  EXPECT_EQ(0u, got.error().Text().find("rpc error: code = Unavailable")) << got.error().Text();
  hubconfig::ResetForTest();
}

}  // namespace
}  // namespace share_link_wire_test
