/*
 * Sends test requests over a unix socket or loopback TCP and gathers each answer into one value.
 * Send, Get and SendTcp all end in Perform, which uses a new curl handle per request and lets curl
 * feed the two callbacks while the transfer runs. A failed transfer does not throw: it sets the
 * error text and leaves the status 0. SignedJsonRequest only builds a request for Send, and
 * RawExchange bypasses curl, so its bytes need not be valid HTTP.
 */
#include "integration/http_client.h"

#include <curl/curl.h>

#include <algorithm>

#include "support/http_conn.h"

namespace itest {
namespace {

// Curl may call this several times for one body, so it appends. Returning less than it was given
// would make curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Curl hands over one header line per call. The status line and the closing blank line have no
// colon and are passed over.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpResponse*>(user)->headers.emplace(name, value);
  }
  return size * n;
}

HttpResponse Perform(const std::string& url, const std::string* sock, const HttpRequest& req) {
  HttpResponse resp;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  if (sock) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, sock->c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // Setting the body would turn the request into a POST, but the custom method above still names
  // it. An empty POST goes through here as well, with length 0. Curl does not copy the data, so
  // `req` must outlive the transfer.
  if (!req.body.empty() || req.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  } else {
    resp.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return resp;
}

}  // namespace

std::string HttpResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpResponse Send(const std::string& sock, const HttpRequest& req) {
  // With a socket path set, the host in the URL is not used to connect.
  return Perform("http://localhost" + req.path, &sock, req);
}

HttpResponse Get(const std::string& sock, const std::string& path) {
  HttpRequest req;
  req.path = path;
  return Send(sock, req);
}

HttpResponse SendTcp(int port, const HttpRequest& req) {
  return Perform("http://127.0.0.1:" + std::to_string(port) + req.path, nullptr, req);
}

std::string RawExchange(const std::string& sock, const std::string& bytes, std::chrono::milliseconds quiet) {
  testproc::HttpConn conn(sock);
  conn.SetReadTimeout(quiet);
  conn.Send(bytes);
  return conn.ReadToEnd();
}

// The signature covers method, target and body, so none of them may be changed after this.
HttpRequest SignedJsonRequest(const testproc::RequestSigner& signer, const std::string& accessToken,
                              const std::string& method, const std::string& target, const std::string& body) {
  return {method,
          target,
          {"accessToken: " + accessToken, "authx: " + signer.Authx(method, target, body),
           "Content-Type: application/json"},
          body};
}

}  // namespace itest
