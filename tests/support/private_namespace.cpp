/*
 * Gives the process its own mount table, cuts its link to the host's, and only then lays an empty
 * tmpfs over each fixed path. The first step that fails ends the sequence.
 */
#include "support/private_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace testproc {

bool EnterPrivateNamespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNS): %s (this needs root)\n", std::strerror(errno));
    return false;
  }
  // A new namespace inherits shared propagation, under which the tmpfs mounts below would show up
  // in the host's namespace too.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "make / private: %s\n", std::strerror(errno));
    return false;
  }
  // The result of mkdir is ignored because the directory may already exist; if it is really
  // missing, the mount reports it.
  for (const char* dir : {"/run", "/vol1", "/vol2", "/vol3", "/vol00", "/vol01"}) {
    mkdir(dir, 0755);
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755,size=512m") != 0) {
      std::fprintf(stderr, "mount tmpfs on %s: %s\n", dir, std::strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace testproc
