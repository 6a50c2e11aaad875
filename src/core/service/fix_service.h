#pragma once
// Data repairs: the steps that bring the library data of an older release up
// to date, which the data upgrader runs at start, and the re-check of one
// user's photo types that the user asks for. Steps that touch every photo run
// in the background as user tasks of the store the task panel lists under
// common::kTaskTypeFixData; the system's tasks are filed under
// kSystemUserId.
//
// One process-wide object, FixService::Instance(); safe from any thread. The
// run lock covers only the start of a step (the test for a running task and
// the new task), never the background work. Background work reads files
// through the ExifTool pool one photo at a time and never holds a photo.db
// transaction, or the connection, while it waits for ExifTool.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/common/user_task_storager.h"
#include "hubmodel/error.h"
#include "hubutils/pool/worker_pool.h"

namespace bo {
struct RepeatUserPhoto;
}

namespace service {

class PhotoFileEventService;
class RepeatPhotoService;
class UserPhotoService;

class FixService {
 public:
  // On hubutils::pool::DefaultPool(), with PhotoAddressService's queue
  // worker and the process-wide photo services.
  static FixService& Instance();
  // `pool` runs the walks of the system steps and the address worker;
  // `addressWorker` drains the place-name queue (it may block for long).
  // Every collaborator must outlive the service and its background work.
  FixService(hubutils::pool::WorkerPool& pool, std::function<void()> addressWorker, PhotoFileEventService& files,
             UserPhotoService& userPhotos, RepeatPhotoService& repeats);
  FixService(const FixService&) = delete;
  FixService& operator=(const FixService&) = delete;

  // The "fix-data" tasks; they stay until the task panel deletes them.
  const std::shared_ptr<common::UserTaskMemoryStorager>& TaskStorager() const { return tasks_; }

  // The version-3 steps: refused with 4028 "task is running" while a system
  // task of the store is unfinished; the photo count's error is logged
  // ("fixAllPhotoData error: %s") and returned. Without photos version 3 is
  // stored at once (its error logged "Upgrade data to version 3 error: %s"
  // and returned) and nothing else starts. Otherwise the task "数据升级"
  // (total: the photo count) walks every photo on the pool and none is
  // returned at once; when the walk ended, however it ended, version 3 is
  // stored and then the address worker starts. The walk repairs each
  // photo's position (fixPhotoGPSByPhotoIds), or only queues it for a place
  // name (pushPhotoEvent).
  hubmodel::Status FixAllPhotoGPSAndGeoLocation();
  hubmodel::Status FixAllPhotoGeoLocation();
  // Blocks until the walk of the last version-3 step this service started
  // has stored version 3: none once stored, else the store's error. Returns
  // none at once when no walk was started, or when the last step stored
  // version 3 at once.
  hubmodel::Status WaitForVersion3() const;

  // Sets a missing album category to 0 and stores version 4, in the
  // caller's thread. A failure of either is returned (the store's logged
  // "Upgrade data to version 4 error: %s"); no version is stored after a
  // failed update.
  hubmodel::Status FixUserAlbumCategory();

  // With photos or repeated user photos, starts the task "数据修复" under the
  // system (total: both counts) on the pool and returns none; with neither,
  // returns none and starts nothing. Not refused by a running system task.
  // The count and list errors are logged ("fixAllPhotoData error: %s") and
  // returned. The work merges each user's repeated user photos of one photo
  // into the lowest id (the album and tag links and face-task log rows of
  // the others go with their rows), makes the photos that carry
  // image::kFixedMotionIdentifier plain motion photos (type 2, no
  // identifier, no pairing), then re-checks every photo
  // (fixPhotoDataByPhotoId). An early end (an id text that does not parse,
  // a failed update of the identifier repair) ends the task with that error.
  hubmodel::Status FixAllPhotoData();

  // Starts the re-check of every user photo of `userId` on a thread of its
  // own (recheckPhotoTypeById, up to 100 at once) as the user's task
  // "数据修复". 4028 "task is running" while the user has an unfinished one.
  hubmodel::Status FixAllUserPhotoTypeByUserId(int64_t userId);

  // The position repair of each photo of a page from its file (the GPS map
  // datum decides the standard and the map point), then pushPhotoEvent, in
  // id order, adding 1 to SuccessCount after each. Failures are logged and
  // skip the photo; a missing photo is skipped. The positions of
  // kPositionReads photos at a time are read in one ExifTool request
  // (exif::GetFilesGPSPositions), the next ones on a thread of their own
  // while each photo of these is stored in turn.
  void fixPhotoGPSByPhotoIds(std::span<const int64_t> photoIds, const common::UserTaskPtr& task) const;
  // Queues {"photoId": photoId} for the address worker when some user has
  // the photo; a failed push is logged.
  void pushPhotoEvent(int64_t photoId) const;
  // The motion type, content identifier and modification time of one photo,
  // or of one user photo's photo, read again from its file, then one
  // updated message per user photo of it (the user photo alone for the
  // second). A file that cannot be checked goes to
  // CheckPhotosExistsAndDelete. Never throws: every failure is logged.
  void fixPhotoDataByPhotoId(int64_t photoId) const;
  void recheckPhotoTypeById(int64_t userPhotoId) const;

  // Positions read per ExifTool request in the position repair: its cost
  // per request, paid per photo, would otherwise be most of the walk's time.
  static constexpr size_t kPositionReads = 16;

 private:
  using PhotoAction = void (FixService::*)(int64_t) const;
  using PageAction = std::function<void(std::span<const int64_t>)>;

  // `walk` is the background work's walk of the task.
  hubmodel::Status startVersion3(std::function<void(const common::UserTaskPtr&)> walk);
  // Hands every page of photo ids (1000, in id order) to `page`, which acts
  // on each id and adds 1 to SuccessCount per id; ends the task (with the
  // page read's error).
  void walkPages(const common::UserTaskPtr& task, const PageAction& page) const;
  // walkPages running `action` on one id after another.
  void walkPhotos(const common::UserTaskPtr& task, PhotoAction action) const;
  void fixAllPhotoDataWork(const common::UserTaskPtr& task, const std::vector<bo::RepeatUserPhoto>& groups) const;
  void recheckUserPhotos(const common::UserTaskPtr& task, int64_t userId) const;
  // Steps 2 to 4 of a re-check; false when it stopped before the message.
  bool recheckFile(int64_t photoId, const std::string& path, const std::string& fileType, const std::string& make,
                   const std::string& uuid) const;

  hubutils::pool::WorkerPool& pool_;
  std::function<void()> addressWorker_;
  PhotoFileEventService& files_;
  UserPhotoService& userPhotos_;
  RepeatPhotoService& repeats_;
  std::shared_ptr<common::UserTaskMemoryStorager> tasks_ = common::NewUserTaskMemoryStorager();
  std::shared_mutex runLock_;  // always taken exclusively
  mutable std::mutex version3Mu_;
  std::shared_future<hubmodel::Status> version3_;  // guarded by version3Mu_
};

}  // namespace service
