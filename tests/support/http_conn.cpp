/*
 * Speaks HTTP/1.1 over a raw socket, parsing by hand. Bytes come in through Fill, which appends
 * them to buf_, and ReadHead and ReadBody take theirs off its front, so what arrived beyond one
 * message stays for the next. Read joins the two into a response, and Request sends first and then
 * calls Read. eof_ records that the peer closed, which tells an ended stream from a read that
 * timed out.
 */
#include "support/http_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <stdexcept>

namespace testproc {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int ConnectTo(int family, const sockaddr* addr, socklen_t len, const std::string& what) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (::connect(fd, addr, len) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed: " + what);
  }
  return fd;
}

}  // namespace

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHead::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) out.push_back(v);
  }
  return out;
}

// "HTTP/1.1 " is 9 characters, so the status sits at 9 to 11; text there that is no number gives
// 0, which Read takes as no response.
int HttpHead::Status() const { return start.size() >= 12 ? std::atoi(start.substr(9, 3).c_str()) : 0; }

HttpConn::HttpConn(int fd) : fd_(fd) { SetReadTimeout(std::chrono::seconds(10)); }

HttpConn::HttpConn(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  fd_ = ConnectTo(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, path);
  SetReadTimeout(std::chrono::seconds(10));
}

HttpConn HttpConn::Tcp(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return HttpConn(ConnectTo(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                            "127.0.0.1:" + std::to_string(port)));
}

HttpConn HttpConn::Adopt(int fd) { return HttpConn(fd); }

HttpConn::~HttpConn() { Close(); }

// The source keeps -1, so its destructor does not close the descriptor that moved here.
HttpConn::HttpConn(HttpConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)), eof_(other.eof_) {}

HttpConn& HttpConn::operator=(HttpConn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    eof_ = other.eof_;
  }
  return *this;
}

void HttpConn::SetReadTimeout(std::chrono::milliseconds limit) {
  // 1500 ms becomes 1 s and 500000 microseconds. A limit of zero means no timeout to the socket.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool HttpConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpConn::SendUntilStalled(std::string_view bytes, std::chrono::milliseconds quiet) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto since = std::chrono::steady_clock::now();
  while (!bytes.empty() && std::chrono::steady_clock::now() < give_up) {
    // MSG_DONTWAIT turns a full send buffer into EAGAIN instead of a block, so the quiet time can
    // be measured; each accepted part restarts it.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      since = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() - since >= quiet) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void HttpConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void HttpConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConn::Fill() {
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // An error or a timeout also returns false but leaves eof_ as it was.
  if (n == 0) eof_ = true;
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool HttpConn::Need(size_t n) {
  while (buf_.size() < n) {
    if (!Fill()) return false;
  }
  return true;
}

bool HttpConn::AtEof() {
  while (Fill()) {
  }
  return eof_;
}

std::string HttpConn::ReadToEnd() {
  while (Fill()) {
  }
  return std::exchange(buf_, {});
}

std::optional<HttpHead> HttpConn::ReadHead() {
  size_t end;
  // On failure the part received stays in buf_, so a later call can go on with it.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  HttpHead h;
  std::string_view text(buf_.data(), end);
  size_t eol = text.find("\r\n");
  h.start = std::string(text.substr(0, eol));
  // The last header line has no line end of its own here, as the text stops before it; npos then
  // leaves nothing for the loop.
  text = eol == std::string_view::npos ? "" : text.substr(eol + 2);
  while (!text.empty()) {
    size_t e = text.find("\r\n");
    std::string_view line = text.substr(0, e);
    text = e == std::string_view::npos ? "" : text.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // text and line are views into buf_, so this comes after the copies. The 4 covers the line end
  // and the blank line; body bytes stay.
  buf_.erase(0, end + 4);
  return h;
}

bool HttpConn::ReadBody(const HttpHead& head, std::string* out, bool until_eof,
                        const std::function<void(size_t)>& progress) {
  out->clear();
  auto note = [&] {
    if (progress) progress(out->size());
  };
  if (head.Header("Transfer-Encoding").value_or("") == "chunked") {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return false;
      }
      size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      buf_.erase(0, le + 2);
      // The 2 is the line end behind the data: for "5\r\nhello\r\n", 7 bytes are awaited, 5 copied
      // and 7 erased. The chunk of size 0 ends the body.
      if (!Need(size + 2)) return false;
      out->append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return true;
      note();
    }
  }
  if (auto cl = head.Header("Content-Length")) {
    const size_t want = std::stoul(*cl);
    while (out->size() < want) {
      if (buf_.empty() && !Fill()) return false;
      // Takes no more than the body: with 10 wanted and 4, then 9 bytes buffered, it takes 4 and 6
      // and leaves 3 for the next message.
      size_t take = std::min(want - out->size(), buf_.size());
      out->append(buf_, 0, take);
      buf_.erase(0, take);
      note();
    }
    return true;
  }
  if (!until_eof) return true;
  *out = ReadToEnd();
  // After a timeout the output still holds what came, yet the result is false, since the body may
  // go on.
  return eof_;
}

std::optional<HttpResponse> HttpConn::Read(bool head_request, bool skip_interim) {
  for (;;) {
    std::optional<HttpHead> head = ReadHead();
    if (!head || head->Status() == 0) return std::nullopt;
    HttpResponse r;
    r.status = head->Status();
    const bool interim = r.status >= 100 && r.status < 200;
    // An interim answer has no body, so the next head follows directly.
    if (interim && skip_interim) continue;
    // A HEAD answer may name a Content-Length and still send no body; reading one would wait until
    // the timeout.
    if (!interim && !head_request && r.status != 204 && r.status != 304) {
      r.chunked = head->Header("Transfer-Encoding").value_or("") == "chunked";
      if (!ReadBody(*head, &r.body, true)) return std::nullopt;
    }
    r.headers = std::move(head->headers);
    return r;
  }
}

std::optional<HttpResponse> HttpConn::Request(std::string_view method, std::string_view target,
                                              const HttpHeaders& headers, std::string_view body) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    // A caller's own framing header suppresses the automatic one, so a test can send a length that
    // does not match or a body it chunked itself.
    if (IEquals(k, "Content-Length") || IEquals(k, "Transfer-Encoding")) has_length = true;
  }
  // An empty POST or PUT still announces a length of 0; an empty GET announces none.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  if (!Send(req)) return std::nullopt;
  return Read(method == "HEAD");
}

}  // namespace testproc
