#pragma once
// One raw HTTP/1.1 connection for tests: exact bytes out, messages read back
// by hand, so a test sees what really went over the wire (a server's answer,
// or what a proxy forwarded). Either end: a client connected over a unix
// socket or TCP, or the server side of a connection a test accepted. Every
// read gives up after the read timeout (10 s unless set), so a peer that
// holds bytes back fails the test instead of hanging it. One object is used
// from one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testproc {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (case-insensitive); nullopt when absent.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

// The start line and headers of a message, in the order sent.
struct HttpHead {
  std::string start;  // "HTTP/1.1 200 OK", "GET / HTTP/1.1"
  HttpHeaders headers;

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
  // Every value of header `name`, in order.
  std::vector<std::string> All(std::string_view name) const;
  // The status code of a status line; 0 when the line is too short for one.
  int Status() const;
};

// A whole response.
struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;      // de-chunked
  bool chunked = false;  // whether it came chunked

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

class HttpConn {
 public:
  // Connects to the unix socket at `path`; throws std::runtime_error when
  // nothing accepts there.
  explicit HttpConn(const std::string& path);
  // Connects to 127.0.0.1:`port`; throws std::runtime_error when refused.
  static HttpConn Tcp(uint16_t port);
  // Takes over a connected socket (one the test accepted).
  static HttpConn Adopt(int fd);
  ~HttpConn();  // closes the socket
  HttpConn(HttpConn&& other) noexcept;
  HttpConn& operator=(HttpConn&& other) noexcept;
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  int fd() const { return fd_; }
  void SetReadTimeout(std::chrono::milliseconds limit);
  // Writes all of `bytes`; false when the peer is gone.
  bool Send(std::string_view bytes);
  // Sends from `bytes` until the peer has taken nothing more for `quiet` (it
  // stopped reading); false when all of it went, the peer is gone or that
  // took over 30 s.
  bool SendUntilStalled(std::string_view bytes, std::chrono::milliseconds quiet);
  // Closes the sending side only.
  void ShutdownWrite();
  // Closes the connection now.
  void Close();

  // Reads more into the buffer; false at the end of the stream, on an error
  // or when nothing came within the read timeout.
  bool Fill();
  // Reads all that comes; whether the other side closed the connection (not
  // just went quiet).
  bool AtEof();
  // What is buffered plus all that comes until the peer closes or goes quiet
  // for the read timeout; the buffer is left empty.
  std::string ReadToEnd();

  // The next message's start line and headers; nullopt when the stream ends
  // before the blank line. A header line without a colon is passed over.
  std::optional<HttpHead> ReadHead();
  // Reads the body `head` frames (chunked, Content-Length, else to the end of
  // the stream when `until_eof`, else none) into `out`; `progress` hears the
  // byte count as it grows. False when the body ends short (for a body to the
  // end: when the stream went quiet instead of ending).
  bool ReadBody(const HttpHead& head, std::string* out, bool until_eof,
                const std::function<void(size_t)>& progress = {});
  // Reads one response, 1xx interim answers skipped unless `skip_interim` is
  // false; a HEAD answer, 204 and 304 have no body. nullopt when the stream
  // ends before a whole response or the status line is not one.
  std::optional<HttpResponse> Read(bool head_request = false, bool skip_interim = true);
  // Sends a request (Host: localhost, the given headers, a Content-Length
  // unless one is given or the body is empty on a method that needs none)
  // and reads its response.
  std::optional<HttpResponse> Request(std::string_view method, std::string_view target,
                                      const HttpHeaders& headers = {}, std::string_view body = {});

 private:
  explicit HttpConn(int fd);
  bool Need(size_t n);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace testproc
