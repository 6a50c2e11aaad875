// Directories made for clients and the proposed default folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/path_check.h"
#include "core/service/path_access.h"
#include "core/service/photo_dirs.h"
#include "core/service/user_folder_service.h"
#include "core/util/fileutil/fileutil.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubutils/fd/unique_fd.h"
#include "veskrpc/filestor_api.h"
#include "veskrpc/sysinfo_api.h"

namespace service {

namespace {

namespace bizerror = hubmodel::bizerror;
using hubutils::fd::UniqueFd;

// Bytes, not characters: 85 characters of three bytes each just fit, 86 make 258 bytes and are
// refused.
constexpr size_t kMaxNameBytes = 255;

// One path component the file system and the clients' listings take as it
// is: control characters would make a name that listings and logs garble.
bool IsValidFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Plain char may be signed; without the cast the bytes of a UTF-8 name from 0x80 up could be
    // negative and pass for control characters.
    auto byte = static_cast<unsigned char>(c);
    return c == '/' || byte < 0x20 || byte == 0x7f;
  });
}

// Where the open directory really is, links resolved.
hubmodel::Result<std::string> PathOfFd(int fd, std::string_view opened) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return hubmodel::Fail(fileutil::PathError("readlink", opened, errno));
  // readlink cuts a long target silently and adds no terminator, so a completely filled buffer may
  // hold only part of the path and is treated as too long.
  if (static_cast<size_t>(n) == sizeof buf) {
    return hubmodel::Fail(fileutil::PathError("readlink", opened, ENAMETOOLONG));
  }
  return std::string(buf, static_cast<size_t>(n));
}

// An existing entry is a name taken, so 4021 like the rest.
hubmodel::Error CreationError(int err) {
  switch (err) {
    // The parent was open when mkdirat ran, but it can have been removed since, which gives
    // ENOENT.
    case ENOENT:
    case ENOTDIR:
      return bizerror::ErrNotExistOrNoPermission;
    case ENOSPC:
    case EDQUOT:
      return bizerror::ErrInsufficientStorage;
    default:
      return bizerror::ErrInvalidName;
  }
}

}  // namespace

hubmodel::Status UserFolderService::NewFolder(uint32_t nasUid, const std::string& path,
                                              const std::string& folderName) const {
  std::optional<std::string> clean = common::CleanPath(path);
  // A path that does not clean gets the same answer as one without access, and the access check
  // runs only on a cleaned path.
  if (!clean || !hasFileWriteAccess(nasUid, *clean)) return hubmodel::Fail(bizerror::ErrNotExistOrNoPermission);
  if (common::IsSharedDir(*clean)) {
    auto shares = veskrpc::FilestorApi.GetOthersShare(nasUid);
    if (!shares) {
      hublog::Errorf("get file list uid:%d path:%s err: %s", nasUid, *clean, shares.error());
      return hubmodel::Fail(shares.error());
    }
    for (const veskrpc::OthersShareDirInfo& share : *shares) {
      // Only the top directory of another user's share is refused; a folder deeper inside it does
      // not match. The listed paths lack the leading slash.
      if (*clean == "/" + share.Path) return hubmodel::Fail(bizerror::ErrNotExistOrNoPermission);
    }
  }

  // Everything below works on this descriptor and never follows a link in
  // the new entry, so a link swapped in after the checks leads nowhere.
  UniqueFd parent(::open(clean->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.Valid()) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return hubmodel::Fail(bizerror::ErrNotExistOrNoPermission);
    return hubmodel::Fail(fileutil::PathError("open", *clean, err));
  }
  auto resolved = PathOfFd(parent.Get(), *clean);
  if (!resolved) return hubmodel::Fail(resolved.error());
  // The first check saw only the path's text. If /vol1/1000/a is a link to /vol2/1001, this one
  // asks about /vol2/1001, where the directory would really be made.
  if (!hasFileWriteAccess(nasUid, *resolved)) return hubmodel::Fail(bizerror::ErrNotExistOrNoPermission);

  // Tested after the access checks, so a caller without access gets the same error whatever the
  // name.
  if (!IsValidFolderName(folderName)) return hubmodel::Fail(bizerror::ErrInvalidName);
  int rc = 0;
  do {
    // Mode 0700 keeps the new directory closed to other users even before its owner is set below.
    rc = ::mkdirat(parent.Get(), folderName.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return hubmodel::Fail(CreationError(errno));

  // Removable drives keep their own owners.
  if (common::PathWithin(*resolved, "/vol00")) return {};
  // The group id -1 leaves the group unchanged.
  if (::fchownat(parent.Get(), folderName.c_str(), nasUid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
    return hubmodel::Fail(fileutil::PathError("chown", *resolved + "/" + folderName, errno));
  }
  return {};
}

hubmodel::Result<std::string> UserFolderService::DefaultInitBackupPath(uint32_t nasUid) const {
  // Fetched first, so a failure here is returned even if the default space is writable.
  auto vols = veskrpc::GetVolsList();
  if (!vols) {
    hublog::Errorf("GetVolsList err: %s", vols.error());
    return hubmodel::Fail(vols.error());
  }
  const std::string defaultSpace = GetUserDefaultBaseDir(nasUid);
  if (hasFileWriteAccess(nasUid, defaultSpace)) return GetUserPhotoDefaultBaseDir(nasUid);
  std::vector<int64_t> numbers = vols->Vols;
  std::sort(numbers.begin(), numbers.end());
  // Lowest volume number first. For uid 1000 with volumes 3, 1, 2 and an unwritable default space
  // /vol1/1000, /vol2/1000 is tried before /vol3/1000, and if writable gives /vol2/1000/Photos.
  for (int64_t vol : numbers) {
    std::string space = hubfmt::Sprintf("/vol%d/%d", vol, nasUid);
    if (space != defaultSpace && hasFileWriteAccess(nasUid, space)) return space + "/Photos";
  }
  // With no writable space the default is proposed all the same, so a returned path does not prove
  // write access.
  return GetUserPhotoDefaultBaseDir(nasUid);
}

}  // namespace service
