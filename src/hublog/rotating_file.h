#pragma once
// A log file that rotates by size. When a write would make the file larger
// than `max_bytes`, the file is renamed with the rotation time (UTC, in
// milliseconds) before its extension, "info.log" becoming
// "info-2024-05-01T10-20-30.123.log", and a new file is started. After each
// rotation a background thread deletes the rotated files beyond
// `max_backups` (oldest first) and those older than `max_age`, then gzips
// the remaining uncompressed ones when `compress` is set (".gz" appended).
//
// Thread-safe: one lock per file; each Write lands whole in one file.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

namespace hublog {

struct RotatingFileOptions {
  std::filesystem::path path;  // the current file; its directory is created when missing
  uint64_t max_bytes = 100ull * 1024 * 1024;
  int max_backups = 15;
  std::chrono::hours max_age = std::chrono::hours(7 * 24);
  bool compress = false;
};

class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Finishes the clean-up already asked for, then closes the file.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data`, rotating first when it would not fit. Data larger than
  // `max_bytes` goes whole into a file of its own. Returns false (and writes
  // nothing) when the file cannot be opened or written.
  bool Write(std::string_view data);

  // Blocks until the clean-up after the last rotation has finished.
  void WaitIdle();

  const RotatingFileOptions& options() const { return options_; }

 private:
  bool OpenLocked();
  bool RotateLocked();
  void ScheduleMill();
  void MillLoop();
  void MillOnce();

  const RotatingFileOptions options_;

  std::mutex mu_;  // guards the file
  int fd_ = -1;
  uint64_t size_ = 0;
  int64_t last_rotation_ms_ = 0;

  std::mutex mill_mu_;  // guards the clean-up state below
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_busy_ = false;
  bool stopping_ = false;
  std::thread mill_;
};

}  // namespace hublog
