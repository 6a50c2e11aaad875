/*
 * Exercises the reverse proxy and the forwarders built on it end to end, with a client, a front
 * server and an upstream all in one process. The upstream is either an echo engine, which answers
 * with the request it received as JSON, or a raw server that runs a test's own function on each
 * connection and counts connections. A request goes from a socket client through the proxy handler
 * to that upstream, and the tests compare what each end saw. Client and upstream run on different
 * threads, so shared results are passed through gates, mutexes, atomics or the order of request
 * and answer. The fixture supplies the upstream's socket path and keeps the latest transport,
 * whose idle pool some tests inspect.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/web/controller/video_decode_controller.h"
#include "core/web/forward/forwarders.h"
#include "core/web/forward/reverse_proxy.h"
#include "hubconfig/config.h"
#include "hubweb/server.h"
#include "kit/hubweb_test_client.h"
#include "support/http_conn.h"

namespace forward_test {
namespace {

using hubweb::Context;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every wait of these tests gives up after this long, so that a proxy that
// holds bytes back fails its test instead of hanging it.
constexpr auto kGiveUp = std::chrono::seconds(10);

// A one-shot signal between threads.
class Gate {
 public:
  // The flag stays true once set, so a Wait that starts after Open returns at once and the two
  // calls may come in either order.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex: otherwise a waiter could test the flag, miss the notification and then
    // sleep until its time runs out.
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when kGiveUp passes first, so callers must check the result or record it.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGiveUp, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using Head = testproc::HttpHead;
// One end of a raw HTTP connection: exact bytes out, messages read by hand.
using Peer = testproc::HttpConn;

// An upstream server on a unix socket that runs `serve` for each connection
// on a thread of its own, for tests that need control of every byte.
class RawUpstream {
 public:
  using Serve = std::function<void(Peer& peer, int index)>;

  // Removes any old socket file first, because bind fails on a path that exists; loops depend on
  // this to build a new upstream at the same path in each round. The socket is listening when the
  // constructor returns, so a client can connect before the acceptor thread has reached its first
  // accept.
  RawUpstream(const std::string& path, Serve serve) : serve_(std::move(serve)) {
    ::unlink(path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("listen " + path);
    }
    // Started in the body, not in the initialiser list: mu_, cv_ and the vectors are declared
    // after acceptor_, and the thread may use them at once.
    acceptor_ = std::thread([this] { Accept(); });
  }
  // Teardown runs in a fixed order: wake the acceptor, join it, wake the connections, join their
  // threads. Serving functions capture a test's locals by reference, so those locals must be
  // declared before the upstream to outlive this join.
  ~RawUpstream() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor is gone nothing adds to open_ or threads_, so the loops below see every
    // connection.
    acceptor_.join();
    ::close(listen_fd_);
    {
      // Held for this block alone. Each connection thread takes mu_ as its last step, so joining
      // with the lock held would deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      // Ends blocked reads and writes in functions still serving, such as one waiting for a
      // further request on a kept-open connection.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  // Counts connections accepted so far, including those that have ended; it never goes down, so
  // tests use it to tell a reused connection from a newly dialled one.
  int Connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  // Waits until `n` connections have been served to their end.
  bool WaitEnded(int n) {
    // The count covers all connections since construction, so the call returns at once if `n` have
    // ended already, and false if time runs out.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGiveUp, [&] { return ended_ >= n; });
  }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown makes accept4 fail, which is how this loop normally ends.
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      // Connections are numbered from 0 in order of acceptance, so a serving function can treat
      // the first one differently.
      int index = accepted_++;
      open_.push_back(fd);
      threads_.emplace_back([this, fd, index] {
        {
          // The inner block destroys the Peer before the connection is counted as ended, so
          // WaitEnded cannot return while it is still held.
          Peer peer = Peer::Adopt(fd);
          serve_(peer, index);
        }
        std::lock_guard<std::mutex> l(mu_);
        std::erase(open_, fd);
        ++ended_;
        cv_.notify_all();
      });
    }
  }

  Serve serve_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Descriptors of connections still being served, kept so that the destructor can shut them down;
  // guarded by mu_ like the counters.
  std::vector<int> open_;
  // Threads that have finished stay here too, until the destructor joins them.
  std::vector<std::thread> threads_;
  int accepted_ = 0;
  int ended_ = 0;
};

// An upstream that answers every request with what it received, as JSON.
void Echo(Context& ctx) {
  // An array of name and value pairs, not an object, so that repeated headers and their order
  // survive the trip.
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : ctx.Headers()) headers.push_back({std::string(k), std::string(v)});
  ctx.JSON(200, {{"method", std::string(ctx.Method())},
                 {"target", std::string(ctx.Target())},
                 {"headers", headers},
                 {"body", ctx.Body()}});
}

// Values of a header in an echoed request.
std::vector<std::string> EchoedHeader(const nlohmann::json& echo, std::string_view name) {
  // Puts the pairs back into a Head to use its lookup by name. The result has one entry per
  // occurrence, so comparing with a one-element vector also proves that a header was not doubled.
  Head head;
  for (const auto& h : echo["headers"]) head.headers.emplace_back(h[0], h[1]);
  return head.All(name);
}

// Makes `n` repeatable lower-case letters. With seed 0 they begin a, h, o, v, c (offsets 0, 7, 14,
// 21, 28 % 26 = 2) and repeat every 26 bytes. Another seed shifts the letters, so two halves made
// with different seeds cannot be swapped unnoticed.
std::string Pattern(size_t n, size_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Holds the upstream side of each test; the front engine, its socket and the simple client calls
// come from the base fixture. Routes and settings go in before the server that uses them is
// started.
class ForwardTest : public hubweb_test::ServerTest {
 protected:
  // The media proxy and the settings are global to the process, so both are reset or the next test
  // would inherit them. The base fixture is torn down first, while they are still in place.
  void TearDown() override {
    ServerTest::TearDown();
    forward::ResetMediaServiceProxyForTest();
    hubconfig::ResetForTest();
  }

  // Serves the echo engine on the upstream socket.
  void StartEcho() { echo_server_ = hubweb::Server::StartUnix(echo_, upstream_sock_); }

  // Builds a proxy to the upstream socket with a transport of its own and keeps that transport in
  // transport_, so a test can read its idle count. A second call replaces transport_, while the
  // earlier proxy still shares the old one.
  std::shared_ptr<const forward::ReverseProxy> Proxy(forward::Director director = {},
                                                     hubweb::TransportOptions options = {}) {
    transport_ = std::make_shared<hubweb::Transport>(options);
    return std::make_shared<const forward::ReverseProxy>(hubweb::Upstream::Unix(upstream_sock_), std::move(director),
                                                         transport_);
  }

  // Sends `request` whole on a fresh connection and reads the answer.
  std::pair<Head, std::string> Exchange(std::string_view request) {
    auto peer = std::make_unique<Peer>(sock());
    EXPECT_TRUE(peer->Send(request));
    auto head = peer->ReadHead();
    // Throws because the fatal ASSERT macros can only be used in functions that return void; gtest
    // reports the exception as a failure of the test.
    if (!head) throw std::runtime_error("no answer");
    std::string body;
    EXPECT_TRUE(peer->ReadBody(*head, &body, false));
    return {*head, body};
  }

  std::string upstream_sock_ = dir_ / "upstream.sock";
  hubweb::Engine echo_;
  // Declared after echo_, so it is destroyed before the engine it serves.
  std::unique_ptr<hubweb::Server> echo_server_;
  // The transport of the latest Proxy call, null until then.
  std::shared_ptr<hubweb::Transport> transport_;
};

TEST_F(ForwardTest, MediaServiceRewritesStreamPaths) {
  echo_.NoRoute(Echo);
  StartEcho();
  // The setting must be in place before the init call below, which sets up the global proxy that
  // ProxyStream uses.
  hubconfig::SetForTest("app.mediasrv.socket", upstream_sock_);
  forward::InitMediaServiceProxy();
  // The last two routes lie outside the usual prefix: one never contains it, so its path must pass
  // unchanged, and one has it further in, so "/x" must be cut off along with it.
  for (const char* route : {"/p/api/v1/video/decode/stream/*path", "/p/api/v1/video/decode/stream", "/other/*path",
                            "/x/p/api/v1/video/decode/stream/*path"}) {
    engine->GET(route, controller::videoDecode::ProxyStream).StreamBody();
  }
  Start();

  struct Case {
    const char* target;
    const char* upstream;
  } cases[] = {
      {"/p/api/v1/video/decode/stream/abc/index.m3u8?x=1", "/abc/index.m3u8?x=1"},
      {"/p/api/v1/video/decode/stream", "/"},
      {"/p/api/v1/video/decode/stream?x=1", "/?x=1"},
      {"/p/api/v1/video/decode/stream/", "/"},
      {"/other/seg-1.ts?a=1&b=%20", "/other/seg-1.ts?a=1&b=%20"},
      // The first occurrence counts, wherever it is.
      {"/x/p/api/v1/video/decode/stream/y.ts", "/y.ts"},
      // The client's escaping is kept.
      {"/p/api/v1/video/decode/stream/a%20b/c%3Fd.ts", "/a%20b/c%3Fd.ts"},
  };
  for (const auto& c : cases) {
    // Each target is compared as raw text after the rewrite. An empty remainder becomes "/", and
    // the query stays attached, so "?x=1" alone gives "/?x=1".
    auto r = Get(c.target, {{"X-Play", "7"}});
    ASSERT_EQ(r.status, 200) << c.target;
    auto echo = nlohmann::json::parse(r.body);
    EXPECT_EQ(echo["target"], c.upstream) << c.target;
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(EchoedHeader(echo, "Host"), std::vector<std::string>{"localhost"}) << c.target;
    EXPECT_EQ(EchoedHeader(echo, "X-Play"), std::vector<std::string>{"7"}) << c.target;
  }
}

TEST_F(ForwardTest, DotSegmentsAreRefusedBeforeDialling) {
  // Written by the upstream's threads, hence the mutex, and declared before the upstream, which
  // joins those threads when destroyed.
  std::vector<std::string> seen;
  std::mutex seen_mu;
  RawUpstream upstream(upstream_sock_, [&](Peer& p, int) {
    // Answers request after request on one connection, so the accepted targets further down may
    // share a connection.
    while (auto head = p.ReadHead()) {
      {
        std::lock_guard lock(seen_mu);
        seen.push_back(head->start);
      }
      p.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  hubconfig::SetForTest("app.mediasrv.socket", upstream_sock_);
  forward::InitMediaServiceProxy();
  engine->GET("/p/api/v1/video/decode/stream/*path", controller::videoDecode::ProxyStream).StreamBody();
  engine->GET("/plain/*path", forward::ProxyHandler(Proxy()));
  Start();

  // The list mixes plain and escaped forms: %2e is a dot and %2f a slash in either letter case, so
  // "..%2f..%2fx" counts as "../../x". The "/plain" entries go through a bare proxy, which shows
  // that the refusal does not depend on the media rewrite.
  for (const char* target : {
           "/p/api/v1/video/decode/stream/../../x",
           "/p/api/v1/video/decode/stream/%2e%2e/%2e%2e/x",
           "/p/api/v1/video/decode/stream/..%2f..%2fx",
           "/p/api/v1/video/decode/stream/%2E%2E%2F%2E%2E%2Fx",
           "/p/api/v1/video/decode/stream/a/..",
           "/p/api/v1/video/decode/stream/./x",
           "/p/api/v1/video/decode/stream/%2e/x",
           "/p/api/v1/video/decode/stream/a/.?x=1",
           "/plain/../x",
           "/plain/a%2f%2e%2e%2fb",
       }) {
    SCOPED_TRACE(target);
    auto r = Get(target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(upstream.Connections(), 0) << "nothing was dialled";

  // Dots inside a name are no segment of their own.
  for (const char* target : {"/p/api/v1/video/decode/stream/...", "/p/api/v1/video/decode/stream/..a/b.ts",
                             "/p/api/v1/video/decode/stream/.hidden", "/plain/a.b"}) {
    SCOPED_TRACE(target);
    auto r = Get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
  std::lock_guard lock(seen_mu);
  // The order is certain because each request waits for its answer, and the upstream records the
  // request line before it answers.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /... HTTP/1.1", "GET /..a/b.ts HTTP/1.1", "GET /.hidden HTTP/1.1",
                                            "GET /plain/a.b HTTP/1.1"}));
}

TEST_F(ForwardTest, StreamRouteIsBusyBeforeTheMediaProxyExists) {
  // Makes sure that no proxy is set, whatever ran earlier in the process.
  forward::ResetMediaServiceProxyForTest();
  engine->GET("/p/api/v1/video/decode/stream/*path", controller::videoDecode::ProxyStream).StreamBody();
  Start();
  auto r = Get("/p/api/v1/video/decode/stream/a.m3u8");
  // The failure is told in the JSON body, as code 500, while the HTTP status stays 200.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"code", 500}, {"msg", "system busy"}, {"data", nullptr}}));
}

TEST_F(ForwardTest, PassesMethodHeadersQueryAndBody) {
  echo_.NoRoute(Echo);
  StartEcho();
  auto handler = forward::ProxyHandler(Proxy());
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"})
    engine->Handle(m, "/api/*rest", {handler}).StreamBody();
  Start();

  // The cases cover the ways a request body can be framed: none at all, a length, chunks, and an
  // explicit length of zero. The PUT body is two chunks of five bytes, "hello" and " body", which
  // the upstream must read as the ten bytes "hello body".
  struct Case {
    const char* method;
    std::string body_part;  // what the client sends after its headers
    const char* framing;    // the client's framing header, if any
    std::string body;       // what the upstream must see
  } cases[] = {
      {"GET", "", nullptr, ""},
      {"POST", "hello body", "Content-Length: 10", "hello body"},
      {"PUT", "5\r\nhello\r\n5\r\n body\r\n0\r\n\r\n", "Transfer-Encoding: chunked", "hello body"},
      {"DELETE", "", "Content-Length: 0", ""},
      {"PATCH", "{\"a\":1}", "Content-Length: 7", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    // Written out by hand so that the framing is exactly the case's own. The two X-Multi lines
    // have a Cookie between them, to show that both values arrive and in their order.
    std::string req = std::string(c.method) +
                      " /api/items/7?id=7&tag=a%20b&tag=c HTTP/1.1\r\n"
                      "Host: photos.test:8080\r\nX-Multi: one\r\nCookie: qelo-token=t1\r\nX-Multi: two\r\n"
                      "Content-Type: application/json\r\n";
    if (c.framing) req += std::string(c.framing) + "\r\n";
    req += "\r\n" + c.body_part;
    auto [head, body] = Exchange(req);
    ASSERT_EQ(head.Status(), 200) << c.method;
    auto echo = nlohmann::json::parse(body);
    EXPECT_EQ(echo["method"], c.method);
    // The query must arrive as sent, with the repeated "tag" and the escaped space; parsing it and
    // building it again could change either.
    EXPECT_EQ(echo["target"], "/api/items/7?id=7&tag=a%20b&tag=c") << c.method;
    EXPECT_EQ(echo["body"], c.body) << c.method;
    EXPECT_EQ(EchoedHeader(echo, "Host"), std::vector<std::string>{"photos.test:8080"});
    EXPECT_EQ(EchoedHeader(echo, "X-Multi"), (std::vector<std::string>{"one", "two"})) << c.method;
    EXPECT_EQ(EchoedHeader(echo, "Cookie"), std::vector<std::string>{"qelo-token=t1"});
    EXPECT_EQ(EchoedHeader(echo, "Content-Type"), std::vector<std::string>{"application/json"});
    // A length the client gave goes on; a chunked body stays chunked.
    std::string framing = c.framing ? c.framing : "";
    // The DELETE case matters here: its "Content-Length: 0" must be passed on too, while the GET,
    // which gave no framing, must not gain any.
    EXPECT_EQ(EchoedHeader(echo, "Content-Length").size(), framing.starts_with("Content-Length") ? 1u : 0u) << c.method;
    EXPECT_EQ(EchoedHeader(echo, "Transfer-Encoding"),
              framing.starts_with("Transfer") ? std::vector<std::string>{"chunked"} : std::vector<std::string>{})
        << c.method;
  }
}

TEST_F(ForwardTest, DropsHopByHopHeadersBothWays) {
  // Filled by the upstream's thread before it answers and read here once the answer has arrived,
  // so the exchange itself orders the two accesses.
  Head seen;
  RawUpstream upstream(upstream_sock_, [&](Peer& peer, int) {
    auto head = peer.ReadHead();
    if (!head) return;
    seen = *head;
    std::string body = "ok";
    peer.Send(
        "HTTP/1.1 200 OK\r\n"
        "Connection: X-Secret, keep-alive\r\n"
        "X-Secret: s\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Proxy-Authenticate: Basic\r\n"
        "Upgrade: h2c\r\n"
        "Trailer: X-Sum\r\n"
        "X-Kept: k\r\n"
        "Set-Cookie: a=1\r\n"
        "Set-Cookie: b=2\r\n"
        "Content-Length: 2\r\n\r\n" +
        body);
    peer.AtEof();
  });
  engine->GET("/h", forward::ProxyHandler(Proxy()));
  Start();

  // Besides the standard hop-by-hop headers, each side names one of its own in Connection: X-Named
  // here and X-Secret in the answer. Those two must go only because they are named there, while
  // X-Kept, which is not, must pass both ways.
  auto [head, body] = Exchange(
      "GET /h HTTP/1.1\r\nHost: localhost\r\n"
      "Connection: keep-alive, X-Named\r\nX-Named: n\r\nKeep-Alive: 300\r\n"
      "Proxy-Authorization: Basic eA==\r\nProxy-Connection: keep-alive\r\n"
      "TE: trailers\r\nTrailer: X-Sum\r\nUpgrade: websocket\r\nX-Kept: yes\r\n\r\n");
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(body, "ok");
  for (const char* gone :
       {"Connection", "X-Named", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "TE", "Trailer", "Upgrade"}) {
    EXPECT_FALSE(seen.Header(gone)) << gone << " reached the upstream";
  }
  EXPECT_EQ(seen.Header("X-Kept").value_or(""), "yes");
  EXPECT_EQ(seen.Header("Host").value_or(""), "localhost");

  for (const char* gone : {"Connection", "X-Secret", "Keep-Alive", "Proxy-Authenticate", "Upgrade", "Trailer"}) {
    EXPECT_FALSE(head.Header(gone)) << gone << " reached the client";
  }
  EXPECT_EQ(head.Header("X-Kept").value_or(""), "k");
  EXPECT_EQ(head.All("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(head.Header("Content-Length").value_or(""), "2");
}

TEST_F(ForwardTest, PassesByteRangesAndHead) {
  const std::string content = Pattern(100);
  const std::string file = dir_ / "seg.ts";
  {
    // Closed before any request is made, so that the buffered bytes are in the file when the echo
    // engine serves it.
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  echo_.GET("/seg.ts", [&](Context& ctx) { ctx.File(file); });
  echo_.HEAD("/seg.ts", [&](Context& ctx) { ctx.File(file); });
  StartEcho();
  auto handler = forward::ProxyHandler(Proxy());
  engine->GET("/seg.ts", handler);
  engine->HEAD("/seg.ts", handler);
  Start();

  // Both ends of a range are included, so 10-19 is ten bytes, which substr(10, 10) picks out.
  auto part = Get("/seg.ts", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Range").value_or(""), "bytes 10-19/100");
  EXPECT_EQ(part.Header("Content-Length").value_or(""), "10");
  EXPECT_EQ(part.body, content.substr(10, 10));

  // A range without a start means the last bytes: 5 of 100 begin at offset 95.
  auto tail = Get("/seg.ts", {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, content.substr(95));

  auto whole = Get("/seg.ts");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);

  // The range starts beyond the 100 bytes, and the upstream's refusal must reach the client with
  // its status.
  EXPECT_EQ(Get("/seg.ts", {{"Range", "bytes=500-600"}}).status, 416);

  auto head = Do("HEAD", "/seg.ts");
  EXPECT_EQ(head.status, 200);
  // The length describes the file although no body follows, so the proxy must keep the header and
  // not wait for 100 bytes.
  EXPECT_EQ(head.Header("Content-Length").value_or(""), "100");
}

// The upstream sends the first half of a large answer and waits until the
// client has bytes of it: a proxy that held the answer back would never
// deliver them.
TEST_F(ForwardTest, StreamsTheAnswerAsItArrives) {
  // 4 MiB, or 4194304 bytes, per half: the length header says 8388608, or each half goes out as a
  // chunk headed "400000" in hex.
  constexpr size_t kHalf = 4 << 20;
  const std::string first = Pattern(kHalf, 1), second = Pattern(kHalf, 2);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    Gate client_has_first;
    // Set on the upstream's thread and read on the test's. Like the gate, it is declared before
    // the upstream, whose destructor joins that thread.
    std::atomic<bool> released{false};
    RawUpstream upstream(upstream_sock_, [&](Peer& peer, int) {
      if (!peer.ReadHead()) return;
      auto piece = [&](const std::string& s) {
        if (!chunked) return s;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", s.size());
        return std::string(size) + s + "\r\n";
      };
      peer.Send(chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * kHalf) + "\r\n\r\n");
      peer.Send(piece(first));
      // If the wait times out, the second half is still sent. The client can then finish and the
      // test fails on `released` instead of blocking.
      released = client_has_first.Wait();
      peer.Send(piece(second) + (chunked ? "0\r\n\r\n" : ""));
      peer.AtEof();
    });
    // Each round has its own engine and server, since the proxy, the route and the upstream are
    // built anew for each framing.
    hubweb::Engine front;
    front.GET("/big", forward::ProxyHandler(Proxy()));
    auto server = hubweb::Server::StartUnix(front, dir_ / "front.sock");

    auto client = std::make_unique<Peer>(dir_ / "front.sock");
    client->Send("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto head = client->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Header("Content-Length").has_value(), !chunked);
    std::string body;
    bool got_some = false;
    bool whole = client->ReadBody(*head, &body, false, [&](size_t n) {
      // Opens on the first bytes, not on the whole first half, so the check does not depend on how
      // the proxy splits the data.
      if (!got_some && n > 0) {
        got_some = true;
        client_has_first.Open();
      }
    });
    EXPECT_TRUE(whole);
    EXPECT_TRUE(released.load()) << "the client got nothing before the upstream sent all";
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text, as EXPECT_EQ
    // would.
    EXPECT_TRUE(body == first + second);
    server->Stop();
  }
}

// The client sends the first half of a large body and waits until the
// upstream has bytes of it.
TEST_F(ForwardTest, StreamsTheRequestBodyAsItArrives) {
  constexpr size_t kHalf = 4 << 20;
  const std::string first = Pattern(kHalf, 3), second = Pattern(kHalf, 4);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    Gate upstream_has_first;
    // Read by the test only after the answer's head has arrived, by which time the upstream has
    // finished writing it.
    std::string received;
    RawUpstream upstream(upstream_sock_, [&](Peer& peer, int) {
      auto head = peer.ReadHead();
      if (!head) return;
      bool opened = false;
      bool whole = peer.ReadBody(*head, &received, false, [&](size_t n) {
        if (!opened && n > 0) {
          opened = true;
          upstream_has_first.Open();
        }
      });
      // The status tells the test whether the upstream read the body to its proper end: 204 if so,
      // 400 if it was cut short.
      peer.Send(whole ? "HTTP/1.1 204 No Content\r\n\r\n" : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      peer.AtEof();
    });
    hubweb::Engine front;
    front.POST("/upload", forward::ProxyHandler(Proxy())).StreamBody();
    auto server = hubweb::Server::StartUnix(front, dir_ / "front.sock");

    auto chunk = [&](const std::string& s) {
      if (!chunked) return s;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", s.size());
      return std::string(size) + s + "\r\n";
    };
    auto client = std::make_unique<Peer>(dir_ / "front.sock");
    client->Send("POST /upload HTTP/1.1\r\nHost: localhost\r\n" +
                 (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                          : "Content-Length: " + std::to_string(2 * kHalf) + "\r\n") +
                 "\r\n" + chunk(first));
    // The second half is not sent until this returns, so a proxy that collected the whole body
    // before dialling would leave the gate shut.
    ASSERT_TRUE(upstream_has_first.Wait()) << "the upstream got nothing before the client sent all";
    client->Send(chunk(second) + (chunked ? "0\r\n\r\n" : ""));
    auto head = client->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status(), 204);
    EXPECT_TRUE(received == first + second);
    server->Stop();
  }
}

TEST_F(ForwardTest, UploadForwardsToTheUploadPathWithTheAddedHeaders) {
  echo_.NoRoute(Echo);
  // Port 0 lets the system choose a free port, which is read back to build the target address.
  auto local = hubweb::Server::StartTcp(echo_, "127.0.0.1", 0);
  const std::string authority = "localhost:" + std::to_string(local->Port());
  engine->POST("/upload", forward::NewUploadForwarder("http://" + authority + "/upload")).StreamBody();
  Start();

  const std::string body = Pattern(300000);
  auto [head, answer] = Exchange(
      "POST /upload?token=abc&path=%2Fvol1%2Fa.jpg HTTP/1.1\r\nHost: photos.test:8080\r\n"
      "X-Forwarded-Host: forged\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(head.Status(), 200);
  auto echo = nlohmann::json::parse(answer);
  EXPECT_EQ(echo["method"], "POST");
  // The target's own path is put in front of the request's path, so "/upload" and "/upload" make
  // "/upload/upload"; the query follows with its escapes intact.
  EXPECT_EQ(echo["target"], "/upload/upload?token=abc&path=%2Fvol1%2Fa.jpg");
  // The client's "forged" value must be replaced by the Host it sent, not joined by it: the vector
  // allows one value only. X-Origin-Host carries the target's address, while Host itself stays as
  // the client sent it.
  EXPECT_EQ(EchoedHeader(echo, "X-Forwarded-Host"), std::vector<std::string>{"photos.test:8080"});
  EXPECT_EQ(EchoedHeader(echo, "X-Origin-Host"), std::vector<std::string>{authority});
  EXPECT_EQ(EchoedHeader(echo, "Host"), std::vector<std::string>{"photos.test:8080"});
  EXPECT_TRUE(echo["body"] == body);
  local->Stop();
}

TEST_F(ForwardTest, UploadTargetMustParse) {
  EXPECT_NO_THROW(forward::NewUploadForwarder());
  // Each entry breaks one thing: no scheme, a scheme other than http, an empty host, port 0, a
  // port above 65535, a port that is not a number, and a broken percent escape.
  for (const char* bad : {"localhost/upload", "https://localhost/upload", "http:///upload", "http://localhost:0/",
                          "http://localhost:99999/", "http://localhost:8x/", "http://localhost/a%zz"}) {
    try {
      forward::NewUploadForwarder(bad);
      // Reached only if the call above did not throw. Another exception type would not be caught
      // here and would fail the test as well.
      ADD_FAILURE() << bad << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("parse url error: ")) << e.what();
    }
  }
}

TEST_F(ForwardTest, UnreachableOrFailingUpstreamAnswers502) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> upstream;  // null: nothing listens
  } cases[] = {
      {"nothing listens", nullptr},
      {"closes without answering", [](Peer& p) { p.ReadHead(); }},
      {"answers garbage",
       [](Peer& p) {
         p.ReadHead();
         p.Send("NOT HTTP AT ALL\r\n\r\n");
       }},
      {"ends inside the head",
       [](Peer& p) {
         p.ReadHead();
         p.Send("HTTP/1.1 200 OK\r\nContent-Le");
       }},
      {"answers in a coding the proxy cannot undo",
       [](Peer& p) {
         p.ReadHead();
         p.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
       }},
  };
  // One proxy serves all the cases and is built while nothing listens, so building it cannot need
  // the upstream; it has to dial when a request comes.
  auto handler = forward::ProxyHandler(Proxy());
  engine->GET("/v", handler);
  engine->POST("/v", handler).StreamBody();
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each round, which stops the old upstream before the next one binds
    // the same path.
    std::optional<RawUpstream> upstream;
    if (c.upstream) upstream.emplace(upstream_sock_, [&](Peer& p, int) { c.upstream(p); });
    // POST is tried as well because the upstream may fail while the proxy still has a body to
    // send, and the client must get the same answer.
    for (const char* method : {"GET", "POST"}) {
      // The proxy runs in this process, so its error line goes to the same stderr. Capturing must
      // begin before the request and end after the answer.
      testing::internal::CaptureStderr();
      auto r = Do(method, "/v", {}, method == std::string("POST") ? "payload" : "");
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(r.status, 502) << method;
      EXPECT_EQ(r.body, "") << method;
      EXPECT_EQ(r.Header("Content-Length").value_or(""), "0") << method;
      EXPECT_NE(err.find("http: proxy error: "), std::string::npos) << method << ": " << err;
    }
  }
}

TEST_F(ForwardTest, MediaProxyWithoutItsServiceAnswers502) {
  // Nothing listens at this path, yet the init call succeeds; the failure shows only when a
  // request is forwarded.
  hubconfig::SetForTest("app.mediasrv.socket", dir_ / "mediasrv.socket");
  forward::InitMediaServiceProxy();
  engine->GET("/p/api/v1/video/decode/stream/*path", controller::videoDecode::ProxyStream).StreamBody();
  Start();
  // Captured and dropped, to keep the expected proxy error out of the test's output.
  testing::internal::CaptureStderr();
  auto r = Get("/p/api/v1/video/decode/stream/abc/index.m3u8");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
}

// An upstream that dies inside its answer must not leave the client waiting
// for the rest, nor let it take the part for the whole.
TEST_F(ForwardTest, UpstreamDyingMidAnswerEndsTheClientConnection) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    RawUpstream upstream(upstream_sock_, [&](Peer& peer, int) {
      if (!peer.ReadHead()) return;
      // Both answers stop short after 1000 bytes: the chunked one sends a full chunk (3e8 in hex)
      // but not the closing zero chunk, the other 1000 of 100000 promised bytes. Returning then
      // ends the connection.
      peer.Send(chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + Pattern(1000) + "\r\n"
                        : "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + Pattern(1000));
    });
    hubweb::Engine front;
    front.GET("/v", forward::ProxyHandler(Proxy()));
    auto server = hubweb::Server::StartUnix(front, dir_ / "front.sock");

    auto client = std::make_unique<Peer>(dir_ / "front.sock");
    testing::internal::CaptureStderr();
    client->Send("GET /v HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto head = client->ReadHead();
    ASSERT_TRUE(head);
    // The status line went out before the upstream failed, so it can no longer turn into a 502;
    // cutting the connection is the remaining way to signal the error.
    EXPECT_EQ(head->Status(), 200);
    EXPECT_EQ(head->Header("Content-Length").has_value(), !chunked);
    std::string body;
    EXPECT_FALSE(client->ReadBody(*head, &body, false)) << "a cut answer read as complete";
    EXPECT_TRUE(client->AtEof()) << "the client connection stayed open";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("http: proxy error: "), std::string::npos) << err;
    server->Stop();
  }
}

// A raw upstream serving requests on each connection until it closes (or,
// with `close_after`, closing after its first answer without saying so),
// answering each request with what `answer` gives for it.
RawUpstream::Serve KeepAliveUpstream(std::function<std::string(const Head&)> answer, bool close_after = false) {
  // The answer function is moved into the returned one, which outlives this call. Whatever it
  // captures by reference must outlive the upstream.
  return [answer = std::move(answer), close_after](Peer& peer, int) {
    for (;;) {
      auto head = peer.ReadHead();
      if (!head) return;
      std::string body;
      // The body is read even though it is not used, so that the next ReadHead starts at the first
      // byte of the next request.
      if (!peer.ReadBody(*head, &body, false)) return;
      // The answer is sent before close_after is looked at, so a closing upstream still answers
      // one request per connection.
      if (!peer.Send(answer(*head)) || close_after) return;
    }
  };
}

TEST_F(ForwardTest, ReusesConnectionsOnlyAfterCleanExchanges) {
  // One connection for two requests means that the proxy reused it, two that it dialled again. The
  // HEAD case announces 5000 bytes that never come, and the proxy must not wait for them. In
  // "closed while idle" the first exchange is clean, yet the second request must succeed although
  // the pooled connection is dead.
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    bool close_after;  // the upstream closes without saying so
    int connections;   // the upstream sees for two requests
  } cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 1},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 1},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 1},
      {"interim answer first", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, 1},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", false, 1},
      {"post", "POST", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false, 1},
      // The upstream keeps these open: only the proxy's own choice closes them.
      {"upstream says close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, 2},
      {"http/1.0 answer", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 2},
      {"body until close", "GET", "HTTP/1.1 200 OK\r\n\r\nok", true, 2},
      {"closed while idle", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream(upstream_sock_, KeepAliveUpstream([&](const Head&) { return c.answer; }, c.close_after));
    hubweb::Engine front;
    auto handler = forward::ProxyHandler(Proxy());
    front.Handle(c.method, "/r", {handler}).StreamBody();
    auto server = hubweb::Server::StartUnix(front, dir_ / "front.sock");
    for (int i = 0; i < 2; ++i) {
      // A new client connection for each request, so that reuse upstream cannot come from the
      // client keeping its own connection.
      hubweb_test::Conn conn(dir_ / "front.sock");
      auto r = conn.Request(c.method, "/r", {}, std::string(c.method) == "POST" ? "data" : "");
      ASSERT_TRUE(r) << "request " << i;
      EXPECT_LT(r->status, 300) << "request " << i;
    }
    EXPECT_EQ(upstream.Connections(), c.connections);
    server->Stop();
  }
}

TEST_F(ForwardTest, ConnectionLeftMidAnswerIsNotReused) {
  // The first connection gets an answer too big to finish, and later ones a short one, so the
  // second request can succeed only on a new connection.
  RawUpstream upstream(upstream_sock_, [&](Peer& peer, int index) {
    if (!peer.ReadHead()) return;
    if (index > 0) {
      peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      peer.AtEof();
      return;
    }
    // Far more than any socket holds: sending ends when the proxy lets go.
    constexpr size_t kPiece = 64 * 1024, kPieces = 1024;
    // Announces 64 KiB times 1024, which is 64 MiB.
    peer.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n");
    const std::string piece = Pattern(kPiece);
    // The sending is done in the condition: the loop stops at the first failed Send, which comes
    // once the proxy has closed its side.
    for (size_t i = 0; i < kPieces && peer.Send(piece); ++i) {
    }
  });
  engine->GET("/r", forward::ProxyHandler(Proxy()));
  Start();

  {
    auto client = std::make_unique<Peer>(sock());
    client->Send("GET /r HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(client->ReadHead());
  }  // the client leaves mid-answer
  // Waits until the proxy has dropped the first connection, so that the second request cannot run
  // into it while it is still being torn down.
  ASSERT_TRUE(upstream.WaitEnded(1));
  auto r = Get("/r");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(upstream.Connections(), 2);
}

TEST_F(ForwardTest, KeepsAtMostTenIdleConnectionsPerHost) {
  // One more than the ten idle connections the pool may keep.
  constexpr int kClients = 11;
  // This state is used by the upstream's threads, so it is declared before the upstream.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  RawUpstream upstream(upstream_sock_, KeepAliveUpstream([&](const Head&) {
                         std::unique_lock<std::mutex> lock(mu);
                         ++arrived;
                         cv.notify_all();
                         // All requests in flight at once: eleven connections.
                         cv.wait_for(lock, kGiveUp, [&] { return arrived >= kClients; });
                         return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                       }));
  engine->GET("/r", forward::ProxyHandler(Proxy()));
  Start();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // An exception leaving a thread's function would end the whole process; caught here, it just
      // leaves `ok` below the expected count.
      try {
        if (Get("/r").status == 200) ++ok;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(upstream.Connections(), kClients);
  // Connections go back before their client has the whole answer.
  EXPECT_EQ(transport_->IdleCount(), 10u);
  // The one beyond the limit was closed.
  EXPECT_TRUE(upstream.WaitEnded(1));
}

TEST_F(ForwardTest, IdleConnectionsCloseAfterTheirLifetime) {
  RawUpstream upstream(upstream_sock_,
                       KeepAliveUpstream([](const Head&) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"; }));
  hubweb::TransportOptions options;
  // Short enough that the test waits only briefly, and set before the transport is built from
  // these options.
  options.idle_lifetime = std::chrono::milliseconds(20);
  engine->GET("/r", forward::ProxyHandler(Proxy({}, options)));
  Start();
  EXPECT_EQ(Get("/r").body, "ok");
  // The pool closes the connection on its own; the upstream sees the end.
  ASSERT_TRUE(upstream.WaitEnded(1));
  EXPECT_EQ(transport_->IdleCount(), 0u);
  // With the pool empty, this request has to dial again, which makes the second connection counted
  // below.
  EXPECT_EQ(Get("/r").body, "ok");
  EXPECT_EQ(upstream.Connections(), 2);
}

}  // namespace
}  // namespace forward_test
