#include "core/task/temp_files.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/common/common.h"
#include "core/common/data_paths.h"
#include "hublog/log.h"
#include "hubtime/clock.h"

namespace task {
namespace {

namespace fs = std::filesystem;

// Age of a modification time at hubtime::SystemNow.
std::chrono::seconds Age(fs::file_time_type mtime) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::from_sys(hubtime::SystemNow()) -
                                                          mtime);
}

void LogRecovered(const char* format) {
  auto err = common::ErrFromRecover(std::current_exception());
  hublog::Errorf(format, err ? err->Text() : std::string("unknown panic"));
}

}  // namespace

void ClearOriginalTempFile() {
  try {
    const fs::path dir = common::GetOriginalPhotoDir();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      hublog::Errorf("clear original temp file walk err: %v", ec.message());
      return;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code st;
      auto status = it->symlink_status(st);
      if (st || fs::is_directory(status)) continue;
      auto mtime = fs::last_write_time(it->path(), st);  // follows links; a dangling one reads as failed
      if (!st && Age(mtime) < std::chrono::seconds(300)) continue;
      if (!fs::remove(it->path(), st) && st) {
        hublog::Errorf("remove original temp file err:%v path: %s", st.message(), it->path().string());
      }
    }
    if (ec) hublog::Errorf("walk err path %q: %v", dir.string(), ec.message());
  } catch (...) {
    LogRecovered("clear original temp file err: %v");
  }
}

void CleanupExpiredLivpTmpDirs() {
  try {
    const fs::path dir = common::GetLivpTmpDir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) hublog::Errorf("cleanup expired livp tmp dir error: %v", ec.message());
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code st;
      if (!fs::is_directory(it->symlink_status(st)) || st) continue;
      auto mtime = fs::last_write_time(it->path(), st);
      if (st || Age(mtime) <= std::chrono::seconds(600)) continue;
      fs::remove_all(it->path(), st);
      if (st) hublog::Errorf("cleanup expired livp tmp dir error: %v", st.message());
    }
    if (ec) hublog::Errorf("cleanup expired livp tmp dir error: %v", ec.message());
  } catch (...) {
    LogRecovered("cleanup expired livp tmp dir error: %v");
  }
}

}  // namespace task
