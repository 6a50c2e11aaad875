#pragma once
// The duplicate groups (photo.db table "repeat_photo"): the members of each
// group of a user's duplicate photos, with the one the user keeps (column
// `keeped`: 1 keep, 0 not).
//
// A stateless store with one process-wide constant object, `RepeatPhotoDao`
// (see file_task.h for the form); safe from any thread. Statements run on the
// plain photo handle. Every operation raises: it throws the database error
// as a hubmodel::Error. A missing row is no error. An empty id list matches
// nothing. The reads fill only the columns they name.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/storage/entity/repeat_photo.h"

namespace dao {

class RepeatPhotoStore {
 public:
  // Inserts in statements of 1000 rows; the records hold their new ids.
  void CreateInBatch(std::span<entity::RepeatPhoto> rows) const;
  // UserPhotoId, GroupId and Keeped of the user's rows.
  std::vector<entity::RepeatPhoto> ListByUserId(int64_t userId) const;
  // The user's group numbers, each once.
  std::vector<int64_t> ListUserGroupIds(int64_t userId) const;
  // UserPhotoId, GroupId and Keeped of the group's members.
  std::vector<entity::RepeatPhoto> ListByUserIdGroupId(int64_t userId, int64_t groupId) const;
  std::vector<entity::RepeatPhoto> ListByUserIdGroupIds(int64_t userId, std::span<const int64_t> groupIds) const;
  // UserId, GroupId, Keeped and UserPhotoId of the rows of the user photos.
  std::vector<entity::RepeatPhoto> ListByUserPhotoIds(std::span<const int64_t> userPhotoIds) const;
  // UserId, GroupId and Keeped of the user photo's row.
  std::optional<entity::RepeatPhoto> SelectByUserPhotoId(int64_t userPhotoId) const;
  // UserPhotoId and Keeped of a member of the group with that keep flag.
  std::optional<entity::RepeatPhoto> SelectByUserIdGroupIdKeeped(int64_t userId, int64_t groupId,
                                                                 int64_t keeped) const;
  int64_t CountByUserIdGroupId(int64_t userId, int64_t groupId) const;
  void UpdateKeepedByUserPhotoId(int64_t userPhotoId, int64_t keeped) const;
  void DeleteByUserIdGroupId(int64_t userId, int64_t groupId) const;
  void DeleteByUserId(int64_t userId) const;
  // Deletes in consecutive slices of 600 ids; the first failing slice ends
  // the call with its error (the slices before it stay deleted).
  void DeleteByUserPhotoIds(std::span<const int64_t> userPhotoIds) const;
};

inline constexpr RepeatPhotoStore RepeatPhotoDao{};

}  // namespace dao
