#pragma once
// A resolv.conf of the caller's own, bound over /etc/resolv.conf for the
// object's life: the host's name servers are never asked. Only inside a
// private mount namespace (see private_namespace.h), as root. One object
// at a time; not thread-safe.

#include <string>

#include "support/temp_dir.h"

namespace testproc {

class ResolvConf {
 public:
  // Writes `text` to a scratch file and binds it; ok() says whether the bind
  // took (the file stays as it was when not).
  explicit ResolvConf(const std::string& text);
  // Removes the bind when it took.
  ~ResolvConf();
  ResolvConf(const ResolvConf&) = delete;
  ResolvConf& operator=(const ResolvConf&) = delete;

  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace testproc
