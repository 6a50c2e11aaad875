#pragma once
// Serving an engine over a unix-domain or TCP socket.
//
// One thread per connection: requests of a connection are read, handled and
// answered one after another (keep-alive), so handlers may block. Malformed
// requests (a path whose decoding holds a NUL byte among them, whatever the
// route) are answered 400, header sections over 8 KiB 431 (a chunked body's
// trailer too), bodies over the route's limit 413, and the connection is
// closed; a client that goes away mid-request only ends its own connection.
//
// Reads and writes wait a bounded time (periods of hubtime/period.h,
// measured on the real steady clock):
//   web-header-timeout      60 s  request line and headers, whole, from the
//                                 accept or from the request's first byte
//                                 on a kept-alive connection; then 408
//   web-header-rate-period  10 s  a head still arriving must bring at least
//                                 ServerOptions::header_rate_bytes in each
//                                 such period; then 408
//   web-body-stall-timeout  60 s  no body bytes for that long: a body the
//                                 server reads whole is answered 408, a
//                                 streaming handler's read fails
//   web-idle-timeout        60 s  kept-alive, for the next request's first
//                                 byte; then the connection closes silently
//   web-write-stall-timeout 60 s  an answer the client takes no byte of for
//                                 that long: the write fails and the
//                                 connection closes
// A body that keeps flowing is never cut, however long it takes, nor an
// answer the client keeps reading, so streamed uploads and downloads run as
// long as bytes move. Common servers use the same range.
//
// Each listening socket serves at most ServerOptions::max_connections at
// once. A connection waits for a head from its accept or its last answer
// until its request line and headers are whole. At the bound, a new
// connection closes the one that has waited longest: one that has sent no
// byte of its next request first, else one whose head is still arriving.
// When every connection has a whole head (its request is being served) the
// new one is answered 503 at once and closed (a request it sends later meets
// a reset).
//
// A handler failure that nothing catches (an engine without
// ExceptionHandler) ends that request's connection without an answer and is
// reported on standard error; the server goes on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hubweb/engine.h"

namespace hubweb {

// Each connection holds a thread and a descriptor. 1024 per socket serves
// far more browsers than a home appliance has (a page opens about six), and
// the service's two sockets together stay far inside its descriptor limit,
// which SQLite, the bus client and ExifTool need too.
inline constexpr size_t kMaxConnections = 1024;

// A head that trickles in below this many bytes per web-header-rate-period
// is refused: a browser sends its head (a few hundred bytes to a few KiB) in
// one piece.
inline constexpr size_t kHeaderRateBytes = 256;

struct ServerOptions {
  size_t max_connections = kMaxConnections;  // per listening socket; 0 counts as 1
  size_t header_rate_bytes = kHeaderRateBytes;  // 0 counts as 1

  // The options of the service's sockets: "infra.web.max-connections" and
  // "infra.web.header-rate-bytes", each where set above 0, else the
  // defaults above. Reads the configuration registry (hubconfig).
  static ServerOptions FromSettings();
};

// A server running in the background, for tests, benchmarks and tools.
class Server {
 public:
  // Listens on a unix socket at `path`, as ListenSock does, and serves
  // `engine` on a thread of its own. Throws std::runtime_error when the
  // socket cannot be made. `engine` must outlive the server.
  static std::unique_ptr<Server> StartUnix(Engine& engine, const std::string& path,
                                           const ServerOptions& options = {});
  // The same on TCP `host`:`port`; port 0 takes a free port (see Port()).
  static std::unique_ptr<Server> StartTcp(Engine& engine, const std::string& host, uint16_t port,
                                          const ServerOptions& options = {});

  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound TCP port; 0 for a unix socket.
  uint16_t Port() const;
  // Closes the listener, ends every open connection and waits until their
  // threads have finished. Idempotent; not to be called from a handler.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves the requests of one connected unix stream socket `fd` (blocking)
// on the calling thread, as a listener's connection thread does, until the
// connection is to close; then closes `fd`, which it owns. For the fuzz
// target of the request reading, which needs no thread per input.
void ServeConnection(Engine& engine, int fd);

// Serves `engine` on a unix socket at `path` until the process ends. An
// empty path throws "sock file path is empty"; a file left at the path is
// removed (a missing one is fine, any other failure throws); the socket file
// gets mode 0666 (a failure throws). Errors are std::runtime_error; serving
// errors are thrown too. ServerOptions::FromSettings() apply.
void ListenSock(Engine& engine, const std::string& path);
// ListenSock for the public engine (PublicEngine()).
void ListenSock(const std::string& path);

// Serves `engine` on TCP `host`:`port` until the process ends, with
// ServerOptions::FromSettings(); throws std::runtime_error when it cannot
// listen or serve.
void ListenTcp(Engine& engine, const std::string& host, uint16_t port);

}  // namespace hubweb
