#pragma once
// Pooled HTTP/1.1 transport: dialling an upstream server (a unix stream
// socket or TCP host:port) within a time-out, and a pool of idle connections
// to reuse, bounded per host and in all, each closed after its idle lifetime
// by a background sweep.
//
// The transport knows nothing of HTTP framing: its user writes and reads the
// exchange on the connection's descriptor and hands the connection back only
// when the exchange ended cleanly (request sent whole, answer read whole and
// nothing beyond it, neither side asked to close).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hubmodel/error.h"
#include "hubutils/fd/unique_fd.h"

namespace hubweb {

// Where a transport connects.
struct Upstream {
  static Upstream Unix(std::string path);
  static Upstream Tcp(std::string host, uint16_t port);

  bool is_unix = false;
  std::string path;  // unix socket path
  std::string host;  // TCP host name or address
  uint16_t port = 0;

  // "unix:" + path or "host:port": what the idle pool counts per host.
  std::string Key() const;
};

struct TransportOptions {
  // Off: every exchange gets a connection of its own, closed after it.
  bool keep_alive = true;
  size_t max_idle = 100;
  size_t max_idle_per_host = 10;
  // An idle connection is closed after this long unused.
  std::chrono::milliseconds idle_lifetime = std::chrono::seconds(300);
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(30);
};

// The default options with the idle lifetime read as the period
// `idle_period` (real value 300 s) and the dial time-out as `dial_period`
// (30 s), so tests can shorten them (hubtime/period.h).
TransportOptions PeriodTransportOptions(std::string_view idle_period, std::string_view dial_period);

// One open connection to an upstream. Its owner does blocking I/O on Fd();
// destroying it closes the connection. Not thread-safe: one exchange at a
// time.
class UpstreamConn {
 public:
  explicit UpstreamConn(hubutils::fd::UniqueFd fd) : fd_(std::move(fd)) {}
  int Fd() const { return fd_.Get(); }

 private:
  friend class Transport;
  hubutils::fd::UniqueFd fd_;
  std::chrono::steady_clock::time_point idle_since_{};
};

// Thread-safe; may be shared by several users (proxies). Destroying it stops
// the sweep and closes the idle connections; connections handed out stay
// with their owners.
class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const TransportOptions& Options() const;

  // A new connection to `upstream`, owned by the caller, connected within
  // dial_timeout (TCP tries each resolved address in turn while time is
  // left). On failure the error reads "dial unix PATH: why" or
  // "dial tcp HOST:PORT: why" ("i/o timeout" when the time ran out).
  hubmodel::Result<std::unique_ptr<UpstreamConn>> Dial(const Upstream& upstream) const;

  // The most recently returned idle connection to `upstream` that is still
  // usable (within its lifetime, not closed by the peer, nothing unasked
  // waiting on it), now owned by the caller; those found unusable on the way
  // are closed. Null when there is none.
  std::unique_ptr<UpstreamConn> TakeIdle(const Upstream& upstream);

  // Keeps `conn` for reuse with `upstream`. It is closed instead when
  // keep_alive is off or the host already has max_idle_per_host idle; when
  // the pool holds max_idle in all, the longest idle connection of any host
  // is closed to make room. Closing happens outside the pool's lock.
  void PutIdle(const Upstream& upstream, std::unique_ptr<UpstreamConn> conn);

  // Idle connections now in the pool, over all hosts.
  size_t IdleCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hubweb
