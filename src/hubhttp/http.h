#pragma once
// The HTTP client kit every outgoing HTTP client of the service is built on:
// a request and its response, the transport interface a request passes
// through (signing, fixed headers, the connection transport of
// curl_transport.h), and a client that bounds a whole request in time.
//
// Requests and responses are plain values, bodies are held in memory. A
// transport may change the request it is handed (the signer sets its header
// on the caller's request), so a request is sent once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hubmodel/error.h"

namespace hubhttp {

// Header fields in the order they are sent; names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

// "x-nas-id" -> "X-Nas-Id": each "-"-separated word with a capital first
// letter and the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);
// The first value of `name`; null when absent. Lives while `headers` is unchanged.
const std::string* GetHeader(const Headers& headers, std::string_view name);
// Every value of `name`, in order.
std::vector<std::string> HeaderValues(const Headers& headers, std::string_view name);
// Removes every field called `name` and appends `name: value`.
void SetHeader(Headers& headers, std::string_view name, std::string value);

// The pieces of an absolute URL a request needs: host as written (an IPv6
// address in brackets), port (the scheme's default when the URL names none),
// path and query exactly as they are sent (no dot segments removed, no
// escapes decoded; path "/" when the URL has none).
struct UrlParts {
  std::string host;
  std::string port;
  std::string path;
  std::string query;
};
// Fails with "parse URL: why" for a URL that is not absolute or not well formed.
hubmodel::Result<UrlParts> SplitUrl(const std::string& url);

// The source of a request body. ReadAll gives the whole body or the read
// error; a body may be read once (a transport that needs the bytes twice
// replaces it with a StringBody of what it read).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual hubmodel::Result<std::string> ReadAll() = 0;
};

// A body of bytes in memory; reads give the same bytes every time.
std::shared_ptr<BodyReader> StringBody(std::string bytes);

struct Request {
  std::string method = "GET";
  // Absolute URL; a unix-socket client's URLs name the host "unix".
  std::string url;
  Headers headers;
  // Null: no body.
  std::shared_ptr<BodyReader> body;
  // Bound of the whole exchange (connecting, sending, reading the answer);
  // zero: none.
  std::chrono::milliseconds timeout{0};
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // Set when the answer's head arrived but its body did not (a time-out or a
  // peer closing mid-reply): `body` holds what came, Body() fails.
  std::optional<hubmodel::Error> body_error;

  // The whole body, or the error that cut it short.
  hubmodel::Result<std::string_view> Body() const;
};

// One step of a request's way out: it takes the request and gives the
// response. Implementations are safe from several threads.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // An error means no response head arrived: nothing was sent, or the
  // connection or the exchange failed.
  virtual hubmodel::Result<Response> RoundTrip(Request& req) = 0;
};

// A transport with a whole-request time-out. Thread-safe; the transport is shared.
class Client {
 public:
  Client(std::shared_ptr<RoundTripper> transport, std::chrono::milliseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  // Sends `req` with the client's time-out (unless the request has its own).
  hubmodel::Result<Response> Do(Request req) const;

  const std::shared_ptr<RoundTripper>& Transport() const { return transport_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  std::chrono::milliseconds timeout_;
};

}  // namespace hubhttp
