#pragma once
// A stand-in bus service for the bus client's tests: it listens on a unix
// socket and hands each accepted connection to the test's handler, which
// reads requests and writes whatever bytes the test wants. The wire helpers
// here are written from the packet tables, independently of the client's
// own encoders.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vrpctest {

// "43 50 52 56" -> the four bytes.
inline std::string Hex(std::string_view text) {
  std::string out;
  int nibbles = 0, value = 0;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    value = value * 16 + v;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = value = 0;
    }
  }
  return out;
}

inline std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

inline uint64_t ReadLe(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

inline bool ReadFull(int fd, size_t n, std::string& out) {
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteFull(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Captures standard output while alive. A failed assertion that leaves the
// scope early ends the capture and shows what was captured (the failure
// messages included) on standard error.
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!active_) return;
    std::string text = testing::internal::GetCapturedStdout();
    if (testing::Test::HasFailure()) std::fputs(text.c_str(), stderr);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Ends the capture and returns what was written.
  std::string Text() {
    active_ = false;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool active_ = true;
};

// One JSON-bus request as a service sees it.
struct JsonRequest {
  uint64_t session = 0;
  uint32_t uid = 0;
  std::string appId, appKey, data;
};

inline std::optional<JsonRequest> ReadJsonRequest(int fd) {
  std::string h;
  if (!ReadFull(fd, 30, h)) return std::nullopt;
  if (h.substr(0, 4) != "CPRV" || ReadLe(h, 4, 2) != 1 || ReadLe(h, 26, 4) != 0) return std::nullopt;
  JsonRequest r;
  r.session = ReadLe(h, 6, 8);
  r.uid = static_cast<uint32_t>(ReadLe(h, 22, 4));
  if (!ReadFull(fd, ReadLe(h, 14, 2), r.appId) || !ReadFull(fd, ReadLe(h, 16, 2), r.appKey) ||
      !ReadFull(fd, ReadLe(h, 18, 4), r.data)) {
    return std::nullopt;
  }
  return r;
}

// A JSON-bus reply: empty app id and key, no extra data.
inline std::string JsonReply(uint64_t session, std::string_view data) {
  return "CPRV" + Le(1, 2) + Le(session, 8) + Le(0, 2) + Le(0, 2) + Le(data.size(), 4) + Le(0, 4) + Le(0, 4) +
         std::string(data);
}

// {"data":{"result":"succ","reqid":"<reqid>"<members>}}
inline std::string SuccEnvelope(std::string_view reqid, std::string_view members = "") {
  return "{\"data\":{\"result\":\"succ\",\"reqid\":\"" + std::string(reqid) + "\"" + std::string(members) + "}}";
}

// The "reqid" of a request text (the 16 hex digits after "reqid":").
inline std::string ReqidOf(const std::string& data) {
  auto at = data.find("\"reqid\":\"");
  return at == std::string::npos ? std::string() : data.substr(at + 9, 16);
}

// One system-service request.
struct SysRequest {
  uint32_t packetLength = 0, command = 0;
  uint64_t serialNo = 0;
  std::string payload;
};

inline std::optional<SysRequest> ReadSysRequest(int fd) {
  std::string h;
  if (!ReadFull(fd, 16, h)) return std::nullopt;
  SysRequest r;
  r.packetLength = static_cast<uint32_t>(ReadLe(h, 0, 4));
  r.command = static_cast<uint32_t>(ReadLe(h, 4, 4));
  r.serialNo = ReadLe(h, 8, 8);
  if (r.packetLength < 16 || !ReadFull(fd, r.packetLength - 16, r.payload)) return std::nullopt;
  return r;
}

inline std::string SysReply(uint64_t serialNo, std::string_view payload) {
  return Le(12 + payload.size(), 4) + Le(serialNo, 8) + std::string(payload);
}

// Listens on `path` (replacing a stale socket file) and runs `handler` for
// each accepted connection in turn, on its own thread; the connection is
// closed when the handler returns.
class TestPeer {
 public:
  using Handler = std::function<void(int fd)>;

  TestPeer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    ::unlink(path_.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
    }
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR) continue;
          return;
        }
        ++accepted_;
        current_.store(fd);
        handler_(fd);
        current_.store(-1);
        ::close(fd);
      }
    });
  }

  ~TestPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    ::unlink(path_.c_str());
  }

  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  std::string path_;
  Handler handler_;
  int listen_ = -1;
  std::atomic<int> accepted_{0};
  std::atomic<int> current_{-1};
  std::thread thread_;
};

}  // namespace vrpctest
