#pragma once
// The smart categories recognition gave the user photos, with their vector
// distance (photo.db table "user_photo_category"; one row per user photo and
// category; a smaller distance is closer).
//
// A stateless store with one process-wide constant object,
// `UserPhotoCategoryDao` (see file_task.h for the form); safe from any
// thread. Every operation raises (throws the database's hubmodel::Error); a
// missing row is never such an error. Rows of user photos that no longer
// exist do not count in the statistics.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/bo/stat.h"
#include "core/storage/entity/tag.h"

namespace dao {

class UserPhotoCategoryStore {
 public:
  // Inserts the records; one that conflicts with a stored row (its id, or
  // its user photo and category) is skipped and the stored row stays as it
  // is. Zero time stamps become now (seconds).
  void CreateInBatch(std::span<const entity::UserPhotoCategory> recs) const;
  // Deletes every row of the user.
  void DeleteByUserId(int64_t userId) const;
  // Up to `limit` user photos of the user's category, closest first.
  std::vector<int64_t> ListUserPhotoIdsByUserIdCategoryName(int64_t userId, std::string_view categoryName,
                                                            int64_t limit) const;
  // Per category of the user: its count, most frequent first.
  std::vector<bo::UserPhotoCategoryStat> StatUserCategoryByUserId(int64_t userId) const;
  // Per category of that main category: its count and closest user photo.
  std::vector<bo::UserPhotoCategoryStat> StatUserCategoryByUserIdMainCategory(int64_t userId,
                                                                              std::string_view mainCategory) const;
};

inline constexpr UserPhotoCategoryStore UserPhotoCategoryDao{};

}  // namespace dao
