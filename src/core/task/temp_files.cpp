/*
 * Deletes leftover temporary files by age, in three separate sweeps that share only the small
 * helpers at the top. Unpacked live-photo folders go by access time, full-size conversions by
 * modification time, and half-written thumbnails by a cut-off time the caller gives. The first two
 * work on paths, while the thumbnail sweep goes down from folder to folder through open
 * descriptors. The sweeps without a return value catch whatever is thrown and log it, so a failure
 * stays inside its own run.
 */
#include "core/task/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/common/common.h"
#include "core/common/data_paths.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/image/image.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubutils/fd/unique_fd.h"

namespace task {
namespace {

namespace fs = std::filesystem;

// How long ago `t` was at hubtime::SystemNow.
std::chrono::nanoseconds Since(const struct timespec& t) {
  // Seconds and nanoseconds are joined before the cast, so the fraction counts: a file time of
  // 100.5 s seen at 401.2 s gives 300.7 s. A time in the future gives a negative age, which each
  // caller treats as too young to remove.
  const auto when = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                      std::chrono::nanoseconds(t.tv_nsec)));
  return hubtime::SystemNow() - when;
}

// Call this only inside a catch block: it reads the exception being handled, and outside one there
// is none. `format` needs one %v for the text.
void LogRecovered(const char* format) {
  auto err = common::ErrFromRecover(std::current_exception());
  hublog::Errorf(format, err ? err->Text() : std::string("unknown panic"));
}

using hubutils::fd::UniqueFd;

// The names in the folder open at `fd` (the descriptor stays open), without
// "." and "..", in name order; the error of reading it.
hubmodel::Result<std::vector<std::string>> NamesIn(int fd, const std::string& path) {
  // fdopendir takes over the descriptor it is given and closedir closes it. Working on a duplicate
  // keeps the caller's `fd` usable, which ClearStaleThumbTempFiles needs for opening the buckets
  // afterwards.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return hubmodel::Fail(fileutil::PathError("open", path, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno before the error is built.
    const int err = errno;
    ::close(dup);
    return hubmodel::Fail(fileutil::PathError("open", path, err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // zeroed before the loop and saved before closedir can change it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return hubmodel::Fail(fileutil::PathError("readdir", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

// The folder `name` in the folder open at `at`, opened without following a
// link; invalid (errno set) otherwise.
UniqueFd OpenFolderAt(int at, const std::string& name) {
  return UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Strictly before: a file modified exactly at `before` stays.
bool ModifiedBefore(const struct stat& st, std::chrono::system_clock::time_point before) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
             std::chrono::duration_cast<std::chrono::system_clock::duration>(since)) < before;
}

// The stale temporaries of one bucket; the number removed.
int ClearBucket(int bucket, const std::string& path, std::chrono::system_clock::time_point before) {
  // The names are collected before the first removal, so the folder is not changed while it is
  // being read.
  auto names = NamesIn(bucket, path);
  if (!names) {
    hublog::Errorf("clear thumbnail temporaries err: %v", names.error());
    return 0;
  }
  int removed = 0;
  for (const std::string& name : *names) {
    if (name.find(".tmp-") == std::string::npos) continue;
    struct stat st;
    if (::fstatat(bucket, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    // The status is that of the entry itself, so a link shows up as a link and fails the
    // regular-file test, even when its name contains ".tmp-".
    if (!S_ISREG(st.st_mode) || !ModifiedBefore(st, before)) continue;
    // ENOENT means the file went between the status check and this call. That is the wanted
    // outcome, so it is not logged and still counts as removed.
    if (::unlinkat(bucket, name.c_str(), 0) != 0 && errno != ENOENT) {
      hublog::Errorf("clear thumbnail temporaries err: %v", fileutil::PathError("remove", path + "/" + name, errno));
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace

hubmodel::Status CleanupExpiredDirs(const std::string& folder, std::chrono::seconds maxAge) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return hubmodel::Fail(fileutil::PathError("open", folder, ec.value()));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // A listing that breaks off returns here before anything is removed, so a partial list of names
  // is never acted on.
  if (ec) return hubmodel::Fail(fileutil::PathError("readdir", folder, ec.value()));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      hublog::Errorf("stat error: %v\n", fileutil::PathError("lstat", path, errno));
      continue;
    }
    // lstat does not follow links, so a link to a folder is no folder here and stays. The age must
    // exceed the limit: with 600 s, a folder last accessed exactly 600 s ago stays and one at 601
    // s goes.
    if (!S_ISDIR(st.st_mode) || Since(st.st_atim) <= maxAge) continue;
    // remove_all unlinks the links it meets; it never enters what they name.
    fs::remove_all(path, ec);
    if (ec) hublog::Errorf("remove %s error: %v\n", path, ec.message());
  }
  return {};
}

void ClearOriginalTempFile() {
  try {
    const std::string dir = common::GetOriginalPhotoDir();
    hubmodel::Status walked = fileutil::WalkNoFollow(
        dir, [](const std::string& path, const struct stat* info, const hubmodel::Error* err) -> hubmodel::Status {
          if (err) {
            // An entry that vanished during the walk, for example through a concurrent run, is
            // skipped; any other error is returned, which stops the walk.
            if (fileutil::IsNotExist(*err)) return {};
            hublog::Errorf("walk err path %q: %v", path, *err);
            return hubmodel::Fail(*err);
          }
          // The limit itself counts as old here, unlike in CleanupExpiredDirs: 299 s stays, 300 s
          // goes. The wait spares conversions that were written a moment ago.
          if (S_ISDIR(info->st_mode) || Since(info->st_mtim) < std::chrono::seconds(300)) return {};
          if (hubmodel::Status removed = fileutil::Remove(path, "ClearOriginalTempFile"); !removed) {
            hublog::Errorf("remove original temp file err:%v path: %s", removed.error(), path);
            return removed;
          }
          return {};
        });
    // An error that stopped the walk is logged twice, in the callback with its path and here as
    // the end of the run.
    if (!walked && !fileutil::IsNotExist(walked.error())) {
      hublog::Errorf("clear original temp file walk err: %v", walked.error());
    }
  } catch (...) {
    LogRecovered("clear original temp file err: %v");
  }
}

void CleanupExpiredLivpTmpDirs() {
  try {
    if (hubmodel::Status st = CleanupExpiredDirs(common::GetLivpTmpDir(), std::chrono::seconds(600)); !st) {
      hublog::Errorf("cleanup expired livp tmp dir error: %v\n", st.error());
    }
  } catch (...) {
    LogRecovered("clear Livp temp file err: %v");
  }
}

void ClearStaleThumbTempFiles(std::chrono::system_clock::time_point before) {
  try {
    int removed = 0;
    for (std::string_view size : {image::kSizeM, image::kSizeS, image::kSizeXS, image::kSizeXXS}) {
      const std::string dir = common::GetThumbDir(size);
      // O_NOFOLLOW guards only the last part of the path, the size folder itself; links higher up
      // in the data path are still followed.
      UniqueFd sizeFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sizeFd.Valid()) {
        // Missing before the first thumbnail; a link is passed over.
        if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
          hublog::Errorf("clear thumbnail temporaries err: %v", fileutil::PathError("open", dir, errno));
        }
        continue;
      }
      auto buckets = NamesIn(sizeFd.Get(), dir);
      if (!buckets) {
        hublog::Errorf("clear thumbnail temporaries err: %v", buckets.error());
        continue;
      }
      for (const std::string& name : *buckets) {
        // Opened relative to the size folder's descriptor, not by full path, so renaming that
        // folder or putting a link in its place meanwhile cannot lead the removal elsewhere.
        UniqueFd bucket = OpenFolderAt(sizeFd.Get(), name);
        if (!bucket.Valid()) continue;  // a file or a link: no bucket
        // The path is passed only for log lines; the removal itself goes through the descriptor.
        removed += ClearBucket(bucket.Get(), dir + "/" + name, before);
      }
    }
    if (removed > 0) hublog::Infof("removed %d stale thumbnail temporary files", removed);
  } catch (...) {
    LogRecovered("clear thumbnail temporaries err: %v");
  }
}

}  // namespace task
