#pragma once
// The recycle bin (photo.db table "recycle_bin"): the user photos a user has
// deleted, each with the snapshot it is restored from, until restored, purged
// or expired. An entry is addressed by its user photo id; a live photo's
// entry holds both its photo id and its paired video's.
//
// A stateless store with one process-wide constant object, `recycleBin` (see
// file_task.h for the form); safe from any thread. Statements run on the
// plain photo handle, except those that take a Context: they join the
// context's transaction (GetDBFromContext). Operations return the database
// error, except the three marked "Raises" (they throw its hubmodel::Error).
// A missing entry is no error. An empty id list matches nothing. Times are
// Unix seconds.
// `recover_info` is stored and read back byte for byte; the store never
// parses it.
//
// Chunked operations run one statement per fragment, in order (concurrency.h);
// a fragment's database error is returned, and a delete goes on with the
// fragments after it, so a caller acting on success (a restore) learns that
// not every entry went.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/model/bo/recycle_bin.h"
#include "core/storage/dao/context.h"
#include "core/storage/entity/recycle_bin.h"
#include "hubmodel/error.h"

namespace dao {

class RecycleBinStore {
 public:
  // Stores the entries in statements of 100 rows, each with DeleteAt now: an
  // entry with id 0 gets a new id, one whose id names a row overwrites every
  // column of it. The first failing statement ends the call (those before it
  // stay written).
  hubmodel::Status AddItems(std::span<entity::RecycleBin> items) const;
  // A page of the user's entries, newest deletion first: all of them when
  // `start` or `end` is below 1, else those deleted from `start` to `end`
  // (both included). `offset` below 0 skips none; `limit` below 0 is none.
  hubmodel::Result<std::vector<entity::RecycleBin>> List(int64_t userId, int64_t start, int64_t end, int64_t offset,
                                                         int64_t limit) const;
  hubmodel::Result<std::vector<entity::RecycleBin>> ListByUser(int64_t userId) const;
  // User photo ids of the entries deleted from `start` to `end`, newest first.
  hubmodel::Result<std::vector<int64_t>> GetIds(int64_t userId, int64_t start, int64_t end) const;
  // User photo ids of a page of the entries deleted at or before
  // `deletedBefore`, newest first (the purge).
  hubmodel::Result<std::vector<int64_t>> ListExpireUserPhotoIdsTrash(int64_t userId, int64_t deletedBefore,
                                                                     int64_t offset, int64_t limit) const;
  // User photo ids of all the user's entries. Raises.
  std::vector<int64_t> ListAllUserPhotoIdByUserId(int64_t userId) const;
  // User photo ids of the user's entries whose photo is a video. Raises.
  std::vector<int64_t> ListAllVideoUserPhotoIdByUserId(int64_t userId) const;
  // The user's entries per whole day since deletion against the database's
  // clock (0: the last 24 hours), most recent first. Raises.
  std::vector<bo::RecycleBinTimelineStat> StatTimelineByUserId(int64_t userId) const;
  // The entry of this user photo id; none when there is none.
  hubmodel::Result<std::optional<entity::RecycleBin>> SelectById(int64_t userPhotoId) const;
  // Whether an entry of any user holds the photo as still or paired video.
  hubmodel::Result<bool> IsTrashPhoto(int64_t photoId) const;
  // The entries of the user photos (chunked, 1500).
  hubmodel::Result<std::vector<entity::RecycleBin>> ListByIds(std::span<const int64_t> userPhotoIds) const;
  // The entries holding any of the photos as still, then those holding any
  // as paired video, per fragment (chunked, 1500): an entry matching both
  // ways comes twice.
  hubmodel::Result<std::vector<entity::RecycleBin>> ListByPhotoOrLiveIds(std::span<const int64_t> photoIds) const;
  // Deletes every user's entries holding the photo as still; entries holding
  // it as paired video stay.
  hubmodel::Status DeleteByPhotoId(int64_t photoId) const;
  // Deletes the entries of the user photos (chunked, 500).
  hubmodel::Status DeleteByUserPhotoIds(std::span<const int64_t> userPhotoIds) const;
  // Deletes the user's entries holding the photos as still (chunked, 500).
  hubmodel::Status DeleteByUserAndPhotoIds(int64_t userId, std::span<const int64_t> photoIds) const;
  // For a photo row merged into another, in the context's transaction: every
  // user's entries holding the old photo as still, or as paired video, hold
  // the new one instead. `recover_info` is left as it is.
  hubmodel::Status UpdatePhotoID(const Context& ctx, int64_t oldPhotoId, int64_t newPhotoId) const;
  hubmodel::Status ReplaceLiveVideoId(const Context& ctx, int64_t oldVideoId, int64_t newVideoId) const;
};

inline constexpr RecycleBinStore recycleBin{};

}  // namespace dao
