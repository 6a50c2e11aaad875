#pragma once
// Taking a photo out of the library for good: its user photos (every user's
// or the caller's only) with what hangs on them, its thumbnails, its media
// file and its photo row, for the three callers that remove photos (a
// user's permanent deletion, the recycle bin's purge, the file manager's
// move over an indexed file), and the user's permanent deletion of entries
// built on it.
//
// Stateless; safe from any thread. Where a photo row is removed, the
// user-photo rows and the thumbnails go first; then the photo's lock
// (locks::PhotoLock) and, for a photo with a content identifier, its
// live-photo lock (locks::LivePhotoLock) are taken in that order, held over
// the decision on the file, its removal, the photo row and the messages, and
// released in reverse order. The caller may hold path locks but neither of
// these, nor an open photo.db transaction.
//
// A user photo is removed with its face-task log rows, album and tag links,
// its user's tags left on no photo, and then its row; each removed user
// photo gets one user-photo-deleted message (user, photo, user photo), sent
// before the operation returns, possibly waiting while the change stream is
// full. Database failures raise (throw the hubmodel::Error) where they
// happen; a media file that cannot be removed is logged and the photo row
// goes all the same.

#include <cstdint>
#include <span>
#include <string>

#include "core/storage/entity/photo.h"
#include "hubmodel/error.h"

namespace manager {
class UserManager;
}

namespace service {

class UserPhotoService;

class PhotoDeleteService {
 public:
  // The process-wide service.
  static PhotoDeleteService& Instance();
  // The collaborators must outlive the service.
  PhotoDeleteService(UserPhotoService& userPhotos, manager::UserManager& users);

  // Library user `userId` (platform user `nasUid`) deletes `photo` (the
  // whole row). When the platform user may write the file: every user's
  // user photos of it (with `liveVideo`, also those showing it as their
  // live video), its thumbnails, the file unless the user still holds
  // another user photo of that path, and the photo row. Otherwise only the
  // user's own user photos; the file, thumbnails and row stay.
  void deletePhoto(int64_t userId, uint32_t nasUid, bool liveVideo, const entity::Photo& photo) const;

  // As deletePhoto with write access, for every user, without asking: the
  // file is kept only while one of the removed user photos' users still
  // holds a user photo of that path.
  void systemDeletePhoto(bool liveVideo, const entity::Photo& photo) const;

  // Removes the record of the photo stored at `path` (every user's user
  // photos, its thumbnails, its recycle-bin rows and its photo row) and
  // leaves the file. A path without a record does nothing.
  void deletePhotoDBByPath(const std::string& path) const;

  // Library user `userId` deletes the user photos `ids` for good (no
  // recycle bin): each photo and each paired live video with deletePhoto,
  // then what is left of the entries (UserPhotoService::deleteUserPhotos by
  // id, one more deleted message per id). Errors, nothing changed: 403
  // "forbidden" when one of them is another user's; 404 "not found" when the
  // single id given does not exist; 4035 "nas user not exist" for a user
  // without a row. Several ids of which none exists succeed without change.
  hubmodel::Status BatchRemove(int64_t userId, std::span<const int64_t> ids) const;

 private:
  UserPhotoService& userPhotos_;
  manager::UserManager& users_;
};

}  // namespace service
