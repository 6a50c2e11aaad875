#pragma once
// The connection transport of every HTTP client: a pool of libcurl easy
// handles, each holding at most one keep-alive connection, so a connection
// is reused by whichever thread takes its handle next. A transport talks either to one unix-domain
// socket (whatever a URL's host) or over TCP; in TCP mode an address source
// may take the place of the system's resolver: a connection then goes only
// to the addresses it gives, tried in order, while the URL's host still
// names the server (Host header, TLS name).
//
// libcurl offers no time-out of the TLS handshake alone: the connection
// time-out and the request's time-out bound it.
//
// Thread-safe: one transport serves any number of concurrent requests.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hubhttp/http.h"

namespace hubhttp {

// The addresses (IPv4 or IPv6 literals, without brackets) to connect to for
// `host`, in the order to try them, or the error that ends the request. Called
// for every request whose URL host is a name, never for an IP address.
using AddressSource = std::function<hubmodel::Result<std::vector<std::string>>(const std::string& host)>;

struct CurlTransportOptions {
  // Non-empty: every connection is a unix-domain stream connection to this
  // path; no proxy, no address source.
  std::string unix_socket;
  // One connection per request, closed after it.
  bool disable_keep_alives = false;
  // Idle connections kept open, over all hosts; those in use do not count.
  // When one more goes idle, the longest idle one is closed. 0: no limit.
  size_t max_idle = 5;
  // Requests in flight to one host (host:port, or the socket) at a time; more
  // wait for a free slot. 0: no limit.
  size_t max_conns_per_host = 0;
  // An idle connection is not reused after this long, and is closed by the
  // next request that finds it expired (hubtime::SteadyNow). 0: libcurl's
  // default age.
  std::chrono::milliseconds idle_timeout{0};
  // Connecting (TCP and TLS set-up). 0: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // TCP keep-alive probes after this long idle. 0: off.
  std::chrono::milliseconds tcp_keep_alive{0};
  // Take the proxy from http_proxy / https_proxy / no_proxy (TCP mode only).
  bool proxy_from_environment = false;
  // Offer HTTP/2 over TLS; plain HTTP stays HTTP/1.1.
  bool http2 = false;
  // How long a request with "Expect: 100-continue" waits before sending its body.
  std::chrono::milliseconds expect_continue_timeout{0};
  // Accept any TLS certificate and host name.
  bool insecure_skip_verify = false;
  // Ask for compressed answers and decode them.
  bool compression = true;
  // TCP mode: where host names connect to; empty: the system's resolver.
  AddressSource address_source;
};

// The pool of a client of one of the platform's local services on its unix
// socket: at most 30 idle connections, closed after 300 s idle, at most 50
// to the socket at a time, no response compression.
CurlTransportOptions LocalServiceOptions(std::string unix_socket);

class CurlTransport : public RoundTripper {
 public:
  explicit CurlTransport(CurlTransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  const CurlTransportOptions& Options() const;

  // Sends the request and reads the whole answer. The body is read before
  // anything is sent (its read error is returned). Errors read
  // "METHOD URL: why"; with an address source, a connection that no address
  // accepted reads "unable to connect to host:port", and the source's own
  // error is returned as it is. An answer cut short after its head is a
  // response with body_error set.
  hubmodel::Result<Response> RoundTrip(Request& req) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hubhttp
