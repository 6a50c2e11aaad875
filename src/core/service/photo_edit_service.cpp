#include "core/service/photo_edit_service.h"

#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "core/locks/locks.h"
#include "core/manager/user_manager.h"
#include "core/mq/producer/producer.h"
#include "core/service/path_access.h"
#include "core/storage/dao/context.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/exif/exif.h"
#include "core/util/exif/pool.h"
#include "core/util/image/image.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {
namespace {

namespace bizerror = hubmodel::bizerror;

hubmodel::Result<sdatetime::StrDateTime> ParseDateTime(std::string_view text) {
  auto parsed = sdatetime::Of(text);
  if (!parsed) return hubmodel::Fail(bizerror::BadRequest("invalid datetime"));
  return parsed;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

PhotoDateTimeService& PhotoDateTimeService::Instance() {
  static PhotoDateTimeService service(manager::UserManager::Instance());
  return service;
}

PhotoDateTimeService::PhotoDateTimeService(manager::UserManager& users) : users_(users) {}

hubmodel::Result<uint32_t> PhotoDateTimeService::nasUidOf(int64_t userId) const {
  std::optional<entity::User> user = users_.GetUserById(userId);
  // Without a platform account there is nobody the file store lets write.
  if (!user) return hubmodel::Fail(bizerror::ErrForbidden);
  return user->NasUid;
}

hubmodel::Status PhotoDateTimeService::Modify(int64_t userId, int64_t userPhotoId, std::string_view dateTime) const {
  auto dt = ParseDateTime(dateTime);
  if (!dt) return hubmodel::Fail(dt.error());
  std::optional<entity::UserPhoto> up = dao::UserPhotoDao.SelectById(userPhotoId);
  if (!up) return hubmodel::Fail(bizerror::ErrNotFound);
  if (up->UserId != userId) return hubmodel::Fail(bizerror::ErrForbidden);
  auto nasUid = nasUidOf(userId);
  if (!nasUid) return hubmodel::Fail(nasUid.error());
  return modifyPhoto(*nasUid, up->PhotoId, *dt);
}

hubmodel::Status PhotoDateTimeService::BatchModify(int64_t userId, std::span<const int64_t> userPhotoIds,
                                                   std::string_view dateTime) const {
  auto dt = ParseDateTime(dateTime);
  if (!dt) return hubmodel::Fail(dt.error());
  std::vector<entity::UserPhoto> rows = dao::UserPhotoDao.ListByIds(userPhotoIds);
  if (rows.empty()) return hubmodel::Fail(bizerror::ErrNotFound);
  std::vector<int64_t> photoIds;
  std::set<int64_t> seen;
  for (const entity::UserPhoto& r : rows) {
    if (r.UserId != userId) return hubmodel::Fail(bizerror::ErrForbidden);
    if (seen.insert(r.PhotoId).second) photoIds.push_back(r.PhotoId);
  }
  auto nasUid = nasUidOf(userId);
  if (!nasUid) return hubmodel::Fail(nasUid.error());
  hubmodel::Status last;
  for (int64_t photoId : photoIds) {
    if (hubmodel::Status st = modifyPhoto(*nasUid, photoId, *dt); !st) last = st;
  }
  return last;
}

hubmodel::Status PhotoDateTimeService::modifyPhoto(uint32_t nasUid, int64_t photoId,
                                                   const sdatetime::StrDateTime& dateTime) const {
  locks::Guard lock(locks::PhotoLock(photoId));
  // Read under the lock: a turn or edit that held it before changed the row.
  std::optional<entity::Photo> photo = dao::PhotoDao.SelectById(photoId);
  if (!photo) return hubmodel::Fail(bizerror::ErrNotFound);
  if (!hasFileWriteAccess(nasUid, photo->FilePath)) return hubmodel::Fail(bizerror::ErrForbidden);
  if (photo->DateTime == dateTime.Content) return {};

  // One process for the write and the read-back: the read-back then finds
  // it warm, where the pool would lend the one idle longest.
  std::optional<exif::Lease> tool;
  if (hubmodel::Result<exif::Lease> taken = exif::Lease::Take(); taken) {
    tool.emplace(std::move(*taken));
  } else {
    hublog::Errorf("modify photo datetime err: %s, filepath: %s", taken.error(), photo->FilePath);
    return hubmodel::Fail(bizerror::ErrEditFormatNotSupported);
  }
  if (hubmodel::Status st = image::ModifyDateTime(**tool, photo->FilePath, dateTime.Content, photo->FileType); !st) {
    hublog::Errorf("modify photo datetime err: %s, filepath: %s", st.error(), photo->FilePath);
    return hubmodel::Fail(bizerror::ErrEditFormatNotSupported);
  }
  image::FileHashAndModTime now = image::GetFileHashAndModTime(photo->FilePath);
  if (!now.Hash || !now.ModTime) {
    hublog::Errorf("GetFileHashAndModTime err: %s, filepath: %s",
                   now.Hash ? hubmodel::Error("no modification time") : now.Hash.error(), photo->FilePath);
    return hubmodel::Fail(bizerror::ErrEditFormatNotSupported);
  }
  // The modification time is stored with an unchanged hash too: the file
  // monitor's echo of the write would otherwise take it as a new time.
  const int64_t modTime = UnixSeconds(*now.ModTime);
  dao::PhotoColumns photoColumns;
  if (!now.Hash->empty() && (*now.Hash != photo->FileHash || modTime != photo->ModTime)) {
    photoColumns = {{"file_hash", *now.Hash}, {"mod_time", modTime}};
  }

  // Only the date is compared, so only the tags it is read from are asked
  // for: the date GetExIf would give, for less of ExifTool's time.
  hubmodel::Result<std::optional<sdatetime::StrDateTime>> back = exif::GetCaptureDate(**tool, photo->FilePath);
  tool.reset();
  if (!back || !*back || (*back)->Content != dateTime.Content) {
    hublog::Errorf("modify photo datetime read back mismatch, filepath: %s, want: %s, got: %s", photo->FilePath,
                   dateTime.Content, back && *back ? (*back)->Content : std::string());
    // The file changed all the same: the row names it as it is now.
    if (!photoColumns.empty()) {
      if (hubmodel::Status st = dao::PhotoDao.UpdateByIdSelective(photoId, photoColumns); !st) {
        hublog::Errorf("update photo file hash err: %v, photo id: %d", st.error(), photoId);
      }
    }
    return hubmodel::Fail(bizerror::ErrEditFormatNotSupported);
  }
  const sdatetime::StrDateTime& read = **back;
  // The identity and the date in one transaction: one commit, where each
  // commit waits for the journal to reach the disk. Nobody sees the rows in
  // between anyway: the file monitor's echo waits for the photo lock.
  photoColumns["date_time"] = read.Content;
  dao::UserPhotoColumns userDate{{"date_time", read.Content},
                                 {"year", int64_t{read.Year}},
                                 {"month", int64_t{read.Month}},
                                 {"day", int64_t{read.Day}}};
  {
    dao::Context tx = dao::BeginTx();
    if (hubmodel::Status st = dao::PhotoDao.UpdateByIdSelective(tx, photoId, photoColumns); !st) {
      hublog::Errorf("update photo datetime err: %v, photo id: %d", st.error(), photoId);
    }
    if (hubmodel::Status st = dao::UserPhotoDao.UpdateByPhotoIdSelective(tx, photoId, userDate); !st) {
      hublog::Errorf("update user photo datetime err: %v, photo id: %d", st.error(), photoId);
    }
    if (hubmodel::Status st = dao::CommitTx(tx); !st) {
      hublog::Errorf("commit photo datetime err: %v, photo id: %d", st.error(), photoId);
    }
  }
  for (const entity::UserPhoto& r : dao::UserPhotoDao.ListByPhotoId(photoId)) {
    producer::SendPhotoUpdatedMsg(r.UserId, photoId, r.Id);
  }
  return {};
}

}  // namespace service
