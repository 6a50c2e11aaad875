// Live clients while a flood of idle and slow connections is held open, against the
// web kit with the service's front middleware: ExceptionHandler, the health
// route, a stand-in for the token check and the real request-signature check.
//
// A child process serves on a unix socket with the default connection bound
// and time-outs; the parent drives it in four phases:
//   before   the live clients alone
//   opening  --idle connections that connect and send nothing, and --slow
//            connections that send a request head one byte every
//            --slow-every seconds (default 5), opened one after another
//   held     those held open for --hold seconds (the server sheds them past
//            its bound or by its time-outs)
//   after    the flood's sockets closed
// Throughout, --clients keep-alive clients send signed requests and a probe
// asks for health on a fresh connection every 100 ms. Per phase it prints
// health and signed-route answers, the slowest health answer, errors on the live clients, and the
// server's RSS and open descriptors at the phase's end (plus the peak while
// the flood opens). Exits 1 when a live client saw an error or health
// went unanswered.
//
// Run:
//   cmake -S . -B /tmp/build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   ninja -C /tmp/build-bench idle_flood_bench
//   /tmp/build-bench/bench/idle_flood_bench [--clients=200] [--idle=20000] [--slow=0] [--hold=5] [--phase=3]
// The flood's connections live in a process of their own, which needs a
// descriptor limit above --idle plus --slow (raised here when the hard limit
// allows).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/web/check_route.h"
#include "core/web/controller/controller.h"
#include "hubutils/digest/md5.h"
#include "hubweb/engine.h"
#include "hubweb/exception_handler.h"
#include "hubweb/server.h"
#include "hubweb/sign.h"
#include "stand_in_token.h"

namespace {

constexpr const char* kHealth = "/p/api/v1/health";
constexpr const char* kSigned = "/p/api/v1/user/info";
constexpr int kPhases = 4;
const char* const kPhaseNames[kPhases] = {"before", "opening", "held", "after"};

// ---- the server (child process) ----

[[noreturn]] void Serve(const std::string& path, int quit_fd) {
  hubweb::Engine engine;
  engine.Use(hubweb::ExceptionHandler);
  web::InitCheckRoute(engine);
  auto api = engine.Group("/p/api/v1/user", hubweb::Handler(bench::StandInTokenCheck), hubweb::ValidateFrontendSign);
  api.GET("/info", [](hubweb::Context& ctx) {
    auto info = controller::GetNasUserInfo(ctx);
    controller::Success(ctx, nlohmann::json{{"id", controller::GetUserId(ctx)}, {"name", info.Username}});
  });
  auto server = hubweb::Server::StartUnix(engine, path);
  char c;
  while (::read(quit_fd, &c, 1) < 0 && errno == EINTR) {
  }
  server->Stop();
  std::_Exit(0);
}

// ---- the clients ----

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The signed request as a browser sends it: the default settings sign with
// an empty salt and key.
std::string SignedRequest() {
  const int64_t nonce = 424242, timestamp = 1700000000000;
  std::string sign = hubweb::ComputeSign("", kSigned, nonce, timestamp, hubutils::digest::Md5Hex(""), "");
  return std::string("GET ") + kSigned + " HTTP/1.1\r\nHost: localhost\r\naccessToken: 0123456789abcdef\r\nauthx: " +
         hubweb::FormatAuthx(nonce, timestamp, sign) + "\r\n\r\n";
}

// Sends `req` and reads one response by its Content-Length; the status and
// body, or status 0 when the connection failed.
int RoundTrip(int fd, const std::string& req, std::string& body) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
  std::string raw;
  size_t need = std::string::npos, head = 0;
  char buf[8192];
  while (raw.size() < need) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    raw.append(buf, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = raw.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return 0;
      head = end + 4;
      need = head + std::strtoul(raw.c_str() + cl + 16, nullptr, 10);
    }
  }
  body = raw.substr(head);
  return raw.size() >= 12 ? std::atoi(raw.c_str() + 9) : 0;
}

// The flood's connections, in a process of their own so that its descriptors
// leave the driver's free. On the first byte from `cmd` it opens them (idle
// and slow ones taking turns), then trickles a byte into each slow one every
// `every` until the second byte, which closes them all; after each step it
// writes a line of figures to `report`.
[[noreturn]] void HoldFlood(const std::string& path, int idle, int slow, double every, int cmd, int report) {
  static const std::string head = "GET /p/api/v1/health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  char c;
  if (::read(cmd, &c, 1) != 1) std::_Exit(1);
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> held, slowly;
  held.reserve(static_cast<size_t>(idle + slow));
  for (int i = 0, idles = 0, slows = 0; idles < idle || slows < slow; ++i) {
    const bool trickle = slows < slow && (idles >= idle || i % 2 == 1);
    int fd = Connect(path);
    if (fd < 0) {
      std::fprintf(stderr, "flood connection %d: %s\n", i, std::strerror(errno));
      break;
    }
    held.push_back(fd);
    if (trickle) {
      (void)!::send(fd, head.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      slowly.push_back(fd);
      ++slows;
    } else {
      ++idles;
    }
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string line = std::to_string(held.size()) + " " + std::to_string(took) + "\n";
  (void)!::write(report, line.data(), line.size());
  std::vector<size_t> sent(slowly.size(), 1);
  for (;;) {
    pollfd p{cmd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(every * 1000)) != 0) break;
    for (size_t i = 0; i < slowly.size(); ++i) {
      if (slowly[i] < 0) continue;
      const char b = sent[i] < head.size() ? head[sent[i]] : 'a';
      if (::send(slowly[i], &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
        ++sent[i];
      } else {
        slowly[i] = -1;
      }
    }
  }
  if (::read(cmd, &c, 1) != 1) std::_Exit(1);
  size_t shed = 0;
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) ++shed;
    ::close(fd);
  }
  line = std::to_string(shed) + "\n";
  (void)!::write(report, line.data(), line.size());
  std::_Exit(0);
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct PhaseCounts {
  std::atomic<uint64_t> signed_ok{0}, live_errors{0}, health_ok{0}, health_other{0};
  std::atomic<double> health_worst_ms{0};  // the slowest probe: connect and answer
};

struct ServerUse {
  long rss_kib = 0;
  int fds = 0;
};

ServerUse Measure(pid_t pid) {
  ServerUse u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  return u;
}

void RaiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  if (lim.rlim_max < want) lim.rlim_max = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::fprintf(stderr, "cannot raise the descriptor limit to %llu: %s\n", static_cast<unsigned long long>(want),
                 std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = static_cast<int>(benchkit::NumberFlag(argc, argv, "clients", 200));
  const int idle = static_cast<int>(benchkit::NumberFlag(argc, argv, "idle", 20000));
  const int slow = static_cast<int>(benchkit::NumberFlag(argc, argv, "slow", 0));
  const double slow_every = benchkit::NumberFlag(argc, argv, "slow-every", 5);
  const double hold = benchkit::NumberFlag(argc, argv, "hold", 5);
  const double phase_seconds = benchkit::NumberFlag(argc, argv, "phase", 3);
  RaiseDescriptorLimit(static_cast<rlim_t>(std::max(idle + slow, clients)) + 1024);

  std::string dir = (std::filesystem::temp_directory_path() / ("idle-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/web.sock";

  // The server and the idle holder fork before any thread exists.
  int quit[2], cmd[2], report[2];
  if (::pipe2(quit, O_CLOEXEC) != 0 || ::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return 1;
  pid_t server = ::fork();
  if (server < 0) return 1;
  if (server == 0) {
    ::close(quit[1]);
    Serve(path, quit[0]);
  }
  pid_t holder = ::fork();
  if (holder < 0) return 1;
  if (holder == 0) HoldFlood(path, idle, slow, slow_every, cmd[0], report[1]);
  int probe = -1;
  for (int i = 0; i < 500 && probe < 0; ++i) {
    probe = Connect(path);
    if (probe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (probe < 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  ::close(probe);

  PhaseCounts counts[kPhases];
  std::atomic<int> phase{0};
  std::atomic<bool> stop{false};
  const std::string signed_req = SignedRequest();
  const std::string health_req = std::string("GET ") + kHealth + " HTTP/1.1\r\nHost: localhost\r\n\r\n";

  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      int fd = Connect(path);
      std::string body;
      while (!stop) {
        PhaseCounts& c = counts[phase];
        if (fd >= 0 && RoundTrip(fd, signed_req, body) == 200 && body.find("\"code\":0") != std::string::npos) {
          ++c.signed_ok;
          continue;
        }
        ++c.live_errors;
        if (fd >= 0) ::close(fd);
        fd = Connect(path);
      }
      if (fd >= 0) ::close(fd);
    });
  }
  threads.emplace_back([&] {
    std::string body;
    while (!stop) {
      PhaseCounts& c = counts[phase];
      const auto start = std::chrono::steady_clock::now();
      int fd = Connect(path);
      if (fd >= 0 && RoundTrip(fd, health_req, body) == 200) {
        ++c.health_ok;
      } else {
        ++c.health_other;
      }
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (ms > c.health_worst_ms) c.health_worst_ms = ms;
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::atomic<int> peak_fds{0};
  std::atomic<bool> sampling{false};
  threads.emplace_back([&] {
    while (!stop) {
      if (sampling) peak_fds = std::max(peak_fds.load(), Measure(server).fds);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  auto seconds = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  ServerUse use[kPhases];
  seconds(phase_seconds);
  use[0] = Measure(server);

  phase = 1;
  sampling = true;
  (void)!::write(cmd[1], "o", 1);
  size_t opened = 0;
  double open_seconds = 0;
  std::sscanf(ReadLine(report[0]).c_str(), "%zu %lf", &opened, &open_seconds);
  sampling = false;
  use[1] = Measure(server);

  phase = 2;
  seconds(hold);
  use[2] = Measure(server);
  (void)!::write(cmd[1], "c", 1);
  size_t shed = std::strtoul(ReadLine(report[0]).c_str(), nullptr, 10);
  ::waitpid(holder, nullptr, 0);

  phase = 3;
  seconds(phase_seconds);
  use[3] = Measure(server);
  stop = true;
  for (auto& t : threads) t.join();
  ::close(quit[1]);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);

  std::printf("%d live keep-alive clients on GET %s (signed), a health probe every 100 ms\n", clients, kSigned);
  std::printf("%zu flood connections (%d idle, %d sending a byte every %.0f s) opened in %.1f s, held %.1f s more; "
              "%zu of them closed by the server\n",
              opened, idle, slow, slow_every, open_seconds, hold, shed);
  std::printf("%-7s %12s %12s %12s %12s %12s %10s %8s\n", "phase", "signed ok", "live errors", "health ok",
              "health not", "worst ms", "RSS KiB", "fds");
  bool failed = opened < static_cast<size_t>(idle + slow);
  for (int i = 0; i < kPhases; ++i) {
    const PhaseCounts& c = counts[i];
    std::printf("%-7s %12llu %12llu %12llu %12llu %12.0f %10ld %8d\n", kPhaseNames[i],
                static_cast<unsigned long long>(c.signed_ok.load()),
                static_cast<unsigned long long>(c.live_errors.load()),
                static_cast<unsigned long long>(c.health_ok.load()),
                static_cast<unsigned long long>(c.health_other.load()), c.health_worst_ms.load(), use[i].rss_kib,
                use[i].fds);
    failed = failed || c.live_errors > 0 || c.health_ok == 0 || c.signed_ok == 0;
  }
  std::printf("peak server descriptors while the flood connections opened: %d\n", peak_fds.load());
  return failed ? 1 : 0;
}
