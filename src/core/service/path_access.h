#pragma once
// Whether a platform user may write or read a path, as the file store says
// (veskAccessStat), and JudgedPath, which asks that question where a path
// really leads and then holds what was judged for the act.
//
// The service runs privileged: whatever it opens, removes, moves or streams
// for a user must have been asked about as that user, on the place it
// really touches. A name is therefore judged once, with its links resolved,
// and acted on through the folder opened for that judgement (or through
// openat2 with RESOLVE_NO_SYMLINKS), never by its name again: a link
// swapped in between makes the act fail instead of following it.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "hubmodel/error.h"
#include "hubutils/fd/unique_fd.h"

namespace service {

// One synchronous bus call each, with the bus client's time-out. Every
// failure of the call, a refusal or an unreachable bus alike, answers
// false. No state, thread-safe.
bool hasFileWriteAccess(uint32_t nasUid, const std::string& fileName);
bool hasFileReadAccess(uint32_t nasUid, const std::string& fileName);

// The question a JudgedPath asks: hasFileReadAccess or hasFileWriteAccess
// (a benchmark or a test may give its own).
using AccessCheck = bool (*)(uint32_t nasUid, const std::string& path);

// Opens `path` with openat2(AT_FDCWD, path, flags | O_CLOEXEC) and
// RESOLVE_NO_SYMLINKS: a link on any component fails with ELOOP. Returns
// the descriptor, or -1 with errno set.
int OpenNoSymlinks(const std::string& path, int flags, mode_t mode = 0);

// A path judged for one user, with the folder that holds it opened.
// Movable, not copyable; owns its descriptor. One object is used from one
// thread at a time; distinct objects are independent.
class JudgedPath {
 public:
  // Whether the last component's own link is followed: kFollow judges (and
  // later opens) what the item leads to, as a read or a stream does;
  // kEntry judges the entry itself, so a link is removed, moved or copied
  // as a link, never as its target.
  enum class Last { kFollow, kEntry };

  // Resolves the absolute `path` (every link of every component; with
  // kEntry every link but the item's own), asks `check` about the resolved
  // path and, where `path` as given differs, about `path` too: both must
  // grant. Then opens the resolved folder of the item with
  // RESOLVE_NO_SYMLINKS.
  //
  // Errors: ErrNotExistOrNoPermission (the business error) for a refusal or
  // for a path that is not absolute, names "/" or ends in "", "." or "..";
  // a path error
  // ("resolve", "open" with its errno: ENOENT for a missing path or a
  // dangling link, ELOOP for a loop or a swapped link, ENAMETOOLONG) when
  // resolution or the open fails. IsRefusal tells the two apart.
  static hubmodel::Result<JudgedPath> Judge(uint32_t nasUid, const std::string& path, AccessCheck check, Last last);
  // True when `err` is the refusal of Judge.
  static bool IsRefusal(const hubmodel::Error& err);

  // The path as given, and as judged (its folder resolved; with kFollow the
  // item too).
  const std::string& Given() const { return given_; }
  const std::string& Real() const { return real_; }
  // The opened folder of Real() and the item's name in it (one component).
  int ParentFd() const { return parent_.Get(); }
  const std::string& Name() const { return name_; }

  // openat(ParentFd(), Name(), flags | O_NOFOLLOW | O_CLOEXEC): an item
  // swapped for a link since the judgement fails with ELOOP. Returns the
  // descriptor, or -1 with errno set. O_NONBLOCK keeps a FIFO from hanging
  // a read open.
  int OpenAt(int flags, mode_t mode = 0) const;

 private:
  JudgedPath() = default;

  std::string given_;
  std::string real_;
  std::string name_;
  hubutils::fd::UniqueFd parent_;
};

}  // namespace service
