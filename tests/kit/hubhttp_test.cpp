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

#include "hubtime/clock.h"
#include "hubutils/fd/unique_fd.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"

namespace {

using hubhttp::CurlTransport;
using hubhttp::CurlTransportOptions;
using hubhttp::Request;
using testproc::RecordingServer;

// A body whose read fails, for the case where a request cannot be put together.
class FailingBody : public hubhttp::BodyReader {
 public:
  hubmodel::Result<std::string> ReadAll() override { return hubmodel::Fail(hubmodel::Error("disk gone")); }
};

// A listening socket on a free loopback port, `addr` its address; an invalid
// descriptor when any step fails.
hubutils::fd::UniqueFd ListenOnLoopback(sockaddr_in& addr) {
  hubutils::fd::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  addr = {};
  // The port stays 0, so bind picks a free one.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The order matters: getsockname can report the chosen port only after bind, and it writes that
  // port back into addr for the caller to build URLs from. The || chain stops at the first step
  // that fails.
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd.Get(), 4) != 0) {
    return hubutils::fd::UniqueFd();
  }
  return fd;
}

// A null body leaves the request without one, while "" attaches an empty body. The two are
// different requests, and the pooled connection test sends both.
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
  // Turned off so that no Accept-Encoding header is expected on the wire.
  o.compression = false;
  CurlTransport t(o);

  const std::string body = R"({"b":2,"a":[1,2,3]})";
  auto post = Make("POST", "http://unix/api/v1/x?y=1", {{"app-name", "vesk-photos"}, {"Content-Type", "application/json"}},
                   body.c_str());
  auto r = t.RoundTrip(post);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  // Body() is a result of its own, separate from the one RoundTrip gives, so it is checked before
  // it is read.
  ASSERT_TRUE(r->Body());
  EXPECT_EQ(*r->Body(), "{\"ok\":1}");
  // The lookup ignores case: the server set X-Answer.
  ASSERT_NE(hubhttp::GetHeader(r->headers, "x-answer"), nullptr);
  EXPECT_EQ(*hubhttp::GetHeader(r->headers, "x-answer"), "yes");

  // The host in the URL does not pick the peer here. The request still goes to the socket, and the
  // name shows up only in the Host header.
  auto get = Make("GET", "http://some.other.host/p//q");
  ASSERT_TRUE(t.RoundTrip(get));
  auto put = Make("PUT", "http://unix/z");
  ASSERT_TRUE(t.RoundTrip(put));

  auto seen = server.Requests();
  // Stops here on a wrong count, since the checks below index into the list.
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
  // libcurl sends Accept by default and may add Expect to requests with a body, so their absence
  // shows that the transport suppresses them.
  for (const auto& s : seen) {
    EXPECT_EQ(s.HeaderCount("accept"), 0u) << s.target;
    EXPECT_EQ(s.HeaderCount("expect"), 0u) << s.target;
    EXPECT_EQ(s.HeaderCount("accept-encoding"), 0u) << s.target;
  }
  // Neither the GET nor the PUT was given a content type, so none may appear.
  EXPECT_EQ(seen[1].HeaderCount("content-type"), 0u);
  EXPECT_EQ(seen[2].HeaderCount("content-type"), 0u);
}

// The server tells connections apart by the client address it records. Requests 0 to 2 come from
// the transport that keeps connections, 3 to 5 from the one that does not.
TEST(HubHttpTest, KeepAliveReusesOneConnectionAndDisablingItDoesNot) {
  RecordingServer server;
  server.StartTcp();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/k";
  for (bool keep : {true, false}) {
    CurlTransportOptions o;
    o.disable_keep_alives = !keep;
    // A new transport for each pass, so the second one cannot find a connection left over from the
    // first.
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
  // Only neighbouring requests are compared, because a client port may be used again later.
  EXPECT_NE(seen[3].remote, seen[4].remote);
  EXPECT_NE(seen[4].remote, seen[5].remote);
  // With keep-alive disabled the request also tells the server so in its Connection header.
  EXPECT_EQ(seen[4].Header("connection"), "close");
}

// Eight threads send 20 requests each through one transport. All 160 must be answered with 200 and
// recorded by the server.
TEST(HubHttpTest, ConcurrentRequestsShareThePool) {
  RecordingServer server;
  server.StartTcp();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/c";
  CurlTransport t({});
  // Atomic because all the threads add to it; they record no failures themselves, and the total is
  // checked after the join.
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

// A pooled handle is not reset between requests: each request sets all it
// needs, and nothing of the one before (method, body, headers, time-out)
// reaches the next over the same connection.
TEST(HubHttpTest, PooledConnectionCarriesNothingOfThePreviousRequest) {
  RecordingServer server;
  server.SetHandler([](hubweb::Context& ctx) {
    // Sleeps longer than the 1000 ms time-out of the first step. If that time-out stuck to the
    // handle, this later request, which sets none, would fail.
    if (ctx.Path() == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ctx.String(200, "ok");
  });
  server.StartTcp();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
  CurlTransport t({});
  struct Step {
    const char* method;
    const char* path;
    const char* body;  // null: none
    hubhttp::Headers headers;
    // The steps that leave this as {} get zero, and the slow step shows that zero does not cut a
    // 1500 ms answer short.
    std::chrono::milliseconds timeout;
  } steps[] = {
      {"POST", "/1", "abc", {{"X-One", "1"}, {"Content-Type", "text/plain"}}, std::chrono::milliseconds(1000)},
      {"HEAD", "/2", nullptr, {}, {}},
      {"PUT", "/3", "put", {}, {}},
      {"DELETE", "/4", nullptr, {}, {}},
      {"GET", "/slow", nullptr, {}, {}},
      {"POST", "/6", "", {}, {}},
      {"GET", "/7", nullptr, {}, {}},
  };
  for (const Step& step : steps) {
    auto req = Make(step.method, url + step.path, step.headers, step.body);
    req.timeout = step.timeout;
    auto r = t.RoundTrip(req);
    ASSERT_TRUE(r) << step.path << ": " << r.error().Text();
    EXPECT_EQ(r->status, 200) << step.path;
    // The handler writes "ok" for HEAD too, but an answer to HEAD carries no body.
    EXPECT_EQ(r->body, std::string_view(step.method) == "HEAD" ? "" : "ok") << step.path;
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), std::size(steps));
  for (size_t i = 0; i < seen.size(); ++i) {
    const Step& step = steps[i];
    EXPECT_EQ(seen[i].method, step.method) << step.path;
    EXPECT_EQ(seen[i].target, step.path);
    EXPECT_EQ(seen[i].body, step.body ? step.body : "") << step.path;
    EXPECT_EQ(seen[i].HeaderCount("x-one"), i == 0 ? 1u : 0u) << step.path;
    EXPECT_EQ(seen[i].Header("content-type"), i == 0 ? "text/plain" : "") << step.path;
    // Reuse is what gives the test its meaning: over separate connections nothing could have been
    // carried along.
    EXPECT_EQ(seen[i].remote, seen[0].remote) << step.path << " came over another connection";
  }
}

// Requests whose handler holds them until the test lets each one go by its
// path; any other path is answered at once.
class HeldRequests {
 public:
  // The handler keeps a pointer to this object, so the object must stay alive while the server can
  // still run requests.
  explicit HeldRequests(RecordingServer& server) {
    server.SetHandler([this](hubweb::Context& ctx) {
      if (ctx.Path().starts_with("/hold/")) {
        std::unique_lock lock(mu_);
        // Paths are never removed from this list, so the count covers the whole test and not just
        // the requests held at the moment.
        held_.push_back(ctx.Path());
        cv_.notify_all();
        // A release is remembered, so one that comes before its request still lets it through. The
        // check also filters the shared wake-ups: releasing /hold/a wakes b as well, which then
        // goes back to sleep.
        cv_.wait(lock, [&] { return std::count(released_.begin(), released_.end(), ctx.Path()) > 0; });
      }
      ctx.String(200, "");
    });
  }
  // Waits (at most 20 s) until `n` requests have been held in all.
  bool WaitHeld(size_t n) {
    // The predicate is checked before sleeping, so requests already held are not missed. False
    // means the time ran out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.size() >= n; });
  }
  void Release(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      released_.push_back(path);
    }
    // Notified after the lock is dropped, so a woken handler need not wait for this thread to give
    // up the mutex.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> held_, released_;
};

// The client address each recorded request with `path` came from, in order.
std::vector<std::string> Remotes(const RecordingServer& server, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) {
    // The whole target is compared, query included.
    if (r.target == path) out.push_back(r.remote);
  }
  return out;
}

// Connections in use do not count against max_idle: with one request still
// running, the one that just finished stays open for the next request. Once
// both are idle, only the most recently used is kept.
TEST(HubHttpTest, IdleLimitCountsOnlyIdleConnections) {
  RecordingServer server;
  HeldRequests held(server);
  server.StartTcp();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  CurlTransportOptions o;
  o.max_idle = 1;
  CurlTransport t(o);
  auto get = [&](const std::string& path) {
    auto req = Make("GET", base + path);
    auto r = t.RoundTrip(req);
    return r && r->status == 200;
  };
  // The path is captured by value because the parameter is gone by the time the thread runs; get
  // lives in the test body, which joins the threads.
  auto in_thread = [&](std::string path) { return std::thread([&get, path] { EXPECT_TRUE(get(path)) << path; }); };

  std::thread a = in_thread("/hold/a"), b = in_thread("/hold/b");
  ASSERT_TRUE(held.WaitHeld(2));
  held.Release("/hold/a");
  // Waits for the request to end, so that a's connection is back in the pool before /quick looks
  // for one.
  a.join();
  EXPECT_TRUE(get("/quick"));
  held.Release("/hold/b");
  // Fixes the order in which the two become idle: a's connection was last used by the first
  // /quick, b's just now.
  b.join();
  EXPECT_TRUE(get("/quick"));

  std::thread c = in_thread("/hold/c"), d = in_thread("/hold/d");
  // Four in all: a and b still count, so this waits until c and d are both held. Being held
  // together, they need two connections.
  ASSERT_TRUE(held.WaitHeld(4));
  held.Release("/hold/c");
  held.Release("/hold/d");
  c.join();
  d.join();

  // The records are read once all requests are over; at(0) throws if a path never reached the
  // server, where an index would read past the end.
  const std::string conn_a = Remotes(server, "/hold/a").at(0), conn_b = Remotes(server, "/hold/b").at(0);
  ASSERT_NE(conn_a, conn_b);
  EXPECT_EQ(Remotes(server, "/quick"), (std::vector<std::string>{conn_a, conn_b}))
      << "the idle connection is reused while another runs, then the most recently used one";
  std::vector<std::string> later = {Remotes(server, "/hold/c").at(0), Remotes(server, "/hold/d").at(0)};
  // Which of the two threads gets the kept connection depends on timing, so only the number is
  // checked.
  EXPECT_EQ(std::count(later.begin(), later.end(), conn_b), 1) << "the kept connection serves one of them";
  EXPECT_EQ(std::count(later.begin(), later.end(), conn_a), 0) << "the longest idle one was closed";
}

// An idle connection past its lifetime (by the kit's clock) is not reused;
// each host gets its own connection back.
TEST(HubHttpTest, IdleConnectionsExpireAndStayWithTheirHost) {
  // The frozen clock makes idle time exact. The connections are used at 0 s and 1 s and again at 3
  // s: one second idle is within the limit of 2, and two seconds idle already counts as expired.
  hubtime::SetNowForTest(std::chrono::system_clock::now());
  RecordingServer x, y;
  x.StartTcp();
  y.StartTcp();
  CurlTransportOptions o;
  o.idle_timeout = std::chrono::seconds(2);
  CurlTransport t(o);
  auto get = [&](const RecordingServer& server, const char* path) {
    auto req = Make("GET", "http://127.0.0.1:" + std::to_string(server.Port()) + path);
    auto r = t.RoundTrip(req);
    EXPECT_TRUE(r && r->status == 200) << path;
  };
  get(x, "/1");
  get(y, "/1");
  hubtime::AdvanceForTest(std::chrono::seconds(1));
  get(x, "/2");
  get(y, "/2");
  hubtime::AdvanceForTest(std::chrono::seconds(2));
  get(x, "/3");
  // Puts the real clock back before the checks, since a failed ASSERT leaves the test at once and
  // would keep the clock frozen for later tests.
  hubtime::SetNowForTest(std::nullopt);

  auto rx = Remotes(x, "/1"), ry = Remotes(y, "/1");
  // Both servers share an IP address and differ only in port, so the pool has to tell hosts apart
  // by port as well.
  EXPECT_EQ(Remotes(x, "/2"), rx);
  EXPECT_EQ(Remotes(y, "/2"), ry);
  ASSERT_EQ(Remotes(x, "/3").size(), 1u);
  EXPECT_NE(Remotes(x, "/3")[0], rx.at(0)) << "idle for 2 s: a new connection";
}

// A request waiting for the host's only slot gets the connection the
// previous one just finished with.
TEST(HubHttpTest, OneSlotPerHostRunsOverOneConnection) {
  RecordingServer server;
  server.StartTcp();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/s";
  CurlTransportOptions o;
  // Four threads compete for a single slot, so their 40 requests must queue up and follow one
  // another over one connection.
  o.max_conns_per_host = 1;
  CurlTransport t(o);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto req = Make("GET", url);
        EXPECT_TRUE(t.RoundTrip(req));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto remotes = Remotes(server, "/s");
  ASSERT_EQ(remotes.size(), 40u);
  // All 40 records must show the address of the first, so handing the slot on never opens a second
  // connection.
  EXPECT_EQ(std::count(remotes.begin(), remotes.end(), remotes[0]), 40);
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
    // Counts this request in and keeps the highest number seen at once, all under the lock.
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
  // Both ways out of the test use this, because destroying a thread that has not been joined ends
  // the program. The flag is set under the lock so that no handler can miss it between its check
  // and its sleep.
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
      // let_go takes the same mutex, so calling it with the lock held would deadlock.
      lock.unlock();
      let_go();
      FAIL() << "two requests never reached the server together";
    }
  }
  auto req = Make("GET", "http://127.0.0.1:" + std::to_string(other.Port()) + "/o");
  auto r = t.RoundTrip(req);
  EXPECT_TRUE(r && r->status == 200) << "another host is served while the first is full";
  // The server lists a request while its handler is still running, so the two held ones are
  // already counted here.
  EXPECT_EQ(busy.Requests().size(), 2u) << "the third request waits for a slot";
  let_go();
  EXPECT_EQ(done.load(), 3);
  // A peak of 2 shows that the third request entered the handler only after another had left it.
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(busy.Requests().size(), 3u);
}

// The source is asked once for each named host, its addresses are tried in order, and its own
// error is passed on. A host written as an IP address skips it.
TEST(HubHttpTest, AddressSourceDecidesWhereNamedHostsConnect) {
  RecordingServer server;
  server.StartTcp();
  const std::string port = std::to_string(server.Port());
  // Declared before the transport and captured by reference, so each request sees the current
  // value of give and the test can check which hosts were asked.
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
  // The Host header keeps the name from the URL, not the address that answered.
  EXPECT_EQ(seen[0].Header("host"), "svc.test:" + port);

  // A different host name, so that no connection left from svc.test can serve this request.
  give = {"127.0.0.3"};
  auto refused = Make("GET", "http://other.test:" + port + "/a");
  auto bad = t.RoundTrip(refused);
  ASSERT_FALSE(bad);
  // The error names the host and port from the URL, not the address that refused.
  EXPECT_EQ(bad.error().Text(), "unable to connect to other.test:" + port);

  auto unresolved = Make("GET", "http://broken.test/a");
  auto err = t.RoundTrip(unresolved);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "failed to resolve domain broken.test");

  auto literal = Make("GET", "http://127.0.0.1:" + port + "/ip");
  ASSERT_TRUE(t.RoundTrip(literal));
  EXPECT_EQ(asked, (std::vector<std::string>{"svc.test", "other.test", "broken.test"}));
  // Only /a and /ip arrived; the refused and the unresolved request never reached the server.
  EXPECT_EQ(server.Requests().size(), 2u);
}

// A pooled handle whose connection the peer closed connects again to the
// addresses the source gives for that request, not to those of an earlier one.
TEST(HubHttpTest, PooledHandleReconnectsWhereTheSourceSaysNow) {
  sockaddr_in addr{};
  hubutils::fd::UniqueFd lfd = ListenOnLoopback(addr);
  ASSERT_TRUE(lfd.Valid());
  // Two connections, one answer each, closed after it with no word that it will be.
  std::thread peer([&] {
    for (int i = 0; i < 2; ++i) {
      hubutils::fd::UniqueFd c(::accept(lfd.Get(), nullptr, nullptr));
      char buf[4096];
      (void)::read(c.Get(), buf, sizeof buf);
      // There is no "Connection: close", so the client has reason to keep the connection, which
      // the peer closes at the end of the loop body.
      const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)::write(c.Get(), answer, std::strlen(answer));
    }
  });
  std::vector<std::string> give;
  CurlTransportOptions o;
  o.address_source = [&](const std::string&) -> hubmodel::Result<std::vector<std::string>> { return give; };
  CurlTransport t(o);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  auto get = [&](std::vector<std::string> addresses) {
    // The source reads this variable anew for each request, so the list given here applies from
    // this request on.
    give = std::move(addresses);
    auto req = Make("GET", "http://svc.test:" + port + "/r");
    // Bounds a request that the peer would never answer.
    req.timeout = std::chrono::seconds(5);
    return t.RoundTrip(req);
  };
  auto first = get({"127.0.0.1"});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->body, "ok");
  // Nothing listens on 127.0.0.3.
  auto moved = get({"127.0.0.3"});
  EXPECT_FALSE(moved) << "reached the peer at the address of the request before";
  if (!moved) {
    EXPECT_EQ(moved.error().Text(), "unable to connect to svc.test:" + port);
  }
  auto back = get({"127.0.0.1"});
  // Joined before the ASSERT, which could leave the function while the thread is still joinable.
  peer.join();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->body, "ok");
}

// The body's own error comes back unchanged, and the server records no request at all.
TEST(HubHttpTest, UnreadableBodyFailsBeforeAnythingIsSent) {
  RecordingServer server;
  server.StartTcp();
  CurlTransport t({});
  Request req = Make("POST", "http://127.0.0.1:" + std::to_string(server.Port()) + "/b");
  // Replaces the missing body that Make left behind.
  req.body = std::make_shared<FailingBody>();
  auto r = t.RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk gone");
  EXPECT_TRUE(server.Requests().empty());
}

// A peer that answers with a head promising more body than it sends, then
// closes; or closes without any answer.
TEST(HubHttpTest, PeerClosingMidReplyIsABodyErrorAndBeforeTheHeadATransportError) {
  sockaddr_in addr{};
  hubutils::fd::UniqueFd lfd = ListenOnLoopback(addr);
  ASSERT_TRUE(lfd.Valid());
  std::thread peer([&] {
    // The first answer promises 100 bytes and sends 3; the second is empty, so that connection
    // closes without a head.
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
  // The status stays readable even though the body broke off after "abc".
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->Body());
  auto second = Make("GET", url);
  auto none = t.RoundTrip(second);
  peer.join();
  ASSERT_FALSE(none);
  // The transport error starts with the method and the URL; the rest depends on the cause and is
  // only printed when the check fails.
  EXPECT_TRUE(none.error().Text().starts_with("GET " + url + ": ")) << none.error().Text();
}

TEST(HubHttpTest, HeaderHelpers) {
  EXPECT_EQ(hubhttp::CanonicalHeaderKey("x-nas-id"), "X-Nas-Id");
  EXPECT_EQ(hubhttp::CanonicalHeaderKey("AUTHX"), "Authx");
  EXPECT_EQ(hubhttp::CanonicalHeaderKey("content-TYPE"), "Content-Type");
  hubhttp::Headers h{{"authx", "old"}, {"A", "1"}, {"AUTHX", "older"}};
  // Both spellings of authx match regardless of case and are replaced by one entry. Header "A"
  // stays, which makes two in all.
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
      // The clients' own URLs are split without libcurl: the same parts.
      {"http://Geo.Test:65535?x=1", "Geo.Test", "65535", "/", "x=1"},
      {"http://127.0.0.1:8080/x?y", "127.0.0.1", "8080", "/x", "y"},
      {"http://255.255.255.255", "255.255.255.255", "80", "/", ""},
      {"http://geo.test/a\\b{c}|^`<>\"/%zz?a?b=/c%", "geo.test", "80", "/a\\b{c}|^`<>\"/%zz", "a?b=/c%"},
      // The rest as libcurl has it.
      {"http://127.1/x", "127.0.0.1", "80", "/x", ""},
      {"http://127.000.0.1/x", "127.0.0.1", "80", "/x", ""},
      {"http://1.2.3.4.5/", "1.2.3.4.5", "80", "/", ""},
      {"http://256.1.1.1/", "256.1.1.1", "80", "/", ""},
      {"http://1.2.3.4a/", "1.2.3.4a", "80", "/", ""},
      {"HTTP://u@geo.test:080/x?a=b#c", "geo.test", "80", "/x", "a=b"},
      {"http://geo.test:/x#f?g", "geo.test", "80", "/x", ""},
  };
  for (const auto& c : cases) {
    auto u = hubhttp::SplitUrl(c.url);
    // Stops on a failed split, since the checks below read the parts.
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
    EXPECT_EQ(u->query, c.query) << c.url;
  }
  // These must be refused: text without a scheme, a port one above the highest possible 65535, and
  // a raw space in the path.
  for (const char* bad : {"no scheme here", "http://geo.test:65536/", "http://geo.test/a b"}) {
    EXPECT_FALSE(hubhttp::SplitUrl(bad)) << bad;
  }
}

}  // namespace
