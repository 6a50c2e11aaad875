#pragma once
// What the library's indexing asks of the recycle bin: whether a photo lies
// in it, which of a set of photos no bin entry holds, and the user photos
// its entries keep for photos or by their own id.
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
};

inline constexpr RecycleBinService recycleBin{};

}  // namespace service
