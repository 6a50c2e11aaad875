#pragma once
// The photo row of a media file on a library volume (photo.db "photo", one
// row per path, shared by every user whose library holds the file): deciding
// whether the library takes the file, building and inserting its row, and
// making its four thumbnails ("m" 1280, "s" 240, "xs" 180, "xxs" 60 on the
// shorter side, under common::GetThumbPath of the row's uuid).
//
// has_thumbnail: -1 pending, 0 impossible (never tried again by
// GenerateThumbnail), 1 made ("m" exists; for a GIF, which has no "m", "s").
//
// Stateless; every operation may run on any thread. No operation takes a
// path lock: the callers on the new-file roads hold locks::FileNameLock of
// the path around Save (and GenerateThumbnail). Database failures of the
// reads raise (throw the hubmodel::Error), as the data-access layer does.
// Thumbnail work runs in the calling thread; the generator chain limits
// conversions with its permits. Thumbnail files are written under a
// temporary name beside their final one and renamed into place, so a
// thumbnail path never holds part of a picture.

#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/entity/photo.h"
#include "core/util/exif/exif.h"
#include "core/util/image/image.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubmodel/error.h"

namespace service {

class UserPhotoService;

class PhotoService {
 public:
  // The process-wide service.
  static PhotoService& Instance();
  // `userPhotos` must outlive the service.
  explicit PhotoService(UserPhotoService& userPhotos);

  // The row of `path`, built and inserted when there is none. An existing
  // row is returned unchanged, even when the file changed since. Errors as
  // BuildPreparePhoto and SavePreparePhoto.
  hubmodel::Result<entity::Photo> Save(const std::string& path) const;

  struct Prepared {
    entity::Photo photo;  // id 0 when built here
    // The metadata's modification date-time; none for an existing row.
    std::optional<sdatetime::StrDateTime> modDateTime;
  };
  // The row of `path` built from its metadata, hash, modification time and
  // motion kind, not stored; the existing row when the path has one. A file
  // the library does not take (no or unsupported extension, unreadable
  // metadata or container, a metadata type outside the supported ones) is
  // the business error 4012; a failing hash or motion check is returned.
  hubmodel::Result<Prepared> BuildPreparePhoto(const std::string& path) const;
  // Inserts `photo` (original_hash = file_hash) and sets its id. A stale row
  // holding the path is removed (cleanInvalidPhoto) and the insert tried once
  // more. With both coordinates the place lookup starts in the background.
  // Returns the insert's error.
  hubmodel::Status SavePreparePhoto(entity::Photo& photo) const;
  // Moves the row to `newPath` (folder, name and path); failures are logged.
  void UpdateFilePath(int64_t photoId, const std::string& newPath) const;

  // Makes the thumbnails of the photo unless has_thumbnail is 0 or 1. A
  // missing row does nothing. Failures are logged; has_thumbnail tells the
  // outcome when the call returns.
  void GenerateThumbnail(int64_t photoId) const;
  // Makes them whatever has_thumbnail holds.
  void ForceGenerateThumbnail(int64_t photoId) const;
  // ForceGenerateThumbnail of the user photo's photo; a missing user photo
  // does nothing.
  void ForceGenerateThumbnailByUserPhotoId(int64_t userPhotoId) const;

  // Removes the stale row `photo` that blocks an insert of its path: half
  // of a live pair through UserPhotoService::handleLivePhotoDelete under the
  // identifier's lock (thumbnails kept); any other row with its user photos
  // (and their links), its thumbnails and itself, the deleted messages (user,
  // photo id 0, user photo id) sent in the background. The caller may hold
  // the path's lock.
  void cleanInvalidPhoto(const entity::Photo& photo) const;
  // Removes the four thumbnail files of `uuid`; failures are logged and never
  // stop the others.
  static void deleteThumbs(const std::string& uuid);

 private:
  void generateThumbnail(const entity::Photo& photo) const;

  UserPhotoService& userPhotos_;
};

// One updated message (user, photo, user photo, `source`) per user photo of
// the photo, every user's.
void sendPhotoUpdatedMsgByPhotoId(int64_t photoId, int64_t source);
// The same for every photo at `path` or below it.
void sendPhotoUpdatedMsgByFilePath(const std::string& path, int64_t source);

// The "m" thumbnail of the live-photo container at `path` from its still
// picture (unpacked under the name `uuid`). A container that is no live photo
// is common::ErrNotSupportedYet(); other errors are logged and returned.
hubmodel::Result<image::ThumbResp> generateLivpThumbnail(const std::string& path, const std::string& mPath,
                                                         const std::string& uuid);
// The metadata of the still picture of the container at `path`.
hubmodel::Result<exif::ExIf> getLivpExIf(const std::string& path, const std::string& uuid);

}  // namespace service
