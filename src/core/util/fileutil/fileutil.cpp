/*
 * Wraps Linux system calls for copying, creating, renaming and walking files, and turns their
 * failures into errors that carry both a readable text and the errno. PathError attaches the code,
 * and ErrnoOf and IsNotExist find it again through layers of wrapping. Both copy functions and
 * OverwriteSourceFile move their data through CopyFd, which relies on WriteAll to finish short
 * writes. The walks share one Walker class, built afresh for each call and differing only in how
 * links are treated. Since later calls may change errno, it has to be read or saved right after
 * the call that failed.
 */
#include "core/util/fileutil/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubutils/digest/md5.h"
#include "hubutils/fd/unique_fd.h"
#include "hubutils/uuid/uuid.h"
#include "hubutils/strings/ascii.h"

namespace fileutil {
namespace {

using hubutils::fd::UniqueFd;

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;

// Travels inside an Error as a typed detail, so ErrnoOf can recover the code without parsing the
// message.
struct SysErrno {
  int code = 0;
};

// Copies everything readable from `in` to the current position of `out`;
// the number of bytes written.
Result<int64_t> CopyFd(int in, const std::string& inPath, int out, const std::string& outPath) {
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any byte was read, so repeating the call loses nothing.
      if (errno == EINTR) continue;
      return Fail(PathError("read", inPath, errno));
    }
    if (n == 0) return total;
    // A single write may take fewer bytes than offered; WriteAll finishes the block, so `total`
    // grows only by blocks that were written whole.
    if (auto s = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), outPath); !s) {
      return Fail(s.error());
    }
    total += n;
  }
}

// The parent as text, without asking the file system. Runs of slashes collapse at the cut: "/a//b"
// has its last slash at 2 and its last other character before that at 1, giving "/a". "/a" gives
// "/", and "a" gives ".". These two results are the fixed points that end the recursion in
// mkdirAll and mkdirAllAsParent.
std::string Dir(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string_view::npos) return "/";
  return std::string(path.substr(0, end + 1));
}

// The last component with trailing slashes ignored: "/a/b//" gives "b". Empty text gives "." and a
// path of slashes alone gives "/", so the result is never empty.
std::string Base(std::string_view path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "." : "/";
  path = path.substr(0, end + 1);
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The check keeps children of "/" as "/x" instead of "//x".
std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Works upwards until an ancestor exists, then creates on the way back down. The stat follows
// links, so a link to a directory counts as an existing directory.
Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = Dir(dir);
  if (parent != dir && parent != ".") {
    if (Status s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // The lstat below overwrites errno, and the error must report why mkdir failed.
    int err = errno;
    // Another process may have made the directory between the stat and the mkdir; that is success
    // as well.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, err));
  }
  return {};
}

// mkdirAll for folders below a user's folder: each directory made takes the
// owner and group of the one it was made in, so the user can write and
// delete there through a share; links are not followed at the new entry.
Status mkdirAllAsParent(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  // Parents are finished, owner included, before their children, so ownership passes down the
  // chain. With "/u" owned by 1000 and "/u/x/y" wanted, x takes 1000 from "/u", then y takes it
  // from x.
  const std::string parent = Dir(dir);
  if (parent != dir && parent != ".") {
    if (Status s = mkdirAllAsParent(parent, mode); !s) return s;
  }
  const std::string name = Base(dir);
  // Holding the parent open ties the owner lookup, the mkdirat and the chown to one directory,
  // even if its path is renamed or replaced in between. O_PATH needs no read permission on it.
  UniqueFd at(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.Valid()) return Fail(PathError("open", parent, errno));
  struct stat owner;
  if (::fstat(at.Get(), &owner) != 0) return Fail(PathError("stat", parent, errno));
  if (::mkdirat(at.Get(), name.c_str(), mode) != 0) {
    const int err = errno;
    // Made by someone else meanwhile: theirs, owner included.
    if (::fstatat(at.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, err));
  }
  if (::fstatat(at.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(PathError("stat", dir, errno));
  // Equal already (always so where the file system fixes the owner).
  if (st.st_uid == owner.st_uid && st.st_gid == owner.st_gid) return {};
  if (::fchownat(at.Get(), name.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathError("chown", dir, errno));
  }
  return {};
}

// A name is free only when nothing, not even a dangling link, holds it.
bool Taken(const std::string& path) {
  struct stat st;
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

// One generator per thread, seeded on first use, so concurrent callers need no lock.
std::mt19937& Random() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(PathError("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each turn because work done in the loop may have set it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  // Directory order is arbitrary; sorting makes walks repeatable. The order is by bytes, so "10"
  // comes before "9" and "Z" before "a".
  std::sort(names.begin(), names.end());
  return names;
}

// The state of one walk, descending depth first through WalkPath and WalkChildren calling each
// other. It holds the callback by reference, so the callback must outlive it.
class Walker {
 public:
  Walker(const WalkFunc& fn, bool followLinks, std::vector<std::string>* unseen = nullptr)
      : fn_(fn), follow_(followLinks), unseen_(unseen) {}

  Status WalkRoot(const std::string& root) { return WalkPath(root, true); }

 private:
  struct DirId {
    dev_t dev;
    ino_t ino;
  };

  // The root is always resolved: a root given as a link names the tree to walk.
  int Examine(const std::string& path, bool root, struct stat* st) const {
    return follow_ || root ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
  }
  const char* ExamineOp(bool root) const { return follow_ || root ? "stat" : "lstat"; }

  Status WalkPath(const std::string& path, bool root) {
    struct stat st;
    if (Examine(path, root, &st) != 0) {
      int err = errno;
      Error e = PathError(ExamineOp(root), path, err);
      // Not reported to fn. For the root this error is the result; for a child, WalkChildren looks
      // again and passes over what is gone. A dangling link in a following walk takes this path
      // too, because stat reports ENOENT for its target.
      if (err == ENOENT) return Fail(e);
      Unseen(path);
      return fn_(path, nullptr, &e);
    }
    if (!visited_.insert(path).second) return {};
    const bool dir = S_ISDIR(st.st_mode);
    // A link back to an ancestor would make ever longer paths of one tree.
    if (dir && std::any_of(ancestors_.begin(), ancestors_.end(), [&](const DirId& a) {
          // Device and inode identify a directory whatever its path. If "/r/a/l" links to "/r",
          // its stat matches the entry pushed for "/r", and the descent stops there.
          return a.dev == st.st_dev && a.ino == st.st_ino;
        })) {
      return {};
    }
    if (Status r = fn_(path, &st, nullptr); !r) {
      // Answered before the entries are read, so a skipped directory is never opened. SkipDir for
      // a file is passed on to WalkChildren.
      if (dir && r.error().Is(SkipDir)) return {};
      return r;
    }
    if (!dir) return {};
    auto names = ReadDirNames(path);
    if (!names) {
      Unseen(path);
      // The second call of fn for this directory, now with both the stat and the error; the first
      // announced it before its entries were read.
      return fn_(path, &st, &names.error());
    }
    // The stack holds just the directories being walked at this moment, so push and pop must stay
    // paired. ReadDirNames has already closed the directory, so a deep tree does not use up
    // descriptors.
    ancestors_.push_back({st.st_dev, st.st_ino});
    Status result = WalkChildren(path, *names);
    ancestors_.pop_back();
    return result;
  }

  // Decides whether a child's failure ends the walk, by examining the child again: gone means
  // carry on, still unexaminable means log and carry on when following links but stop otherwise.
  Status WalkChildren(const std::string& path, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      std::string child = Join(path, name);
      Status r = WalkPath(child, false);
      if (r) continue;
      struct stat st;
      if (Examine(child, false, &st) != 0) {
        if (errno == ENOENT) continue;
        if (!follow_) return r;
        hublog::Errorf("error walking to %s: %v", child, r.error());
        continue;
      }
      // SkipDir arrives for a directory when fn gave it as the answer to a read failure, or when a
      // file inside returned it. For "/r/a/f" the loop over "/r/a" stops here, then the loop over
      // "/r" sees directory "/r/a" with SkipDir and goes on to the next sibling.
      if (!S_ISDIR(st.st_mode) || !r.error().Is(SkipDir)) return r;
    }
    return {};
  }

  void Unseen(const std::string& path) const {
    if (unseen_ != nullptr) unseen_->push_back(path);
  }

  const WalkFunc& fn_;
  const bool follow_;
  std::vector<std::string>* const unseen_;
  std::unordered_set<std::string> visited_;
  std::vector<DirId> ancestors_;
};

}  // namespace

const hubmodel::Error SkipDir("skip this directory");

hubmodel::Error PathError(std::string_view op, std::string_view path, int err) {
  // "No such file or directory" reads "no such file or directory" mid-sentence;
  // a leading acronym keeps its case.
  std::string reason = std::strerror(err);
  auto upper = [&](size_t i) { return i < reason.size() && reason[i] >= 'A' && reason[i] <= 'Z'; };
  // Looking at the second letter tells a word from an acronym: "Permission denied" becomes
  // "permission denied", while a reason starting with two capitals is left alone. The bounds check
  // in `upper` covers an empty reason.
  if (upper(0) && !upper(1)) reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error::WithDetail(hubfmt::Sprintf("%s %s: %s", op, path, reason), SysErrno{err});
}

bool IsNotExist(const hubmodel::Error& err) { return ErrnoOf(err) == ENOENT; }

int ErrnoOf(const hubmodel::Error& err) {
  // Starts at the outermost error and follows its causes, so a code is still found under a message
  // added by Error::Wrap.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const SysErrno* d = e->Detail<SysErrno>()) return d->code;
  }
  return 0;
}

Status CopyFile(const std::string& src, const std::string& dst) {
  // The source is opened first: if it is missing, dst has not yet been truncated.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Fail(PathError("open", src, errno));
  UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.Valid()) return Fail(PathError("open", dst, errno));
  if (auto n = CopyFd(in.Get(), src, out.Get(), dst); !n) return Fail(n.error());
  if (::fsync(out.Get()) != 0) return Fail(PathError("sync", dst, errno));
  return {};
}

Status Remove(const std::string& path, std::string_view who) {
  if (::remove(path.c_str()) != 0) {
    // Built before logging, which could change errno.
    Error err = PathError("remove", path, errno);
    hublog::Errorf("%s failed to remove file: %s, %v", who, path, err);
    return Fail(err);
  }
  hublog::Infof("%s removed file: %s", who, path);
  return {};
}

Status Move(const std::string& src, const std::string& dst) {
  // An existing dst file is replaced in one step, so other processes see either the old file or
  // the new one. The error names both paths.
  if (::rename(src.c_str(), dst.c_str()) != 0) return Fail(PathError("rename", src + " " + dst, errno));
  return {};
}

// The text is hashed as given, so "/a/b" and "/a//b" have different hashes.
std::string GetFilePathHash(std::string_view path) { return hubutils::digest::Md5Hex(path); }

int64_t GetFileModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps 0 free to mean "no usable time". Otherwise seconds and nanoseconds combine: 1700000000 s
  // and 250000000 ns give 1700000000250.
  if (st.st_mtim.tv_sec < 0 || (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0)) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

Status MkdirAll(const std::string& dir, mode_t mode) { return mkdirAll(dir, mode); }

Status MkdirAllAsParent(const std::string& dir, mode_t mode) { return mkdirAllAsParent(dir, mode); }

Status CreateDirIfNotExist(const std::string& filePath) {
  std::string dir = Dir(filePath);
  struct stat st;
  // ENOTDIR: a file sits where a folder on the way should be; MkdirAll names it.
  if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return mkdirAll(dir, 0755);
  return {};
}

std::string GetExtendType(std::string_view path) {
  return hubutils::strings::ToLowerAscii(GetFileExtend(path));
}

std::string GetFileExtend(std::string_view path) {
  size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  return std::string(path.substr(dot + 1));
}

Result<std::string> CopyToTempFile(const std::string& src) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Fail(Error::Wrap(PathError("open", src, errno), "无法打开源文件"));
  const std::string dir = TempDir();
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    path = Join(dir, "tempfile-" + std::to_string(Random()()) + ".tmp");
    // O_EXCL makes the check and the creation one step, so two callers cannot share a file. A name
    // already in use (EEXIST) leads to a new random one; any other failure would repeat, so the
    // loop ends.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Error::Wrap(PathError("open", path, errno), "无法创建临时文件"));
  UniqueFd out(fd);
  if (auto n = CopyFd(in.Get(), src, out.Get(), path); !n) {
    ::unlink(path.c_str());
    return Fail(Error::Wrap(n.error(), "复制文件内容失败"));
  }
  return path;
}

Status WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    // Drops what was accepted and offers the rest: if 4 of 10 bytes were taken, the next call gets
    // the last 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status OverwriteSourceFile(const std::string& src, const std::string& tmp) {
  // tmp is opened and measured before src is touched, so an unreadable tmp leaves src as it was.
  UniqueFd in(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat tmpStat;
  if (!in.Valid() || ::fstat(in.Get(), &tmpStat) != 0) {
    return Fail(Error::Wrap(PathError(in.Valid() ? "stat" : "open", tmp, errno), "无法打开临时文件进行读取"));
  }
  const std::string kept = " (edited copy kept at " + tmp + ")";
  // No O_TRUNC: src keeps its content until the copy starts overwriting it,
  // and keeps its inode, owner, mode and hard links throughout.
  UniqueFd out(::open(src.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!out.Valid()) return Fail(Error(hubfmt::Sprintf("无法重新打开源文件进行写入: %v%s", PathError("open", src, errno), kept)));
  // The cause is flattened into the message text, so ErrnoOf does not find its code in these
  // errors.
  auto failed = [&](const Error& cause) {
    return Fail(Error(hubfmt::Sprintf("将临时文件内容写回源文件失败: %v%s", cause, kept)));
  };
  // Reserving the space first turns a full disk into a failure before any
  // byte of src is overwritten.
  if (tmpStat.st_size > 0 && ::fallocate(out.Get(), FALLOC_FL_KEEP_SIZE, 0, tmpStat.st_size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    // Other fallocate failures, such as a file system without support for it, do not stop the
    // copy. FALLOC_FL_KEEP_SIZE leaves the visible length of src unchanged while space is
    // reserved.
    return failed(PathError("fallocate", src, errno));
  }
  auto written = CopyFd(in.Get(), tmp, out.Get(), src);
  if (!written) return failed(written.error());
  // A different count means tmp changed size during the copy. This must come before the ftruncate,
  // which would otherwise cut src to the wrong length.
  if (*written != tmpStat.st_size) {
    return failed(Error(hubfmt::Sprintf("wrote %d of %d bytes to %s", *written, tmpStat.st_size, src)));
  }
  // Removes the old tail when the new content is shorter: 80 bytes written over 100 leave bytes 80
  // to 99 of the old file until this cut.
  if (::ftruncate(out.Get(), *written) != 0) return failed(PathError("truncate", src, errno));
  if (::fsync(out.Get()) != 0) return failed(PathError("sync", src, errno));
  return {};
}

Result<std::string> GetNewNameIfPresent(const std::string& path) {
  if (Status s = mkdirAllAsParent(Dir(path), 0755); !s) return Fail(s.error());
  std::string name = Base(path);
  // The extension of the name itself, so a "." in a folder name is no extension.
  const std::string ext = GetFileExtend(name);
  // Cuts the extension and its dot: "a.tar.gz" has the extension "gz", so 8 characters become 5
  // and the first candidate is "a.tar_1.gz". For "name." the extension is empty and the dot stays,
  // giving "name._1".
  if (!ext.empty()) name.resize(name.size() - ext.size() - 1);
  const std::string dir = Dir(path);
  const std::string suffix = ext.empty() ? "" : "." + ext;
  if (!Taken(path)) return path;
  for (int n = 1; n <= 99; ++n) {
    std::string candidate = hubfmt::Sprintf("%s/%s_%d", dir, name, n) + suffix;
    if (!Taken(candidate)) return candidate;
    hublog::Errorf("file %s already exist", candidate);
  }
  // Not checked with Taken; a random UUID is relied on to be unused.
  return hubfmt::Sprintf("%s/%s_%s", dir, name, hubutils::uuid::NewV4()) + suffix;
}

Status Walk(const std::string& root, const WalkFunc& fn) { return Walker(fn, true).WalkRoot(root); }

Status Walk(const std::string& root, const WalkFunc& fn, std::vector<std::string>* unseen) {
  return Walker(fn, true, unseen).WalkRoot(root);
}

Status WalkNoFollow(const std::string& root, const WalkFunc& fn) { return Walker(fn, false).WalkRoot(root); }

bool IsApplePhotosLibraryDir(std::string_view path) {
  // The closing slash is part of the match, so the "resources" folder itself, written without one,
  // does not match, but paths below it do. Case matters.
  return path.find(".photoslibrary/resources/") != std::string_view::npos;
}

bool IsApplePhotosLibraryOriginalDir(std::string_view path) {
  return path.find(".photoslibrary/originals/") != std::string_view::npos;
}

}  // namespace fileutil
