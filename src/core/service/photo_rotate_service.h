#pragma once
// Users turn their photos by quarter turns, and the photo detail view reads
// a photo file's tags and rotation.
//
// A file whose format carries the turn (common::RotatableFileTypes()) is
// itself turned and everything derived from it rebuilt under a new
// thumbnail name; a raw or TIFF file (common::ThumbRotateFileTypes()) stays
// as it is and only its thumbnails are made anew, turned, while the photo's
// angle records the turn. Either way the face boxes of the user photo turn
// with it and the old thumbnail set goes once the row names the new one.
//
// Stateless; safe from any thread. A turn holds the photo's lock
// (locks::PhotoLock) from after every check to its end, and takes no other
// lock: callers may hold path locks but not that photo's lock. The new file
// hash and modification time are stored before the lock goes, so the file
// monitor's echo of the write finds the row already matching the file.
// Reads take no lock. Database reads raise (throw the hubmodel::Error) as
// the data-access layer does.

#include <cstdint>

#include "core/storage/entity/photo.h"
#include "exifdriver/exiftool.h"
#include "hubmodel/error.h"

namespace manager {
class UserManager;
}

namespace service {

class FaceService;
class PhotoService;

class PhotoRotateService {
 public:
  // The process-wide service.
  static PhotoRotateService& Instance();
  // The collaborators must outlive the service.
  PhotoRotateService(PhotoService& photos, FaceService& faces, manager::UserManager& users);

  // Turns library user `userId`'s user photo `userPhotoId` by `angle`
  // counter-clockwise degrees (90, 180, 270). Business errors, all before
  // anything changes: 404 "图片不存在" (no such user photo or photo row),
  // 403 "无权限操作" (another user's, or the platform account may not write
  // the file), 4012 "该文件格式不支持编辑" (a live photo, a type in neither
  // set, a raw file that can have no thumbnails), 404 "not found" (a raw
  // file without its "m" thumbnail). After a change: 4000 "something wrong"
  // when the file could not be turned or read, the row could not be updated
  // or a turned thumbnail could not be made (the old thumbnails stay and the
  // row names them). Errors of the file times, hash, copy, tag rewrite and
  // face turn are returned as they are; a failed face turn leaves the file
  // turned and the row as it was (source turn) or naming the new set
  // (thumbnail turn).
  hubmodel::Status Rotate(int64_t userId, int64_t userPhotoId, int angle) const;

  // Every tag of the file of the user's user photo, as ExifTool prints it,
  // also for a user photo in the recycle bin. 404 "图片不存在" when it is in
  // neither place or the file has no tags, 403 "无权限操作" for another
  // user's; the metadata read's error as it is.
  hubmodel::Result<exifdriver::FileMetadata> GetExifInfo(int64_t userId, int64_t userPhotoId) const;

  // The rotation (0, 90, 180, 270, counter-clockwise) of the file's
  // Orientation or Rotation tag (exif::getRotation); errors as GetExifInfo.
  hubmodel::Result<int> GetRotation(int64_t userId, int64_t userPhotoId) const;

 private:
  hubmodel::Status rotateSource(int64_t userPhotoId, const entity::Photo& photo, int angle) const;
  hubmodel::Status rotateThumbnail(int64_t userPhotoId, const entity::Photo& photo, int angle) const;

  PhotoService& photos_;
  FaceService& faces_;
  manager::UserManager& users_;
};

}  // namespace service
