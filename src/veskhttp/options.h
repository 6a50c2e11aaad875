#pragma once
// Options of a web-service client and the assembly of its HTTP client: a
// unix-socket client (nothing else), or a TCP client whose host names go
// through the module's resolver, optionally signed and with fixed headers.
// A request passes the header transport, then the signer, then the
// connection transport, so the signature covers "X-Nas-Id".
//
// The connection transport's values and their libcurl options: connection
// time-out 60 s (CURLOPT_CONNECTTIMEOUT_MS), TCP keep-alive 300 s
// (CURLOPT_TCP_KEEPIDLE/KEEPINTVL), proxy from the environment (libcurl's own
// http_proxy/https_proxy/no_proxy), HTTP/2 attempted over TLS
// (CURL_HTTP_VERSION_2TLS), at most 5 idle connections and idle connections
// closed after 2 s (the kit's handle pool, max_idle and idle_timeout), expect-continue
// wait 1 s (CURLOPT_EXPECT_100_TIMEOUT_MS). The TLS handshake time-out of 5 s
// has no libcurl option: the connection time-out bounds the handshake.
// TLS certificates are verified unless InsecureSkipVerify.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hubhttp/curl_transport.h"
#include "hubhttp/http.h"

namespace veskhttp {

struct Options {
  bool ApiSign = false;
  std::string ApiSignKey;
  bool ApiSignFrontend = false;
  std::chrono::milliseconds Timeout{0};  // whole request; 0: none
  bool DisableKeepAlives = false;
  bool NotSetReqContentTypeJson = false;  // read by no operation
  std::string Socket;
  bool isUnixSocket = false;  // set by getHttpClient
  bool NoNeedDNSResolver = false;
  int64_t DnsCacheTime = 0;         // seconds; below 1: 600
  int64_t DnsServersCacheTime = 0;  // seconds; below 1: 600
  bool DnsNoIpv6 = false;
  // The connection transport's values, instead of the defaults above.
  std::optional<hubhttp::CurlTransportOptions> Transport;
  // When set, the client's only transport, instead of everything assembled.
  std::shared_ptr<hubhttp::RoundTripper> CustomTransport;
  bool InsecureSkipVerify = false;
  std::string NasId;
};

// Adds fixed headers to a copy of each request. Thread-safe.
class CustomTransport : public hubhttp::RoundTripper {
 public:
  CustomTransport(std::shared_ptr<hubhttp::RoundTripper> transport, std::map<std::string, std::vector<std::string>> headers)
      : Transport(std::move(transport)), Headers(std::move(headers)) {}

  // Appends every value of every header, under its canonical name, to a copy
  // of `req` and sends the copy.
  hubmodel::Result<hubhttp::Response> RoundTrip(hubhttp::Request& req) override;

  const std::shared_ptr<hubhttp::RoundTripper> Transport;
  const std::map<std::string, std::vector<std::string>> Headers;
};

// The connection transport's default values (above), TCP mode.
hubhttp::CurlTransportOptions DefaultTransportOptions();

// Cache lives: below 1 second means 600 s.
std::chrono::milliseconds CacheLife(int64_t seconds);

// Assembles the client for `options` and sets options.isUnixSocket. Logs
// "set dns server with vesk dns query" (info) when the resolver is used.
// The client is shared and thread-safe.
std::shared_ptr<hubhttp::Client> getHttpClient(Options& options);

}  // namespace veskhttp
