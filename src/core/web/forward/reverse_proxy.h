#pragma once
// A single-host HTTP/1.1 reverse proxy for hubweb handlers.
//
// The client's request goes to one upstream server (a unix stream socket or
// TCP host:port) with its method, query, headers (Host included) and body
// unchanged, except for the hop-by-hop headers (Connection and the headers it
// names, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade), which
// are dropped in both directions; a director may then rewrite the outgoing
// path, query and headers. The upstream answer goes back with its status and
// headers. Both bodies stream through a fixed-size buffer, so memory does not
// grow with their size.
//
// A request whose decoded path has a "." or ".." segment is answered 400
// with an empty body and goes nowhere (nothing is dialled).
//
// Failures: an upstream that cannot be reached, or that fails before its
// answer has begun, answers 502 with an empty body and writes one line to
// standard error. A failure after the answer has begun ends the answer there
// and writes a line too: the client connection closes where the answer
// stands (a chunked answer gets no last chunk).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hubweb/context.h"
#include "hubweb/transport.h"

namespace forward {

// The outgoing request as the director sees it, filled from the client's
// request with the hop-by-hop headers already gone.
struct OutRequest {
  std::string method;
  // URL parts. The host stands in for a Host header the client did not send;
  // the connection always goes to the proxy's upstream.
  std::string scheme = "http";
  std::string host;
  // The percent-decoded path, and the path as the client escaped it. The
  // request line carries raw_path while it still decodes to path, else path
  // escaped afresh; an empty path is sent as "/".
  std::string path;
  std::string raw_path;
  // The query as sent, without "?"; empty for none.
  std::string raw_query;
  // In the client's order, names as the client spelled them.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (name case-insensitive); "" when absent.
  std::string_view Header(std::string_view name) const;
  // Replaces every value of a header with one.
  void SetHeader(std::string_view name, std::string value);

  // The request target: escaped path, then "?" and the query when there is one.
  std::string Target() const;
};

// Rewrites the outgoing request; runs on the request's thread.
using Director = std::function<void(OutRequest&)>;

class ReverseProxy {
 public:
  // `director` may be empty (nothing rewritten). `transport` must not be null;
  // a connection goes back to it as soon as the upstream's answer was read
  // whole after a clean exchange, before the client has all of it.
  ReverseProxy(hubweb::Upstream upstream, Director director, std::shared_ptr<hubweb::Transport> transport);

  // Forwards the request of `ctx` and answers it. The request body is pulled
  // with Context::ReadBody (streamed on a StreamBody route) and sent with the
  // client's Content-Length, or chunked when the client sent it chunked.
  // Safe from any number of request threads at once.
  void Serve(hubweb::Context& ctx) const;

 private:
  hubweb::Upstream upstream_;
  Director director_;
  std::shared_ptr<hubweb::Transport> transport_;
};

// A handler that serves every request through `proxy` (which it shares).
hubweb::Handler ProxyHandler(std::shared_ptr<const ReverseProxy> proxy);

// Whether a header never passes a proxy (case-insensitive): Connection,
// Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade. Headers that
// a Connection header names are dropped as well.
bool IsHopByHop(std::string_view name);

}  // namespace forward
