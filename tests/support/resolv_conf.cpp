/*
 * Covers /etc/resolv.conf with a bind mount of a scratch file, and lifts it before the member
 * directory holding that file is removed.
 */
#include "support/resolv_conf.h"

#include <sys/mount.h>

#include <fstream>

namespace testproc {

ResolvConf::ResolvConf(const std::string& text) {
  std::ofstream(dir_ / "resolv.conf") << text;
  ok_ = ::mount((dir_ / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

ResolvConf::~ResolvConf() {
  if (ok_) ::umount("/etc/resolv.conf");
}

}  // namespace testproc
