/*
 * Adds user photos to albums, changes the folder conditions of albums, and collects user photo ids
 * that one worker hands to a matcher in batches. Both name-based adds find or insert an album
 * under the user's album-name lock and end in addUserPhotos, which checks the album, the caller's
 * right and the photos' owner before it writes under the album's lock. On the batching side
 * appendUserPhotoEventQueue fills buffer_ and signals runFlushWorker, which calls DoFlush by time
 * or by count. bufferLock_ may be held while signalLock_ is taken, never the other way round.
 * Stopping the worker flushes nothing, so ids still buffered need one more DoFlush.
 */
#include "core/service/user_album_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/locks/locks.h"
#include "core/mq/producer/producer.h"
#include "core/search/search_filter.h"
#include "core/service/background_pool.h"
#include "core/storage/dao/album_condition.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/clock.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_album.h"
#include "core/storage/dao/user_album_grant.h"
#include "core/storage/dao/user_photo.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hublog/log.h"
#include "hublog/stack_trace.h"
#include "hubmodel/failure.h"
#include "hubtime/period.h"

namespace service {
namespace {

// Counts ids over all users together. The worker compares it after a wake-up, so one flush can
// carry more than 100.
constexpr size_t kMaxBatchSize = 100;
// This and kUserIds only reserve space; neither limits how many users or ids are buffered.
constexpr size_t kBufferUsers = 1024;
constexpr size_t kUserIds = 120;

// Asked again each time the worker starts its timer.
hubtime::Duration FlushAfter() { return hubtime::Period("album-flush", std::chrono::seconds(1)); }

namespace bizerror = hubmodel::bizerror;

constexpr std::string_view kDefaultAlbumName = "未命名相册";

// `prefix` followed by one more than the largest number that follows it in
// the user's album names; `prefix` itself when no name begins with it.
std::string autoGenerateAlbumName(int64_t userId, const std::string& prefix) {
  // With albums "Trip", "Trip3" and "Tripod" and the prefix "Trip", the rests are "", "3" and
  // "od"; only "3" counts, so the answer is "Trip4". Gaps are not filled, and "Trip" alone gives
  // "Trip1". The name is free only as long as the caller holds the user's album-name lock up to
  // the insert.
  const std::vector<entity::UserAlbum> albums = dao::UserAlbumDao.PrefixSelectByUserIdAlbumName(userId, prefix);
  if (albums.empty()) return prefix;
  int64_t max = 0;
  for (const entity::UserAlbum& album : albums) {
    std::string_view rest = album.Name;
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    if (rest.empty()) continue;
    int64_t n = 0;
    // std::from_chars takes no leading plus sign, so it is cut off first and "+5" counts as 5.
    std::string_view digits = rest.starts_with('+') ? rest.substr(1) : rest;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole rest must be a number: "3 b" stops before the end and a value beyond int64_t sets
    // ec, and both names are passed over.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      hublog::Errorf("parse album name :%s failed: %s", album.Name, "invalid syntax");
      continue;
    }
    if (n > max) max = n;
  }
  return prefix + std::to_string(max + 1);
}

// An "add" grant of the album for everybody or for this platform uid.
bool hasAddPermission(int64_t albumId, int64_t userId) {
  const std::vector<entity::UserAlbumGrant> grants = dao::UserAlbumGrantDao.ListByAlbumIdPermission(albumId, "add");
  if (grants.empty()) return false;
  // Grants name the platform uid and not the library's user id, hence the user row. Without that
  // row only a grant for "all" can match.
  const std::optional<entity::User> user = dao::UserDao.SelectById(userId);
  for (const entity::UserAlbumGrant& g : grants) {
    if (g.Type == "all") return true;
    if (g.Type == "user" && user && g.TargetId == static_cast<int64_t>(user->NasUid)) return true;
  }
  return false;
}

// What is left of an album id that has no row: its conditions and members.
void deleteAlbumLeftovers(int64_t userId, int64_t albumId) {
  // Read before the deletes, since afterwards nothing tells which photos need an updated message.
  const std::vector<int64_t> members = dao::AlbumUserPhotoDao.ListUserPhotoIDsByAlbumId(albumId);
  dao::albumCondition.DeleteByAlbumId(albumId);
  dao::AlbumUserPhotoDao.DeleteByAlbumId(albumId);
  MessagePool().Submit([userId, members] {
    search::FlushFilterCacheByUserId(userId);
    producer::BatchSendPhotoUpdatedMsgWithSource(userId, members, 11);
  });
}

// An ordinary album (category 0) inserted as named; the caller holds the
// user's album-name lock.
hubmodel::Result<entity::UserAlbum> insertAlbum(int64_t userId, const std::string& name) {
  entity::UserAlbum album;
  album.Name = name;
  album.UserId = userId;
  album.Source = "user";
  album.ModTime = dao::currentTime();
  // A taken name comes back as an error, not a throw, and AddUserPhotosWithDeviceAlbumNames looks
  // for exactly that error. Callers go on with the returned album's Id, so they rely on Create
  // having set it.
  if (hubmodel::Status st = dao::UserAlbumDao.Create(album); !st) return hubmodel::Fail(st.error());
  return album;
}

}  // namespace

UserAlbumService userAlbumService;

UserAlbumService::UserAlbumService() : UserAlbumService(checkUserPhoto2AlbumCondition) {}

UserAlbumService::UserAlbumService(Matcher match) : match_(std::move(match)) { buffer_.reserve(kBufferUsers); }

hubmodel::Status UserAlbumService::cleanAlbumConditionByFolderPath(int64_t userId,
                                                                   std::string_view folderPath) const {
  std::vector<int64_t> albumIds;
  // The listing throws on a database failure while this method promises a returned error, so the
  // throw is converted here.
  try {
    for (const entity::UserAlbum& album : dao::UserAlbumDao.ListByUserId(userId)) albumIds.push_back(album.Id);
  } catch (const hubmodel::Error& e) {
    return hubmodel::Fail(e);
  }
  if (albumIds.empty()) return {};
  return dao::albumCondition.DeleteConditionByAlbumIdsAndDirPrefix(dao::Context(), albumIds, folderPath);
}

hubmodel::Status UserAlbumService::batchUpdateFolderPath(std::string_view oldPath, std::string_view newPath) const {
  // Tested before the new path, so two empty paths count as success with nothing changed.
  if (oldPath.empty()) return {};
  // An empty new path would move every condition below it to the root.
  if (newPath.empty()) return hubmodel::Fail(hubmodel::Error("batchUpdateFolderPath: empty new folder path"));
  return dao::albumCondition.UpdateRelatedConditionByPath(dao::Context(), oldPath, newPath);
}

hubmodel::Result<bo::AddAlbumUserPhotosResult> UserAlbumService::addUserPhotos(int64_t userId, int64_t albumId,
                                                                               std::span<const int64_t> ids) const {
  const std::optional<entity::UserAlbum> album = dao::UserAlbumDao.SelectByAlbumId(albumId);
  if (!album) {
    hublog::Errorf("userAlbum id:%d not found", albumId);
    deleteAlbumLeftovers(userId, albumId);
    return hubmodel::Fail(bizerror::NotFound("album not found"));
  }
  const bool owner = album->UserId == userId;
  // The grants are read only for a caller who does not own the album.
  if (!owner && !hasAddPermission(albumId, userId)) return hubmodel::Fail(bizerror::ErrForbidden);

  const std::vector<entity::UserPhoto> found = dao::UserPhotoDao.ListByIds(ids);
  if (found.empty()) {
    hublog::Errorf("user photo:%v not found", fmt::format("{}", ids));
    return hubmodel::Fail(bizerror::ErrNotFound);
  }
  std::unordered_set<int64_t> existing;
  for (const entity::UserPhoto& up : found) {
    // One photo of another user refuses the whole call. This runs before any row is built, so the
    // caller's own photos in the same list are not added either.
    if (up.UserId != userId) return hubmodel::Fail(bizerror::ErrForbidden);
    existing.insert(up.Id);
  }

  // Held from the member lookup to the insert; otherwise two adds of the same photo could both
  // find it absent and both insert it.
  locks::Guard albumLock(locks::UserAlbumLock(albumId));
  std::unordered_set<int64_t> members;
  for (const entity::AlbumUserPhoto& m : dao::AlbumUserPhotoDao.ListByAlbumIdUserPhotoIds(albumId, ids)) {
    members.insert(m.UserPhotoId);
  }
  std::vector<entity::AlbumUserPhoto> rows;
  std::vector<int64_t> added;
  for (int64_t id : ids) {
    // Inserting into members catches stored members and repeats within ids alike. With ids 5, 5,
    // 7, 9, where 7 is a member already and 9 does not exist, only the first 5 becomes a row.
    if (!existing.contains(id) || !members.insert(id).second) continue;
    entity::AlbumUserPhoto row;
    row.AlbumId = albumId;
    row.UserPhotoId = id;
    row.Source = owner ? "self" : "share";
    rows.push_back(std::move(row));
    added.push_back(id);
  }
  bo::AddAlbumUserPhotosResult result;
  if (!rows.empty()) {
    result.SuccessCount = dao::AlbumUserPhotoDao.BatchCreate(rows);
    dao::UserAlbumDao.UpdateModTimeById(albumId, dao::currentTime());
    // The ids are captured by value because the task can run after this call has returned. Photos
    // that were members before get no message.
    MessagePool().Submit([userId, added] { producer::BatchSendPhotoUpdatedMsg(userId, added); });
  }
  result.RepeatCount = static_cast<int64_t>(members.size());
  result.AlbumId = album->Id;
  result.AlbumName = album->Name;
  return result;
}

hubmodel::Result<bo::AddAlbumUserPhotosResult> UserAlbumService::AddUserPhotosWithAlbumName(
    int64_t userId, const std::string& name, std::span<const int64_t> ids, bool autoRename) const {
  hubmodel::Result<entity::UserAlbum> album;
  {
    // Choosing the name and inserting it must share one hold of the lock, or two requests could
    // generate the same name. It is released before addUserPhotos takes the album's lock.
    locks::Guard nameLock(locks::UserAlbumNameLock(userId));
    std::string wanted = name;
    if (wanted.empty() || wanted == kDefaultAlbumName) {
      wanted = autoGenerateAlbumName(userId, std::string(kDefaultAlbumName));
    }
    // With "Trip" and "Trip2" present, a wanted "Trip" becomes "Trip3"; a name that no album
    // begins with stays as it is.
    if (autoRename) wanted = autoGenerateAlbumName(userId, wanted);
    album = insertAlbum(userId, wanted);
  }
  if (!album) return hubmodel::Fail(album.error());
  // Submitted as soon as the album exists, whatever addUserPhotos answers; the new album stays
  // even when adding fails.
  BackgroundPool().Submit([userId] { search::FlushFilterCacheByUserId(userId); });
  return addUserPhotos(userId, album->Id, ids);
}

hubmodel::Result<bo::AddAlbumUserPhotosResult> UserAlbumService::AddUserPhotosWithDeviceAlbumNames(
    int64_t userId, std::span<const std::string> names, std::span<const int64_t> ids) const {
  hubmodel::Result<bo::AddAlbumUserPhotosResult> last = bo::AddAlbumUserPhotosResult{};
  for (const std::string& name : names) {
    last = [&]() -> hubmodel::Result<bo::AddAlbumUserPhotosResult> {
      // The usual case of an existing album needs no name lock; only making one does.
      if (auto album = dao::UserAlbumDao.SelectByUserIdAlbumName(userId, name)) {
        return addUserPhotos(userId, album->Id, ids);
      }
      // Lives until the lambda returns, so here addUserPhotos takes the album's lock inside the
      // name lock. Code that holds an album's lock must therefore not wait for a name lock.
      locks::Guard nameLock(locks::UserAlbumNameLock(userId));
      hubmodel::Result<entity::UserAlbum> made = insertAlbum(userId, name);
      if (!made && made.error().Is(bizerror::ErrAlbumNameExists)) {
        // Made meanwhile by another request.
        if (auto again = dao::UserAlbumDao.SelectByUserIdAlbumName(userId, name)) made = *again;
      }
      if (!made) return hubmodel::Fail(made.error());
      return addUserPhotos(userId, made->Id, ids);
    }();
    if (!last) hublog::Errorf("add album user photos with device album name failed: %v", last.error());
  }
  return last;
}

hubmodel::Status UserAlbumService::appendUserPhotoEventQueue(int64_t userId, int64_t userPhotoId) {
  // Still held while signalLock_ is taken below. The worker lets go of signalLock_ before it
  // touches the buffer, which keeps the two from deadlocking.
  std::lock_guard lock(bufferLock_);
  auto [it, added] = buffer_.try_emplace(userId);
  if (added) it->second.reserve(kUserIds);
  it->second.push_back(userPhotoId);
  {
    std::lock_guard signal(signalLock_);
    // The flag remembers the wake-up when the worker is busy and not waiting, so the notification
    // cannot be lost.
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
  // Kept while the matcher runs, so a matcher must not call appendUserPhotoEventQueue,
  // totalBuffered or DoFlush: the mutex is not recursive.
  std::lock_guard lock(bufferLock_);
  std::unordered_map<int64_t, std::vector<int64_t>> batch;
  batch.reserve(kBufferUsers);
  // Leaves buffer_ empty but with the fresh map's reserved space, ready for the next appends.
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
    // Nothing may escape from here, because runFlushWorker has no handler and an exception leaving
    // a thread's function ends the process.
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
      // False means the deadline passed without a signal. A signal pending at the deadline is
      // taken first; the next wait then finds the deadline already past and returns false at once.
      // With the 1 s default, ids at 0 s and 0.4 s are flushed together at 1 s.
      signalled = flushCh_.wait_until(lock, deadline, woken);
    } else {
      flushCh_.wait(lock, woken);
    }
    // Tested before any flush, so a stop leaves the buffered ids where they are.
    if (stop_) break;
    signalled_ = false;
    // Appenders need signalLock_ while they hold bufferLock_, so it must be free before DoFlush or
    // totalBuffered waits for bufferLock_.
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
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep.
    stop_ = true;
  }
  flushCh_.notify_all();
}

hubmodel::Status UserAlbumService::checkUserPhoto2AlbumCondition(int64_t, const std::vector<int64_t>&) {
  return {};
}

}  // namespace service
