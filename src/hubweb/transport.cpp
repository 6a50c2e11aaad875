/*
 * Opens connections to upstream servers and keeps idle ones for reuse. A user asks TakeIdle first,
 * calls Dial when it returns null, and gives the connection back through PutIdle after a clean
 * exchange. The idle queues, their total count and the stop flag are shared with a background
 * thread and guarded by one mutex. PutIdle appends with a fresh time stamp, so each queue runs
 * from longest to shortest idle: TakeIdle takes from the back, while the sweep and eviction take
 * from the front.
 */
#include "hubweb/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hubtime/period.h"

namespace hubweb {
namespace {

using Clock = std::chrono::steady_clock;
using hubutils::fd::UniqueFd;

std::string ErrnoText(int e) { return std::strerror(e); }

// Connects `fd` within `deadline`; an errno text on failure.
std::optional<std::string> ConnectTcp(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  // The socket is made non-blocking for the connect alone, because a blocking connect could
  // outlast the deadline. The old flags are put back at the end, since the connection's owner does
  // blocking I/O.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ErrnoText(errno);
  if (::connect(fd, addr, len) != 0) {
    // After EINPROGRESS or EINTR the connect goes on in the kernel, so the code waits for its end
    // instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return ErrnoText(errno);
    for (;;) {
      // The time left is worked out anew each round, so interrupted polls do not extend the
      // deadline. A poll that times out returns 0 and comes back here to end as a time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::string("i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ErrnoText(errno);
      if (r > 0) break;
    }
    // Writable only means that the connect has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return ErrnoText(errno);
    if (err != 0) return ErrnoText(err);
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return ErrnoText(errno);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::nullopt;
}

// A unix connect only waits while the listener's backlog is full; the send
// time-out bounds that wait.
std::optional<std::string> ConnectUnix(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  // A zero timeval would mean no time-out at all, so a deadline already past becomes 1
  // microsecond. Otherwise 2500000 microseconds left become 2 s and 500000 us.
  if (left.count() <= 0) tv = timeval{0, 1};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  // A unix connect that runs into the send time-out reports EAGAIN, which is given the same text
  // as a TCP time-out.
  if (r != 0) return errno == EAGAIN ? std::string("i/o timeout") : ErrnoText(errno);
  // Zero removes the time-out again; left in place it would also bound later writes on this
  // connection.
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return std::nullopt;
}

hubmodel::Result<std::unique_ptr<UpstreamConn>> DialUnix(const std::string& path, Clock::time_point deadline) {
  const std::string what = "dial unix " + path + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the last byte is kept for the terminating
  // zero, which the zeroed addr supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return hubmodel::Fail(hubmodel::Error(what + "invalid socket path"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return hubmodel::Fail(hubmodel::Error(what + ErrnoText(errno)));
  if (auto err = ConnectUnix(fd.Get(), addr, deadline)) return hubmodel::Fail(hubmodel::Error(what + *err));
  return std::make_unique<UpstreamConn>(std::move(fd));
}

hubmodel::Result<std::unique_ptr<UpstreamConn>> DialTcp(const std::string& host, uint16_t port,
                                                        Clock::time_point deadline) {
  const std::string what = "dial tcp " + host + ":" + std::to_string(port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int r = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); r != 0) {
    return hubmodel::Fail(hubmodel::Error(what + ::gai_strerror(r)));
  }
  // The list is freed on each way out, including the return from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Holds the reason of the latest failed attempt; when no address works, that one is reported.
  std::string last = "no address";
  // Every address in turn, as long as the dial time allows.
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      last = ErrnoText(errno);
      continue;
    }
    if (auto err = ConnectTcp(fd.Get(), ai->ai_addr, ai->ai_addrlen, deadline)) {
      last = *err;
      if (Clock::now() >= deadline) break;
      continue;
    }
    return std::make_unique<UpstreamConn>(std::move(fd));
  }
  return hubmodel::Fail(hubmodel::Error(what + last));
}

// Whether an idle connection can carry a request: the peer has neither
// closed it nor sent anything unasked.
bool StillIdle(const UpstreamConn& c) {
  pollfd p{c.Fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

Upstream Upstream::Unix(std::string path) {
  Upstream u;
  u.is_unix = true;
  u.path = std::move(path);
  return u;
}

Upstream Upstream::Tcp(std::string host, uint16_t port) {
  Upstream u;
  u.host = std::move(host);
  u.port = port;
  return u;
}

std::string Upstream::Key() const { return is_unix ? "unix:" + path : host + ":" + std::to_string(port); }

// Only the two periods are set here; keep_alive and the pool limits keep their defaults.
TransportOptions PeriodTransportOptions(std::string_view idle_period, std::string_view dial_period) {
  TransportOptions o;
  o.idle_lifetime = hubtime::Period(idle_period, o.idle_lifetime);
  o.dial_timeout = hubtime::Period(dial_period, o.dial_timeout);
  return o;
}

// The sweeper is the last member on purpose: members are built in order of declaration, so the
// mutex, the condition variable and the queues exist before the thread starts to use them.
struct Transport::Impl {
  explicit Impl(TransportOptions o) : options(o), sweeper([this] { Sweep(); }) {}

  ~Impl() {
    {
      // The flag is set under the lock so that the sweeper cannot test it, miss the notification
      // and then go to sleep. The join lets the thread finish before the members it uses are
      // destroyed.
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    wake.notify_all();
    sweeper.join();
  }

  void Sweep();

  const TransportOptions options;
  mutable std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  // Per host, longest idle first.
  std::map<std::string, std::deque<std::unique_ptr<UpstreamConn>>> idle;
  size_t idle_count = 0;
  std::thread sweeper;
};

// Each round removes what has expired and finds the earliest time at which a remaining connection
// falls due. The lock is held from that scan into the wait, so a connection added in between
// cannot be missed.
void Transport::Impl::Sweep() {
  std::unique_lock<std::mutex> lock(mu);
  while (!stopping) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<UpstreamConn>> expired;
    std::optional<Clock::time_point> next;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& queue = it->second;
      // The front is the longest idle of its queue, so the loop can stop at the first one still
      // within its lifetime.
      while (!queue.empty() && now - queue.front()->idle_since_ >= options.idle_lifetime) {
        expired.push_back(std::move(queue.front()));
        queue.pop_front();
        --idle_count;
      }
      if (queue.empty()) {
        it = idle.erase(it);
        continue;
      }
      auto due = queue.front()->idle_since_ + options.idle_lifetime;
      if (!next || due < *next) next = due;
      ++it;
    }
    if (!expired.empty()) {
      // Closing happens without the lock, so other users are not held up by it. The pool and the
      // stop flag may have changed meanwhile, hence a new round instead of waiting on the old
      // next.
      lock.unlock();
      expired.clear();
      lock.lock();
      continue;
    }
    if (next) {
      // Waking early, by PutIdle or without cause, is harmless: the loop scans again and works out
      // a new time.
      wake.wait_until(lock, *next);
    } else {
      wake.wait(lock);
    }
  }
  // The destructor of `idle` closes what is left.
}

Transport::Transport(TransportOptions options) : impl_(std::make_unique<Impl>(options)) {}

Transport::~Transport() = default;

const TransportOptions& Transport::Options() const { return impl_->options; }

hubmodel::Result<std::unique_ptr<UpstreamConn>> Transport::Dial(const Upstream& upstream) const {
  // One deadline is fixed here for the whole dial, so several TCP addresses share the time-out
  // instead of each getting a full one.
  const auto deadline = Clock::now() + impl_->options.dial_timeout;
  if (upstream.is_unix) return DialUnix(upstream.path, deadline);
  return DialTcp(upstream.host, upstream.port, deadline);
}

std::unique_ptr<UpstreamConn> Transport::TakeIdle(const Upstream& upstream) {
  const std::string key = upstream.Key();
  for (;;) {
    std::unique_ptr<UpstreamConn> conn;
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      auto it = impl_->idle.find(key);
      if (it == impl_->idle.end()) return nullptr;
      // The most recently used one: the least likely to have been closed.
      conn = std::move(it->second.back());
      it->second.pop_back();
      // An emptied queue is erased at once, which is why back() above can rely on any queue found
      // here having an entry.
      if (it->second.empty()) impl_->idle.erase(it);
      --impl_->idle_count;
    }
    // Lifetime and state are tested outside the lock. A connection that fails is closed as conn
    // leaves scope, and the loop tries the next; each round removes one, so it ends.
    if (Clock::now() - conn->idle_since_ < impl_->options.idle_lifetime && StillIdle(*conn)) return conn;
  }
}

void Transport::PutIdle(const Upstream& upstream, std::unique_ptr<UpstreamConn> conn) {
  Impl& p = *impl_;
  const std::string key = upstream.Key();
  // Whatever is not kept is closed once the lock is released.
  std::unique_ptr<UpstreamConn> dropped;
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.stopping || !p.options.keep_alive || p.options.max_idle == 0 || p.options.max_idle_per_host == 0) {
    dropped = std::move(conn);
    return;
  }
  auto& queue = p.idle[key];
  if (queue.size() >= p.options.max_idle_per_host) {
    dropped = std::move(conn);
    return;
  }
  if (p.idle_count >= p.options.max_idle) {
    // Each queue's front is its oldest, so comparing the fronts finds the longest idle connection
    // of the pool. The count is at least max_idle, which is not 0 here, so some queue has an entry
    // and oldest is set.
    auto oldest = p.idle.end();
    for (auto it = p.idle.begin(); it != p.idle.end(); ++it) {
      if (!it->second.empty() &&
          (oldest == p.idle.end() || it->second.front()->idle_since_ < oldest->second.front()->idle_since_)) {
        oldest = it;
      }
    }
    dropped = std::move(oldest->second.front());
    oldest->second.pop_front();
    --p.idle_count;
    // The queue for key must stay even when eviction has emptied it, because the reference queue
    // still points to it and is filled below.
    if (oldest->second.empty() && oldest->first != key) p.idle.erase(oldest);
  }
  conn->idle_since_ = Clock::now();
  queue.push_back(std::move(conn));
  ++p.idle_count;
  // The sweeper may be waiting without a time limit on an empty pool; it has to wake to take the
  // new connection's expiry into account.
  p.wake.notify_all();
}

size_t Transport::IdleCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->idle_count;
}

}  // namespace hubweb
