#pragma once
// What the library's indexing asks of the recycle bin: whether a photo lies
// in it, which of a set of photos no bin entry holds, and the user photos
// its entries keep for photos or by their own id; and the nightly purge of
// entries older than 30 days.
//
// A stateless object, `recycleBin`; safe from any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "core/model/bo/user_photo.h"
#include "core/storage/entity/user_photo.h"
#include "hubmodel/error.h"

namespace service {

// The answer of GetUserPhotoEntityByPhotoIds when no entry holds the photos:
// the business error 404 "user photo not found". Test with
// err.Is(ErrUserPhotoNotFound()).
const hubmodel::Error& ErrUserPhotoNotFound();

class RecycleBinService {
 public:
  // True when an entry of any user holds the photo as still or paired
  // video. A database error is logged and counts as false.
  bool isTrashPhoto(int64_t photoId) const;
  // The ids, in the order given, that no entry holds as still or paired
  // video (1500 ids per query); the first database error is returned.
  hubmodel::Result<std::vector<int64_t>> GetTrueDeletePhotoIds(std::span<const int64_t> photoIds) const;
  // The user photos kept in the snapshots of the entries holding any of the
  // photos as still or paired video, one per entry, in the store's order.
  // Errors: none found is ErrUserPhotoNotFound(); a snapshot that does not
  // decode gives its error; the database's error.
  hubmodel::Result<std::vector<entity::UserPhoto>> GetUserPhotoEntityByPhotoIds(
      std::span<const int64_t> photoIds) const;
  // The user photo `userPhotoId` that lies in the bin, rebuilt from its
  // entry's snapshot and joined with its photo row (SupplementBo). Errors:
  // no entry, or no photo row for it, is ErrUserPhotoNotFound(); a snapshot
  // that does not decode gives its error; the database's error.
  hubmodel::Result<bo::UserPhoto> GetUserPhotoBo(int64_t userPhotoId) const;

  // The purge: for every local user, in the order read, the entries deleted
  // at or before local midnight of the day 30 days before hubtime::SystemNow
  // go through SystemRemove in pages of 1000 (newest first, each page read
  // from the start, since the one before is gone), each page logged at info
  // level "RecycleBin CleanUpTask user:%d, start:%d, limit:%d, upIds:%v". A
  // failing read ("RecycleBin ListExpireUserPhotoIdsTrash err:%v") or removal
  // ("SystemRemove err:%v") tries the same page again, three times at most
  // in a row, then goes on with the next user. Never throws: a failure to
  // list the users is logged "RecycleBin CleanUpTask err:%v".
  void CleanUpTask() const;

  // Removes the entries of the user photos `userPhotoIds` for good, without
  // any access test: PhotoDeleteService::systemDeletePhoto for each of their
  // photos, then for each paired video (as a live video), then the entries
  // themselves (a failure logged "SystemRemove DeleteByUserPhotoIds err:%v").
  // Ids without an entry are ignored. Errors: the first database error (the
  // photos removed before it stay removed).
  hubmodel::Status SystemRemove(std::span<const int64_t> userPhotoIds) const;
};

inline constexpr RecycleBinService recycleBin{};

}  // namespace service
