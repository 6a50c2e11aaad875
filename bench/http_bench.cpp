// Throughput of the web kit against a bare Boost.Beast server, in one run.
//
// Both servers use the same threading model (a thread per connection,
// synchronous reads and writes, keep-alive) on unix sockets and answer the
// same bytes:
//   health    GET /p/api/v1/health        the kit: ExceptionHandler, CORS, health
//   envelope  GET /p/api/v1/user/info     the kit: ExceptionHandler, CORS, two
//             pass-through checks (standing in for the token and signature
//             middleware), then controller::Success with a small object
// The bare server answers the kit's exact bytes from memory. Each route is
// driven with many concurrent keep-alive connections for a fixed time, bare
// and kit alternately for several rounds; the medians are printed with the
// ratio kit/bare (aim: at least 0.8).
//
// Run:
//   cmake -S . -B /tmp/build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   ninja -C /tmp/build-bench http_bench
//   /tmp/build-bench/bench/http_bench [--seconds=2] [--connections=64] [--rounds=3]
// For profiling one side, --only=kit or --only=bare drives just that server.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/web/check_route.h"
#include "core/web/controller/controller.h"
#include "hubweb/engine.h"
#include "hubweb/exception_handler.h"
#include "hubweb/server.h"
#include "stand_in_token.h"

namespace {

using benchkit::Median;
using benchkit::TextFlag;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using unix_proto = net::local::stream_protocol;

constexpr const char* kHealth = "/p/api/v1/health";
constexpr const char* kEnvelope = "/p/api/v1/user/info";

// ---- the kit server ----

std::unique_ptr<hubweb::Engine> KitEngine() {
  auto engine = std::make_unique<hubweb::Engine>();
  engine->Use(hubweb::ExceptionHandler);
  web::InitCheckRoute(*engine);
  hubweb::Handler token = bench::StandInTokenCheck;
  hubweb::Handler sign = [](hubweb::Context& ctx) {
    if (ctx.Header("authx").empty() || ctx.QueryValues().size() > 100) {
      ctx.AbortWithStatus(400);
      return;
    }
    ctx.Next();
  };
  auto api = engine->Group("/p/api/v1/user", token, sign);
  api.GET("/info", [](hubweb::Context& ctx) {
    auto info = controller::GetNasUserInfo(ctx);
    controller::Success(ctx, nlohmann::json{{"id", controller::GetUserId(ctx)},
                                            {"name", info.Username},
                                            {"isAdmin", info.IsAdmin == 1},
                                            {"space", 123456789}});
  });
  return engine;
}

// ---- the bare server: same model, canned answers ----

class BareServer {
 public:
  BareServer(const std::string& path, std::map<std::string, http::response<http::string_body>> answers)
      : answers_(std::move(answers)), acceptor_(ioc_) {
    ::unlink(path.c_str());
    acceptor_.open(unix_proto());
    acceptor_.bind(unix_proto::endpoint(path));
    acceptor_.listen(net::socket_base::max_listen_connections);
    thread_ = std::thread([this] { Accept(); });
  }
  ~BareServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : conns_) {
      beast::error_code ec;
      s->shutdown(net::socket_base::shutdown_both, ec);
    }
    for (auto& t : workers_) t.join();
  }

 private:
  void Accept() {
    for (;;) {
      auto sock = std::make_shared<unix_proto::socket>(ioc_);
      beast::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(sock);
      workers_.emplace_back([this, sock] { Serve(*sock); });
    }
  }
  void Serve(unix_proto::socket& sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      auto it = answers_.find(std::string(req.target()));
      if (it == answers_.end()) return;
      http::write(sock, it->second, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  std::map<std::string, http::response<http::string_body>> answers_;
  net::io_context ioc_;
  unix_proto::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<unix_proto::socket>> conns_;
  std::vector<std::thread> workers_;
};

// ---- the client ----

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
  }
  return fd;
}

std::string RequestFor(const char* target) {
  return std::string("GET ") + target +
         " HTTP/1.1\r\nHost: localhost\r\naccessToken: 0123456789abcdef\r\n"
         "authx: nonce=123456&timestamp=1700000000000&sign=00112233445566778899aabbccddeeff\r\n\r\n";
}

// Sends the request and reads one whole response (by Content-Length) into
// `raw`; false when the server failed.
bool RoundTrip(int fd, const std::string& req, std::string& raw) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  raw.clear();
  size_t need = std::string::npos;
  char buf[8192];
  while (raw.size() < need) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw.append(buf, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = raw.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      need = end + 4 + std::strtoul(raw.c_str() + cl + 16, nullptr, 10);
    }
  }
  return raw.size() == need;
}

std::string FetchOnce(const std::string& path, const char* target) {
  int fd = Connect(path);
  std::string raw;
  bool ok = RoundTrip(fd, RequestFor(target), raw);
  ::close(fd);
  if (!ok) throw std::runtime_error(std::string("no answer for ") + target);
  return raw;
}

// Requests per second over `connections` keep-alive connections for `seconds`.
double Drive(const std::string& path, const char* target, int connections, double seconds) {
  std::atomic<bool> go{false}, stop{false}, failed{false};
  std::atomic<uint64_t> total{0};
  const std::string req = RequestFor(target);
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&] {
      int fd = Connect(path);
      std::string raw;
      while (!go) std::this_thread::yield();
      uint64_t n = 0;
      while (!stop) {
        if (!RoundTrip(fd, req, raw)) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
      ::close(fd);
    });
  }
  auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) throw std::runtime_error(std::string("a request failed on ") + target);
  return static_cast<double>(total) / elapsed;
}

// A Beast response that serialises to exactly `raw`.
http::response<http::string_body> ParseAnswer(const std::string& raw) {
  http::response_parser<http::string_body> p;
  beast::error_code ec;
  size_t used = 0;
  while (!ec && !p.is_done() && used < raw.size()) used += p.put(net::buffer(raw.data() + used, raw.size() - used), ec);
  if (ec || !p.is_done()) throw std::runtime_error("cannot parse the kit's answer");
  return p.release();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = benchkit::NumberFlag(argc, argv, "seconds", 2);
  const int connections = static_cast<int>(benchkit::NumberFlag(argc, argv, "connections", 64));
  const int rounds = std::max(1, static_cast<int>(benchkit::NumberFlag(argc, argv, "rounds", 3)));
  const std::string only = TextFlag(argc, argv, "only", "");

  std::string dir = (std::filesystem::temp_directory_path() / ("http-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string kit_sock = dir + "/kit.sock", bare_sock = dir + "/bare.sock";

  auto engine = KitEngine();
  auto kit = hubweb::Server::StartUnix(*engine, kit_sock);

  std::map<std::string, std::string> expected;
  std::map<std::string, http::response<http::string_body>> answers;
  for (const char* target : {kHealth, kEnvelope}) {
    expected[target] = FetchOnce(kit_sock, target);
    answers[target] = ParseAnswer(expected[target]);
  }
  BareServer bare(bare_sock, answers);
  for (const char* target : {kHealth, kEnvelope}) {
    if (FetchOnce(bare_sock, target) != expected[target]) {
      std::fprintf(stderr, "the bare server's answer for %s differs from the kit's\n", target);
      return 1;
    }
  }

  std::printf("%d connections, %d rounds of %.1f s per server and route\n", connections, rounds, seconds);
  std::printf("%-10s %14s %14s %8s\n", "route", "bare req/s", "kit req/s", "kit/bare");
  for (const char* target : {kHealth, kEnvelope}) {
    std::vector<double> bare_rps, kit_rps;
    for (int r = 0; r < rounds; ++r) {
      bare_rps.push_back(only == "kit" ? 1 : Drive(bare_sock, target, connections, seconds));
      kit_rps.push_back(only == "bare" ? 1 : Drive(kit_sock, target, connections, seconds));
    }
    double b = Median(bare_rps), k = Median(kit_rps);
    std::printf("%-10s %14.0f %14.0f %8.2f\n", target == kHealth ? "health" : "envelope", b, k, k / b);
  }
  kit->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
