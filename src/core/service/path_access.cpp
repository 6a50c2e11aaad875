/*
 * Decides whether a NAS user may reach a path and keeps hold of the place that was judged. Judge
 * resolves links, asks the access check about the result and leaves the parent folder open; OpenAt
 * then opens the item by name relative to that descriptor. Later opens therefore do not walk the
 * path again, even if a folder on the way was renamed or replaced.
 */
#include "core/service/path_access.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/common/path_check.h"
#include "core/util/fileutil/fileutil.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "veskrpc/filestor_api.h"

namespace service {

namespace {

using hubmodel::Fail;
namespace bizerror = hubmodel::bizerror;

constexpr int64_t kAccessWrite = 2;
constexpr int64_t kAccessRead = 4;

// Both checks log the same texts, the read check included.
bool AccessStat(uint32_t nasUid, const std::string& fileName, int64_t type) {
  // False stands for a refusal and for a failed call alike, so callers deny access when the file
  // store cannot answer.
  hubmodel::Status st = veskrpc::FilestorApi.VeskAccessStat(nasUid, fileName, type, 0, 0);
  if (!st) {
    hublog::Errorf("hasFileWriteAccess nasUid :%d, fileName:%s ,error:%v", nasUid, fileName, st.error());
    return false;
  }
  hublog::Debugf("hasFileWriteAccess nasUid :%d, fileName:%s ,success", nasUid, fileName);
  return true;
}

// `path` with every link resolved; none with errno set.
std::optional<std::string> Resolve(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Needs a path with a slash: "/a/b" gives "/a", and "/a" gives "/" rather than an empty string.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool hasFileWriteAccess(uint32_t nasUid, const std::string& fileName) {
  return AccessStat(nasUid, fileName, kAccessWrite);
}

bool hasFileReadAccess(uint32_t nasUid, const std::string& fileName) {
  return AccessStat(nasUid, fileName, kAccessRead);
}

int OpenNoSymlinks(const std::string& path, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  // Refuses a link in any component, whereas O_NOFOLLOW looks at the last one only.
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

hubmodel::Result<JudgedPath> JudgedPath::Judge(uint32_t nasUid, const std::string& path, AccessCheck check,
                                               Last last) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the item is the whole text; the
  // test for a leading slash then refuses it. "/a/" has an empty item and is refused as well.
  const std::string_view item = std::string_view(path).substr(path.rfind('/') + 1);
  if (path.size() < 2 || path.front() != '/' || item.empty() || item == "." || item == "..") {
    return Fail(bizerror::ErrNotExistOrNoPermission);
  }
  JudgedPath j;
  j.given_ = path;
  j.name_ = std::string(item);
  // Most paths hold no link: a clean one whose folder opens without
  // following any, and whose item is no link where it must be followed, is
  // its own resolution, with no realpath walk.
  if (common::CleanPath(path) == path) {
    j.parent_ = hubutils::fd::UniqueFd(OpenNoSymlinks(FolderOf(path), O_RDONLY | O_DIRECTORY));
    if (j.parent_.Valid()) {
      bool itemIsLink = false;
      // Only a followed item has to exist. Otherwise a missing item passes, so a path about to be
      // created can be judged.
      if (last == Last::kFollow) {
        struct stat st {};
        if (::fstatat(j.parent_.Get(), j.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Fail(fileutil::PathError("resolve", path, errno));
        }
        itemIsLink = S_ISLNK(st.st_mode);
      }
      if (!itemIsLink) {
        j.real_ = path;
        if (!check(nasUid, j.real_)) return Fail(bizerror::ErrNotExistOrNoPermission);
        return j;
      }
    }
    j.parent_.Close();
  }
  std::optional<std::string> real;
  if (last == Last::kFollow) {
    real = Resolve(path);
  } else if (auto folder = Resolve(FolderOf(path))) {
    // Only the folder is resolved and the item's name is put back: with "/a/l" leading to "/b",
    // "/a/l/x" becomes "/b/x". A root folder counts as empty text, which avoids "//x".
    real = (*folder == "/" ? "" : *folder) + path.substr(path.rfind('/'));
  }
  if (!real) return Fail(fileutil::PathError("resolve", path, errno));
  if (*real == "/") return Fail(bizerror::ErrNotExistOrNoPermission);
  j.real_ = std::move(*real);
  // When links changed the path, both the resolved and the given one must pass the check.
  if (!check(nasUid, j.real_) || (j.real_ != path && !check(nasUid, path))) {
    return Fail(bizerror::ErrNotExistOrNoPermission);
  }
  const std::string folder = FolderOf(j.real_);
  // Opened without following links, so a link put into the resolved path since then makes this
  // fail instead of leading elsewhere.
  j.parent_ = hubutils::fd::UniqueFd(OpenNoSymlinks(folder, O_RDONLY | O_DIRECTORY));
  if (!j.parent_.Valid()) return Fail(fileutil::PathError("open", folder, errno));
  // A followed link can change the name too: "/a/l" leading to "/b/c" leaves "c" to open in "/b".
  j.name_ = j.real_.substr(j.real_.rfind('/') + 1);
  return j;
}

bool JudgedPath::IsRefusal(const hubmodel::Error& err) {
  const bizerror::BizError* biz = err.Biz();
  // Tells a refusal from failures such as a path that could not be resolved.
  return biz != nullptr && *biz == bizerror::ErrNotExistOrNoPermission;
}

int JudgedPath::OpenAt(int flags, mode_t mode) const {
  for (;;) {
    // O_NOFOLLOW keeps a link that now stands at the item's name from being followed.
    const int fd = ::openat(parent_.Get(), name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace service
