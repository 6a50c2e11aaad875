/*
 * Turns file-system events, given as paths, into changes of photo rows, user photos, thumbnails
 * and messages. FileEventService filters the paths, looks up the row and picks the case, then
 * hands over a photo id or a path to PhotoFileEventService, which takes the locks and does the
 * work. Directory events are broken down into the same single-file operations, either by paging
 * through the rows with DirPhotoScanner or by walking the disk. Rows are looked up by path before
 * a lock is held, so the deleting and re-reading operations load the row again by id under the
 * photo's lock and stop quietly if it has gone.
 */
#include "core/service/file_event_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/common/file_types.h"
#include "core/common/path_check.h"
#include "core/locks/locks.h"
#include "core/model/bo/user_photo.h"
#include "core/mq/events/photo_change.h"
#include "core/mq/producer/producer.h"
#include "core/service/device_service.h"
#include "core/service/photo_dirs.h"
#include "core/service/photo_mod_time.h"
#include "core/service/photo_service.h"
#include "core/service/read_access.h"
#include "core/service/recycle_bin_service.h"
#include "core/service/user_album_service.h"
#include "core/service/user_folder_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/recycle_bin.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/image/image.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hublog/log.h"

namespace service {

namespace {

using hubmodel::Fail;

// A path the peer hands in is taken only as it stands: absolute and already
// clean, so no "." or ".." component can carry it out of the library.
bool Usable(const std::string& path) {
  // A path that does not clean gives an empty optional, which equals no string, so it is refused
  // here together with one that cleaning would change, such as "/v/a/../b".
  if (!path.empty() && path.front() == '/' && common::CleanPath(path) == path) return true;
  hublog::Warnf("file event dropped, bad path: %s", path);
  return false;
}

// The second name of a move, cleaned lexically; none (logged) when it does
// not clean or is not absolute.
std::optional<std::string> CleanSecondName(const std::string& path) {
  std::optional<std::string> cleaned;
  if (!path.empty() && path.front() == '/') cleaned = common::CleanPath(path);
  if (!cleaned) hublog::Warnf("file event dropped, bad new path: %s", path);
  return cleaned;
}

// Whether a path reported deleted or moved out is really gone; a path that
// still exists (or cannot be examined) is left alone.
bool Gone(const std::string& path) {
  // lstat looks at the entry itself, so a link whose target has vanished still counts as present.
  // Only ENOENT means gone; a failure such as EACCES keeps the row.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  hublog::Warnf("file event dropped, path still present: %s", path);
  return false;
}

// Used for single-file events only. Directory events test IsUploadTempFile alone, because a
// directory's name says nothing about the types of the files in it.
bool IgnoredFile(const std::string& path) { return IsUploadTempFile(path) || !common::IsSupportedFileType(path); }

// Every user's library folders holding `path` (folder path + "/" starts it),
// in table order; none is logged.
std::vector<entity::UserFolder> HoldingFolders(const std::string& path) {
  std::vector<entity::UserFolder> holding;
  for (entity::UserFolder& f : dao::UserFolderDao.ListAll()) {
    // The added "/" ends the match at a component border: folder "/v/a" holds "/v/a/x.jpg" but
    // neither "/v/ab/x.jpg" nor "/v/a" itself. One user can appear several times when folders are
    // nested.
    if (path.starts_with(f.FolderPath + "/")) holding.push_back(std::move(f));
  }
  if (holding.empty()) hublog::Warnf("file event dropped, path in no library folder: %s", path);
  return holding;
}

// Asks about the folders of all users, not of one, and leaves the same warning in the log when the
// answer is no.
bool InLibrary(const std::string& path) { return !HoldingFolders(path).empty(); }

// Links lead a user only where a scan of the folder would let them: the
// folder's own resolved tree, or a place the user may read.
bool MayIndex(const entity::UserFolder& folder, const std::string& path) {
  // The reason in err is not used: a folder that cannot be resolved simply refuses the file for
  // this user.
  int err = 0;
  std::optional<std::string> root = RealPath(folder.FolderPath, &err);
  if (!root) return false;
  std::optional<entity::User> user = dao::UserDao.SelectById(folder.UserId);
  // A folder whose user row is missing still gets a check, with no uid, so the decision stays with
  // ReadAccess.
  ReadAccess access(user ? std::optional<uint32_t>(user->NasUid) : std::nullopt, *root);
  return access.Allowed(path);
}

// Whether the file at `path` does not exist; the stat error otherwise.
hubmodel::Result<bool> Missing(const std::string& path) {
  // stat follows links, unlike the lstat in Gone: a link whose target has vanished counts as
  // missing here. Errors other than ENOENT are passed up, so a file that cannot be examined is not
  // taken for a deleted one.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return Fail(fileutil::PathError("stat", path, errno));
}

// The modification time in milliseconds, or the present time when the file cannot be examined. For
// example, 1700000000 s and 250000000 ns give 1700000000000 + 250 = 1700000000250.
sdatetime::StrDateTime FallbackDateTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sdatetime::Now();
  return sdatetime::FromTime(sdatetime::Time{std::chrono::milliseconds(
      int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000)});
}

// The video is tested only after the photo's own file proved missing. Deletions made before a stat
// error are not undone, although the count is lost. Repeated records count again: three user
// photos of one vanished photo give 3, even though the second and third call find no row.
hubmodel::Result<int64_t> DeleteVanished(const PhotoFileEventService& events, const std::vector<bo::UserPhoto>& ups) {
  int64_t count = 0;
  for (const bo::UserPhoto& up : ups) {
    hubmodel::Result<bool> gone = Missing(up.PhotoFilePath);
    if (!gone) return Fail(gone.error());
    if (!*gone) continue;
    if (up.LiveVideoId != 0) {
      if (std::optional<entity::Photo> video = dao::PhotoDao.SelectById(up.LiveVideoId)) {
        hubmodel::Result<bool> videoGone = Missing(video->FilePath);
        if (!videoGone) return Fail(videoGone.error());
        if (*videoGone) {
          events.OnFileDeleted(video->Id);
          ++count;
        }
      }
    }
    events.OnFileDeleted(up.PhotoId);
    ++count;
  }
  return count;
}

}  // namespace

// ---- DirPhotoScanner ----

DirPhotoScanner::DirPhotoScanner(std::string dir) : dir_(std::move(dir)) {}

// Ids are the cursor, because the callers delete or move the rows of a page before asking for the
// next, which would make an offset skip rows. With 2500 rows the pages hold 1000, 1000 and 500,
// and the short one sets done_. With exactly 2000 the second page is full but ends at maxId_, so
// no further query is made.
std::vector<entity::Photo> DirPhotoScanner::next() {
  if (!rangeRead_) {
    bo::PhotoStat range = dao::StatPhotoMinAndMaxIdByPathPrefix(dir_);
    minId_ = range.MinId;
    maxId_ = range.MaxId;
    rangeRead_ = true;
  }
  if (done_) return {};
  // lastId_ stays 0 until a page with rows has been read, so the first query starts at minId_ and
  // later ones just past the last row returned.
  const int64_t from = lastId_ > 0 ? lastId_ + 1 : minId_;
  std::vector<entity::Photo> page = dao::ListPhotoByPathPrefixAndIdRange(dir_, from, maxId_, kPageSize);
  if (static_cast<int64_t>(page.size()) < kPageSize) done_ = true;
  if (!page.empty()) {
    lastId_ = page.back().Id;
    if (lastId_ >= maxId_) done_ = true;
  }
  return page;
}

// ---- PhotoFileEventService ----

PhotoFileEventService& PhotoFileEventService::Instance() {
  static PhotoFileEventService service(PhotoService::Instance(), UserPhotoService::Instance());
  return service;
}

PhotoFileEventService::PhotoFileEventService(PhotoService& photos, UserPhotoService& userPhotos)
    : photos_(photos), userPhotos_(userPhotos) {}

void PhotoFileEventService::OnFileCreated(const std::string& path) const {
  if (fileutil::IsApplePhotosLibraryDir(path)) return;
  // Which users may take the file is settled before anything is read of it,
  // so a file in no library (or reached only through a refused link) gets no
  // row either.
  std::vector<entity::UserFolder> folders = HoldingFolders(path);
  // Each folder is judged by its own user and its own resolved root, so one user may be refused
  // while another still gets the file.
  std::erase_if(folders, [&path](const entity::UserFolder& f) { return !MayIndex(f, path); });
  if (folders.empty()) return;

  // Held until the return, so saving the row, creating the user photos and sending the messages
  // form one unit for this path. The caller must not hold a photo lock here.
  locks::Guard nameLock(locks::FileNameLock(path));
  hubmodel::Result<entity::Photo> photo = photos_.Save(path);
  if (!photo) return;
  // The check needs the photo's id, so it can only follow Save. A binned photo gets no new user
  // photos from a file event.
  if (recycleBin.isTrashPhoto(photo->Id)) return;
  const sdatetime::StrDateTime fallback = FallbackDateTime(path);
  // Users are entered only after success. If user 7 owns "/v/a" and "/v/a/b", the file
  // "/v/a/b/x.jpg" is created through whichever folder comes first, and the other is tried only if
  // that one failed.
  std::unordered_set<int64_t> served;
  for (const entity::UserFolder& folder : folders) {
    if (served.contains(folder.UserId)) continue;
    hubmodel::Result<entity::UserPhoto> up = userPhotos_.Create({}, folder.UserId, *photo, fallback, "monitor", false);
    if (!up) {
      hublog::Errorf("onfile created error: %s, user id: %d, file: %s", up.error(), folder.UserId, path);
      continue;
    }
    photos_.GenerateThumbnail(up->PhotoId);
    served.insert(folder.UserId);
    // A zero id is only logged; the message is still sent with it.
    if (up->Id == 0) hublog::Errorf("SendPhotoCreatedMsg id 0");
    producer::SendPhotoCreatedMsg(up->UserId, up->PhotoId, up->Id);
  }
}

// The row is read after the lock is taken, so a second deletion of the same photo that waited here
// finds nothing and returns.
void PhotoFileEventService::OnFileDeleted(int64_t photoId) const {
  locks::Guard photoLock(locks::PhotoLock(photoId));
  hublog::Infof("on photo deleted, photo id: %d", photoId);
  std::optional<entity::Photo> photo = dao::PhotoDao.SelectById(photoId);
  if (!photo) return;
  removeLocked(*photo);
}

// Shared by OnFileDeleted and OnFileModified. Locks are not re-entrant, so it relies on the
// caller's photo lock and must not take it again.
void PhotoFileEventService::removeLocked(const entity::Photo& photo) const {
  if (!photo.ContentIdentifier.empty()) {
    locks::Guard liveLock(locks::LivePhotoLock(photo.ContentIdentifier));
    userPhotos_.handleLivePhotoDelete({}, photo);
    return;
  }
  deleteAfterLocked(photo);
}

void PhotoFileEventService::deleteAfterLocked(const entity::Photo& photo) const {
  // Collected before anything is deleted, because the messages at the end need the user and id of
  // each removed row.
  std::vector<entity::UserPhoto> rows = dao::UserPhotoDao.ListByPhotoId(photo.Id);
  if (rows.empty()) {
    hubmodel::Result<std::vector<entity::UserPhoto>> kept = recycleBin.GetUserPhotoEntityByPhotoIds({&photo.Id, 1});
    if (kept) {
      rows = std::move(*kept);
    } else if (!kept.error().Is(ErrUserPhotoNotFound())) {
      hublog::Errorf("onFileDeletedAfterLocked GetUserPhotoEntityByPhotoIds :%v", kept.error());
      return;
    }
    // A photo nobody holds still goes: a later file at its path must not
    // inherit the stale row.
  }
  userPhotos_.deleteUserPhotos(rows);
  // A returned error is thrown so that it leaves like the data-access layer's own errors. The
  // photo row, the thumbnails and the messages are then not reached.
  if (hubmodel::Status st = dao::recycleBin.DeleteByPhotoId(photo.Id); !st) throw st.error();
  dao::PhotoDao.DeleteById(photo.Id);
  PhotoService::deleteThumbs(photo.UUID);
  for (const entity::UserPhoto& r : rows) producer::SendUserPhotoDeletedMsg(r.UserId, r.PhotoId, r.Id);
}

bool PhotoFileEventService::OnFileModified(int64_t photoId) const {
  std::string reread;
  {
    locks::Guard photoLock(locks::PhotoLock(photoId));
    std::optional<entity::Photo> photo = dao::PhotoDao.SelectById(photoId);
    if (!photo) return false;
    // Reading the file happens under the photo's lock, so the hash is compared with a row that
    // other holders of this lock cannot change meanwhile.
    image::FileHashAndModTime now = image::GetFileHashAndModTime(photo->FilePath);
    if (!now.Hash) {
      hublog::Errorf(" OnFileModified get file hash err, file: %s, err: %v", photo->FilePath, now.Hash.error());
      return false;
    }
    if (*now.Hash == photo->FileHash) {
      // A hash was taken, so the status (and its time) was read.
      const int64_t modTime = std::chrono::floor<std::chrono::seconds>(*now.ModTime).time_since_epoch().count();
      if (modTime == photo->ModTime) return false;
      // A failure here is logged only, and the result is still true: it tells that a change was
      // seen, not that it was stored.
      if (hubmodel::Status st = handlePhotoHasNewModTime(*photo, modTime); !st) {
        hublog::Errorf(" OnFileModified handlePhotoHasNewModTime err: %v", st.error());
      }
      return true;
    }
    hublog::Infof("filehash change, file phah: %s, photo id: %d", photo->FilePath, photoId);
    removeLocked(*photo);
    // Copied out because the loaded row ends with this block, while the path is needed after the
    // lock is released.
    reread = photo->FilePath;
  }
  // The photo's lock is released first: bringing the file in takes the
  // path's lock, which comes before any photo lock.
  OnFileCreated(reread);
  return true;
}

void PhotoFileEventService::OnFileMoved(int64_t photoId, const std::string& oldPath,
                                        const std::string& newPath) const {
  hublog::Infof("on photo moved, photo id: %d, from: %s, to: %s", photoId, oldPath, newPath);
  // The row is changed before the messages go out, so an error raised by the update also keeps
  // them from being sent.
  photos_.UpdateFilePath(photoId, newPath);
  sendPhotoUpdatedMsgByPhotoId(photoId, events::kSourceModTimeOrMove);
}

hubmodel::Result<int64_t> PhotoFileEventService::CheckUserPhotosExistsAndDelete(
    std::span<const int64_t> userPhotoIds) const {
  return DeleteVanished(*this, dao::UserPhotoDao.ListPhotoBaseByIds(userPhotoIds));
}

// Translates photo ids into user photo ids, so both checks share the same records and the same
// deletion loop.
hubmodel::Result<int64_t> PhotoFileEventService::CheckPhotosExistsAndDelete(std::span<const int64_t> photoIds) const {
  std::vector<int64_t> ids;
  for (const entity::UserPhoto& up : dao::UserPhotoDao.ListByPhotoIds(photoIds)) ids.push_back(up.Id);
  return DeleteVanished(*this, dao::UserPhotoDao.ListPhotoBaseByIds(ids));
}

// ---- FileEventService ----

FileEventService& FileEventService::Instance() {
  static FileEventService service(PhotoFileEventService::Instance(), UserFolderService::Instance(),
                                  FolderChangeChan());
  return service;
}

FileEventService::FileEventService(PhotoFileEventService& photoEvents, UserFolderService& folders,
                                   FolderChangeSignal& folderChange)
    : photoEvents_(photoEvents), folders_(folders), folderChange_(folderChange) {}

// The row decides between the two cases: a known path is re-read, an unknown one is brought in. A
// write that left hash and time unchanged therefore ends without any change.
void FileEventService::OnFileCloseWrite(const std::string& path) {
  if (!Usable(path) || IgnoredFile(path)) return;
  if (std::optional<entity::Photo> row = dao::SelectPhotoByPath(path)) {
    photoEvents_.OnFileModified(row->Id);
    return;
  }
  photoEvents_.OnFileCreated(path);
}

// The call is virtual, so a derived class that overrides OnFileCloseWrite also receives moved-in
// files.
void FileEventService::OnFileMovedIn(const std::string& path) { OnFileCloseWrite(path); }

void FileEventService::OnFileDeleted(const std::string& path) {
  // The tests run from left to right, so the disk is examined only for a usable path of a
  // supported type.
  if (!Usable(path) || IgnoredFile(path) || !Gone(path)) return;
  if (std::optional<entity::Photo> row = dao::SelectPhotoByPath(path)) photoEvents_.OnFileDeleted(row->Id);
}

void FileEventService::OnFileMovedOut(const std::string& path) { OnFileDeleted(path); }

// Unlike OnFileCloseWrite, a path without a row is left alone and nothing is brought in.
void FileEventService::OnFileModified(const std::string& path) {
  if (!Usable(path) || IgnoredFile(path)) return;
  if (std::optional<entity::Photo> row = dao::SelectPhotoByPath(path)) photoEvents_.OnFileModified(row->Id);
}

// Suppose ".jpg" is supported and ".bak" is not. "a.jpg" to "a.bak" moves the row if there is one;
// "a.bak" to "a.jpg" normally finds no row for either name and brings the file in; "a.jpg" to
// "b.jpg" re-reads the row of "b.jpg" if it exists, otherwise moves the row of "a.jpg".
void FileEventService::OnFileMoved(const std::string& oldPath, const std::string& newPath) {
  if (!Usable(oldPath)) return;
  std::optional<std::string> target = CleanSecondName(newPath);
  if (!target || IsUploadTempFile(oldPath)) return;
  const bool oldTaken = common::IsSupportedFileType(oldPath);
  const bool newTaken = common::IsSupportedFileType(*target);
  if (!oldTaken && !newTaken) return;
  // Moves a row only when the target lies in some library folder; otherwise the row keeps its old
  // path.
  auto follow = [&](int64_t photoId) {
    if (InLibrary(*target)) photoEvents_.OnFileMoved(photoId, oldPath, *target);
  };
  if (!newTaken) {
    if (std::optional<entity::Photo> row = dao::SelectPhotoByPath(oldPath)) follow(row->Id);
    return;
  }
  if (std::optional<entity::Photo> row = dao::SelectPhotoByPath(*target)) {
    photoEvents_.OnFileModified(row->Id);
    // No other event names the old path again: its row would point at
    // nothing for good.
    std::optional<entity::Photo> stale = dao::SelectPhotoByPath(oldPath);
    // A new file may already have been written at the old path, in which case the row is kept.
    if (stale && Gone(oldPath)) photoEvents_.OnFileDeleted(stale->Id);
  } else if (std::optional<entity::Photo> old = dao::SelectPhotoByPath(oldPath)) {
    follow(old->Id);
  } else {
    photoEvents_.OnFileCreated(*target);
  }
}

// Only the directory itself is tested for being gone; its rows are then deleted without examining
// each file. The loop relies on next() returning an empty page at the end.
void FileEventService::OnDirDeleted(const std::string& path) {
  if (!Usable(path) || IsUploadTempFile(path) || !Gone(path)) return;
  DirPhotoScanner scanner(path);
  for (std::vector<entity::Photo> page = scanner.next(); !page.empty(); page = scanner.next()) {
    for (const entity::Photo& p : page) photoEvents_.OnFileDeleted(p.Id);
  }
}

void FileEventService::OnDirMoved(const std::string& oldPath, const std::string& newPath) {
  if (!Usable(oldPath)) return;
  std::optional<std::string> target = CleanSecondName(newPath);
  // Dropped only when both names are temporary; a rename from or to a temporary name goes on.
  if (!target || (IsUploadTempFile(oldPath) && IsUploadTempFile(*target))) return;
  // A file system refuses to rename a directory to a place below itself, so such a pair, like
  // "/v/a" to "/v/a/b", describes no real move.
  if (*target == oldPath || common::PathWithin(*target, oldPath)) {
    hublog::Warnf("file event dropped, directory moved into itself: %s -> %s", oldPath, *target);
    return;
  }
  // Judged by the folder paths as they stand before the updates below, so this test has to come
  // first.
  if (!InLibrary(*target)) return;
  folders_.batchUpdateFolderPath(oldPath, *target);
  DeviceService::batchUpdateFolderPath(oldPath, *target);
  // The closing slashes end the prefix at a component border, since "/v/a/" does not start
  // "/v/ab/x". A failure is logged and the photo rows are still moved.
  if (hubmodel::Status st = userAlbumService.batchUpdateFolderPath(oldPath + "/", *target + "/"); !st) {
    hublog::Errorf("UserAlbum.BatchUpdateFolderPath err:%v", st.error());
  }
  // Posted after the folder paths are updated but before the photo rows move, so the signal does
  // not mean that the rows are finished.
  folderChange_.Post();
  DirPhotoScanner scanner(oldPath);
  for (std::vector<entity::Photo> page = scanner.next(); !page.empty(); page = scanner.next()) {
    for (const entity::Photo& p : page) {
      // Keeps the part below the directory: for "/v/a" to "/v/b", "/v/a/x/1.jpg" becomes
      // "/v/b/x/1.jpg". A path for which no replacement comes back is skipped.
      std::optional<std::string> moved = common::ReplaceDirPrefix(p.FilePath, oldPath, *target);
      if (moved) photoEvents_.OnFileMoved(p.Id, p.FilePath, *moved);
    }
  }
}

void FileEventService::OnDirMovedIn(const std::string& path) {
  if (!Usable(path) || IsUploadTempFile(path)) return;
  auto visit = [this](const std::string& p, const struct stat* info, const hubmodel::Error* err) -> hubmodel::Status {
    // Checked before info is used; returning the error is what ends the walk.
    if (err != nullptr) return Fail(*err);
    // Everything but a directory is passed on, links included, and OnFileCloseWrite applies its
    // path and type tests to each one. Files handled before a walk error stay in the library.
    if (!S_ISDIR(info->st_mode)) OnFileCloseWrite(p);
    return {};
  };
  if (hubmodel::Status walked = fileutil::Walk(path, visit); !walked) {
    hublog::WithError(walked.error().Text()).Errorf("on dir moved in err, dir: %s", path);
  }
}

}  // namespace service
