// The pooled transport on its own: dialling, which idle connection comes
// back, the bounds of the pool and the sweep of expired connections. Every
// upstream is a socket the test listens on, so it sees from the far end
// whether the transport closed a connection.
#include "hubweb/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hubtime/period.h"
#include "kit/hubweb_test_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using hubutils::fd::UniqueFd;
using hubweb::Transport;
using hubweb::TransportOptions;
using hubweb::Upstream;
using hubweb::UpstreamConn;
using namespace std::chrono_literals;

// Only keeps a broken transport from hanging the test.
constexpr auto kGiveUp = 10s;

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Binds a fresh TCP socket to a free loopback port; the port.
uint16_t BindLoopback(const UniqueFd& fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port: " << std::strerror(errno);
  }
  return ntohs(addr.sin_port);
}

// A unix socket the test listens on; connections are accepted one by one.
class Listener {
 public:
  Listener(const std::string& path, int backlog = 128) : path_(path) {
    sockaddr_un addr = UnixAddress(path);
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.Get(), backlog) != 0) {
      ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
    }
  }
  UniqueFd Accept() const { return UniqueFd(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  Upstream Where() const { return Upstream::Unix(path_); }

 private:
  std::string path_;
  UniqueFd fd_;
};

// A connection the transport dialled and the far end of it.
struct Pair {
  std::unique_ptr<UpstreamConn> near;
  UniqueFd far;
};

Pair Connect(Transport& transport, const Listener& listener) {
  auto dialed = transport.Dial(listener.Where());
  if (!dialed) {
    ADD_FAILURE() << dialed.error().Text();
    return {};
  }
  return {std::move(*dialed), listener.Accept()};
}

// Whether the far end sees the stream end (a reset when the near end closed
// with bytes unread): at once when `wait` is false, else within kGiveUp.
bool Ended(const UniqueFd& far, bool wait = true) {
  pollfd p{far.Get(), POLLIN, 0};
  if (::poll(&p, 1, wait ? static_cast<int>(std::chrono::milliseconds(kGiveUp).count()) : 0) != 1) return false;
  char c;
  ssize_t n = ::recv(far.Get(), &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Whether a byte written on `near` arrives at `far`: the two are one
// connection.
bool Joined(const UpstreamConn& near, const UniqueFd& far) {
  if (::send(near.Fd(), "x", 1, MSG_NOSIGNAL) != 1) return false;
  char c = 0;
  pollfd p{far.Get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGiveUp).count())) == 1 &&
         ::recv(far.Get(), &c, 1, MSG_DONTWAIT) == 1 && c == 'x';
}

class TransportTest : public testing::Test {
 protected:
  TransportOptions Shortened(const char* periods) {
    periods_.emplace("VESK_PHOTOS_PERIODS", periods, hubtime::ReloadForTest);
    return hubweb::PeriodTransportOptions("transport-test-idle", "transport-test-dial");
  }

  std::optional<testproc::ScopedEnv> periods_;

  testproc::TempDir dir_{"hubweb-"};
};

TEST_F(TransportTest, HandsBackTheMostRecentlyReturnedConnectionOfItsHost) {
  Listener a(dir_ / "a.sock");
  Listener b(dir_ / "b.sock");
  Transport transport;
  Pair first = Connect(transport, a);
  Pair second = Connect(transport, a);
  transport.PutIdle(a.Where(), std::move(first.near));
  transport.PutIdle(a.Where(), std::move(second.near));
  EXPECT_EQ(transport.IdleCount(), 2u);

  EXPECT_EQ(transport.TakeIdle(b.Where()), nullptr);
  EXPECT_EQ(transport.IdleCount(), 2u);

  auto taken = transport.TakeIdle(a.Where());
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(Joined(*taken, second.far));
  auto next = transport.TakeIdle(a.Where());
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(Joined(*next, first.far));
  EXPECT_EQ(transport.TakeIdle(a.Where()), nullptr);
  EXPECT_EQ(transport.IdleCount(), 0u);
}

TEST_F(TransportTest, PassesOverIdleConnectionsThePeerClosedOrWroteOn) {
  Listener a(dir_ / "a.sock");
  Transport transport;
  Pair good = Connect(transport, a);
  Pair chatty = Connect(transport, a);
  Pair closed = Connect(transport, a);
  transport.PutIdle(a.Where(), std::move(good.near));
  transport.PutIdle(a.Where(), std::move(chatty.near));
  transport.PutIdle(a.Where(), std::move(closed.near));
  ASSERT_EQ(::send(chatty.far.Get(), "unasked", 7, MSG_NOSIGNAL), 7);
  closed.far.Close();

  auto taken = transport.TakeIdle(a.Where());
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(Joined(*taken, good.far));
  EXPECT_EQ(transport.IdleCount(), 0u);
  // The one passed over was closed, not left open.
  EXPECT_TRUE(Ended(chatty.far));
}

TEST_F(TransportTest, KeepsTenIdlePerHostAndAHundredInAll) {
  Transport transport;
  std::vector<std::unique_ptr<Listener>> hosts;
  for (int h = 0; h < 11; ++h) hosts.push_back(std::make_unique<Listener>(dir_ / ("h" + std::to_string(h) + ".sock")));

  // Eleven to one host: the eleventh is closed at once.
  std::vector<UniqueFd> first_host;
  for (int i = 0; i < 11; ++i) {
    Pair p = Connect(transport, *hosts[0]);
    transport.PutIdle(hosts[0]->Where(), std::move(p.near));
    first_host.push_back(std::move(p.far));
  }
  EXPECT_EQ(transport.IdleCount(), 10u);
  EXPECT_TRUE(Ended(first_host[10], false));
  EXPECT_FALSE(Ended(first_host[9], false));

  std::vector<UniqueFd> others;
  for (int h = 1; h < 10; ++h) {
    for (int i = 0; i < 10; ++i) {
      Pair p = Connect(transport, *hosts[h]);
      transport.PutIdle(hosts[h]->Where(), std::move(p.near));
      others.push_back(std::move(p.far));
    }
  }
  EXPECT_EQ(transport.IdleCount(), 100u);

  // The hundred-and-first makes room by closing the longest idle one.
  Pair last = Connect(transport, *hosts[10]);
  transport.PutIdle(hosts[10]->Where(), std::move(last.near));
  EXPECT_EQ(transport.IdleCount(), 100u);
  EXPECT_TRUE(Ended(first_host[0], false));
  EXPECT_FALSE(Ended(first_host[1], false));
  auto taken = transport.TakeIdle(hosts[10]->Where());
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(Joined(*taken, last.far));
}

TEST_F(TransportTest, KeepsNothingWithoutKeepAliveOrRoom) {
  struct Case {
    const char* name;
    void (*set)(TransportOptions&);
  } cases[] = {
      {"keep-alive off", [](TransportOptions& o) { o.keep_alive = false; }},
      {"no idle at all", [](TransportOptions& o) { o.max_idle = 0; }},
      {"no idle per host", [](TransportOptions& o) { o.max_idle_per_host = 0; }},
  };
  Listener a(dir_ / "a.sock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    c.set(options);
    Transport transport(options);
    Pair p = Connect(transport, a);
    transport.PutIdle(a.Where(), std::move(p.near));
    EXPECT_EQ(transport.IdleCount(), 0u);
    EXPECT_TRUE(Ended(p.far, false));
    EXPECT_EQ(transport.TakeIdle(a.Where()), nullptr);
  }
}

TEST_F(TransportTest, SweepClosesIdleConnectionsAfterTheirLifetime) {
  TransportOptions options = Shortened("transport-test-idle=20ms");
  EXPECT_EQ(options.idle_lifetime, 20ms);
  EXPECT_EQ(options.dial_timeout, 30s);  // not named: the real value
  Listener a(dir_ / "a.sock");
  Transport transport(options);
  Pair p = Connect(transport, a);
  transport.PutIdle(a.Where(), std::move(p.near));
  // Nobody takes it: the sweep closes it on its own.
  ASSERT_TRUE(Ended(p.far));
  EXPECT_EQ(transport.IdleCount(), 0u);
  EXPECT_EQ(transport.TakeIdle(a.Where()), nullptr);
}

TEST_F(TransportTest, DialsTcp) {
  UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const uint16_t port = BindLoopback(server);
  ASSERT_EQ(::listen(server.Get(), 4), 0);

  Transport transport;
  auto dialed = transport.Dial(Upstream::Tcp("127.0.0.1", port));
  ASSERT_TRUE(dialed) << dialed.error().Text();
  UniqueFd far(::accept4(server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(Joined(**dialed, far));
  EXPECT_EQ(Upstream::Tcp("127.0.0.1", port).Key(), "127.0.0.1:" + std::to_string(port));
}

TEST_F(TransportTest, DialFailuresSayWhatAndWhere) {
  // Bound but never listening: a connection is refused.
  UniqueFd refusing(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const uint16_t port = BindLoopback(refusing);
  const std::string missing = dir_ / "missing.sock";
  const std::string too_long = dir_ / std::string(120, 'x');

  struct Case {
    Upstream upstream;
    std::string error;
  } cases[] = {
      {Upstream::Unix(missing), "dial unix " + missing + ": No such file or directory"},
      {Upstream::Unix(""), "dial unix : invalid socket path"},
      {Upstream::Unix(too_long), "dial unix " + too_long + ": invalid socket path"},
      {Upstream::Tcp("127.0.0.1", port), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused"},
  };
  Transport transport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream.Key());
    auto dialed = transport.Dial(c.upstream);
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().Text(), c.error);
  }
}

TEST_F(TransportTest, DialGivesUpWhenTheListenerNeverTakesTheConnection) {
  Listener full(dir_ / "full.sock", 0);
  // Connections nobody accepts, until the backlog takes no more.
  std::vector<UniqueFd> waiting;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr = UnixAddress(dir_ / "full.sock");
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    waiting.push_back(std::move(fd));
    ASSERT_LT(waiting.size(), 1000u);
  }
  Transport transport(Shortened("transport-test-dial=20ms"));
  auto dialed = transport.Dial(full.Where());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().Text(), "dial unix " + (dir_ / "full.sock") + ": i/o timeout");
}

}  // namespace
