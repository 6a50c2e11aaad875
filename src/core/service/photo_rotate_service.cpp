/*
 * Turns a user's picture together with its derived data, and reads the tags of a picture's file.
 * Rotate does the checks, takes the photo's lock and hands the row it reread to rotateSource or
 * rotateThumbnail. Both treat that row as a snapshot of the old state: they draw a fresh uuid,
 * move the database row to it and at the end delete the thumbnails named by the snapshot's uuid.
 * The read side goes through OwnedDetail for the lookup and the owner check.
 */
#include "core/service/photo_rotate_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/data_paths.h"
#include "core/common/file_types.h"
#include "core/locks/locks.h"
#include "core/manager/user_manager.h"
#include "core/model/bo/user_photo.h"
#include "core/model/converter/photo_converter.h"
#include "core/service/face_service.h"
#include "core/service/path_access.h"
#include "core/service/photo_service.h"
#include "core/service/recycle_bin_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/exif/exif.h"
#include "core/util/exif/modify.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/image/image.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubtime/clock.h"
#include "hubutils/uuid/uuid.h"

namespace service {
namespace {

namespace bizerror = hubmodel::bizerror;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kSizes = {image::kSizeM, image::kSizeS, image::kSizeXS, image::kSizeXXS};

const bizerror::BizError& PhotoMissing() {
  static const bizerror::BizError err = bizerror::NotFound("图片不存在");
  return err;
}

// Looks at the entry itself, not at what a link leads to, so a dangling link counts as existing. A
// status error, such as a folder that may not be searched, counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Removes the thumbnails of `uuid` that exist; failures are only logged.
void RemoveThumbs(const std::string& uuid, std::string_view who) {
  for (std::string_view size : kSizes) {
    std::string path = common::GetThumbPath(uuid, size);
    if (Exists(path)) (void)fileutil::Remove(path, who);
  }
}

// Sets access and modification time to the same instant of the hubtime clock. The count is split
// for timespec: 1,700,000,000,250,000,000 ns gives tv_sec 1,700,000,000 and tv_nsec 250,000,000.
hubmodel::Status TouchNow(const std::string& path) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(hubtime::SystemNow().time_since_epoch());
  timespec now{};
  now.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  now.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  const std::array<timespec, 2> times = {now, now};
  if (utimensat(AT_FDCWD, path.c_str(), times.data(), 0) != 0) {
    return hubmodel::Fail(hubmodel::Error("chtimes " + path + ": " + std::strerror(errno)));
  }
  return {};
}

// Rounds down also before 1970: 1.5 s before the epoch gives -2, where a plain duration_cast would
// give -1.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The user photo with its photo, from the library or else the recycle bin,
// when it is the user's.
hubmodel::Result<bo::UserPhoto> OwnedDetail(int64_t userId, int64_t userPhotoId) {
  std::optional<bo::UserPhoto> detail = dao::UserPhotoDao.SelectDetailByUserPhotoId(userPhotoId);
  if (!detail) {
    auto binned = recycleBin.GetUserPhotoBo(userPhotoId);
    if (!binned) {
      hublog::Errorf("GetUserPhotoBo err:%v", binned.error());
      return hubmodel::Fail(PhotoMissing());
    }
    detail = std::move(*binned);
  }
  // Stands after both lookups so that a binned photo gets the same owner check as one in the
  // library.
  if (detail->UserId != userId) return hubmodel::Fail(bizerror::ErrNoPermission);
  return *detail;
}

// Deletes the file at `path` when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (Exists(path_)) (void)fileutil::Remove(path_, "rotateSource");
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

PhotoRotateService& PhotoRotateService::Instance() {
  static PhotoRotateService service(PhotoService::Instance(), FaceService::Instance(), manager::UserManager::Instance());
  return service;
}

PhotoRotateService::PhotoRotateService(PhotoService& photos, FaceService& faces, manager::UserManager& users)
    : photos_(photos), faces_(faces), users_(users) {}

hubmodel::Status PhotoRotateService::Rotate(int64_t userId, int64_t userPhotoId, int angle) const {
  std::optional<entity::UserPhoto> up = dao::UserPhotoDao.SelectById(userPhotoId);
  if (!up) return hubmodel::Fail(PhotoMissing());
  hublog::Debugf("rotate userPhotoId: %d, uid: %d operator:%d angle:%d", userPhotoId, up->UserId, userId, angle);
  if (up->UserId != userId) return hubmodel::Fail(bizerror::ErrNoPermission);
  if (up->IsLive > 0) return hubmodel::Fail(bizerror::ErrEditFormatNotSupported);
  std::optional<entity::Photo> photo = dao::PhotoDao.SelectById(up->PhotoId);
  if (!photo) return hubmodel::Fail(PhotoMissing());
  std::optional<entity::User> user = users_.GetUserById(userId);
  // Asked for the thumbnail turn too, although that one does not write the file at FilePath.
  if (!user || !hasFileWriteAccess(user->NasUid, photo->FilePath)) {
    return hubmodel::Fail(bizerror::ErrNoPermission);
  }
  const bool source = common::RotatableFileTypes().contains(photo->FileType);
  if (!source && !common::ThumbRotateFileTypes().contains(photo->FileType)) {
    return hubmodel::Fail(bizerror::ErrEditFormatNotSupported);
  }

  locks::Guard lock(locks::PhotoLock(photo->Id));
  // Read under the lock: a turn or edit that held it before changed the row
  // (its thumbnail name above all).
  photo = dao::PhotoDao.SelectById(up->PhotoId);
  if (!photo) return hubmodel::Fail(PhotoMissing());
  return source ? rotateSource(userPhotoId, *photo, angle) : rotateThumbnail(userPhotoId, *photo, angle);
}

// Turns the file in place, then brings faces, row and thumbnails into line with it. Until the row
// update each failure returns with the row still naming the old uuid, whose thumbnails this method
// has not touched.
hubmodel::Status PhotoRotateService::rotateSource(int64_t userPhotoId, const entity::Photo& photo, int angle) const {
  const std::string& path = photo.FilePath;
  if (hubmodel::Status st = image::Rotate(path, angle, photo.FileType); !st) {
    hublog::Errorf("rotate source err: %s, source: %s, dest: %s, source file type: %s", st.error(), path, path,
                   photo.FileType);
    return hubmodel::Fail(bizerror::ErrSomethingWrong);
  }
  hubmodel::Result<exif::ExIf> meta = exif::GetExIf(path);
  if (!meta) {
    hublog::Errorf("get exif err: %s, source: %s", meta.error(), path);
    return hubmodel::Fail(bizerror::ErrSomethingWrong);
  }
  const std::string newUuid = hubutils::uuid::NewV4();
  // Must come before the hash and time are read: touching the file afterwards would leave mod_time
  // in the row older than the file's own time.
  if (hubmodel::Status st = TouchNow(path); !st) return st;
  image::FileHashAndModTime now = image::GetFileHashAndModTime(path);
  if (!now.Hash) {
    hublog::Errorf("GetFileHashAndModTime error: %s", now.Hash.error());
    return hubmodel::Fail(now.Hash.error());
  }
  const entity::Photo turned = converter::PhotoConverter::ToEntity(*meta, path, *now.Hash, newUuid);
  if (hubmodel::Status st = faces_.RotateFace(userPhotoId, angle); !st) return st;

  // The columns named here are the ones written; original_hash and angle are not among them. When
  // the file's time could not be read, the clock stands in for it, close to the value TouchNow has
  // just set.
  dao::PhotoColumns columns{{"uuid", newUuid},
                            {"file_hash", *now.Hash},
                            {"width", turned.Width},
                            {"height", turned.Height},
                            {"file_size", turned.FileSize},
                            {"mod_time", UnixSeconds(now.ModTime.value_or(hubtime::SystemNow()))}};
  // The thumbnails follow the row: without it they would be made under the
  // old name and then removed with the old set.
  if (hubmodel::Status st = dao::PhotoDao.UpdateByIdSelective(photo.Id, columns); !st) {
    hublog::Errorf("rotate source update photo err: %v, photo id: %d", st.error(), photo.Id);
    return hubmodel::Fail(bizerror::ErrSomethingWrong);
  }
  // Loads the row again by id and so works under newUuid. The forced call is needed since
  // GenerateThumbnail returns at once for a row whose has_thumbnail is already 1. `photo` still
  // carries the old uuid, which is why the next line removes the old set.
  photos_.ForceGenerateThumbnail(photo.Id);
  RemoveThumbs(photo.UUID, "rotateSource");
  return {};
}

// Builds the turned set from the present medium thumbnail, which already shows earlier turns, so
// `angle` alone is applied to the picture while the row adds up the total. The old set stays in
// place until the row names the new one.
hubmodel::Status PhotoRotateService::rotateThumbnail(int64_t userPhotoId, const entity::Photo& photo,
                                                     int angle) const {
  if (photo.HasThumbnail == 0) return hubmodel::Fail(bizerror::ErrEditFormatNotSupported);
  const std::string newUuid = hubutils::uuid::NewV4();
  const std::string medium = common::GetThumbPath(photo.UUID, image::kSizeM);
  if (!Exists(medium)) return hubmodel::Fail(bizerror::ErrNotFound);
  const std::string temp = medium + "_temp";
  // A copy that failed half-way goes as well.
  RemoveOnExit tempGoes(temp);
  if (hubmodel::Status st = fileutil::CopyFile(medium, temp); !st) return st;
  // Works on the copy because the medium thumbnail must stay as it is in case a later step fails.
  if (hubmodel::Status st = exif::rotateByExif(temp, angle); !st) return st;

  // Only the image service applies the rewritten orientation; the makers
  // after it in the chain would store the picture unturned.
  bool failed = false;
  // Goes on after a failure so that the log names each size that failed; one failure is enough to
  // drop the whole new set below.
  for (std::string_view size : kSizes) {
    auto made = image::imageSrvThumbGenerator(temp, common::GetThumbPath(newUuid, size), "jpeg",
                                              *image::ShorterSide(size));
    if (!made) {
      hublog::Errorf("rotate thumb size %s err: %v", size, made.error());
      failed = true;
    }
  }
  if (failed) {
    hublog::Errorf("rotate thumb err, source: %s, source file type: %s", photo.FilePath, photo.FileType);
    RemoveThumbs(newUuid, "rotateThumbnail");
    return hubmodel::Fail(bizerror::ErrSomethingWrong);
  }
  // Angles add up modulo a full turn: a stored 270 and a turn of 180 make 450, stored as 90. A
  // count of 0 means no row took the new uuid, so nothing would name the new files and they are
  // removed.
  if (dao::PhotoDao.UpdateUUIDAngleById(photo.Id, newUuid, (angle + photo.Angle) % 360) == 0) {
    hublog::Errorf("rotate thumb update photo found no row, photo id: %d", photo.Id);
    RemoveThumbs(newUuid, "rotateThumbnail");
    return hubmodel::Fail(bizerror::ErrSomethingWrong);
  }
  if (hubmodel::Status st = faces_.RotateFace(userPhotoId, angle); !st) return st;
  RemoveThumbs(photo.UUID, "rotateThumbnail");
  return {};
}

hubmodel::Result<exifdriver::FileMetadata> PhotoRotateService::GetExifInfo(int64_t userId,
                                                                           int64_t userPhotoId) const {
  auto detail = OwnedDetail(userId, userPhotoId);
  if (!detail) return hubmodel::Fail(detail.error());
  auto meta = exif::GetOriginalExIf(detail->PhotoFilePath);
  if (!meta) return hubmodel::Fail(meta.error());
  // A value that is not an object, null included, and an object without entries are both answered
  // like a missing photo.
  if (!meta->Fields.is_object() || meta->Fields.empty()) return hubmodel::Fail(PhotoMissing());
  return meta;
}

hubmodel::Result<int> PhotoRotateService::GetRotation(int64_t userId, int64_t userPhotoId) const {
  auto meta = GetExifInfo(userId, userPhotoId);
  if (!meta) return hubmodel::Fail(meta.error());
  return exif::getRotation(*meta);
}

}  // namespace service
