#pragma once
// A tiny HTTP/1.1 client over unix sockets for the web tests, and a fixture
// that serves an engine on a socket in a temporary directory.

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hubweb/engine.h"
#include "hubweb/server.h"
#include "support/temp_dir.h"

namespace hubweb_test {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // First value of a header (name case-insensitive); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
  }
};

// One client connection. Reads give up after 10 s so a broken server fails
// the test instead of hanging it.
class Conn {
 public:
  explicit Conn(const std::string& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed: " + socket_path);
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Closes the sending side only.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one response (1xx interim answers skipped unless asked for);
  // nullopt when the connection ends before a whole response.
  std::optional<Response> Read(bool head_request = false, bool skip_interim = true) {
    for (;;) {
      size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      Response r;
      std::string_view head(buf_.data(), end);
      size_t eol = head.find("\r\n");
      std::string_view status_line = head.substr(0, eol);
      if (status_line.size() < 12) return std::nullopt;
      r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
      std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      buf_.erase(0, end + 4);
      if (r.status >= 100 && r.status < 200) {
        if (!skip_interim) return r;
        continue;
      }
      if (head_request || r.status == 204 || r.status == 304) return r;
      auto te = r.Header("Transfer-Encoding");
      if (te && *te == "chunked") {
        r.chunked = true;
        for (;;) {
          size_t le;
          while ((le = buf_.find("\r\n")) == std::string::npos) {
            if (!Fill()) return std::nullopt;
          }
          size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
          buf_.erase(0, le + 2);
          if (!Need(size + 2)) return std::nullopt;
          r.body.append(buf_, 0, size);
          buf_.erase(0, size + 2);
          if (size == 0) return r;
        }
      }
      if (auto cl = r.Header("Content-Length")) {
        size_t n = std::stoul(*cl);
        if (!Need(n)) return std::nullopt;
        r.body = buf_.substr(0, n);
        buf_.erase(0, n);
        return r;
      }
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      return r;
    }
  }

  // Whether the server closed the connection (nothing more to read).
  bool AtEof() { return buf_.empty() && !Fill(); }

  // Sends one request and reads its response.
  std::optional<Response> Request(std::string_view method, std::string_view target,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                                  std::string_view body = {}) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    bool has_length = false;
    for (const auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
      if (::strcasecmp(k.c_str(), "Content-Length") == 0 || ::strcasecmp(k.c_str(), "Transfer-Encoding") == 0) {
        has_length = true;
      }
    }
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    if (!Send(req)) return std::nullopt;
    return Read(method == "HEAD");
  }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool Need(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// Serves an engine on a socket in a temporary directory. Tests register
// their routes on `engine`, then call Start().
class ServerTest : public ::testing::Test {
 protected:
  void Start() { server_ = hubweb::Server::StartUnix(*engine, sock_); }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // One request on a fresh connection.
  Response Get(std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Do("GET", target, headers);
  }
  Response Do(std::string_view method, std::string_view target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {}) {
    Conn c(sock_);
    auto r = c.Request(method, target, headers, body);
    if (!r) throw std::runtime_error("no response to " + std::string(method) + " " + std::string(target));
    return *r;
  }
  const std::string& sock() const { return sock_; }

  testproc::TempDir dir_{"hubweb-"};
  std::string sock_ = dir_ / "web.sock";
  std::unique_ptr<hubweb::Engine> engine = std::make_unique<hubweb::Engine>();
  std::unique_ptr<hubweb::Server> server_;
};

}  // namespace hubweb_test
