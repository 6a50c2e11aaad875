/*
 * Scans a library folder as a cancellable task: photos on disk are brought into the library and
 * records whose files are gone are dropped. A request marks the folder's row as running, registers
 * a task and queues it for a worker, which takes the folder's lock and walks the directory twice,
 * first to count and then to save. The second walk collects the photos it met and the places it
 * had to leave out, and records are deleted only after that walk is complete. One function writes
 * the row's final state and then closes the task, whether the scan ran, failed or was cancelled in
 * the queue.
 */
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/common.h"
#include "core/common/file_types.h"
#include "core/common/path_check.h"
#include "core/locks/locks.h"
#include "core/mq/producer/producer.h"
#include "core/service/photo_dirs.h"
#include "core/service/photo_mod_time.h"
#include "core/service/photo_service.h"
#include "core/service/read_access.h"
#include "core/service/recycle_bin_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_folder_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/face_task_log.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/user_photo_tag.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {

namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Status;
namespace bizerror = hubmodel::bizerror;

// Only the live-video cleanup in RemoveVanished takes this; the other deletes there get their
// whole id list in one call.
constexpr int kRemovalChunk = 1500;

// Shares its code with ErrFolderNotExist but has its own text, for a folder whose path resolved
// and whose directory was then missing at the stat.
const bizerror::BizError kResolvedFolderMissing{bizerror::ErrFolderNotExist.Code, "folder not exists"};

// How a scan ended.
struct Outcome {
  // When set, the scan failed, and Finish looks at it before canceled.
  std::optional<Error> err;
  bool canceled = false;
};

// Writes the folder's final state, then ends the task, so that whoever waits
// for the task (a removal, the shutdown) finds the state written.
void Finish(int64_t userId, int64_t folderId, const common::UserTaskPtr& task, const Outcome& outcome) {
  // Only an error makes the state failed, so a cancelled scan also leaves the row as finished and
  // the folder can be scanned again.
  const int64_t state = outcome.err ? dao::kFolderScanFailed : dao::kFolderScanFinished;
  // A failing write is logged and goes no further, because the task below must be closed in any
  // case for those who wait on it.
  try {
    dao::UserFolderDao.UpdateStatus(userId, folderId, state);
  } catch (...) {
    std::optional<Error> err = common::ErrFromRecover(std::current_exception());
    hublog::Errorf("UpdateStatus folderId:%v status:%v err:%v", folderId, state, err ? err->Text() : "");
  }
  if (outcome.err) {
    task->Error(*outcome.err);
  } else if (outcome.canceled) {
    task->UpgradeAsCancel();
  } else {
    task->UpgradeAsDone();
  }
}

// One run of WalkVisitFolder after its lock is taken.
class FolderScan {
 public:
  // The task pointer is kept as a reference, so the caller's pointer has to outlive the scan, as
  // it does in WalkVisitFolder.
  FolderScan(PhotoService& photos, UserPhotoService& userPhotos, std::stop_token ctx, int64_t userId,
             int64_t folderId, std::string folderPath, const common::UserTaskPtr& task)
      : photos_(photos),
        userPhotos_(userPhotos),
        ctx_(std::move(ctx)),
        userId_(userId),
        folderId_(folderId),
        folderPath_(std::move(folderPath)),
        task_(task) {}

  // The order matters: resolve the root, set up the access check, count, visit, and only then
  // remove. Each failure or cancel returns before RemoveVanished, since with a half-filled seen_
  // it would take photos still on disk for vanished ones.
  Outcome Run() {
    if (Canceled()) return Cancel();
    int err = 0;
    std::optional<std::string> root = RealPath(folderPath_, &err);
    if (!root) {
      Error e = fileutil::PathError("lstat", folderPath_, err);
      hublog::Errorf("Error Readlink path %q: %v", folderPath_, e);
      // The cause is recognised by its text, so a change to the wording of PathError would turn a
      // missing folder into a general failure.
      if (e.Text().find("no such file or directory") != std::string::npos) return Failed(bizerror::ErrFolderNotExist);
      return Failed(e);
    }
    root_ = *root;
    struct stat st;
    if (::stat(root_.c_str(), &st) != 0) {
      if (errno == ENOENT) return Failed(kResolvedFolderMissing);
      return Failed(fileutil::PathError("stat", root_, errno));
    }
    std::optional<entity::User> user = dao::UserDao.SelectById(userId_);
    // Has to be set before the first walk, because Refused dereferences it for each directory
    // below the root.
    access_.emplace(user ? std::optional<uint32_t>(user->NasUid) : std::nullopt, root_);

    auto count = [this](const std::string& p, const struct stat* i, const Error* e) { return Count(p, i, e); };
    // This pass only raises the task's total, so that progress has an end to be measured against
    // before the first photo is saved.
    if (Status counted = fileutil::WalkNoFollow(root_, count); !counted) {
      if (counted.error().Is(bo::ErrManualCancel)) return Cancel();
      return Failed(counted.error());
    }

    task_->UpgradeStateIfRunning("scanning");
    std::vector<std::string> unseen;
    auto visit = [this](const std::string& p, const struct stat* i, const Error* e) { return Visit(p, i, e); };
    Status walked = fileutil::Walk(root_, visit, &unseen);
    if (!walked) {
      // Visit has already logged the cancel, so the outcome is built here instead of calling
      // Cancel again.
      if (walked.error().Is(bo::ErrManualCancel)) return {.err = std::nullopt, .canceled = true};
      hublog::Errorf("filepath.Walk is fail err:%v userId:%v", walked.error(), userId_);
      return Failed(walked.error());
    }
    // Must come before RemoveVanished: an entry the walk could not examine says nothing about
    // whether its photos still exist, so their records are kept.
    for (const std::string& path : unseen) kept_.push_back(FolderForm(path));
    RemoveVanished();
    return {};
  }

 private:
  // Either source ends the scan: the token handed to WalkVisitFolder or the task's own. The queue
  // passes an empty token, which never asks for a stop, so there the task's decides.
  bool Canceled() const { return ctx_.stop_requested() || task_->Ctx.stop_requested(); }
  Outcome Cancel() {
    hublog::Infof("visit canceled for folderId: %v", folderId_);
    return {.err = std::nullopt, .canceled = true};
  }
  static Outcome Failed(const Error& err) { return {.err = err}; }

  // The record path of a walked path: the folder's own path in place of the
  // resolved root, so a folder that is a link keeps its name.
  std::string FolderForm(const std::string& walked) const {
    // With the root "/" the walked path already is the part to append. Cutting one character, as
    // the general case would, turns "/a.jpg" under the folder "/vol1/link" into "/vol1/linka.jpg".
    if (root_ == "/") return folderPath_ == "/" ? walked : folderPath_ + walked;
    // With folder "/vol1/link" resolved to "/vol1/real", the walked "/vol1/real/x/a.jpg" loses its
    // first 10 characters and becomes "/vol1/link/x/a.jpg".
    return folderPath_ + walked.substr(root_.size());
  }

  // A refused directory or link is left out of the scan, and so are the
  // records below it.
  bool Refused(const std::string& path) {
    // The root itself is exempt from the check. Both walks ask about directories, so kept_ can
    // hold a path twice, which does not change what Kept answers.
    if (path == root_ || access_->Allowed(path)) return false;
    kept_.push_back(FolderForm(path));
    return true;
  }

  // Uses the same directory check as Visit, so files below a refused directory do not enter the
  // total either. An error passed in by the walk ends the whole scan.
  Status Count(const std::string& path, const struct stat* info, const Error* err) {
    if (err != nullptr) return Fail(*err);
    if (Canceled()) return Fail(bo::ErrManualCancel);
    if (S_ISDIR(info->st_mode)) return Refused(path) ? Fail(fileutil::SkipDir) : Status();
    if (common::IsSupportedFileType(path) && !fileutil::IsApplePhotosLibraryDir(path)) ++task_->Total;
    return {};
  }

  Status Visit(const std::string& path, const struct stat* info, const Error* err) {
    if (err != nullptr) {
      hublog::Errorf("Error accessing path %q: %v", path, *err);
      return Fail(*err);
    }
    if (Canceled()) {
      // Called for its log line only; the failure returned next is what Run turns into a cancelled
      // outcome.
      Cancel();
      return Fail(bo::ErrManualCancel);
    }
    const bool dir = S_ISDIR(info->st_mode);
    // A directory is tested with a slash at its end, so the library directory itself matches and
    // is skipped as a whole. A file that matches is passed over without stopping the walk.
    if (fileutil::IsApplePhotosLibraryDir(dir ? path + "/" : path)) return dir ? Fail(fileutil::SkipDir) : Status();
    if (dir) {
      hublog::Infof("visit folderId:%v info:%v is Dir", folderId_, path.substr(path.rfind('/') + 1));
      return Refused(path) ? Fail(fileutil::SkipDir) : Status();
    }
    struct stat link;
    // The lstat looks at the entry itself, not at what it points to, because only links need their
    // own access check here; plain files are covered by the check on their directory. A refused
    // link returns ok, so the walk goes on.
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && Refused(path)) return {};
    const std::string photoPath = FolderForm(path);
    try {
      // Exceptions are caught here so that the failing path gets logged. The walk receives them as
      // an error, and Run then ends without removing anything.
      VisitFile(photoPath, *info);
    } catch (...) {
      std::optional<Error> e = common::ErrFromRecover(std::current_exception());
      Error cause = e ? *e : Error("unknown panic");
      hublog::WithError(cause.Text()).Errorf("scan folder error: %s, file path: %s", cause.Text(), photoPath);
      return Fail(cause);
    }
    return {};
  }

  void VisitFile(const std::string& path, const struct stat& info) {
    // The favourite mark is looked up only for files in the library's originals directory; for all
    // others the first test already yields false.
    const bool isCollect = fileutil::IsApplePhotosLibraryOriginalDir(path) && IsAppleFavoritePhoto(path);
    // Held until the function returns, so saving the photo and creating the user's entry happen
    // under one lock on the record path.
    locks::Guard nameLock(locks::FileNameLock(path));
    hubmodel::Result<entity::Photo> photo = photos_.Save(path);
    if (!photo) {
      const bizerror::BizError* biz = photo.error().Biz();
      if (biz != nullptr && *biz == bizerror::ErrEditFormatNotSupported) {
        // Only what the counting pass counted comes off the total: a.txt
        // was never in it.
        if (common::IsSupportedFileType(path)) --task_->Total;
      } else {
        hublog::Errorf("scan photo error: %v, path: %q", photo.error(), path);
        // A file that cannot be saved counts as failed, but the scan carries on with the next one.
        ++task_->FailCount;
      }
      return;
    }
    // Leaves before the id enters seen_, so a binned photo can still turn up in RemoveVanished,
    // where GetTrueDeletePhotoIds decides about it.
    if (recycleBin.isTrashPhoto(photo->Id)) {
      --task_->Total;
      return;
    }
    // Entered before the steps that can still fail, so a photo whose later handling goes wrong is
    // not taken for vanished.
    seen_.insert(photo->Id);
    const int64_t modTime = info.st_mtim.tv_sec;
    if (modTime != photo->ModTime) {
      if (Status st = handlePhotoHasNewModTime(*photo, modTime); !st) {
        hublog::Errorf("scan handlePhotoHasNewModTime error: %v, path: %q", st.error(), path);
        return;
      }
    }
    // Seconds and nanoseconds joined to milliseconds: 5 s and 250000000 ns give 5000 + 250 = 5250.
    // The seconds are widened to 64 bits before the multiplication so that it cannot overflow a
    // smaller type.
    const sdatetime::Time fileTime{std::chrono::milliseconds(int64_t{info.st_mtim.tv_sec} * 1000 +
                                                             info.st_mtim.tv_nsec / 1000000)};
    auto up = userPhotos_.Create(dao::WithStop({}, ctx_), userId_, *photo, sdatetime::FromTime(fileTime), "folder",
                                 isCollect);
    if (up) {
      if (photo->HasThumbnail == -1) photos_.GenerateThumbnail(photo->Id);
      if (up->Id == 0) hublog::Errorf("SendPhotoCreatedMsg id 0");
    }
    ++task_->SuccessCount;
  }

  bool Kept(const std::string& filePath) const {
    for (const std::string& k : kept_) {
      if (common::PathWithin(filePath, k)) return true;
    }
    return false;
  }

  // Dependants go before what they point at, so a removal cut off at any
  // point leaves no row pointing at a missing one and the next complete scan
  // finishes it.
  void RemoveVanished() {
    // Records are looked up by the folder's own path, not the resolved root, since FolderForm gave
    // them that form when they were saved.
    std::vector<entity::Photo> all = dao::PhotoDao.ListPhotoIdByDir(folderPath_);
    std::vector<int64_t> gone;
    for (const entity::Photo& p : all) {
      // With records 1, 2 and 3, where 1 was seen and 2 lies below a kept path, only 3 is gone.
      if (!seen_.contains(p.Id) && !Kept(p.FilePath)) gone.push_back(p.Id);
    }
    hubmodel::Result<std::vector<int64_t>> photoIds = recycleBin.GetTrueDeletePhotoIds(gone);
    // Thrown, not returned: WalkVisitFolder catches it and ends the task as failed.
    if (!photoIds) throw photoIds.error();
    if (!photoIds->empty()) {
      // Read before any delete, because both the dependants' ids and the messages at the end come
      // from these rows.
      std::vector<entity::UserPhoto> ups = dao::UserPhotoDao.ListByPhotoIds(*photoIds);
      std::vector<int64_t> upIds;
      upIds.reserve(ups.size());
      for (const entity::UserPhoto& up : ups) upIds.push_back(up.Id);
      auto raise = [](Status st) {
        if (!st) throw st.error();
      };
      // The stores cut their lists themselves: 500 ids for the face-task log,
      // 1500 for the others.
      raise(dao::faceTaskLogDao.BatchDeleteFaceTaskLogsByUserPhotoID(upIds));
      raise(dao::concurrencyExecIn(
          [](std::span<const int64_t> ids) { return dao::UserPhotoDao.BatchCleanLiveVideoId({}, ids); }, *photoIds,
          kRemovalChunk));
      dao::AlbumUserPhotoDao.DeleteByUserPhotoIds(upIds);
      dao::UserPhotoTagDao.DeleteByUserPhotoIds(upIds);
      dao::UserPhotoDao.DeleteByIds(upIds);
      dao::PhotoDao.DeleteByIds(*photoIds);
      // Sent once the rows are deleted, so a removal that fails earlier announces nothing.
      for (const entity::UserPhoto& up : ups) producer::SendUserPhotoDeletedMsg(up.UserId, up.PhotoId, up.Id);
    }
    hublog::Infof("allPhotos :%v freshPhotos:%v", all.size(), seen_.size());
  }

  PhotoService& photos_;
  UserPhotoService& userPhotos_;
  const std::stop_token ctx_;
  const int64_t userId_;
  const int64_t folderId_;
  // The path as the folder's row has it, possibly a link; records are written and looked up with
  // it.
  const std::string folderPath_;
  const common::UserTaskPtr& task_;
  // The same place with links resolved; both walks start here and pass paths in this form.
  std::string root_;
  std::optional<ReadAccess> access_;
  // Ids of photos met by the second walk; RemoveVanished treats a record missing here as a
  // candidate for deletion.
  std::unordered_set<int64_t> seen_;
  // Record paths the removal leaves alone, with everything below them:
  // refused places and entries the walk could not examine.
  std::vector<std::string> kept_;
};

// A scan waiting for a worker: its cancellation ends it at once, and the
// worker that takes it later does nothing. Whichever of the two claims it
// first owns the end of the task.
struct QueuedScan {
  std::atomic<bool> claimed{false};
  // Declared after claimed and so destroyed first. The destructor of a stop_callback waits for a
  // callback running on another thread, so the callback cannot reach a flag that is already gone.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;

  // exchange returns the old value, so just the first caller gets true, even when a cancel and a
  // worker arrive together.
  bool Claim() { return !claimed.exchange(true); }
};

}  // namespace

hubmodel::Status UserFolderService::ScanUserFolder(int64_t userId, int64_t folderId) {
  std::optional<entity::UserFolder> folder = dao::UserFolderDao.SelectById(folderId);
  if (!folder) return Fail(bizerror::ErrNotFound);
  if (folder->UserId != userId) return Fail(bizerror::ErrForbidden);
  if (folder->Status == dao::kFolderScanRunning) return Fail(bizerror::ErrFolderScanning);
  // Set before the task is queued, so a second request is refused while the first still waits for
  // a worker.
  dao::UserFolderDao.UpdateStatus(userId, folderId, dao::kFolderScanRunning);
  createFolderScanTask(userId, folderId, folder->FolderPath);
  return {};
}

// Returns before any scan is requested, so failures reach only the log, and one folder's failure
// does not keep the next from being tried. The pool job uses this service, which has to outlive
// it.
hubmodel::Status UserFolderService::ScanAllUserFolder(int64_t userId) {
  std::vector<entity::UserFolder> folders = dao::UserFolderDao.ListByUserId(userId);
  // The default pool: each scan request may wait for a scan worker.
  hubutils::pool::DefaultPool().Submit([this, userId, folders = std::move(folders)] {
    for (const entity::UserFolder& f : folders) {
      hubmodel::Status st;
      try {
        st = ScanUserFolder(userId, f.Id);
      } catch (...) {
        std::optional<Error> err = common::ErrFromRecover(std::current_exception());
        st = Fail(err ? *err : Error("unknown panic"));
      }
      if (!st) hublog::Errorf("ScanAllUserFolder f.ScanUserFolder is fail err:%v", st.error());
    }
  });
  return {};
}

// Expects the row to be marked as running already; the end of the task then replaces that state
// through Finish.
void UserFolderService::createFolderScanTask(int64_t userId, int64_t folderId, const std::string& folderPath) {
  // The callable given to the task starts again at ScanUserFolder, so it reads the row afresh and
  // passes the same checks as a new request.
  common::UserTaskPtr task =
      bo::NewUserTask(folderPath, true, [this, userId, folderId] { return ScanUserFolder(userId, folderId); });
  // Registered before it is queued, so a removal or a shutdown can find and cancel a scan that no
  // worker has taken yet.
  scanTasks_->Add(userId, task);
  task->UpgradeState("preparing");
  auto queued = std::make_shared<QueuedScan>();
  // The callback holds a plain pointer because a shared one would make the object own itself and
  // never be freed. If the stop was already requested, the callback runs right here.
  queued->onCancel.emplace(task->Ctx, [q = queued.get(), task, userId, folderId] {
    if (q->Claim()) Finish(userId, folderId, task, {.err = std::nullopt, .canceled = true});
  });
  try {
    scanPool_.Submit([this, queued, task, userId, folderId, folderPath] {
      if (queued->Claim()) WalkVisitFolder({}, userId, folderId, folderPath, task);
    });
  } catch (const std::system_error& e) {
    // The claim is needed here too: a cancel may have finished the task before the failed submit
    // is handled.
    if (queued->Claim()) Finish(userId, folderId, task, {.err = Error(e.what())});
  }
}

void UserFolderService::WalkVisitFolder(std::stop_token ctx, int64_t userId, int64_t folderId,
                                        const std::string& folderPath, const common::UserTaskPtr& task) {
  // Declared first and so released last, after Finish has written the state that RemoveUserFolder
  // reads under the same lock.
  locks::Guard folderLock(locks::UserFolderLock(folderId));
  Outcome outcome;
  try {
    // Whatever the scan throws becomes a failed outcome, so Finish below runs in each case and the
    // task does not stay open.
    outcome = FolderScan(photos_, userPhotos_, std::move(ctx), userId, folderId, folderPath, task).Run();
  } catch (...) {
    std::optional<Error> err = common::ErrFromRecover(std::current_exception());
    outcome = {.err = err ? *err : Error("unknown panic")};
    hublog::WithError(outcome.err->Text()).Errorf("foler scan panic: %v", *outcome.err);
  }
  Finish(userId, folderId, task, outcome);
}

// Cancels unfinished scans side by side and returns when each cancel call has come back. With none
// running the latch starts at 0 and the wait ends at once.
void UserFolderService::StopAllFolderScan() {
  hubmodel::Result<std::vector<common::UserTaskPtr>> all = scanTasks_->ListAll();
  if (!all) {
    hublog::Errorf("list all user folder task err: %v", all.error());
    return;
  }
  std::vector<common::UserTaskPtr> running;
  for (const common::UserTaskPtr& t : *all) {
    if (!t->Done()) running.push_back(t);
  }
  std::latch stopped(static_cast<std::ptrdiff_t>(running.size()));
  for (const common::UserTaskPtr& t : running) {
    hubutils::pool::DefaultPool().Submit([this, t, &stopped] {
      struct CountDown {
        std::latch& l;
        // Counting down in a destructor covers a Cancel that throws; without it the wait below
        // could last forever.
        ~CountDown() { l.count_down(); }
      } countDown{stopped};
      if (hubmodel::Status st = panel_.Cancel(t->UserId, common::kTaskTypeFolderScan, t->Id); !st) {
        hublog::Errorf("StopAllFolderScan cancel task %s err: %v", t->Id, st.error());
      }
    });
  }
  hublog::Infof("StopAllFolderScan waiting");
  // The jobs refer to the latch on this stack frame, so the function must not return before they
  // have counted down.
  stopped.wait();
  hublog::Infof("StopAllFolderScan done");
}

}  // namespace service
