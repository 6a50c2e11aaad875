// Tests that run the real process or the simulated platform. The system's
// socket paths are fixed ("/run/...") and its volumes absolute ("/vol1/..."),
// so each test program enters a private mount namespace first, with tmpfs over
// /run, /vol1 and /vol2: tests run side by side and nothing touches the host.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool EnterPrivateNamespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNS): %s (these tests need root)\n", std::strerror(errno));
    return false;
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "make / private: %s\n", std::strerror(errno));
    return false;
  }
  for (const char* dir : {"/run", "/vol1", "/vol2"}) {
    mkdir(dir, 0755);
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755,size=512m") != 0) {
      std::fprintf(stderr, "mount tmpfs on %s: %s\n", dir, std::strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing tests (CTest discovery) needs no namespace.
  if (!testing::GTEST_FLAG(list_tests) && !EnterPrivateNamespace()) return 1;
  return RUN_ALL_TESTS();
}
