/*
 * Appends log data to a file and renames it away when the next write would exceed the size limit.
 * Write opens the file on first use, rotates if needed and then asks a background thread to tidy
 * the rotated files. That thread is started by the first rotation and finds its work by scanning
 * the directory for names carrying a rotation stamp. Writing and clean-up use separate locks;
 * mill_mu_ may be taken while mu_ is held, and the clean-up never takes mu_.
 */
#include "hublog/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hubutils/process/child.h"

namespace hublog {
namespace fs = std::filesystem;
namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// UTC keeps stamps free of daylight-saving jumps, and ParseStamp reverses them exactly; 1500 gives
// "1970-01-01T00-00-01.500".
std::string Stamp(int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

std::optional<int64_t> ParseStamp(std::string_view text) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd-dd-dd.ddd";
  if (text.size() != kForm.size()) return std::nullopt;
  for (size_t i = 0; i < kForm.size(); ++i) {
    bool ok = kForm[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kForm[i];
    if (!ok) return std::nullopt;
  }
  const auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC, matching gmtime_r in Stamp; mktime would shift the result by
  // the local offset.
  return static_cast<int64_t>(timegm(&tm)) * 1000 + num(20, 3);
}

// The parts of a rotated file's name: "<stem>-<stamp><ext>[.gz]".
struct BackupName {
  std::string stem;
  std::string ext;

  explicit BackupName(const fs::path& current)
      : stem(current.stem().string() + "-"), ext(current.extension().string()) {}

  std::string Make(int64_t ms) const { return stem + Stamp(ms) + ext; }

  // The rotation time of a rotated file's name, and whether it is gzipped.
  std::optional<int64_t> Parse(std::string_view name, bool* gz) const {
    *gz = name.ends_with(".gz");
    if (*gz) name.remove_suffix(3);
    // The stem ends in '-', so the current "info.log" never counts as a rotated file;
    // "info-old.log" gets past this test but fails in ParseStamp.
    if (!name.starts_with(stem) || !name.ends_with(ext)) return std::nullopt;
    name.remove_prefix(stem.size());
    name.remove_suffix(ext.size());
    return ParseStamp(name);
  }
};

// Runs gzip on `file`, which replaces it by file.gz; no shell is involved.
// On failure the plain file stays and the next clean-up tries again.
void Gzip(const fs::path& file) {
  (void)hubutils::process::Run({"gzip", "-f", "-q", "--", file.string()});
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  {
    // Set under the lock, so the worker cannot miss the wake-up between testing its condition and
    // going to sleep.
    std::lock_guard lock(mill_mu_);
    stopping_ = true;
  }
  mill_cv_.notify_all();
  // The worker uses this object's members, so it must end before they are destroyed.
  if (mill_.joinable()) mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // After a failed open fd_ stays -1, so each later write tries again.
  if (fd_ < 0 && !OpenLocked()) return false;
  // With a limit of 100 and 90 bytes in the file, 10 more fit and 11 rotate. An empty file is
  // never rotated, which lets an oversized entry through.
  if (size_ > 0 && size_ + data.size() > options_.max_bytes && !RotateLocked()) return false;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    size_ += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RotatingFile::OpenLocked() {
  std::error_code ec;
  if (options_.path.has_parent_path()) fs::create_directories(options_.path.parent_path(), ec);
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat st {};
  // Content left from an earlier run counts towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

bool RotatingFile::RotateLocked() {
  ::close(fd_);
  // If reopening fails below, the next Write sees no open file instead of using a closed
  // descriptor.
  fd_ = -1;
  // Several rotations can fall in one millisecond: each gets its own name.
  BackupName names(options_.path);
  // Stamps keep rising even when the clock is set back: with the last at 5000 and the clock at
  // 4990, this starts from 5001.
  int64_t ms = std::max(NowMs(), last_rotation_ms_ + 1);
  std::error_code ec;
  fs::path dir = options_.path.parent_path();
  while (fs::exists(dir / names.Make(ms), ec) || fs::exists(dir / (names.Make(ms) + ".gz"), ec)) ++ms;
  last_rotation_ms_ = ms;
  fs::rename(options_.path, dir / names.Make(ms), ec);
  if (!OpenLocked()) return false;
  ScheduleMill();
  return true;
}

void RotatingFile::ScheduleMill() {
  std::lock_guard lock(mill_mu_);
  // A flag, not a count: rotations that come before the worker wakes share one pass.
  mill_pending_ = true;
  if (!mill_.joinable()) {
    try {
      mill_ = std::thread([this] { MillLoop(); });
    } catch (const std::system_error&) {
      return;  // no thread now: the next rotation tries again
    }
  }
  // Worker and WaitIdle callers wait on the same condition variable, so waking just one could pick
  // the wrong thread.
  mill_cv_.notify_all();
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  // Without a worker nobody would clear mill_pending_, and the wait could last forever.
  if (!mill_.joinable()) return;
  mill_cv_.wait(lock, [this] { return !mill_pending_ && !mill_busy_; });
}

void RotatingFile::MillLoop() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [this] { return mill_pending_ || stopping_; });
    // Testing the request and not stopping_ lets a pass already asked for run before shutdown.
    if (!mill_pending_) return;
    // Cleared before the pass, so a rotation during it sets the flag again and gets a pass of its
    // own.
    mill_pending_ = false;
    mill_busy_ = true;
    // Released during the slow directory and gzip work, so that a rotating writer is not held up
    // in ScheduleMill.
    lock.unlock();
    MillOnce();
    lock.lock();
    mill_busy_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingFile::MillOnce() {
  // The plain and gzipped forms of one stamp share an entry and count once against max_backups.
  struct Backup {
    bool plain = false;
    bool gz = false;
  };
  BackupName names(options_.path);
  fs::path dir = options_.path.parent_path();
  if (dir.empty()) dir = ".";
  std::map<int64_t, Backup, std::greater<>> backups;  // newest first
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    bool gz = false;
    auto ms = names.Parse(it->path().filename().string(), &gz);
    if (!ms) continue;
    (gz ? backups[*ms].gz : backups[*ms].plain) = true;
  }

  const int64_t cutoff = NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(options_.max_age).count();
  int kept = 0;
  for (const auto& [ms, backup] : backups) {
    fs::path plain = dir / names.Make(ms);
    // The map runs from newest to oldest, so with max_backups 2 and four files the two oldest go,
    // however young they are.
    if (kept >= options_.max_backups || ms < cutoff) {
      if (backup.plain) fs::remove(plain, ec);
      if (backup.gz) fs::remove(plain.string() + ".gz", ec);
      continue;
    }
    ++kept;
    // A plain file next to its .gz means an interrupted compression: the plain
    // one is complete, so it is compressed again.
    if (options_.compress && backup.plain) Gzip(plain);
  }
}

}  // namespace hublog
