#include "core/service/user_album_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <exception>
#include <utility>

#include "core/storage/dao/album_condition.h"
#include "core/storage/dao/user_album.h"
#include "hublog/log.h"
#include "hublog/stack_trace.h"
#include "hubmodel/failure.h"
#include "hubtime/period.h"

namespace service {
namespace {

constexpr size_t kMaxBatchSize = 100;
constexpr size_t kBufferUsers = 1024;
constexpr size_t kUserIds = 120;

hubtime::Duration FlushAfter() { return hubtime::Period("album-flush", std::chrono::seconds(1)); }

}  // namespace

UserAlbumService userAlbumService;

UserAlbumService::UserAlbumService() : UserAlbumService(checkUserPhoto2AlbumCondition) {}

UserAlbumService::UserAlbumService(Matcher match) : match_(std::move(match)) { buffer_.reserve(kBufferUsers); }

hubmodel::Status UserAlbumService::cleanAlbumConditionByFolderPath(int64_t userId,
                                                                   std::string_view folderPath) const {
  std::vector<int64_t> albumIds;
  try {
    for (const entity::UserAlbum& album : dao::UserAlbumDao.ListByUserId(userId)) albumIds.push_back(album.Id);
  } catch (const hubmodel::Error& e) {
    return hubmodel::Fail(e);
  }
  if (albumIds.empty()) return {};
  return dao::albumCondition.DeleteConditionByAlbumIdsAndDirPrefix(dao::Context(), albumIds, folderPath);
}

hubmodel::Status UserAlbumService::batchUpdateFolderPath(std::string_view oldPath, std::string_view newPath) const {
  if (oldPath.empty()) return {};
  // An empty new path would move every condition below it to the root.
  if (newPath.empty()) return hubmodel::Fail(hubmodel::Error("batchUpdateFolderPath: empty new folder path"));
  return dao::albumCondition.UpdateRelatedConditionByPath(dao::Context(), oldPath, newPath);
}

hubmodel::Status UserAlbumService::appendUserPhotoEventQueue(int64_t userId, int64_t userPhotoId) {
  std::lock_guard lock(bufferLock_);
  auto [it, added] = buffer_.try_emplace(userId);
  if (added) it->second.reserve(kUserIds);
  it->second.push_back(userPhotoId);
  {
    std::lock_guard signal(signalLock_);
    signalled_ = true;
  }
  flushCh_.notify_one();
  return {};
}

size_t UserAlbumService::totalBuffered() {
  std::lock_guard lock(bufferLock_);
  size_t n = 0;
  for (const auto& [user, ids] : buffer_) n += ids.size();
  return n;
}

void UserAlbumService::DoFlush() {
  std::lock_guard lock(bufferLock_);
  std::unordered_map<int64_t, std::vector<int64_t>> batch;
  batch.reserve(kBufferUsers);
  batch.swap(buffer_);
  try {
    for (const auto& [userId, ids] : batch) {
      if (ids.empty()) continue;
      if (auto st = match_(userId, ids); !st) {
        hublog::Errorf("Flush userId=%d userPhotoIds=%v error=%s", userId, fmt::format("[{}]", fmt::join(ids, " ")),
                       st.error().Text());
      }
    }
  } catch (...) {
    hublog::Errorf("panic during flush: %v\n%s", hubmodel::DescribeFailure(std::current_exception()).error,
                   hublog::CurrentStackTrace());
  }
}

void UserAlbumService::runFlushWorker() {
  using Clock = std::chrono::steady_clock;
  bool timing = false;  // a flush is due at `deadline`
  Clock::time_point deadline;
  std::unique_lock lock(signalLock_);
  while (!stop_) {
    const auto woken = [this] { return signalled_ || stop_; };
    bool signalled = true;
    if (timing) {
      signalled = flushCh_.wait_until(lock, deadline, woken);
    } else {
      flushCh_.wait(lock, woken);
    }
    if (stop_) break;
    signalled_ = false;
    lock.unlock();
    if (!signalled) {
      DoFlush();
      timing = false;
    } else if (totalBuffered() >= kMaxBatchSize) {
      DoFlush();
      timing = false;
    }
    // A signal starts the timer but never pushes it back; after a flush it
    // runs again only for ids appended meanwhile.
    if (!timing && (signalled || totalBuffered() > 0)) {
      timing = true;
      deadline = Clock::now() + FlushAfter();
    }
    lock.lock();
  }
}

void UserAlbumService::stopFlushWorker() {
  {
    std::lock_guard signal(signalLock_);
    stop_ = true;
  }
  flushCh_.notify_all();
}

hubmodel::Status UserAlbumService::checkUserPhoto2AlbumCondition(int64_t, const std::vector<int64_t>&) {
  return {};
}

}  // namespace service
