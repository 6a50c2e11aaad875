// The HTTP client kit against a server that records what arrived: what goes
// out on the wire (headers as given, nothing libcurl would add on its own,
// bodies whole), where connections go (the unix socket whatever the host,
// the address source's addresses in order), connection reuse, and how
// failures before and after an answer's head come back.
#include "hubhttp/curl_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubutils/fd/unique_fd.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"

namespace {

using hubhttp::CurlTransport;
using hubhttp::CurlTransportOptions;
using hubhttp::Request;
using testproc::RecordingServer;

class FailingBody : public hubhttp::BodyReader {
 public:
  hubmodel::Result<std::string> ReadAll() override { return hubmodel::Fail(hubmodel::Error("disk gone")); }
};

Request Make(std::string method, std::string url, hubhttp::Headers headers = {}, const char* body = nullptr) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  if (body) r.body = hubhttp::StringBody(body);
  return r;
}

TEST(HubHttpTest, UnixSocketTakesEveryHostAndSendsOnlyWhatWasGiven) {
  testproc::TempDir dir;
  RecordingServer server;
  server.SetHandler([](hubweb::Context& c) {
    c.SetHeader("X-Answer", "yes");
    c.Data(201, "application/json", "{\"ok\":1}");
  });
  server.StartUnix(dir / "peer.sock");
  CurlTransportOptions o;
  o.unix_socket = dir / "peer.sock";
  o.compression = false;
  CurlTransport t(o);

  const std::string body = R"({"b":2,"a":[1,2,3]})";
  auto post = Make("POST", "http://unix/api/v1/x?y=1", {{"app-name", "vesk-photos"}, {"Content-Type", "application/json"}},
                   body.c_str());
  auto r = t.RoundTrip(post);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  ASSERT_TRUE(r->Body());
  EXPECT_EQ(*r->Body(), "{\"ok\":1}");
  ASSERT_NE(hubhttp::GetHeader(r->headers, "x-answer"), nullptr);
  EXPECT_EQ(*hubhttp::GetHeader(r->headers, "x-answer"), "yes");

  auto get = Make("GET", "http://some.other.host/p//q");
  ASSERT_TRUE(t.RoundTrip(get));
  auto put = Make("PUT", "http://unix/z");
  ASSERT_TRUE(t.RoundTrip(put));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/x?y=1");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].Header("app-name"), "vesk-photos");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[0].Header("host"), "unix");
  // The raw target goes out as written: a double slash is not cleaned.
  EXPECT_EQ(seen[1].target, "/p//q");
  EXPECT_EQ(seen[1].Header("host"), "some.other.host");
  EXPECT_EQ(seen[2].method, "PUT");
  for (const auto& s : seen) {
    EXPECT_EQ(s.HeaderCount("accept"), 0u) << s.target;
    EXPECT_EQ(s.HeaderCount("expect"), 0u) << s.target;
    EXPECT_EQ(s.HeaderCount("accept-encoding"), 0u) << s.target;
  }
  EXPECT_EQ(seen[1].HeaderCount("content-type"), 0u);
  EXPECT_EQ(seen[2].HeaderCount("content-type"), 0u);
}

TEST(HubHttpTest, KeepAliveReusesOneConnectionAndDisablingItDoesNot) {
  RecordingServer server;
  server.StartTcp();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/k";
  for (bool keep : {true, false}) {
    CurlTransportOptions o;
    o.disable_keep_alives = !keep;
    CurlTransport t(o);
    for (int i = 0; i < 3; ++i) {
      auto req = Make("GET", url);
      ASSERT_TRUE(t.RoundTrip(req));
    }
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].remote, seen[1].remote);
  EXPECT_EQ(seen[1].remote, seen[2].remote);
  EXPECT_NE(seen[3].remote, seen[4].remote);
  EXPECT_NE(seen[4].remote, seen[5].remote);
  EXPECT_EQ(seen[4].Header("connection"), "close");
}

TEST(HubHttpTest, ConcurrentRequestsShareThePool) {
  RecordingServer server;
  server.StartTcp();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/c";
  CurlTransport t({});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto req = Make("POST", url, {}, "x");
        auto r = t.RoundTrip(req);
        if (r && r->status == 200) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(server.Requests().size(), 160u);
}

// A full host makes its next request wait for a slot and leaves other hosts
// alone. The held requests stay in the handler until the test lets them go.
TEST(HubHttpTest, PerHostLimitHoldsBackThatHostOnly) {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0, peak = 0;
  bool release = false;
  RecordingServer busy, other;
  busy.SetHandler([&](hubweb::Context& ctx) {
    std::unique_lock lock(mu);
    peak = std::max(peak, ++held);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --held;
    ctx.String(200, "");
  });
  busy.StartTcp();
  other.StartTcp();
  CurlTransportOptions o;
  o.max_conns_per_host = 2;
  CurlTransport t(o);
  const std::string busy_url = "http://127.0.0.1:" + std::to_string(busy.Port()) + "/b";
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto req = Make("GET", busy_url);
      if (auto r = t.RoundTrip(req); r && r->status == 200) ++done;
    });
  }
  auto let_go = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    for (auto& th : threads) th.join();
  };
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return held == 2; })) {
      lock.unlock();
      let_go();
      FAIL() << "two requests never reached the server together";
    }
  }
  auto req = Make("GET", "http://127.0.0.1:" + std::to_string(other.Port()) + "/o");
  auto r = t.RoundTrip(req);
  EXPECT_TRUE(r && r->status == 200) << "another host is served while the first is full";
  EXPECT_EQ(busy.Requests().size(), 2u) << "the third request waits for a slot";
  let_go();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(busy.Requests().size(), 3u);
}

TEST(HubHttpTest, AddressSourceDecidesWhereNamedHostsConnect) {
  RecordingServer server;
  server.StartTcp();
  const std::string port = std::to_string(server.Port());
  std::vector<std::string> asked;
  std::vector<std::string> give;
  CurlTransportOptions o;
  o.address_source = [&](const std::string& host) -> hubmodel::Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "broken.test") return hubmodel::Fail(hubmodel::Error("failed to resolve domain broken.test"));
    return give;
  };
  CurlTransport t(o);

  // 127.0.0.3 has nothing on the port: the refusal falls to the next address.
  give = {"127.0.0.3", "127.0.0.1"};
  auto req = Make("GET", "http://svc.test:" + port + "/a");
  auto r = t.RoundTrip(req);
  ASSERT_TRUE(r) << r.error().Text();
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("host"), "svc.test:" + port);

  give = {"127.0.0.3"};
  auto refused = Make("GET", "http://other.test:" + port + "/a");
  auto bad = t.RoundTrip(refused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unable to connect to other.test:" + port);

  auto unresolved = Make("GET", "http://broken.test/a");
  auto err = t.RoundTrip(unresolved);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "failed to resolve domain broken.test");

  auto literal = Make("GET", "http://127.0.0.1:" + port + "/ip");
  ASSERT_TRUE(t.RoundTrip(literal));
  EXPECT_EQ(asked, (std::vector<std::string>{"svc.test", "other.test", "broken.test"}));
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HubHttpTest, UnreadableBodyFailsBeforeAnythingIsSent) {
  RecordingServer server;
  server.StartTcp();
  CurlTransport t({});
  Request req = Make("POST", "http://127.0.0.1:" + std::to_string(server.Port()) + "/b");
  req.body = std::make_shared<FailingBody>();
  auto r = t.RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk gone");
  EXPECT_TRUE(server.Requests().empty());
}

// A peer that answers with a head promising more body than it sends, then
// closes; or closes without any answer.
TEST(HubHttpTest, PeerClosingMidReplyIsABodyErrorAndBeforeTheHeadATransportError) {
  hubutils::fd::UniqueFd lfd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(lfd.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(lfd.Get(), 4), 0);
  std::thread peer([&] {
    const char* answers[] = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", ""};
    for (const char* answer : answers) {
      hubutils::fd::UniqueFd c(::accept(lfd.Get(), nullptr, nullptr));
      char buf[4096];
      (void)::read(c.Get(), buf, sizeof buf);
      (void)::write(c.Get(), answer, std::strlen(answer));
    }
  });
  CurlTransport t({});
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/m";
  auto first = Make("GET", url);
  auto r = t.RoundTrip(first);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->Body());
  auto second = Make("GET", url);
  auto none = t.RoundTrip(second);
  peer.join();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("GET " + url + ": ")) << none.error().Text();
}

TEST(HubHttpTest, HeaderHelpers) {
  EXPECT_EQ(hubhttp::CanonicalHeaderKey("x-nas-id"), "X-Nas-Id");
  EXPECT_EQ(hubhttp::CanonicalHeaderKey("AUTHX"), "Authx");
  EXPECT_EQ(hubhttp::CanonicalHeaderKey("content-TYPE"), "Content-Type");
  hubhttp::Headers h{{"authx", "old"}, {"A", "1"}, {"AUTHX", "older"}};
  hubhttp::SetHeader(h, "Authx", "new");
  EXPECT_EQ(hubhttp::HeaderValues(h, "authx"), std::vector<std::string>{"new"});
  EXPECT_EQ(h.size(), 2u);
}

TEST(HubHttpTest, SplitUrlKeepsPathAndQueryAsSent) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
  } cases[] = {
      {"http://geo.test//api/v1/regeo?lat=1&lon=2", "geo.test", "80", "//api/v1/regeo", "lat=1&lon=2"},
      {"https://geo.test", "geo.test", "443", "/", ""},
      {"http://[::1]:8080/a/../b%20c", "[::1]", "8080", "/a/../b%20c", ""},
      {"http://unix/x?", "unix", "80", "/x", ""},
  };
  for (const auto& c : cases) {
    auto u = hubhttp::SplitUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
    EXPECT_EQ(u->query, c.query) << c.url;
  }
  EXPECT_FALSE(hubhttp::SplitUrl("no scheme here"));
}

}  // namespace
