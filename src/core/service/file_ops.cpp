// File-manager copy and move steps.
#include "core/service/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "core/common/path_check.h"
#include "core/locks/locks.h"
#include "core/service/path_access.h"
#include "core/service/photo_delete.h"
#include "core/service/photo_records.h"
#include "core/storage/dao/photo.h"
#include "core/storage/entity/photo.h"
#include "core/util/fileutil/fileutil.h"
#include "hubfmt/printf.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hublog/log.h"
#include "hubutils/fd/unique_fd.h"

namespace service {

// Copies and moves files, links and folder trees on disk, and keeps the photo records in step
// where a move replaces or renames a recorded file. A copy is built under a temporary name in the
// target's folder and renamed over the target last, so a stopped or failed copy leaves the old
// target as it was. Moves try a rename within one volume first and fall back to copying and then
// removing the source. Missing parent folders are created on the way and given the requester's
// owner, except on removable volumes. The stop token is checked when a copy starts and before each
// chunk, so a plain rename is not cancelled.
const hubmodel::Error ErrContextCanceled("context canceled");

namespace {

using fileutil::PathError;
using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
using hubutils::fd::UniqueFd;

// Also the most data copied between two looks at the stop token.
constexpr size_t kChunk = 32 * 1024;
constexpr int kTempAttempts = 16;
// An id of -1 tells the chown calls to leave the group unchanged.
constexpr gid_t kSameGroup = static_cast<gid_t>(-1);

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "." give themselves, which is
// what ends the upward walk in CreateDirAndSetPermissions.
std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// Removable drives keep the owner their file system gives.
bool ChangesOwner(const std::string& path) { return !common::IsRemovableVolume(path); }

// Logging does not decide the outcome: CreateDirAndSetPermissions also returns the error, while
// the copy and move steps carry on with the owner unchanged.
void LogChown(const std::string& path, const Error& err) { hublog::Errorf("Chown destPath:%s error:%v", path, err); }

// The owner of the entry itself, a link included: never its pointee.
void ChownLogged(const std::string& path, uint32_t nasUid) {
  if (::fchownat(AT_FDCWD, path.c_str(), nasUid, kSameGroup, AT_SYMLINK_NOFOLLOW) != 0) {
    LogChown(path, PathError("chown", path, errno));
  }
}

// The source's own status (links not followed); a source found missing
// takes its photo records along before the error goes back.
Result<struct stat> StatSource(const std::string& src) {
  struct stat st{};
  if (::lstat(src.c_str(), &st) == 0) return st;
  // Saved at once, since the record deletion below may change errno before the error is built.
  int err = errno;
  // Only ENOENT shows that the source is gone. After any other error, such as a denied access, the
  // file may still exist, so its records stay.
  if (err == ENOENT) {
    try {
      PhotoRecords::Instance().deleteByPhotoDir(src);
    } catch (const Error& e) {
      // A failed cleanup is only logged, so the caller still gets the lstat error that matters to
      // it.
      hublog::Errorf("deleteByPhotoDir path: %s, err: %v", src, e);
    }
  }
  return Fail(PathError("lstat", src, err));
}

// The target's own status; none when nothing is there.
Result<std::optional<struct stat>> StatTarget(const std::string& dst) {
  struct stat st{};
  if (::lstat(dst.c_str(), &st) == 0) return st;
  // Any other error fails the operation instead of passing for a free target.
  if (errno == ENOENT) return std::nullopt;
  return Fail(PathError("lstat", dst, errno));
}

// The whole folder is read before the caller acts, so entries added or removed meanwhile do not
// disturb the walk. The result is sorted, which gives a fixed order of work.
Result<std::vector<std::string>> ListNames(const std::string& dir) {
  const int fd = OpenNoSymlinks(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // A failed fdopendir leaves the descriptor with this function, and closing it may change
    // errno, so the error is saved first. After a success closedir closes the descriptor too.
    const int err = errno;
    ::close(fd);
    return Fail(PathError("open", dir, err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error. Only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// A path whose folder's links are resolved; the last component stays as it
// is, so a link being moved is not exchanged for its pointee.
Result<std::string> ResolveFolderOf(const std::string& path) {
  char buf[PATH_MAX];
  std::string dir = Dir(path);
  if (::realpath(dir.c_str(), buf) == nullptr) return Fail(PathError("lstat", dir, errno));
  return Join(buf, Base(path));
}

// Follows links in the last component too, unlike ResolveFolderOf, and fails when the path does
// not exist.
Result<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(PathError("lstat", path, errno));
  return std::string(buf);
}

// A name beside `dst` for the new entry that replaces it once complete.
std::string TempName(const std::string& dst) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // "/a/b.jpg" becomes "/a/.b.jpg.<16 hex digits>.tmp". Cutting the base to 200 bytes keeps the
  // name at 222 bytes or less (1 + 200 + 1 + 16 + 4), below the usual limit of 255. Staying in the
  // target's folder lets the final rename work without crossing file systems.
  return Join(Dir(dst), hubfmt::Sprintf(".%s.%016x.tmp", Base(dst).substr(0, 200), rng()));
}

// The entry being built beside the target: removed on every way out unless
// renamed over the target.
class TempEntry {
 public:
  TempEntry() = default;
  // Not copyable, since two objects holding one path would both remove it.
  TempEntry(const TempEntry&) = delete;
  TempEntry& operator=(const TempEntry&) = delete;
  ~TempEntry() {
    fd_.Close();
    if (!path_.empty()) (void)fileutil::Remove(path_, "CopyFileWithContext");
  }

  // A new regular file, never an existing entry or a link planted there.
  Status CreateFile(const std::string& dst, mode_t mode) {
    return Create(dst, [&](const std::string& name) {
      fd_ = UniqueFd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      return fd_.Valid();
    });
  }
  Status CreateLink(const std::string& dst, const std::string& pointee) {
    return Create(dst, [&](const std::string& name) { return ::symlink(pointee.c_str(), name.c_str()) == 0; });
  }

  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }

  // Closes the file (a failed close may mean lost data) and renames the
  // entry over `dst`.
  Status RenameOver(const std::string& dst) {
    // The descriptor is released before the close is judged, so the destructor cannot close the
    // same number a second time, when it may already belong to another file.
    if (fd_.Valid() && ::close(fd_.Release()) != 0) return Fail(PathError("close", dst, errno));
    // On failure `path_` stays set and the destructor removes the temporary entry.
    if (::rename(path_.c_str(), dst.c_str()) != 0) return Fail(PathError("rename", dst, errno));
    // The entry now lives at `dst`. An empty path tells the destructor that nothing is left to
    // remove.
    path_.clear();
    return {};
  }

 private:
  template <class Make>
  Status Create(const std::string& dst, Make make) {
    // `make` must create the entry exclusively and leave errno set when it returns false. Only
    // EEXIST, a name already in use, is worth another random name.
    for (int i = 0; i < kTempAttempts; ++i) {
      std::string name = TempName(dst);
      if (make(name)) {
        // Set only after `make` succeeded, so the destructor never removes an entry that somebody
        // else created under that name.
        path_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) return Fail(PathError("open", dst, errno));
    }
    return Fail(PathError("open", dst, EEXIST));
  }

  std::string path_;
  UniqueFd fd_;
};

// What a copy takes over from its source besides the data.
struct CopyAttrs {
  // Takes over the permission bits (for files) and the modification time, which is set as the
  // access time too.
  bool keepModeAndTimes = false;
  // Without a value the copy keeps the owner it was created with.
  std::optional<uid_t> owner;
};

// Set-id bits are not carried: the privileged copy would otherwise make a
// set-id program of the service's or the requester's.
mode_t CopiedMode(const struct stat& st) { return st.st_mode & 0777; }

// Copies [0, size) in chunks of at most kChunk, checking the stop token
// before each; holes of the source stay holes.
Status CopyData(const std::stop_token& ctx, int in, const std::string& src, int out, const std::string& dst,
                off_t size) {
  std::vector<char> buf(kChunk);
  // Each pass copies one data range. With 200 KiB holding data in 0-64 and 128-200, the first pass
  // copies two chunks of 32 KiB and moves `pos` to 64. The second finds data at 128, copies 32, 32
  // and 8 KiB and ends at 200. The range 64-128 is never written and reads as zeros in the copy.
  for (off_t pos = 0; pos < size;) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      data = pos;                 // no hole information: all data
    }
    off_t end = ::lseek(in, data, SEEK_HOLE);
    // Without hole information the range runs to `size`. The cap keeps out anything appended to
    // the source after its size was taken.
    end = end < 0 ? size : std::min(end, size);
    // The two searches above moved the read offset, so it has to go back to the start of the data.
    if (::lseek(in, data, SEEK_SET) < 0) return Fail(PathError("seek", src, errno));
    if (::lseek(out, data, SEEK_SET) < 0) return Fail(PathError("seek", dst, errno));
    for (off_t off = data; off < end;) {
      if (ctx.stop_requested()) return Fail(ErrContextCanceled);
      size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunk), end - off));
      ssize_t n = ::read(in, buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", src, errno));
      }
      if (n == 0) {  // the source shrank meanwhile
        // Lowering `size` ends the outer loop too, since `pos` becomes the old, larger `end`, and
        // the truncation below then cuts the copy to this length.
        size = off;
        break;
      }
      if (auto s = fileutil::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst); !s) return s;
      off += n;
    }
    pos = end;
  }
  // Seeking past the end does not lengthen a file, so a hole at the end of the source exists in
  // the copy only through this call.
  if (::ftruncate(out, size) != 0) return Fail(PathError("truncate", dst, errno));
  return {};
}

Status ReplaceWithLink(const std::string& src, const struct stat& st, const std::string& dst, const CopyAttrs& attrs) {
  // `st_size` is normally the length of the link text, but some file systems report 0, hence the
  // extra PATH_MAX. readlink adds no terminator, so the string is cut to the returned count.
  std::string pointee(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + PATH_MAX, '\0');
  ssize_t n = ::readlink(src.c_str(), pointee.data(), pointee.size());
  if (n < 0) return Fail(PathError("readlink", src, errno));
  pointee.resize(static_cast<size_t>(n));
  TempEntry tmp;
  // The link text is taken over unchanged, so a relative one is now read from the target's folder.
  if (auto s = tmp.CreateLink(dst, pointee); !s) return s;
  if (attrs.owner && ::lchown(tmp.Path().c_str(), *attrs.owner, kSameGroup) != 0) {
    LogChown(dst, PathError("chown", dst, errno));
  }
  if (attrs.keepModeAndTimes) {
    const struct timespec times[2] = {st.st_mtim, st.st_mtim};
    if (::utimensat(AT_FDCWD, tmp.Path().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(PathError("chtimes", dst, errno));
    }
  }
  return tmp.RenameOver(dst);
}

// Puts a copy of `src` (whose lstat is `st`) at `dst`: built in a new entry
// beside it and renamed over it only when complete.
Status ReplaceWithCopy(const std::stop_token& ctx, const std::string& src, const struct stat& st,
                       const std::string& dst, const CopyAttrs& attrs) {
  if (ctx.stop_requested()) return Fail(ErrContextCanceled);
  if (S_ISLNK(st.st_mode)) return ReplaceWithLink(src, st, dst, attrs);
  if (S_ISDIR(st.st_mode)) return Fail(PathError("open", src, EISDIR));
  // Pipes, sockets and devices are refused before the open, which could block on a pipe.
  if (!S_ISREG(st.st_mode)) return Fail(PathError("open", src, EOPNOTSUPP));

  UniqueFd in(OpenNoSymlinks(src, O_RDONLY | O_NOFOLLOW));
  if (!in.Valid()) return Fail(PathError("open", src, errno));
  // The entry may have changed between the caller's lstat and the open. From here type, size, mode
  // and times come from the opened file.
  struct stat now{};
  if (::fstat(in.Get(), &now) != 0) return Fail(PathError("stat", src, errno));
  if (!S_ISREG(now.st_mode)) return Fail(PathError("open", src, EOPNOTSUPP));
  struct stat old{};
  bool replacing = ::lstat(dst.c_str(), &old) == 0;

  TempEntry tmp;
  // With 0600 an unfinished copy is closed to other users until the source's mode is set below.
  // Otherwise the process's umask narrows 0666.
  if (auto s = tmp.CreateFile(dst, attrs.keepModeAndTimes ? 0600 : 0666); !s) return s;
  if (auto s = CopyData(ctx, in.Get(), src, tmp.Fd(), dst, now.st_size); !s) return s;
  if (attrs.keepModeAndTimes && ::fchmod(tmp.Fd(), CopiedMode(now)) != 0) {
    return Fail(PathError("chmod", dst, errno));
  }
  if (attrs.owner && ::fchown(tmp.Fd(), *attrs.owner, kSameGroup) != 0) {
    LogChown(dst, PathError("chown", dst, errno));
  }
  if (attrs.keepModeAndTimes) {
    // Set after the data, because each write would move the modification time again.
    const struct timespec times[2] = {now.st_mtim, now.st_mtim};
    if (::futimens(tmp.Fd(), times) != 0) return Fail(PathError("chtimes", dst, errno));
  }
  // The old target goes only for a copy that is on disk.
  if (replacing && ::fsync(tmp.Fd()) != 0) return Fail(PathError("sync", dst, errno));
  return tmp.RenameOver(dst);
}

// The cross-volume move; `owner` is set on the copy before it takes the
// target's place.
Status MoveAcross(const std::stop_token& ctx, const std::string& src, const std::string& dst,
                  std::optional<uid_t> owner) {
  auto st = StatSource(src);
  if (!st) return Fail(st.error());
  // The source is removed only once the complete copy has the target's name. If that removal
  // fails, both exist and the error is returned.
  if (auto s = ReplaceWithCopy(ctx, src, *st, dst, {.keepModeAndTimes = true, .owner = owner}); !s) return s;
  return fileutil::Remove(src, "moveFileCrossDevice");
}

// The file move of MoveOnlyFile and MoveFileAndUpdatePhoto: false when an
// existing target was kept.
Result<bool> MoveFile(const std::stop_token& ctx, uint32_t nasUid, const std::string& src, const std::string& dst,
                      bool overwrite) {
  std::string folder = Dir(dst);
  bool owned = ChangesOwner(dst);
  auto folderSt = StatTarget(folder);
  if (!folderSt) return Fail(folderSt.error());
  if (!*folderSt) {
    if (auto s = CreateDirAndSetPermissions(folder, nasUid, owned); !s) return Fail(s.error());
  }
  auto target = StatTarget(dst);
  if (!target) return Fail(target.error());
  // Decided before the source is looked at, so a kept target leaves the source and its records
  // alone.
  if (*target && !overwrite) return false;

  auto st = StatSource(src);
  if (!st) return Fail(st.error());
  // Volumes are compared on resolved paths, since a linked folder may lead to another volume than
  // its name suggests. For the target the folder is resolved, because `dst` itself need not exist
  // yet.
  auto from = ResolveFolderOf(src);
  if (!from) return Fail(from.error());
  auto to = Resolve(folder);
  if (!to) return Fail(to.error());
  if (common::AreInSameVolume(*from, *to)) {
    // Renaming relative to the opened folder ties the move to that folder, even if its path is
    // exchanged after the open.
    UniqueFd srcDir(OpenNoSymlinks(Dir(src), O_RDONLY | O_DIRECTORY));
    if (!srcDir.Valid()) return Fail(PathError("open", Dir(src), errno));
    if (::renameat(srcDir.Get(), Base(src).c_str(), AT_FDCWD, dst.c_str()) == 0) {
      if (owned) ChownLogged(dst, nasUid);
      return true;
    }
    // The kernel can refuse a rename between two mounts although the paths passed the volume
    // check. EXDEV therefore falls through to the copying move, and other errors end here.
    if (errno != EXDEV) return Fail(PathError("rename " + src, dst, errno));
  }
  if (auto s = MoveAcross(ctx, src, dst, owned ? std::optional<uid_t>(nasUid) : std::nullopt); !s) {
    hublog::Errorf("moveFileCrossDevice: src %s dst %s err:%v", src, dst, s.error());
    return Fail(s.error());
  }
  return true;
}

}  // namespace

Status CreateDirAndSetPermissions(const std::string& dir, uint32_t nasUid, bool chown) {
  std::vector<std::string> missing;
  // Climbs to the nearest existing ancestor and collects what is missing, deepest first. With only
  // "/v" present, "/v/a/b/c" collects c, b, a, and the reverse loop below creates a, b, c.
  for (std::string p = dir;; p = Dir(p)) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Fail(PathError("lstat", p, errno));
    missing.push_back(p);
    if (Dir(p) == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& p = *it;
    if (::mkdir(p.c_str(), 0755) != 0) {
      int err = errno;
      struct stat st{};
      // Another thread may have created the folder since the climb. That counts as success only
      // for a real folder; a link or a file there fails.
      if (err != EEXIST || ::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(PathError("mkdir", p, err));
      }
    }
    // Applies to the folders collected as missing; ancestors that existed before keep their owner.
    // Unlike in the copy steps, a failure here ends the operation.
    if (chown && ::lchown(p.c_str(), nasUid, kSameGroup) != 0) {
      Error err = PathError("chown", p, errno);
      LogChown(p, err);
      return Fail(err);
    }
  }
  return {};
}

// Replaces an existing target without asking and takes over neither mode, times nor owner. The
// target's folder must exist, and a missing source leaves the photo records alone, as StatSource
// is not used.
Status CopyFileWithContext(std::stop_token ctx, const std::string& src, const std::string& dst) {
  struct stat st{};
  if (::lstat(src.c_str(), &st) != 0) return Fail(PathError("lstat", src, errno));
  return ReplaceWithCopy(ctx, src, st, dst, {});
}

// An existing target without `overwrite` counts as success, and the source is not even looked at.
// Since the target's status does not follow links, a link at `dst` is replaced itself and its
// pointee stays.
Status CopyFile(std::stop_token ctx, uint32_t nasUid, const std::string& src, const std::string& dst, bool overwrite) {
  bool owned = ChangesOwner(dst);
  auto target = StatTarget(dst);
  if (!target) return Fail(target.error());
  if (!*target) {
    if (auto s = CreateDirAndSetPermissions(Dir(dst), nasUid, owned); !s) return s;
  } else if (!overwrite) {
    return {};
  } else if (S_ISDIR((*target)->st_mode)) {
    return Fail(Error(hubfmt::Sprintf("%s exists but is a directory", dst)));
  }
  auto st = StatSource(src);
  if (!st) return Fail(st.error());
  return ReplaceWithCopy(ctx, src, *st, dst,
                         {.keepModeAndTimes = true, .owner = owned ? std::optional<uid_t>(nasUid) : std::nullopt});
}

Status CopyDir(std::stop_token ctx, uint32_t nasUid, const std::string& src, const std::string& dst, bool overwrite) {
  auto st = StatSource(src);
  if (!st) return Fail(st.error());
  // A file or link as source is handed on, so callers need not tell the kinds apart.
  if (!S_ISDIR(st->st_mode)) return CopyFile(ctx, nasUid, src, dst, overwrite);
  bool owned = ChangesOwner(dst);
  auto target = StatTarget(dst);
  if (!target) return Fail(target.error());
  if (!*target) {
    if (auto s = CreateDirAndSetPermissions(dst, nasUid, owned); !s) return s;
  } else if (!S_ISDIR((*target)->st_mode)) {
    return Fail(Error(hubfmt::Sprintf("%s exists but is not a directory", dst)));
  } else if (!overwrite) {
    // An existing folder is kept whole and not merged into. As the recursion passes `overwrite`
    // on, this holds for subfolders as well.
    return {};
  }

  // A target reached through a link into the source would copy itself
  // without end.
  auto realSrc = Resolve(src);
  if (!realSrc) return Fail(realSrc.error());
  auto realDst = Resolve(dst);
  if (!realDst) return Fail(realDst.error());
  if (common::PathWithin(*realDst, *realSrc)) return Fail(hubmodel::bizerror::ErrSameDirectory);

  auto names = ListNames(src);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    std::string from = Join(src, name);
    std::string to = Join(dst, name);
    struct stat entry{};
    // Links to folders are not followed: they go to CopyFile and are copied as links. An entry
    // whose lstat fails goes there too.
    bool isDir = ::lstat(from.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode);
    auto s = isDir ? CopyDir(ctx, nasUid, from, to, overwrite) : CopyFile(ctx, nasUid, from, to, overwrite);
    // The first failure stops the walk; entries already copied stay at the target.
    if (!s) return s;
  }

  // Owner and time come last, since creating entries inside changes the folder's modification
  // time. The time is the one read before the copy began.
  UniqueFd d(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.Valid()) return Fail(PathError("open", dst, errno));
  if (owned && ::fchown(d.Get(), nasUid, kSameGroup) != 0) LogChown(dst, PathError("chown", dst, errno));
  const struct timespec times[2] = {st->st_mtim, st->st_mtim};
  if (::futimens(d.Get(), times) != 0) return Fail(PathError("chtimes", dst, errno));
  return {};
}

Status moveFileCrossDevice(std::stop_token ctx, const std::string& src, const std::string& dst) {
  // No owner is passed, so the copy keeps the one it was created with.
  return MoveAcross(ctx, src, dst, std::nullopt);
}

Status MoveFileAndUpdatePhoto(std::stop_token ctx, uint32_t nasUid, int64_t photoId, const std::string& src,
                              const std::string& dst, bool overwrite) {
  // The caller's lock of `dst` keeps its record from changing until the end.
  std::optional<entity::Photo> replaced;
  try {
    replaced = dao::PhotoDao.SelectByFilePath(dst);
  } catch (const Error& e) {
    return Fail(e);
  }
  std::optional<int64_t> replacedId;
  // A record at `dst` that is the moved photo's own must not be deleted as a replaced one.
  if (replaced && replaced->Id != photoId) replacedId = replaced->Id;
  // Both photo locks at once, ascending, so two moves never wait on each
  // other; both are held until the moved record names `dst`.
  std::optional<locks::Guard> low;
  std::optional<locks::Guard> high;
  // Moving photo 7 over photo 3 locks 3 and then 7; moving 3 over 7 takes the same order.
  low.emplace(locks::PhotoLock(replacedId ? std::min(photoId, *replacedId) : photoId));
  if (replacedId) high.emplace(locks::PhotoLock(std::max(photoId, *replacedId)));

  auto moved = MoveFile(ctx, nasUid, src, dst, overwrite);
  if (!moved) return Fail(moved.error());
  // The existing target was kept, so the file is still at `src` and its record stays right as it
  // is.
  if (!*moved) return {};
  if (replacedId) {
    try {
      // The replaced photo's record goes only after the file move succeeded, and before the
      // update, so two records do not name `dst` at once.
      PhotoDeleteService::Instance().deletePhotoDBByPathHolding(dst, *replacedId);
    } catch (const Error& e) {
      return Fail(e);
    }
  }
  // The file is already at `dst` here. An error from this update is returned without moving it
  // back.
  auto rows = dao::PhotoDao.UpdateFileDirAndNameById(photoId, Dir(dst), Base(dst), dst);
  if (!rows) {
    hublog::Errorf("MoveFileAndUpdatePhoto UpdateFileDirAndNameById err, id: %d, err: %v", photoId, rows.error());
    return Fail(rows.error());
  }
  return {};
}

// A target kept for lack of `overwrite` returns success just like a completed move, so the caller
// cannot tell the two apart.
Status MoveOnlyFile(std::stop_token ctx, uint32_t nasUid, const std::string& src, const std::string& dst,
                    bool overwrite) {
  auto moved = MoveFile(ctx, nasUid, src, dst, overwrite);
  if (!moved) return Fail(moved.error());
  return {};
}

// Carries over no content: it makes sure `dst` exists and then prunes `src`. Where files remain
// below `src`, the folders holding them stay and the result is still success.
Status MoveEmptyDir(uint32_t nasUid, const std::string& src, const std::string& dst) {
  auto st = StatSource(src);
  if (!st) return Fail(st.error());
  if (!S_ISDIR(st->st_mode)) return Fail(Error("source path is not a directory"));
  auto target = StatTarget(dst);
  if (!target) return Fail(target.error());
  if (!*target) {
    if (auto s = CreateDirAndSetPermissions(dst, nasUid, ChangesOwner(dst)); !s) return s;
  }
  return removeEmptyDirs(src);
}

// Works from the bottom up. With "a/b/c" empty and a file "a/x", c goes first, then b, while a
// stays because of x.
Status removeEmptyDirs(const std::string& dir) {
  auto names = ListNames(dir);
  if (!names) {
    return Fail(
        Error::Wrapped(hubfmt::Sprintf("failed to read directory %s: %s", dir, names.error().Text()), names.error()));
  }
  for (const std::string& name : *names) {
    std::string child = Join(dir, name);
    struct stat st{};
    // Links are not followed, so a link to a folder counts as content that keeps its parent.
    if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto s = removeEmptyDirs(child); !s) return s;
  }
  // Listed again because the calls above may have removed every child seen the first time.
  auto left = ListNames(dir);
  if (!left) return Fail(left.error());
  if (!left->empty()) return {};
  return fileutil::Remove(dir, "removeEmptyDirs");
}

}  // namespace service
