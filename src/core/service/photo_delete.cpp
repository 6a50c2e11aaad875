/*
 * Deletes photos in a fixed order: collect the user photos, remove them, drop the thumbnails, then
 * under the photo's locks settle the file and remove the photo row. The messages go last and are
 * built from the rows collected at the start, since the table no longer has them. Whether a path
 * is still in use is asked after the removal, or the rows being deleted would answer it.
 * BatchRemove checks all its entries before the first deletion, then runs deletePhoto for each
 * still and each live video.
 */
#include "core/service/photo_delete.h"

#include <optional>
#include <set>
#include <vector>

#include "core/locks/locks.h"
#include "core/manager/user_manager.h"
#include "core/mq/producer/producer.h"
#include "core/service/path_access.h"
#include "core/service/photo_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/recycle_bin.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {
namespace {

namespace bizerror = hubmodel::bizerror;

// The photo's lock, then its live-photo lock when it has a content
// identifier; released in reverse order.
class PhotoRowLocks {
 public:
  explicit PhotoRowLocks(const entity::Photo& photo) : photo_(locks::PhotoLock(photo.Id)) {
    if (!photo.ContentIdentifier.empty()) live_.emplace(locks::LivePhotoLock(photo.ContentIdentifier));
  }

 private:
  // Members are destroyed in reverse order of declaration, so photo_ must stay first for the
  // live-photo lock to be released before it.
  locks::Guard photo_;
  std::optional<locks::Guard> live_;
};

void Append(std::vector<entity::UserPhoto>& to, std::vector<entity::UserPhoto> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Matches on the path, so an entry built on another photo row with the same path counts too.
bool HoldsPath(int64_t userId, const std::string& path) {
  return !dao::UserPhotoDao.ListPhotoByPathAndUser(userId, path).empty();
}

void SendDeleted(const std::vector<entity::UserPhoto>& rows) {
  for (const entity::UserPhoto& r : rows) producer::SendUserPhotoDeletedMsg(r.UserId, r.PhotoId, r.Id);
}

}  // namespace

PhotoDeleteService& PhotoDeleteService::Instance() {
  static PhotoDeleteService service(UserPhotoService::Instance(), manager::UserManager::Instance());
  return service;
}

PhotoDeleteService::PhotoDeleteService(UserPhotoService& userPhotos, manager::UserManager& users)
    : userPhotos_(userPhotos), users_(users) {}

void PhotoDeleteService::deletePhoto(int64_t userId, uint32_t nasUid, bool liveVideo,
                                     const entity::Photo& photo) const {
  // Asked once, before anything changes; the answer fixes both whose rows are collected and
  // whether thumbnails, file and photo row go.
  const bool writable = hasFileWriteAccess(nasUid, photo.FilePath);
  std::vector<entity::UserPhoto> rows;
  if (writable) {
    rows = dao::UserPhotoDao.ListByPhotoId(photo.Id);
    if (liveVideo) Append(rows, dao::UserPhotoDao.ListByLiveVideoId(photo.Id));
  } else {
    rows = dao::UserPhotoDao.FindSelfUserPhotosByPhotoId(photo.Id, userId);
    if (liveVideo) Append(rows, dao::UserPhotoDao.ListSelfUserPhotosByLiveVideoId(photo.Id, userId));
  }
  userPhotos_.deleteUserPhotos(rows);
  if (!writable) {
    SendDeleted(rows);
    return;
  }
  PhotoService::deleteThumbs(photo.UUID);
  PhotoRowLocks held(photo);
  if (!HoldsPath(userId, photo.FilePath)) (void)fileutil::Remove(photo.FilePath, "deletePhoto");
  dao::PhotoDao.DeleteById(photo.Id);
  SendDeleted(rows);
}

void PhotoDeleteService::systemDeletePhoto(bool liveVideo, const entity::Photo& photo) const {
  std::vector<entity::UserPhoto> rows = dao::UserPhotoDao.ListByPhotoId(photo.Id);
  if (liveVideo) Append(rows, dao::UserPhotoDao.ListByLiveVideoId(photo.Id));
  userPhotos_.deleteUserPhotos(rows);
  PhotoService::deleteThumbs(photo.UUID);
  PhotoRowLocks held(photo);
  // Take removed rows of users 7 and 9: if 7 holds no other entry of the path but 9 does, the file
  // stays. Without rows nobody is asked and the file goes.
  bool stillHeld = false;
  for (const entity::UserPhoto& r : rows) {
    if (HoldsPath(r.UserId, photo.FilePath)) {
      stillHeld = true;
      break;
    }
  }
  if (!stillHeld) (void)fileutil::Remove(photo.FilePath, "systemDeletePhoto");
  dao::PhotoDao.DeleteById(photo.Id);
  SendDeleted(rows);
}

void PhotoDeleteService::deletePhotoDBByPath(const std::string& path) const {
  std::optional<entity::Photo> photo = dao::SelectPhotoByPath(path);
  if (!photo) return;
  std::vector<entity::UserPhoto> rows = dao::UserPhotoDao.ListByPhotoId(photo->Id);
  userPhotos_.deleteUserPhotos(rows);
  PhotoService::deleteThumbs(photo->UUID);
  PhotoRowLocks held(*photo);
  // A failed status becomes an exception, as the method returns none. The photo row is then still
  // there, while the user photos and thumbnails are already gone.
  if (hubmodel::Status st = dao::recycleBin.DeleteByPhotoId(photo->Id); !st) throw st.error();
  dao::PhotoDao.DeleteById(photo->Id);
  SendDeleted(rows);
}

hubmodel::Status PhotoDeleteService::BatchRemove(int64_t userId, std::span<const int64_t> ids) const {
  std::vector<entity::UserPhoto> rows = dao::UserPhotoDao.ListByIds(ids);
  if (rows.empty()) {
    if (ids.size() == 1) return hubmodel::Fail(bizerror::ErrNotFound);
    return {};
  }
  // Sets, so a photo shared by several entries is deleted once: entries (photo 5, video 8), (5,
  // none) and (6, 8) give photos 5 and 6 and video 8.
  std::set<int64_t> photoIds, liveIds;
  for (const entity::UserPhoto& r : rows) {
    if (r.UserId != userId) return hubmodel::Fail(bizerror::ErrForbidden);
    photoIds.insert(r.PhotoId);
    if (r.LiveVideoId != 0) liveIds.insert(r.LiveVideoId);
  }
  std::optional<entity::User> user = users_.GetUserById(userId);
  if (!user) return hubmodel::Fail(bizerror::ErrNasUserNotExist);
  const std::vector<int64_t> stills(photoIds.begin(), photoIds.end());
  const std::vector<int64_t> videos(liveIds.begin(), liveIds.end());
  const std::vector<entity::Photo> stillRows = dao::PhotoDao.ListPhotoDetailByIds(stills);
  const std::vector<entity::Photo> videoRows =
      videos.empty() ? std::vector<entity::Photo>{} : dao::PhotoDao.ListPhotoDetailByIds(videos);
  for (const entity::Photo& p : stillRows) deletePhoto(userId, user->NasUid, false, p);
  for (const entity::Photo& p : videoRows) deletePhoto(userId, user->NasUid, true, p);
  // Entries whose photo row was not found above were never passed to deletePhoto; removing by id
  // covers them too.
  userPhotos_.deleteUserPhotos(userId, ids);
  return {};
}

}  // namespace service
