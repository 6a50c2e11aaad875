#pragma once
// Small file-system operations shared by the media, indexing and file-manager
// code. Paths are plain Linux paths with "/" separators. Failures come back
// as errors whose text reads "<operation> <path>: <reason>" (for example
// "stat /x: no such file or directory"); only Remove, GetNewNameIfPresent
// and Walk log.
//
// Thread-safe: no state of their own; concurrent callers working on the same
// files must hold the per-key lock of the path themselves.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"

namespace fileutil {

// The error of a failed system call on `path`, carrying the errno.
hubmodel::Error PathError(std::string_view op, std::string_view path, int err);
// True when `err` (or what it wraps) is a PathError of ENOENT.
bool IsNotExist(const hubmodel::Error& err);
// The errno of the first PathError in `err` or what it wraps; 0 when none.
int ErrnoOf(const hubmodel::Error& err);

// Writes all of `bytes` to the open file `fd` (named `path` in the error,
// "write <path>: <reason>"), resuming after short writes and EINTR.
hubmodel::Status WriteAll(int fd, std::string_view bytes, std::string_view path);

// Copies all bytes of src into dst (created or truncated, mode 0666 less the
// umask) and flushes dst to disk. A failure mid-copy leaves dst partial.
hubmodel::Status CopyFile(const std::string& src, const std::string& dst);

// Deletes one file (or empty directory). Logs "<who> removed file: <path>"
// at info level, or "<who> failed to remove file: <path>, <error>" at error
// level and returns the error.
hubmodel::Status Remove(const std::string& path, std::string_view who);

// Renames src to dst; both must be on one file system.
hubmodel::Status Move(const std::string& src, const std::string& dst);

// Lower-case hexadecimal MD5 of the path text itself (not of the content).
std::string GetFilePathHash(std::string_view path);

// Modification time in Unix milliseconds, following links; 0 when the file
// cannot be examined or its time is not after the epoch.
int64_t GetFileModTime(const std::string& path);

// Makes the directory `dir` with all missing ancestors, each with `mode`
// (less the umask); an existing directory is success, an existing file in
// the way an error naming it.
hubmodel::Status MkdirAll(const std::string& dir, mode_t mode);
// MkdirAll for folders below a user's folder: each directory it makes takes
// the owner and group of the directory it was made in (the entry itself,
// never what a link there names). A directory that exists, or that another
// writer makes meanwhile, is left as it is. An owner change that fails is
// an error ("chown <dir>: ..."); the directory stays.
hubmodel::Status MkdirAllAsParent(const std::string& dir, mode_t mode);

// Makes the parent directory of `filePath` with all missing ancestors (mode
// 0755) when it does not exist.
hubmodel::Status CreateDirIfNotExist(const std::string& filePath);

// The text after the last "." of the whole path, in lower case; empty when
// there is no ".". So "/vol1/a.b/file" gives "b/file".
std::string GetExtendType(std::string_view path);
// The same text with its case kept.
std::string GetFileExtend(std::string_view path);

// Copies src into a new file "tempfile-<random number>.tmp" (mode 0600) in
// the temporary directory ($TMPDIR, else /tmp) and returns its path; the
// caller owns and deletes it. Errors "无法打开源文件: %v", "无法创建临时文件: %v",
// "复制文件内容失败: %v"; a partial copy is deleted.
hubmodel::Result<std::string> CopyToTempFile(const std::string& src);

// Writes the content of tmp (an edited copy from CopyToTempFile) back into
// src in place, so src keeps its path, owner, mode, inode and hard links; the
// data is flushed to disk before success. Never deletes tmp. Errors:
// "无法打开临时文件进行读取: %v" (src untouched); "无法重新打开源文件进行写入: %v"
// and "将临时文件内容写回源文件失败: %v" followed by " (edited copy kept at <tmp>)":
// src may then be partly written and tmp holds the only whole copy, so the
// caller must keep it.
hubmodel::Status OverwriteSourceFile(const std::string& src, const std::string& tmp);

// A path for a new file near `path` that does not exist yet: path itself, or
// "<dir>/<name>_<n>.<ext>" for the first free n of 1..99 (each taken one logs
// "file %s already exist"), or "<dir>/<name>_<uuid>.<ext>". Without an
// extension the "." and extension are left out. Makes the missing folders
// on the way first, as MkdirAllAsParent with mode 0755. A name that cannot be examined counts as taken. Reserves nothing:
// callers hold the per-key lock of the path around the choice and its use.
hubmodel::Result<std::string> GetNewNameIfPresent(const std::string& path);

// The skip-directory signal of a walk function (compare with Is()).
extern const hubmodel::Error SkipDir;

// Called by Walk for each path. `info` is the stat (links followed) of the
// path, null when it could not be taken; `err` is that stat failure, or the
// failure to read a directory's entries (then `info` is set); null otherwise.
using WalkFunc = std::function<hubmodel::Status(const std::string& path, const struct stat* info,
                                                const hubmodel::Error* err)>;

// Walks root and everything under it in name order, calling fn for each path
// before its children, following links to directories. A directory reached
// again through a link to one of its own ancestors is not entered (nor passed
// to fn); one reached through two unrelated links is walked under both paths.
// SkipDir from fn for a directory skips its contents; any other error ends
// the walk with that error, as does SkipDir for a file. A root that does not
// exist gives the stat error without calling fn. Entries that vanish during
// the walk are passed over; entries that cannot be examined are logged
// ("error walking to %s: %v") and passed over.
hubmodel::Status Walk(const std::string& root, const WalkFunc& fn);
// Walk, adding to `unseen` the path of every entry whose stat failed (other
// than vanished) and of every directory whose entries could not be read, in
// walk order: what lies there (or below) was not seen, so a caller that
// drops records of files it did not meet keeps those below these paths.
hubmodel::Status Walk(const std::string& root, const WalkFunc& fn, std::vector<std::string>* unseen);

// Walks like Walk but never leaves root: below it no link is followed. Each
// entry is examined with lstat, so `info` of a link describes the link itself
// (S_ISLNK) and a link to a directory is passed to fn but never entered.
// root itself is resolved (a root given as a link walks what it names). Every
// error fn returns ends the walk (SkipDir for a directory skips it), including
// its answer for an entry that cannot be examined, which reaches fn with the
// "lstat <path>: ..." error and no `info`. Entries that vanish during the
// walk are passed over; a missing root is the stat error, fn never called.
hubmodel::Status WalkNoFollow(const std::string& root, const WalkFunc& fn);

// The path lies inside the derived images of a photo-library package
// (contains ".photoslibrary/resources/"); scans skip those.
bool IsApplePhotosLibraryDir(std::string_view path);
// The path contains ".photoslibrary/originals/".
bool IsApplePhotosLibraryOriginalDir(std::string_view path);

}  // namespace fileutil
