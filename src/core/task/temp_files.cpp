#include "core/task/temp_files.h"

#include <sys/stat.h>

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
#include "hublog/log.h"
#include "hubtime/clock.h"

namespace task {
namespace {

namespace fs = std::filesystem;

// How long ago `t` was at hubtime::SystemNow.
std::chrono::nanoseconds Since(const struct timespec& t) {
  const auto when = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                      std::chrono::nanoseconds(t.tv_nsec)));
  return hubtime::SystemNow() - when;
}

void LogRecovered(const char* format) {
  auto err = common::ErrFromRecover(std::current_exception());
  hublog::Errorf(format, err ? err->Text() : std::string("unknown panic"));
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
  if (ec) return hubmodel::Fail(fileutil::PathError("readdir", folder, ec.value()));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      hublog::Errorf("stat error: %v\n", fileutil::PathError("lstat", path, errno));
      continue;
    }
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
            if (fileutil::IsNotExist(*err)) return {};
            hublog::Errorf("walk err path %q: %v", path, *err);
            return hubmodel::Fail(*err);
          }
          if (S_ISDIR(info->st_mode) || Since(info->st_mtim) < std::chrono::seconds(300)) return {};
          if (hubmodel::Status removed = fileutil::Remove(path, "ClearOriginalTempFile"); !removed) {
            hublog::Errorf("remove original temp file err:%v path: %s", removed.error(), path);
            return removed;
          }
          return {};
        });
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

}  // namespace task
