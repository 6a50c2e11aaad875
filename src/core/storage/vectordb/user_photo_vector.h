#pragma once
// The photo vectors of each user (1024 values a vector, L2 distance), split
// into shard tables "user_photo_vector_<user id>_<shard>". A user photo's
// rows live in shard (user photo id modulo the shard count); the shard
// count is app.vectordb.user_photo_shard, read at the store's first use and
// kept (0 or less, or unset, means 1). The user's "shard list" is its shard
// tables in shard order; building it makes any missing table with its
// indexes. A row without a vector is a placeholder: the photo was handled
// and has none.
//
// `UserPhotoVectorDao` is the process-wide object; a test may make its own
// store to read another shard count. Safe from any thread. Every operation
// takes the handle from GetDB (starting the server when needed) and raises
// (throws hubmodel::Error) any failure, an unreachable server included. The
// searches are exact scans over the whole table.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/bo/user_photo_vector_stat.h"
#include "core/storage/vectordb/entity.h"

namespace vectordb {

class UserPhotoVectorStore {
 public:
  // The shard count (read once).
  int64_t ShardCount() const;
  // The shard table of a user photo.
  std::string ShardTable(int64_t user_id, int64_t user_photo_id) const;

  // Non-NULL rows of the photo.
  int64_t CountNotNullByUserPhotoId(int64_t user_id, int64_t user_photo_id) const;
  // One row per entry of `vectors` for the photo, in one statement; nullopt
  // is a NULL placeholder. Every vector must have 1024 finite values,
  // checked before anything is sent.
  void CreateInBatch(int64_t user_id, int64_t user_photo_id,
                     std::span<const std::optional<std::vector<float>>> vectors) const;
  // The rows of `items` (user photo id and vector or none; Id is ignored),
  // grouped by shard table in shard order, 1000 rows a statement. Vectors are
  // checked first, as above.
  void CreateWithItems(int64_t user_id, std::span<const UserPhotoVectorEntity> items) const;
  // Deletes every row of `user_photo_ids`, shard table by shard table.
  void DeleteInBatch(int64_t user_id, std::span<const int64_t> user_photo_ids) const;
  // Deletes the rows of `ids` from the photo's shard table; nothing when the
  // table does not exist (it is not made).
  void DeleteByUserIdUserPhotoIdIds(int64_t user_id, int64_t user_photo_id, std::span<const int64_t> ids) const;
  // Row ids of the photo's placeholders; empty when the table does not exist
  // (it is not made).
  std::vector<int64_t> ListUserPhotoNullVectorIds(int64_t user_id, int64_t user_photo_id) const;
  // Empties every table of the shard list; the tables stay.
  void DeleteByUserId(int64_t user_id) const;
  // The distinct user photo ids between `first` and `last` (inclusive) that
  // have rows, per shard table in shard order, concatenated.
  std::vector<int64_t> ListExistsUserPhotoIdsByRange(int64_t user_id, int64_t first, int64_t last) const;
  // A row with a vector, from the first shard table that has one; nullopt
  // when none has.
  std::optional<UserPhotoVectorEntity> SelectFirstNotNull(int64_t user_id) const;
  // A record holding only a vector of the photo; nullopt when it has none or
  // its table does not exist (it is not made).
  std::optional<UserPhotoVectorEntity> SelectFirstNotNullByUserPhotoId(int64_t user_id, int64_t user_photo_id) const;
  // Photos with a vector closer than `threshold` to `query` (1024 finite
  // values, else raises), each with its smallest distance, nearest first.
  // Each shard table gives at most `limit`; with more than one shard the
  // merged list is sorted by distance and cut to `limit`.
  std::vector<Item> Search(int64_t user_id, std::span<const float> query, int64_t limit, double threshold) const;
  // Photos with a vector closer than `threshold`: at most `limit` per shard
  // table, in no particular order, concatenated in shard order without a
  // further cut.
  std::vector<int64_t> SearchUserPhotoIds(int64_t user_id, std::span<const float> query, int64_t limit,
                                          double threshold) const;
  // Other photos within `threshold` of one vector of `user_photo_id` (taken
  // from its shard table), nearest first; at most `limit` per shard table,
  // merged and cut to `limit` as in Search. Empty when the photo has no
  // vector.
  std::vector<int64_t> SearchSimilarByUserPhotoId(int64_t user_id, int64_t user_photo_id, int64_t limit,
                                                  double threshold) const;
  // The row counts of `user_photo_ids` (IsNullCount stays 0), per fragment of
  // 2000 ids and per shard table, concatenated; with several fragments a
  // failing one is logged and adds nothing.
  std::vector<bo::UserPhotoVectorStat> StatUserPhotoIdsVectorCount(int64_t user_id,
                                                                   std::span<const int64_t> user_photo_ids) const;
  // Photos with at least one placeholder and at least `min_count` rows: their
  // row and placeholder counts, per shard table, concatenated.
  std::vector<bo::UserPhotoVectorStat> StatUserNullVectorByUserId(int64_t user_id, int64_t min_count) const;

 private:
  int64_t ShardOf(int64_t user_photo_id) const;
  std::vector<std::string> ShardList(int64_t user_id) const;

  mutable std::once_flag shard_once_;
  mutable int64_t shards_ = 1;
};

inline UserPhotoVectorStore UserPhotoVectorDao;

}  // namespace vectordb
