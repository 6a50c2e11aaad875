// The web server's request reading, on a connected socket pair served on the
// fuzzing thread: request lines and headers, fixed and chunked bodies, and
// keep-alive sequences. The
// answers form a well-framed sequence of responses, one per request handed to
// the engine plus at most one refusal, which ends the connection; a refused
// request reaches no handler.
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "hubweb/engine.h"
#include "hubutils/strings/ascii.h"
#include "hubweb/server.h"

namespace {

constexpr uint64_t kStreamLimit = 64;

struct Handled {
  std::string method;
  std::string path;
};

// What the engine was handed; it runs on the fuzzing thread. A middleware
// records it, so that answers the engine gives on its own (a redirect to the
// path with or without its last "/", the refusal of a ".." segment) count too.
std::vector<Handled> handled;

struct Service {
  hubweb::Engine engine;

  Service() {
    engine.Use([](hubweb::Context& ctx) { handled.push_back({std::string(ctx.Method()), ctx.Path()}); });
    engine.GET("/item/:id", [](hubweb::Context& ctx) {
      ctx.String(200, std::string(ctx.Param("id")));
    });
    engine.POST("/body", [](hubweb::Context& ctx) {
      ctx.String(200, std::to_string(ctx.Body().size()));
    });
    engine.POST("/stream", [](hubweb::Context& ctx) {
      const std::string& body = ctx.Body();
      FUZZ_CHECK(body.size() <= kStreamLimit);
      ctx.String(ctx.BodyError() ? 413 : 200, std::to_string(body.size()));
    }).StreamBody().BodyLimit(kStreamLimit);
    engine.POST("/ignore", [](hubweb::Context& ctx) {
      ctx.String(200, "unread");
    }).StreamBody();
    engine.NoRoute([](hubweb::Context& ctx) {
      ctx.String(404, "none");
    });
  }
};

struct Response {
  int status = 0;
  bool close = false;
};

using hubutils::strings::EqualFold;

// Splits the answers; every one must be complete and well framed. The answer
// to a handled HEAD request announces a length but carries no body.
std::vector<Response> Responses(std::string_view out) {
  std::vector<Response> all;
  while (!out.empty()) {
    size_t end = out.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view head = out.substr(0, end);
    out.remove_prefix(end + 4);
    FUZZ_CHECK(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "));
    Response r;
    FUZZ_CHECK(head.size() >= 12);
    std::from_chars(head.data() + 9, head.data() + 12, r.status);
    FUZZ_CHECK(r.status >= 100 && r.status <= 599);
    size_t length = 0;
    bool chunked = false;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
      at = next;
      size_t colon = line.find(':');
      FUZZ_CHECK(colon != std::string_view::npos);
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (EqualFold(name, "Content-Length")) {
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        FUZZ_CHECK(ec == std::errc() && p == value.data() + value.size());
      }
      if (EqualFold(name, "Transfer-Encoding")) chunked = true;
      if (EqualFold(name, "Connection") && EqualFold(value, "close")) r.close = true;
    }
    if (r.status == 100) continue;
    FUZZ_CHECK(!chunked);
    if (all.size() < handled.size() && handled[all.size()].method == "HEAD") length = 0;
    FUZZ_CHECK(out.size() >= length);
    out.remove_prefix(length);
    all.push_back(r);
  }
  return all;
}

// The whole request is in the socket before the server reads (it fits the
// socket buffer), and so are the answers when it is done.
std::string Exchange(hubweb::Engine& engine, std::string_view request) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  int buffer = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  FUZZ_CHECK(::send(fds[0], request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()));
  ::shutdown(fds[0], SHUT_WR);
  hubweb::ServeConnection(engine, fds[1]);
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static Service service;
  handled.clear();
  if (size > 64 * 1024) return 0;
  std::string out = Exchange(service.engine, fuzz::Bytes(data, size));
  std::vector<Response> answers = Responses(out);
  // The shortest request ("X / HTTP/1.1" and an empty line) is 16 bytes.
  FUZZ_CHECK(handled.size() * 16 <= size);
  FUZZ_CHECK(answers.size() >= handled.size() && answers.size() <= handled.size() + 1);
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].close) FUZZ_CHECK(i + 1 == answers.size());
  }
  if (answers.size() > handled.size()) FUZZ_CHECK(answers.back().close);
  for (const Handled& h : handled) FUZZ_CHECK(h.path.starts_with('/') || h.path == "*");
  return 0;
}
