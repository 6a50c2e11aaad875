#pragma once
// The photo records of the file manager's results: the rows of a copied
// file for every user whose library folder holds it, the rows of a copied
// folder for the user who copied it, and the removal of the records (photo
// rows, user photos and what hangs on them) of files that went away.
//
// Stateless; safe from any thread. Runs on a file task's worker and takes no
// lock itself: the record builder and the user-photo creation take theirs
// (the photo and live-photo locks), so the caller may hold the path locks of
// its operation but no photo or live-photo lock, nor an open photo.db
// transaction. Database failures of the reads raise (throw the
// hubmodel::Error), as the data-access layer does.
//
// Sends: the user-photo creation's messages and one user-photo-created
// message per user photo made here; one user-photo-deleted message per user
// photo removed. All before the operation returns.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>

#include "core/storage/entity/photo.h"
#include "hubmodel/error.h"

namespace service {

class PhotoService;
class UserPhotoService;

class PhotoRecords {
 public:
  // The process-wide service.
  static PhotoRecords& Instance();
  // The collaborators must outlive the service.
  PhotoRecords(PhotoService& photos, UserPhotoService& userPhotos);

  // The photo row of the file at `path`: the existing row unless
  // `overwrite`, in which case that row is removed with what hangs on it
  // (PhotoService::cleanInvalidPhoto) and a new one is built from the file.
  // Errors as PhotoService::BuildPreparePhoto and SavePreparePhoto: a file
  // the library does not take is the business error 4012.
  hubmodel::Result<entity::Photo> savePhoto(const std::string& path, bool overwrite) const;

  // Indexes the copied file at `path`: its photo row (savePhoto), then for
  // each user whose library folder holds it a user photo (source "monitor",
  // dated by the file's modification time), its thumbnails and a
  // user-photo-created message. Errors: savePhoto's, or the status read of
  // the file (a missing file first has the records at and below `path`
  // removed). A user whose creation fails is logged and passed over.
  hubmodel::Status newPhotoByPath(const std::string& path, bool overwrite) const;

  // Indexes the copied folder `dir` for library user `userId` (platform user
  // `nasUid`): every media file below it, links followed, gets its photo row
  // and the user's user photo (source "folder", favourites of an Apple
  // Photos library's originals marked), their thumbnails and a
  // user-photo-created message; nothing inside an Apple Photos library's
  // "resources" is indexed. Records keep the path as given (`dir`, not its
  // resolved form). What a link leads to outside the resolved folder is
  // indexed only when `nasUid` may read it. After a complete walk the records
  // at or below `dir` of files not met are removed (the removal sequence,
  // with `ctx`); after a failed walk nothing is removed and the walk's error
  // is returned. Files that cannot be saved are logged and passed over.
  // `ctx` is handed to the user-photo creation; a stop requested there fails
  // only those creations.
  hubmodel::Status findNewPhotoByScanDir(std::stop_token ctx, int64_t userId, uint32_t nasUid,
                                         const std::string& dir) const;

  // Removes the records of the photos `photoIds`: their user photos with
  // face-task logs, album and tag links; the live-video links of other user
  // photos to them; the photo rows. Sends one user-photo-deleted message per
  // removed user photo. Touches no file, thumbnail or tag. Never fails:
  // chunk failures are logged and the sequence goes on.
  void deleteByPhotoIds(std::span<const int64_t> photoIds) const;
  // The same for the photo recorded at `path` and every photo below it
  // (whole path components: /a/b does not take /a/bc).
  void deleteByPhotoDir(const std::string& path) const;

 private:
  void removeRecords(std::stop_token ctx, std::span<const int64_t> photoIds) const;

  PhotoService& photos_;
  UserPhotoService& userPhotos_;
};

}  // namespace service
