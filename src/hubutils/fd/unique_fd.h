#pragma once
// A file descriptor closed on every way out. Close errors are not reported:
// callers that care (written files) fsync before letting it go.

#include <unistd.h>

#include <utility>

namespace hubutils::fd {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int Get() const { return fd_; }
  // Whether it holds a descriptor (an open that failed gives -1).
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership, for a caller that closes it and checks the result.
  int Release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace hubutils::fd
