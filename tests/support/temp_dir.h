#pragma once
// A scratch directory for one test, removed with everything in it when the
// object goes. Not safe to share between threads while it is being moved.

#include <string>
#include <string_view>

namespace testproc {

class TempDir {
 public:
  // Makes a new, empty directory "<base>/<prefix>XXXXXX" with mode 0700,
  // where <base> is $TMPDIR, or /tmp when that is unset or empty. Throws
  // std::runtime_error when the directory cannot be made.
  explicit TempDir(std::string_view prefix = "vesk-test-");
  // Removes the directory and all below it. A symbolic link inside is removed
  // itself; what it points to is never touched. Errors are ignored.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The moved-from object owns nothing and removes nothing.
  TempDir(TempDir&& other) noexcept;
  // Removes the directory this object held before taking over `other`'s.
  TempDir& operator=(TempDir&& other) noexcept;

  // The absolute path, without a trailing "/"; "" after a move.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  void Remove() noexcept;

  std::string path_;
};

}  // namespace testproc
