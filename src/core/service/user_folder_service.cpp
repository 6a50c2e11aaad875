/*
 * Adds, lists and removes a user's library folders and tells listeners that the set of folders
 * changed. A client's path is cleaned and checked for access, then gets a row, a change signal and
 * a scan, and folders lying inside it are absorbed. Removal goes the other way: it cancels the
 * folder's scans, waits for its lock, and deletes what only this folder brought in, with the row
 * near the end. Path containment runs through all of it, because folders can lie inside each other
 * and photos are counted or kept by the folders that hold them.
 */
#include "core/service/user_folder_service.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/common/common.h"
#include "core/common/natural_sort.h"
#include "core/common/path_check.h"
#include "core/locks/locks.h"
#include "core/mq/producer/producer.h"
#include "core/service/background_pool.h"
#include "core/service/path_access.h"
#include "core/service/photo_dirs.h"
#include "core/service/photo_service.h"
#include "core/service/recycle_bin_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_album_service.h"
#include "core/service/user_photo_service.h"
#include "core/service/user_tag_service.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/clock.h"
#include "core/storage/dao/device.h"
#include "core/storage/dao/face_task_log.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/recycle_bin.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/user_photo_tag.h"
#include "core/util/fileutil/fileutil.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {

namespace bizerror = hubmodel::bizerror;

namespace {

// The result points into the argument, so it is valid only as long as the path is. "/vol1/a/b"
// gives "b"; a path without a slash comes back whole.
std::string_view LastComponent(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives an empty string.
std::string Parent(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// access follows links, so a link to a missing target counts as missing, and so does a path the
// process cannot search.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The stored form of a client's path: "/" in front, cleaned lexically.
hubmodel::Result<std::string> FolderPathOf(std::string_view clientPath) {
  std::string path(clientPath);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  std::optional<std::string> clean = common::CleanPath(path);
  if (!clean) return hubmodel::Fail(bizerror::ErrIllegalParameters);
  return std::move(*clean);
}

// Natural order of the last path components; stable, so equal names keep
// the order they came in.
void SortByLastComponent(std::vector<vo::UserFolder>& views) {
  std::stable_sort(views.begin(), views.end(), [](const vo::UserFolder& a, const vo::UserFolder& b) {
    // Compare serves as the less-than of the sort, so it has to be false for equal names.
    return common::Compare(LastComponent(a.folderPath), LastComponent(b.folderPath));
  });
}

// Leaves the photo counts and the write access at their defaults; GetFolderList fills them in.
vo::UserFolder ViewOf(const entity::UserFolder& row) {
  vo::UserFolder v;
  v.folderId = row.Id;
  v.folderPath = row.FolderPath;
  v.status = row.Status;
  v.isDefault = row.IsDefault;
  return v;
}

// No merged folders becomes a missing list, not an empty one. The paths for a folder that was
// already added return an empty list instead, so callers can see both forms.
std::optional<std::vector<std::string>> MergedOrNull(std::vector<std::string> paths) {
  if (paths.empty()) return std::nullopt;
  return paths;
}

AddFolderResult Refused(hubmodel::Error err) {
  AddFolderResult result;
  result.status = hubmodel::Fail(std::move(err));
  return result;
}

// Runs `op`, turning a failure the data-access layer raises into an error.
template <class Op>
hubmodel::Status Recovered(Op&& op) {
  // Keeps both ways of failing: a Status returned by the callable passes through unchanged, and an
  // exception is turned into one.
  try {
    return op();
  } catch (...) {
    auto err = common::ErrFromRecover(std::current_exception());
    return hubmodel::Fail(err ? *err : hubmodel::Error("unknown panic"));
  }
}

}  // namespace

UserFolderService& UserFolderService::Instance() {
  static UserFolderService service(PhotoService::Instance(), UserPhotoService::Instance(),
                                   TaskPanelService::Instance());
  return service;
}

// The three services are kept as references and must outlive this one. The task store starts out
// empty.
UserFolderService::UserFolderService(PhotoService& photos, UserPhotoService& userPhotos, TaskPanelService& panel)
    : photos_(photos), userPhotos_(userPhotos), panel_(panel), scanTasks_(common::NewUserTaskMemoryStorager()) {}

UserFolderService::~UserFolderService() = default;

// ---- the folder-change signal ----

// Each Post takes a ticket; a Take takes the oldest ticket not yet taken.
// The poster's thread waits until its ticket is taken or the signal closes.
struct FolderChangeSignal::State {
  // Guards the counters and the flag below; mutable so that the const PendingForTest can lock it.
  mutable std::mutex mu;
  std::condition_variable cv;
  // Tickets handed out so far, which is also the number of the newest one.
  uint64_t offered = 0;
  // Tickets taken so far. It never passes offered, because Take raises it only while offered is
  // larger.
  uint64_t taken = 0;
  // Goes from false to true once and is not reset; from then on Post does nothing and Take returns
  // false.
  bool closed = false;
};

// The state is shared because the detached threads of Post hold it too and may wake after the
// signal itself is destroyed.
FolderChangeSignal::FolderChangeSignal() : state_(std::make_shared<State>()) {}

FolderChangeSignal::~FolderChangeSignal() { Close(); }

// Does not block the caller; the waiting is left to a detached thread. After Close the post is
// dropped.
void FolderChangeSignal::Post() {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    // With 3 posts so far this one gets ticket 4, and its thread ends once taken reaches 4.
    ticket = ++state_->offered;
  }
  // Takers and posting threads wait on the same condition variable, so a single wake-up could go
  // to a thread whose condition is still false.
  state_->cv.notify_all();
  std::thread([state = state_, ticket] {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->taken >= ticket || state->closed; });
  }).detach();
}

// Blocks until a post is pending or the signal closes, and each call uses up one post.
bool FolderChangeSignal::Take() {
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->offered > state_->taken || state_->closed; });
    // Tested before taking, so posts still pending at the close are dropped and the caller sees
    // the end.
    if (state_->closed) return false;
    ++state_->taken;
  }
  // Wakes the posting thread whose ticket has just been reached.
  state_->cv.notify_all();
  return true;
}

// Can be called again without effect, which the destructor relies on after an explicit close. It
// wakes blocked takers and posting threads alike.
void FolderChangeSignal::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

size_t FolderChangeSignal::PendingForTest() const {
  std::lock_guard lock(state_->mu);
  return state_->closed ? 0 : static_cast<size_t>(state_->offered - state_->taken);
}

// The one signal of the process, created on first use; insertAndScan and deleteFolder post to it.
FolderChangeSignal& FolderChangeChan() {
  static FolderChangeSignal signal;
  return signal;
}

// ---- listing ----

std::vector<vo::UserFolder> UserFolderService::GetFolderList(int64_t userId, uint32_t nasUid, int orderBy,
                                                             bool desc) const {
  std::vector<vo::UserFolder> views;
  for (const entity::UserFolder& row : dao::UserFolderDao.ListByUserId(userId)) {
    vo::UserFolder v = ViewOf(row);
    // Access is asked for the default folder only. If the query fails, the folder is still listed,
    // without its access values.
    if (row.IsDefault) {
      auto access = GetPathAccessWithCache(nasUid, row.FolderPath);
      if (!access) {
        hublog::Errorf("GetPathAccessWithCache nasUid:%d,Path %v,err:%v", nasUid, row.FolderPath, access.error());
      } else {
        v.hasWriteAccess = {access->quotaCurr, access->quotaMax, access->hasAccess};
      }
    }
    views.push_back(std::move(v));
  }
  for (const bo::PhotoDirStat& stat : dao::UserPhotoDao.StatDirCategoryCountByUserId(userId)) {
    for (vo::UserFolder& v : views) {
      // A directory counts for each folder that holds it: 3 photos in "/vol1/a/b" add 3 to a
      // folder "/vol1/a" and 3 to a folder "/vol1/a/b".
      if (!common::PathWithin(stat.FileDir, v.folderPath)) continue;
      v.photoCount += stat.PhotoCount;
      v.videoCount += stat.VideoCount;
    }
  }
  // For other values the rows stay in the order the store gave them, and desc has no effect.
  if (orderBy == 2) {
    SortByLastComponent(views);
    if (desc) std::reverse(views.begin(), views.end());
  }
  return views;
}

vo::UserFoldersView UserFolderService::GetFolderListView(int64_t userId, uint32_t) const {
  vo::UserFoldersView view;
  for (const entity::UserFolder& row : dao::UserFolderDao.ListByUserId(userId)) {
    const std::string& path = row.FolderPath;
    // The slash at the end matters: "/vol00/disk" goes to removables, while "/vol001/x" and a bare
    // "/vol00" end up in myFile.
    if (path.size() > 6 && path.starts_with("/vol00/")) {
      view.removables.push_back(ViewOf(row));
    } else if (path.starts_with("/vol01/")) {
      view.otherShared.push_back(ViewOf(row));
    } else {
      view.myFile.push_back(ViewOf(row));
    }
  }
  SortByLastComponent(view.myFile);
  SortByLastComponent(view.otherShared);
  SortByLastComponent(view.removables);
  return view;
}

// Covers the folders of all users; a path that several of them have added appears once for each.
std::vector<std::string> UserFolderService::GetAllFolderPath() const {
  std::vector<std::string> paths;
  for (entity::UserFolder& row : dao::UserFolderDao.ListAll()) paths.push_back(std::move(row.FolderPath));
  return paths;
}

// ---- adding ----

ChildFolders UserFolderService::checkChildFolder(int64_t userId, const std::string& path) const {
  // Compares a new path with the user's rows in both directions: whether a folder already holds
  // it, and which folders it would hold.
  ChildFolders found;
  for (const entity::UserFolder& row : dao::UserFolderDao.ListByUserId(userId)) {
    if (common::PathWithin(path, row.FolderPath)) {
      found.isChild = true;
      // One enclosing folder settles the question, so the rest is not looked at.
      break;
    }
    // Adding "/vol1/a" next to "/vol1/a/x" and "/vol1/a/y" collects both. A default folder is left
    // out, so its row survives when a larger folder is added around it.
    if (!row.IsDefault && common::PathWithin(row.FolderPath, path)) {
      found.ids.push_back(row.Id);
      found.paths.push_back(row.FolderPath);
    }
  }
  return found;
}

// Shared by both ways of adding. Cleaning, access and exact duplicates are the caller's business
// and must be settled before the call.
UserFolderService::AddedFolder UserFolderService::insertAndScan(int64_t userId, const std::string& path,
                                                                bool insertInsideFolder) {
  AddedFolder added;
  ChildFolders children = checkChildFolder(userId, path);
  added.isChild = children.isChild;
  added.result.mergedFolders = MergedOrNull(children.paths);
  entity::UserFolder row;
  row.UserId = userId;
  row.FolderPath = path;
  row.Status = dao::kFolderScanRunning;
  row.CreatedAt = row.UpdatedAt = dao::currentTime();
  // A folder inside another one gets a row only on request, as the default does. Without a row its
  // path is still signalled and scanned below.
  if (!children.isChild || insertInsideFolder) {
    // Has to come first, because the scan and the result take their id from this row. On failure
    // nothing has been signalled, queued or deleted yet.
    if (auto st = dao::UserFolderDao.Create({}, row); !st) {
      added.result.status = st;
      return added;
    }
  }
  FolderChangeChan().Post();
  // May wait for a free scan worker: nothing is held here.
  createFolderScanTask(userId, row.Id, path);
  // The absorbed folders' rows go only after the new row exists, so a failed insert leaves them in
  // place.
  if (!children.ids.empty()) dao::UserFolderDao.BatchDeleteByUserIdFolderList(userId, children.ids);
  added.result.folderId = row.Id;
  return added;
}

// Checks run from the outside in: the path, its existence, whose directory it is, access, and then
// duplicates. Nothing is stored before they pass, though a missing default directory may already
// have been created.
AddFolderResult UserFolderService::AddUserFolder(uint32_t nasUid, int64_t userId, const std::string& folderPath,
                                                 bool isDefault) {
  auto cleaned = FolderPathOf(folderPath);
  if (!cleaned) return Refused(cleaned.error());
  const std::string& path = *cleaned;

  if (!Exists(path)) {
    // Only a default folder whose path has the expected form is created on demand; any other
    // missing path is an error.
    if (!isDefault || !IsDefaultBaseDirFormat(nasUid, path)) {
      return Refused(bizerror::ErrFolderNotExist);
    }
    // The directory does not exist yet, so the permission is asked of its parent.
    if (!hasFileWriteAccess(nasUid, Parent(path))) return Refused(bizerror::ErrForbidden);
    if (auto st = fileutil::MkdirAllAsParent(path, 0700); !st) {
      hublog::Errorf("MkdirAll error:%v", st.error());
      return Refused(bizerror::ErrForbidden);
    }
  }
  if (common::IsOthersDir(path, nasUid)) return Refused(bizerror::ErrForbidden);
  // A default folder needs write access, any other folder only read access.
  if (!(isDefault ? hasFileWriteAccess(nasUid, path) : hasFileReadAccess(nasUid, path))) {
    return Refused(bizerror::ErrForbidden);
  }

  if (auto existing = dao::UserFolderDao.SelectByUserIdAndPath(userId, path)) {
    AddFolderResult repeated;
    // Present but empty: nothing was merged, because the folder was there already.
    repeated.mergedFolders.emplace();
    if (!isDefault) {
      repeated.status = hubmodel::Fail(bizerror::ErrFolderAlreadyAdded);
      return repeated;
    }
    repeated.folderId = existing->Id;
    // Choosing an existing folder as the default is no error; it keeps its row and id, and no new
    // scan is started.
    repeated.status = changeDefaultFolder(userId, path);
    return repeated;
  }

  AddedFolder added = insertAndScan(userId, path, isDefault);
  if (!added.result.status) return added.result;
  if (isDefault) {
    if (auto st = changeDefaultFolder(userId, path); !st) {
      hublog::Errorf("ChangeDefaultFolder error:%v", st.error());
      added.result.status = st;
      return added.result;
    }
  }
  // The scan has been queued all the same; the status tells the caller that a larger folder
  // already covers this path.
  if (added.isChild && !isDefault) added.result.status = hubmodel::Fail(bizerror::ErrFolderAlreadyAdded);
  return added.result;
}

// Takes a cleaned path. Unlike AddUserFolder it reports a folder inside another one through
// isChild and leaves the status ok.
UserFolderService::AddedFolder UserFolderService::addUserFolder(uint32_t nasUid, int64_t userId,
                                                                const std::string& path, bool insertInsideFolder) {
  AddedFolder added;
  if (dao::UserFolderDao.SelectByUserIdAndPath(userId, path)) {
    added.result.mergedFolders = std::vector<std::string>();
    added.result.status = hubmodel::Fail(bizerror::ErrFolderAlreadyAdded);
    return added;
  }
  if (!hasFileReadAccess(nasUid, path)) {
    added.result.status = hubmodel::Fail(bizerror::ErrForbidden);
    return added;
  }
  added = insertAndScan(userId, path, insertInsideFolder);
  hublog::Debugf("folderPath:%v isChild:%v", path, added.isChild);
  return added;
}

AddFolderResult UserFolderService::SetDeviceBackupFolder(uint32_t nasUid, int64_t userId,
                                                         const std::string& folderPath, const std::string& deviceId) {
  auto cleaned = FolderPathOf(folderPath);
  if (!cleaned) return Refused(cleaned.error());
  const std::string& path = *cleaned;

  if (!hasFileWriteAccess(nasUid, path)) return Refused(bizerror::ErrForbidden);
  // Created before anything is stored, so a directory that cannot be made stops the call without
  // leaving a row behind.
  const std::string tmp = path + "/Temporary";
  if (!Exists(tmp)) {
    if (auto st = fileutil::MkdirAllAsParent(tmp, 0755); !st) {
      hublog::Errorf("MkdirAll error:%v", st.error());
      return Refused(bizerror::ErrForbidden);
    }
  }

  // A user without a default gets this folder as the default, which needs
  // its own row even inside another folder.
  const bool becomesDefault = dao::UserFolderDao.GetDefaultFolder(userId).Id == 0;
  // A path that lies in another folder and does not become the default gets no row of its own but
  // can still be the backup target.
  AddedFolder added = addUserFolder(nasUid, userId, path, becomesDefault);
  AddFolderResult result = std::move(added.result);
  if (!result.status) {
    const auto* biz = result.status.error().Biz();
    // Being in the library already is fine for a backup target, so this one error is cleared; all
    // others end the call.
    if (biz == nullptr || *biz != bizerror::ErrFolderAlreadyAdded) return result;
    result.status = {};
  }

  if (becomesDefault) {
    // The store is called directly, since the Temporary directory that changeDefaultFolder would
    // make exists by now.
    if (auto st = dao::UserFolderDao.ChangeDefaultFolder(userId, path); !st) {
      hublog::Errorf("ChangeDefaultFolder error:%v", st.error());
      result.status = st;
      return result;
    }
    // Follows the successful store, so the cache does not name a default that was not saved.
    SetDefaultFolderCache(userId, path);
  }
  setDeviceBackupFolder(userId, path, deviceId);
  return result;
}

// Directory first, then store, then cache: a failure at one step leaves the later ones untouched,
// so the old default stays in force.
hubmodel::Status UserFolderService::changeDefaultFolder(int64_t userId, const std::string& path) const {
  const std::string tmp = path + "/Temporary";
  if (!Exists(tmp)) {
    if (auto st = fileutil::MkdirAllAsParent(tmp, 0755); !st) return st;
  }
  if (auto st = dao::UserFolderDao.ChangeDefaultFolder(userId, path); !st) return st;
  SetDefaultFolderCache(userId, path);
  return {};
}

void UserFolderService::setDeviceBackupFolder(int64_t userId, const std::string& path,
                                              const std::string& deviceId) const {
  // A store failure is logged here and does not reach the caller, so it does not undo the folder
  // that was just added.
  auto st = Recovered([&]() -> hubmodel::Status {
    dao::DeviceDao.UpdateDeviceBackupPath(userId, deviceId, path);
    return {};
  });
  if (!st) hublog::Errorf("UpdateDeviceBackupPath userId:%d deviceId:%s err:%v", userId, deviceId, st.error());
  SetDeviceTmpFolderCache(userId, deviceId, path);
}

// ---- removal ----

hubmodel::Status UserFolderService::RemoveUserFolder(int64_t userId, int64_t folderId) {
  auto row = dao::UserFolderDao.SelectById(folderId);
  // A folder that is already gone counts as removed, so the call can be repeated.
  if (!row) return {};
  if (row->UserId != userId) return hubmodel::Fail(bizerror::ErrForbidden);
  if (row->IsDefault) return hubmodel::Fail(bizerror::ErrFolderCannotRemove);

  if (auto tasks = scanTasks_->List(userId)) {
    for (const common::UserTaskPtr& task : *tasks) {
      // Tasks carry no folder id here, so they are matched by name, which is the folder's path
      // they were created with.
      if (task->Done() || task->Name != row->FolderPath) continue;
      // Cancelling comes before the lock is taken; the other way round, the removal would sit out
      // the entire scan that holds it.
      if (auto st = panel_.Cancel(userId, common::kTaskTypeFolderScan, task->Id); !st) {
        hublog::Errorf("RemoveUserFolder cancel scan %s error:%v", task->Id, st.error());
      }
    }
  }

  // A scan still running holds the lock until it has written its state.
  locks::Guard guard(locks::UserFolderLock(folderId));
  // Read again because the row may have changed or disappeared while this call waited for the
  // lock.
  row = dao::UserFolderDao.SelectById(folderId);
  if (!row) return {};
  // Can still hold when the cancel failed or a new scan has been queued, which takes the lock only
  // once a worker starts it.
  if (row->Status == dao::kFolderScanRunning) {
    return hubmodel::Fail(hubmodel::Error(hubfmt::Sprintf("folder %d is still being scanned", folderId)));
  }
  if (auto st = deleteFolder(userId, folderId); !st) {
    hublog::Errorf("RemoveUserFolder delete error:%v", st.error());
    return st;
  }
  return {};
}

hubmodel::Status UserFolderService::deleteFolder(int64_t userId, int64_t folderId) const {
  return Recovered([&]() -> hubmodel::Status {
    auto row = dao::UserFolderDao.SelectById(folderId);
    if (!row) return {};
    const std::string& path = row->FolderPath;

    bool nested = false;
    std::vector<std::string> children;
    for (const entity::UserFolder& other : dao::UserFolderDao.ListByUserId(userId)) {
      if (other.Id == row->Id) continue;
      // Inside a larger folder the photos still belong to that one, so only the folder itself is
      // removed and its photos stay.
      if (common::PathWithin(path, other.FolderPath)) nested = true;
      if (common::PathWithin(other.FolderPath, path)) children.push_back(other.FolderPath);
    }
    // Removing "/vol1/a" while "/vol1/a/b" is also a folder: photos in "/vol1/a/c" go, those in
    // "/vol1/a/b" and below stay.
    const auto covered = [&](std::string_view dir) {
      return std::any_of(children.begin(), children.end(),
                         [&](const std::string& c) { return common::PathWithin(dir, c); });
    };

    if (!nested) {
      std::vector<int64_t> userPhotoIds;
      // Kept apart from the user photo ids: those lead to the links and messages, these to the
      // recycle bin entries.
      std::vector<int64_t> photoIds;
      for (const bo::UserPhoto& up : dao::UserPhotoDao.ListByUserIdFileDirPrefix(userId, path)) {
        if (covered(up.PhotoFileDir)) continue;
        userPhotoIds.push_back(up.Id);
        photoIds.push_back(up.PhotoId);
      }
      // Dependants first: a removal cut off halfway leaves no link to a
      // missing user photo.
      if (auto st = dao::faceTaskLogDao.BatchDeleteFaceTaskLogsByUserPhotoID(userPhotoIds); !st) return st;
      dao::AlbumUserPhotoDao.DeleteByUserPhotoIds(userPhotoIds);
      dao::UserPhotoTagDao.DeleteByUserPhotoIds(userPhotoIds);
      dao::UserPhotoDao.DeleteByIds(userPhotoIds);

      // Adds photos that have no user photo left, as the first list cannot contain them. The photo
      // rows are only read here, not deleted.
      for (const entity::Photo& p : dao::PhotoDao.ListPhotoByDirOrPath(path)) {
        if (!covered(Parent(p.FilePath))) photoIds.push_back(p.Id);
      }
      std::sort(photoIds.begin(), photoIds.end());
      // A photo found by both queries is listed twice, and unique drops only neighbours, hence the
      // sort: 7, 3, 7 becomes 3, 7.
      photoIds.erase(std::unique(photoIds.begin(), photoIds.end()), photoIds.end());
      if (auto st = dao::recycleBin.DeleteByUserAndPhotoIds(userId, photoIds); !st) return st;

      if (!userPhotoIds.empty()) {
        // Sent from a pool once the rows are gone, so the removal does not wait for the messages.
        // The ids are moved out and must not be used afterwards.
        MessagePool().Submit([userId, ids = std::move(userPhotoIds)] {
          producer::BatchSendUserPhotoDeletedMsg(userId, ids);
        });
      }
    }

    if (auto st = userAlbumService.cleanAlbumConditionByFolderPath(userId, path); !st) return st;
    // The row goes after everything that can return early, so a removal that failed halfway can be
    // started again from it.
    dao::UserFolderDao.DeleteId(row->Id);
    // Posted after the delete, so a listener that reads the folders again no longer finds this
    // one.
    FolderChangeChan().Post();
    // The folder is gone by now; tags left over are only housekeeping.
    if (auto st = UserTagService::Instance().clearUnrefTags(userId); !st) {
      hublog::Errorf("clearUnrefTags error:%v", st.error());
    }
    return {};
  });
}

}  // namespace service
