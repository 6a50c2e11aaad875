/*
 * Runs the idle-time clean-up from one stamp that request threads and the monitor thread share.
 * The loop sleeps one interval, then inactivityTick compares the stamp with the clock and calls
 * CleanUp. The disk cache hooks in through a callback slot under its own mutex.
 */
#include "core/web/inactivity_monitor.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "core/common/common.h"
#include "core/task/temp_files.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubtime/period.h"

namespace web {
namespace {

// Unix seconds; 0 means nothing to clean up for.
std::atomic<int64_t> lastRequestTime{0};

std::mutex diskCacheMu;
std::function<void()>& DiskCacheCleanup() {
  static std::function<void()> cleanup;
  return cleanup;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(hubtime::SystemNow().time_since_epoch()).count();
}

std::chrono::milliseconds Interval() {
  return hubtime::Period("inactivity-monitor", std::chrono::minutes(10));
}

void CleanUp() {
  hublog::Debugf("start monitorInactivityAndCleanUp task");
  task::ClearOriginalTempFile();
  task::CleanupExpiredLivpTmpDirs();
  std::function<void()> diskCache;
  {
    // Copied under the lock and called after it, so a long clean-up does not block
    // SetDiskCacheCleanup.
    std::lock_guard lock(diskCacheMu);
    diskCache = DiskCacheCleanup();
  }
  if (diskCache) diskCache();
  // Last, so that it can also return memory the steps above freed.
  malloc_trim(0);
}

}  // namespace

void updateLastRequestTime() { lastRequestTime.store(NowSeconds()); }

int64_t LastRequestTime() { return lastRequestTime.load(); }

void SetLastRequestTimeForTest(int64_t unixSeconds) { lastRequestTime.store(unixSeconds); }

void SetDiskCacheCleanup(std::function<void()> cleanup) {
  std::lock_guard lock(diskCacheMu);
  DiskCacheCleanup() = std::move(cleanup);
}

bool inactivityTick(int64_t nowSeconds) {
  int64_t last = lastRequestTime.load();
  int64_t idle = std::chrono::duration_cast<std::chrono::seconds>(Interval()).count();
  // With 600 s idle and a stamp of 1000, a tick at 1599 does nothing and one at 1600 cleans.
  if (last == 0 || nowSeconds - last < idle) return false;
  try {
    CleanUp();
  } catch (...) {
    auto err = common::ErrFromRecover(std::current_exception());
    hublog::Errorf("monitorInactivityAndCleanUp err: %s", err ? err->Text() : std::string("unknown panic"));
    return false;
  }
  lastRequestTime.store(0);
  hublog::Debugf("end monitorInactivityAndCleanUp task");
  return true;
}

void monitorInactivityAndCleanUp() {
  while (true) {
    std::this_thread::sleep_for(Interval());
    inactivityTick(NowSeconds());
  }
}

}  // namespace web
