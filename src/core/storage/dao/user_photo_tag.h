#pragma once
// Which user photo carries which tag (photo.db table "user_photo_tag"; one
// link per user photo and tag).
//
// A stateless store with one process-wide constant object, `UserPhotoTagDao`
// (see file_task.h for the form); safe from any thread. Lists of any length
// are cut into fragments (concurrency.h): with two or more, a failing read
// fragment is logged and adds nothing, a failing write fragment is thrown
// (a hubmodel::Error) after every fragment ran; a list that fits one
// fragment throws its database error directly.

#include <cstdint>
#include <span>
#include <vector>

#include "core/storage/dao/concurrency.h"
#include "core/storage/entity/tag.h"

namespace dao {

class UserPhotoTagStore {
 public:
  // Id, UserPhotoId and TagId of the links of those user photos; a failing
  // fragment's error is returned with the rows of the others.
  QueryResult<entity::UserPhotoTag> ListByUserPhotoIds(std::span<const int64_t> userPhotoIds) const;
  // Whole links of those tags.
  std::vector<entity::UserPhotoTag> ListByTagIds(std::span<const int64_t> tagIds) const;
  // Id, TagId and UserPhotoId of the links between those tags and those
  // user photos (fragments cut over the user photos).
  std::vector<entity::UserPhotoTag> ListByTagIdsUserPhotoIds(std::span<const int64_t> tagIds,
                                                             std::span<const int64_t> userPhotoIds) const;
  // Inserts the links, each fragment stamped with one common now (ms).
  void BatchInsert(std::span<const entity::UserPhotoTag> links) const;
  // Saves the links as they are, under their own ids (a restore).
  void BatchRecover(std::span<const entity::UserPhotoTag> links) const;
  // Deletes the links with those ids, or every link of those user photos.
  void BatchDeleteByIds(std::span<const int64_t> ids) const;
  void DeleteByUserPhotoIds(std::span<const int64_t> userPhotoIds) const;
};

inline constexpr UserPhotoTagStore UserPhotoTagDao{};

}  // namespace dao
