#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "hubtime/period.h"
#include "hubweb/context.h"
#include "hubweb/router.h"
#include "hubweb/server.h"
#include "kit/hubweb_test_client.h"

namespace {

using hubweb::Context;
using hubweb_test::Conn;
using hubweb_test::ServerTest;

// Socket descriptors of this process that a child process would inherit.
int SocketsWithoutCloseOnExec() {
  int open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    int flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ++open;
  }
  return open;
}

class ServerBehaviour : public ServerTest {
 protected:
  void SetUp() override {
    AddRoutes();
    Start();
  }

  void AddRoutes() {
    engine->GET("/hello", [](Context& ctx) { ctx.String(200, "hello"); });
    engine->POST("/len", [](Context& ctx) { ctx.String(200, std::to_string(ctx.Body().size())); });
    engine->POST("/small", [](Context& ctx) { ctx.String(200, ctx.Body()); }).BodyLimit(10);
    // Reads the body in pieces without holding it whole.
    engine
        ->POST("/stream",
               [](Context& ctx) {
                 char buf[4096];
                 uint64_t total = 0, sum = 0;
                 for (;;) {
                   auto n = ctx.ReadBody(buf, sizeof buf);
                   if (!n) {
                     ctx.String(500, n.error().Text());
                     return;
                   }
                   if (*n == 0) break;
                   total += *n;
                   for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
                 }
                 ctx.String(200, std::to_string(total) + " " + std::to_string(sum));
               })
        .StreamBody();
    engine->GET("/chunks", [](Context& ctx) {
      ctx.SetHeader("Content-Type", "text/plain");
      ctx.WriteHeader(200);
      ctx.Write("one,");
      ctx.Flush();
      ctx.Write("two");
    });
    engine->GET("/sized", [](Context& ctx) {
      ctx.SetHeader("Content-Length", "6");
      ctx.WriteHeader(200);
      ctx.Flush();
      ctx.Write("abc");
      ctx.Write("def");
    });
    engine->GET("/short", [](Context& ctx) {
      ctx.SetHeader("Content-Length", "100");
      ctx.Write("only this");
    });
    engine->GET("/cut", [](Context& ctx) {
      ctx.WriteHeader(200);
      ctx.Write("one,");
      ctx.Flush();
      ctx.AbortConnection();
      ctx.Write("two");
    });
    engine->GET("/cut-early", [](Context& ctx) {
      ctx.Write("never sent");
      ctx.AbortConnection();
    });
    engine->GET("/big", [](Context& ctx) { ctx.String(200, std::string(200000, 'x')); });
    engine->GET("/head", [](Context& ctx) { ctx.String(200, "twelve bytes"); });
    engine->HEAD("/head", [](Context& ctx) { ctx.String(200, "twelve bytes"); });
    auto where = [](Context& ctx) { ctx.String(200, ctx.Path() + "|" + std::string(ctx.RawQuery())); };
    engine->GET("/", where);
    engine->GET("/where", where);
    engine->GET("/fds", [](Context& ctx) { ctx.String(200, std::to_string(SocketsWithoutCloseOnExec())); });
    // Answers without touching its body.
    engine->POST("/refuse", [](Context& ctx) { ctx.AbortWithStatus(401); }).StreamBody();
    // Begins its answer, then reads the body.
    engine
        ->POST("/early",
               [](Context& ctx) {
                 ctx.WriteHeader(200);
                 ctx.Flush();
                 char buf[64];
                 auto n = ctx.ReadBody(buf, sizeof buf);
                 ctx.Write(n ? std::string(buf, *n) : n.error().Text());
               })
        .StreamBody();
    auto whole = [](Context& ctx) {
      const std::string& body = ctx.Body();
      if (ctx.BodyTooLarge()) {
        ctx.String(413, "too large");
        return;
      }
      ctx.String(200, body);
    };
    engine->POST("/whole", whole).StreamBody().BodyLimit(10);
    engine->POST("/whole-default", whole).StreamBody();
  }
};

TEST_F(ServerBehaviour, KeepAliveCarriesSeveralRequestsIncludingPipelined) {
  Conn c(sock());
  for (int i = 0; i < 3; ++i) {
    auto r = c.Request("GET", "/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  auto r = c.Request("POST", "/len", {}, "12345");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "5");
  // Two requests in one write.
  ASSERT_TRUE(
      c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"));
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hello");
  EXPECT_EQ(b->body, "2");
  // Connection: close is honoured.
  r = c.Request("GET", "/hello", {{"Connection", "close"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(c.AtEof());
}

TEST_F(ServerBehaviour, BodyLimitAnswers413AndStreamedRoutesTakeMore) {
  EXPECT_EQ(Do("POST", "/small", {}, "0123456789").body, "0123456789");
  auto r = Do("POST", "/small", {}, "0123456789A");
  EXPECT_EQ(r.status, 413);

  // A chunked body over the limit is refused too.
  Conn c(sock());
  ASSERT_TRUE(c.Send(
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n"));
  auto chunked = c.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  EXPECT_TRUE(c.AtEof());

  std::string big(3 << 20, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7);
    sum += static_cast<unsigned char>(big[i]);
  }
  r = Do("POST", "/stream", {}, big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(big.size()) + " " + std::to_string(sum));
}

TEST_F(ServerBehaviour, ChunkedRequestBodiesAreReadWhole) {
  Conn c(sock());
  ASSERT_TRUE(
      c.Send("POST /len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "7");
  ASSERT_TRUE(
      c.Send("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n\x01\x02\r\n0\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "2 3");
}

TEST_F(ServerBehaviour, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  Conn c(sock());
  ASSERT_TRUE(c.Send("POST /len HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto interim = c.Read(false, false);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("xyz"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3");
}

TEST_F(ServerBehaviour, StreamedAnswers) {
  auto r = Get("/chunks");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, "one,two");
  r = Get("/sized");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body, "abcdef");
  r = Get("/big");
  EXPECT_EQ(r.body.size(), 200000u);

  // An answer shorter than its declared length ends the connection.
  Conn c(sock());
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(c.Read().has_value());

  // HTTP/1.0 clients get a streamed body delimited by the close.
  Conn old(sock());
  ASSERT_TRUE(old.Send("GET /chunks HTTP/1.0\r\n\r\n"));
  auto o = old.Read();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->chunked);
  EXPECT_EQ(o->body, "one,two");
}

TEST_F(ServerBehaviour, AbortConnectionEndsTheAnswerWhereItStands) {
  for (const char* target : {"/cut", "/cut-early"}) {
    Conn c(sock());
    ASSERT_TRUE(c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // No last chunk, no answer at all before anything was sent: the
    // connection just ends.
    EXPECT_FALSE(c.Read().has_value()) << target;
    EXPECT_TRUE(c.AtEof()) << target;
  }
  EXPECT_EQ(Get("/hello").body, "hello");
}

TEST_F(ServerBehaviour, HeadAnswersTheLengthWithoutBody) {
  Conn c(sock());
  auto r = c.Request("HEAD", "/head");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length").value_or(""), "12");
  // No body bytes came: the next answer on the connection is intact.
  auto next = c.Request("GET", "/head");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "twelve bytes");
}

TEST_F(ServerBehaviour, MalformedRequestsAreRefusedAndTheServerGoesOn) {
  struct Case {
    std::string name, bytes;
    int status;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", 400},
      {"bad version", "GET /hello HTTP/9\r\n\r\n", 400},
      {"bad target", "GET hello HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad header", "GET /hello HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad length", "POST /len HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad chunk", "POST /len HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"huge header", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431},
      {"huge trailer",
       "POST /len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Big: " +
           std::string(10000, 'a') + "\r\n\r\n",
       431},
      // More than one read holds: refused before the rest is taken in.
      {"huge trailer, still arriving",
       "POST /len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Big: " +
           std::string(300000, 'a') + "\r\n\r\n",
       431},
      {"huge chunk extension",
       "POST /len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;" + std::string(10000, 'e') +
           "\r\nabc\r\n0\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(sock());
    ASSERT_TRUE(conn.Send(c.bytes));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.AtEof());
  }
  // A streaming handler's read fails on the trailer rather than waiting for
  // its end.
  {
    Conn conn(sock());
    ASSERT_TRUE(conn.Send("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
                          "X-Big: " +
                          std::string(10000, 'a') + "\r\n\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(conn.AtEof());
  }
  // A client that goes away mid-request takes only its own connection.
  {
    Conn gone(sock());
    ASSERT_TRUE(gone.Send("POST /len HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part"));
  }
  {
    Conn gone(sock());
    ASSERT_TRUE(gone.Send("GET /hel"));
  }
  EXPECT_EQ(Get("/hello").body, "hello");
}

// A transfer coding other than a lone "chunked" leaves the body length
// unknown; taken as no body, the body bytes would be served as a request.
TEST_F(ServerBehaviour, BodiesOfUnknownLengthAreRefusedNotServedAsRequests) {
  const std::string headers[] = {
      "Transfer-Encoding: gzip",
      "Transfer-Encoding: chunked, identity",
      "Transfer-Encoding: gzip, chunked",
      "Transfer-Encoding: gzip\r\nContent-Length: 5",
      "Content-Length: 5\r\nTransfer-Encoding: chunked",
      "Transfer-Encoding: chunked\r\nContent-Length: 5",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip",
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h);
    Conn c(sock());
    ASSERT_TRUE(c.Send("POST /len HTTP/1.1\r\nHost: x\r\n" + h + "\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_TRUE(c.AtEof());
  }
}

TEST_F(ServerBehaviour, AbsoluteFormTargetsAreServedByTheirPathAndQuery) {
  struct Case {
    std::string target, body;
  };
  const Case cases[] = {
      {"http://host/where?a=1", "/where|a=1"},
      {"http://host", "/|"},
      {"http://host?next=/where", "/|next=/where"},
      {"https://host?q=1#frag", "/|q=1"},
      {"http://host#/where", "/|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Conn conn(sock());
    ASSERT_TRUE(conn.Send("GET " + c.target + " HTTP/1.1\r\nHost: host\r\n\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(ServerBehaviour, SocketsAreClosedOnExec) { EXPECT_EQ(Get("/fds").body, "0"); }

TEST_F(ServerBehaviour, AnUnreadBodyClosesTheConnectionAfterAnAnnouncedAnswer) {
  Conn c(sock());
  ASSERT_TRUE(c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(c.AtEof());

  // The rest of the body, sent after the answer, is taken and dropped
  // instead of meeting a closed socket.
  Conn late(sock());
  ASSERT_TRUE(late.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123456789"));
  r = late.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(late.Send(std::string(99990, 'x')));
  EXPECT_TRUE(late.AtEof());
}

TEST_F(ServerBehaviour, NoInterimAnswerOnceTheAnswerHasBegun) {
  Conn c(sock());
  ASSERT_TRUE(c.Send("POST /early HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nxyz"));
  std::optional<hubweb_test::Response> r;
  // A "100 Continue" inside the chunked body breaks its framing.
  ASSERT_NO_THROW(r = c.Read(false, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "xyz");
  // The answer began before the body was read, so it could not promise to
  // keep the connection.
  EXPECT_EQ(r->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(c.AtEof());
}

TEST_F(ServerBehaviour, WholeBodyOfAStreamedRouteStopsAtTheRouteLimit) {
  Conn c(sock());
  auto r = c.Request("POST", "/whole", {}, "0123456789");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
  r = c.Request("POST", "/whole", {}, "0123456789A");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(c.AtEof());

  // Without a declared length the limit holds too.
  Conn chunked(sock());
  ASSERT_TRUE(chunked.Send(
      "POST /whole HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n"));
  r = chunked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  // A route without a limit of its own has the default one; a declared
  // length over it is refused before any body byte is sent.
  Conn big(sock());
  ASSERT_TRUE(big.Send("POST /whole-default HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(hubweb::kDefaultBodyLimit + 1) + "\r\n\r\n"));
  r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(big.AtEof());
}

TEST_F(ServerBehaviour, StopEndsIdleConnections) {
  Conn idle(sock());
  ASSERT_TRUE(idle.Request("GET", "/hello"));
  server_->Stop();
  EXPECT_TRUE(idle.AtEof());
  EXPECT_THROW(Conn late(sock()), std::runtime_error);
}

// The same routes served with shortened periods and, where a test asks, a
// small connection bound.
class ServerLimits : public ServerBehaviour {
 protected:
  void SetUp() override {
    AddRoutes();
    // An answer in pieces, each after a pause.
    engine->GET("/slow-answer", [](Context& ctx) {
      ctx.WriteHeader(200);
      for (int i = 0; i < kPieces; ++i) {
        std::this_thread::sleep_for(kPause);
        ctx.Write("x");
        ctx.Flush();
      }
    });
    // An answer of ?n= bytes, framed by its length.
    engine->GET("/bytes", [](Context& ctx) {
      ctx.SetHeader("Content-Length", ctx.Query("n"));
      ctx.WriteHeader(200);
      ctx.Write(std::string(std::stoul(ctx.Query("n")), 'x'));
    });
    // Holds its request until the test lets it go.
    engine->GET("/block", [this](Context& ctx) {
      std::unique_lock<std::mutex> lock(mu_);
      ++blocked_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      ctx.String(200, "released");
    });
  }
  void TearDown() override {
    Release();
    ServerBehaviour::TearDown();
    ::unsetenv("VESK_PHOTOS_PERIODS");
    hubtime::ReloadForTest();
  }

  void Serve(const char* periods, const hubweb::ServerOptions& options = {}) {
    ::setenv("VESK_PHOTOS_PERIODS", periods, 1);
    hubtime::ReloadForTest();
    server_ = hubweb::Server::StartUnix(*engine, sock(), options);
  }
  // Whether a new connection gets /hello answered within about 10 s.
  bool NewClientServed() {
    for (int i = 0; i < 200; ++i) {
      Conn c(sock());
      auto r = c.Request("GET", "/hello");
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Whether `n` requests are inside /block, waiting for it at most 10 s.
  bool Blocked(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_ == n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

  // Sends `bytes` one at a time with a pause between.
  static bool Trickle(Conn& c, std::string_view bytes) {
    for (char b : bytes) {
      std::this_thread::sleep_for(kPause);
      if (!c.Send(std::string_view(&b, 1))) return false;
    }
    return true;
  }

  static constexpr int kPieces = 40;
  // Far under every shortened period of these tests; together far over.
  static constexpr auto kPause = std::chrono::milliseconds(25);
  // Time for a connection's thread to take its next step.
  static constexpr auto kSettle = std::chrono::milliseconds(100);

  std::mutex mu_;
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
};

TEST_F(ServerLimits, AHeadNotWholeInTimeIsAnswered408) {
  Serve("web-header-timeout=300ms");
  const std::string partial[] = {"GET /hel", "GET /hello HTTP/1.1\r\nHost: x\r\n"};
  for (const auto& bytes : partial) {
    SCOPED_TRACE(bytes);
    Conn c(sock());
    ASSERT_TRUE(c.Send(bytes));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(c.AtEof());
  }
  // On a kept-alive connection too.
  Conn kept(sock());
  ASSERT_TRUE(kept.Request("GET", "/hello"));
  ASSERT_TRUE(kept.Send("GET /hello HTTP/1.1\r\n"));
  auto r = kept.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);

  // The limit is for the head as a whole: header lines that keep coming do
  // not extend it.
  Conn trickled(sock());
  ASSERT_TRUE(trickled.Send("GET /hello HTTP/1.1\r\n"));
  for (int i = 0; i < 200 && trickled.Send("X-A: a\r\n"); ++i) std::this_thread::sleep_for(kPause);
  r = trickled.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);

  // A connection that sends nothing is closed without an answer.
  Conn silent(sock());
  EXPECT_TRUE(silent.AtEof());
  EXPECT_EQ(Get("/hello").body, "hello");
}

TEST_F(ServerLimits, AnIdleKeptAliveConnectionIsClosed) {
  Serve("web-idle-timeout=300ms");
  Conn c(sock());
  auto r = c.Request("GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_NE(r->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(c.AtEof());
}

TEST_F(ServerLimits, BodiesAndAnswersThatKeepFlowingAreNotCut) {
  Serve("web-header-timeout=200ms,web-body-stall-timeout=200ms,web-idle-timeout=200ms");
  const std::string body(kPieces, '\x01');
  for (const char* target : {"/stream", "/len"}) {
    SCOPED_TRACE(target);
    Conn c(sock());
    ASSERT_TRUE(c.Send(std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_TRUE(Trickle(c, body));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.starts_with(std::to_string(kPieces))) << r->body;
  }
  auto r = Get("/slow-answer");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(kPieces, 'x'));
}

TEST_F(ServerLimits, AStalledBodyEndsItsRequest) {
  Serve("web-body-stall-timeout=300ms");
  // Read whole by the server: 408. Read by the handler: its read fails.
  const std::pair<const char*, int> cases[] = {{"/len", 408}, {"/stream", 500}};
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    Conn c(sock());
    ASSERT_TRUE(c.Send(std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_TRUE(c.AtEof());
  }
  EXPECT_EQ(Get("/hello").body, "hello");
}

TEST_F(ServerLimits, AtTheBoundTheLongestIdleConnectionMakesRoom) {
  Serve("", {.max_connections = 3});
  Conn a(sock()), b(sock()), c(sock());
  // b has begun a request: not idle, though older than c.
  ASSERT_TRUE(b.Send("GET /hello HTTP/1.1\r\n"));
  Conn d(sock());
  ASSERT_TRUE(d.Request("GET", "/hello"));
  EXPECT_TRUE(a.AtEof());
  Conn e(sock());
  ASSERT_TRUE(e.Request("GET", "/hello"));
  EXPECT_TRUE(c.AtEof());
  ASSERT_TRUE(b.Send("Host: x\r\n\r\n"));
  auto r = b.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  ASSERT_TRUE(d.Request("GET", "/hello"));

  // With every connection inside a handler, a new one is turned away.
  for (Conn* busy : {&b, &d, &e}) ASSERT_TRUE(busy->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Blocked(3));
  Conn late(sock());
  r = late.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(late.AtEof());
  Release();
  for (Conn* busy : {&b, &d, &e}) {
    r = busy->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

TEST_F(ServerLimits, WithNoneIdleTheHeadWaitingLongestMakesRoom) {
  Serve("", {.max_connections = 3});
  // Kept alive from an earlier request, then a head begun: it has waited
  // since its answer, longer than x and y.
  Conn w(sock());
  ASSERT_TRUE(w.Request("GET", "/hello"));
  std::this_thread::sleep_for(kSettle);
  ASSERT_TRUE(w.Send("GET /hel"));
  Conn x(sock()), y(sock());
  for (Conn* c : {&x, &y}) ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\n"));
  Conn fresh(sock());
  auto r = fresh.Request("GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(w.AtEof());
  // An idle connection goes first, however new.
  std::this_thread::sleep_for(kSettle);
  Conn next(sock());
  ASSERT_TRUE(next.Send("GET /hello HTTP/1.1\r\n"));
  EXPECT_TRUE(fresh.AtEof());
  for (Conn* c : {&x, &y}) {
    ASSERT_TRUE(c->Send("Host: x\r\n\r\n"));
    r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
}

TEST_F(ServerLimits, AFloodOfPartialRequestsGivesWayToNewClients) {
  Serve("web-header-timeout=1s", {.max_connections = 3});
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<Conn>(sock()));
    ASSERT_TRUE(flood.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  }
  Conn during(sock());
  auto r = during.Request("GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // Each newcomer closed the oldest; the two left meet the header time-out.
  std::map<int, int> answers;
  for (auto& c : flood) {
    auto a = c->Read();
    ++answers[a ? a->status : 0];
  }
  EXPECT_EQ(answers[0], 18);
  EXPECT_EQ(answers[408], 2);
  EXPECT_EQ(Get("/hello").status, 200);
}

TEST_F(ServerLimits, AHeadThatTricklesInIsRefusedLongBeforeTheHeaderTimeout) {
  // A byte every 25 ms: about 12 in each 300 ms period.
  struct Case {
    size_t rate_bytes;
    int status;
  } cases[] = {{4, 200}, {64, 408}};
  const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: abcdef\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate_bytes);
    Serve("web-header-timeout=1min,web-header-rate-period=300ms", {.header_rate_bytes = c.rate_bytes});
    // A first request, and one on a kept-alive connection.
    Conn conn(sock());
    for (int request = 0; request < 2; ++request) {
      bool sent = Trickle(conn, head);
      auto r = conn.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (c.status != 200) break;
      EXPECT_TRUE(sent);
    }
  }
}

TEST_F(ServerLimits, AClientThatStopsReadingLosesItsSlot) {
  std::string pipelined;
  for (int i = 0; i < 20000; ++i) pipelined += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool pipelined;
  } cases[] = {{"an answer far larger than the socket holds", "GET /bytes?n=16000000 HTTP/1.1\r\nHost: x\r\n\r\n", false},
               {"requests sent on without reading their answers", pipelined, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve("web-write-stall-timeout=300ms", {.max_connections = 1});
    Conn stalled(sock());
    if (c.pipelined) {
      ASSERT_TRUE(stalled.SendUntilStalled(c.bytes, std::chrono::milliseconds(100)));
    } else {
      // Its answer has begun.
      ASSERT_TRUE(stalled.Send(c.bytes));
      ASSERT_TRUE(stalled.Fill());
    }
    EXPECT_TRUE(NewClientServed());
    // It got part of its answers, then its connection closed.
    stalled.SetReadTimeout(std::chrono::seconds(2));
    std::string got = stalled.ReadToEnd();
    EXPECT_FALSE(got.empty());
    EXPECT_LT(got.size(), 16000000u);
    EXPECT_TRUE(stalled.AtEof());
  }
}

TEST_F(ServerLimits, AnAnswerReadSlowlyIsNotCut) {
  Serve("web-write-stall-timeout=200ms", {.max_connections = 1});
  // 4 KiB every 20 ms: the socket signals room less often than each stall
  // period, but its queue shrinks in every one.
  constexpr size_t kSize = 400000;
  Conn c(sock());
  ASSERT_TRUE(c.Send("GET /bytes?n=" + std::to_string(kSize) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  size_t whole = std::string::npos;
  char buf[4096];
  while (got.size() < whole) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (size_t end = got.find("\r\n\r\n"); whole == std::string::npos && end != std::string::npos) {
      whole = end + 4 + kSize;
    }
  }
  EXPECT_EQ(got.size(), whole);
  // Still open and served.
  auto r = c.Request("GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(ListenSock, ReplacesAStaleFileAndOpensTheSocketToAll) {
  testproc::TempDir dir("hubweb-");
  std::string path = dir / "stale.sock";
  { std::ofstream(path) << "left from an earlier run"; }
  ::umask(022);
  hubweb::Engine engine;
  engine.GET("/ok", [](Context& ctx) { ctx.String(200, "ok"); });
  auto server = hubweb::Server::StartUnix(engine, path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666);
  Conn c(path);
  auto r = c.Request("GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(ListenSock, FailuresThrowTheirReason) {
  hubweb::Engine engine;
  try {
    hubweb::ListenSock(engine, "");
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sock file path is empty");
  }
  testproc::TempDir dir("hubweb-");
  // A non-empty directory at the path cannot be removed.
  std::string path = dir / "busy";
  std::filesystem::create_directories(path + "/inside");
  try {
    hubweb::ListenSock(engine, path);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("remove " + path)) << e.what();
  }
  // No such directory for the socket.
  EXPECT_THROW(hubweb::ListenSock(engine, dir / "missing/dir/x.sock"), std::runtime_error);
}

TEST(ListenTcp, ServesOnLoopback) {
  hubweb::Engine engine;
  engine.GET("/addr", [](Context& ctx) {
    ctx.String(200, std::string(ctx.RemoteAddr()) + " " + std::to_string(SocketsWithoutCloseOnExec()));
  });
  auto server = hubweb::Server::StartTcp(engine, "127.0.0.1", 0);
  ASSERT_NE(server->Port(), 0);
  auto conn = testproc::HttpConn::Tcp(server->Port());
  ASSERT_TRUE(conn.Send("GET /addr HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = conn.ReadToEnd();
  conn.Close();
  EXPECT_NE(got.find("\r\n\r\n127.0.0.1:"), std::string::npos) << got;
  // Neither the listener nor the connection is inherited by a child.
  EXPECT_TRUE(got.ends_with(" 0")) << got;
}

}  // namespace
