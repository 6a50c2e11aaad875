#pragma once
// A small HTTP client over a unix socket (or TCP) for the integration tests.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/request_signer.h"

namespace itest {

struct HttpResponse {
  long status = 0;                            // 0 when no answer came
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;                          // transport error, if any

  std::string Header(const std::string& lower_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// Sends one request on a fresh connection to the unix socket `sock`.
HttpResponse Send(const std::string& sock, const HttpRequest& req);
HttpResponse Get(const std::string& sock, const std::string& path);
// A JSON request of the user behind `accessToken`, signed by `signer` as the
// web client signs it, now.
HttpRequest SignedJsonRequest(const testproc::RequestSigner& signer, const std::string& accessToken,
                              const std::string& method, const std::string& target, const std::string& body = "");
// Sends one request to http://127.0.0.1:port.
HttpResponse SendTcp(int port, const HttpRequest& req);

// Writes raw bytes to the socket and returns whatever comes back before the
// peer closes or `quiet` passes without data; throws std::runtime_error when
// nothing accepts on the socket.
std::string RawExchange(const std::string& sock, const std::string& bytes,
                        std::chrono::milliseconds quiet = std::chrono::seconds(2));

}  // namespace itest
