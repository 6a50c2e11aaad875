/*
 * Turns recycle bin operations into SQL on one table and hands back rows, ids or a status.
 * AddItems cuts the caller's entries into runs, and Store picks insert or upsert for each run.
 * Long id lists pass from the public method through a concurrency helper, which calls the matching
 * file-local function with one fragment at a time. The two updates for merged photos take their
 * handle from the context and so belong to the caller's transaction; the other statements go
 * through PhotoClient().
 */
#include "core/storage/dao/recycle_bin.h"

#include <utility>

#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

namespace {

using entity::RecycleBin;
using Ids = std::span<const int64_t>;

constexpr size_t kRowsPerInsert = 100;
constexpr int kDeleteFragment = 500;

QueryResult<RecycleBin> listByIds(Ids userPhotoIds) {
  return AsQueryResult(
      hubdb::QueryRows<RecycleBin>(PhotoClient(), "SELECT * FROM recycle_bin WHERE user_photo_id in ? ", userPhotoIds));
}

// The ids are passed twice because each half of the union has its own placeholder: a fragment of
// 1500 ids puts 3000 into the statement. UNION ALL keeps an entry that matches in both halves,
// where UNION would fold the two rows into one.
QueryResult<RecycleBin> listByPhotoOrLiveIds(Ids photoIds) {
  return AsQueryResult(hubdb::QueryRows<RecycleBin>(PhotoClient(),
                                                    "SELECT * FROM recycle_bin WHERE photo_id in ? "
                                                    "UNION ALL "
                                                    "SELECT * FROM recycle_bin WHERE live_video_id in ?;",
                                                    photoIds, photoIds));
}

hubmodel::Status deleteByUserPhotoIds(Ids userPhotoIds) {
  return hubdb::Run(PhotoClient(), "DELETE FROM recycle_bin WHERE user_photo_id in ?", userPhotoIds);
}

// The id fragment comes first and the fixed argument last, the reverse of the public method,
// because concurrencyExecInWithArgs is given the user id as a trailing argument. Both are int64
// values, so keep their order in step with the placeholders.
hubmodel::Status deleteByUserAndPhotoIds(Ids photoIds, const int64_t& userId) {
  return hubdb::Run(PhotoClient(), "DELETE FROM recycle_bin WHERE photo_id in ? AND user_id = ? ", photoIds, userId);
}

// New entries are inserted (their hook stamps them); entries with an id
// replace that row, stamped the same way, as binning a photo again is a new
// deletion.
hubmodel::Status Store(std::span<RecycleBin> run, bool fresh) {
  hubmodel::Result<int64_t> n = 0;
  if (fresh) {
    n = hubdb::InsertBatch(PhotoClient(), run, kRowsPerInsert);
  } else {
    // The stamp must be in the records before Upsert reads them, so the whole run is stamped
    // first. This changes the caller's own entries, as the span is a view of them.
    for (auto& item : run) item.BeforeCreate();
    n = hubdb::Upsert(PhotoClient(), run, kRowsPerInsert);
  }
  // The row count is dropped; callers learn only whether the statements succeeded.
  if (!n) return hubmodel::Fail(n.error());
  return {};
}

}  // namespace

hubmodel::Status RecycleBinStore::AddItems(std::span<RecycleBin> items) const {
  // Runs of new and of known ids, in the caller's order.
  for (size_t at = 0; at < items.size();) {
    // Id 0 marks an entry that has no row yet. The test is made once for the first entry of a run,
    // and the loop below extends the run while the answer stays the same.
    const bool fresh = items[at].Id == 0;
    // Ids 0, 0, 7, 9, 0 give three runs: [0,2) inserted, [2,4) upserted, [4,5) inserted. A run has
    // at least one entry, so `at` moves forward on each pass. Alternating new and known ids cost
    // one statement per entry.
    size_t end = at + 1;
    while (end < items.size() && (items[end].Id == 0) == fresh) ++end;
    if (auto st = Store(items.subspan(at, end - at), fresh); !st) return st;
    at = end;
  }
  // Also reached at once for an empty span, which writes nothing and succeeds.
  return {};
}

hubmodel::Result<std::vector<RecycleBin>> RecycleBinStore::List(int64_t userId, int64_t start, int64_t end,
                                                                int64_t offset, int64_t limit) const {
  // One bound below 1 switches off both: start 0 with end 500 lists everything and ignores the
  // 500. In both statements limit is bound before offset, though the parameters come the other way
  // round.
  if (start < 1 || end < 1) {
    return hubdb::QueryRows<RecycleBin>(
        PhotoClient(), "SELECT * FROM recycle_bin WHERE user_id = ? ORDER BY delete_at desc LIMIT ? OFFSET ?", userId,
        limit, offset);
  }
  return hubdb::QueryRows<RecycleBin>(PhotoClient(),
                                      "SELECT * FROM recycle_bin WHERE user_id = ? and delete_at >= ? and "
                                      "delete_at <= ? ORDER BY delete_at desc LIMIT ? OFFSET ?",
                                      userId, start, end, limit, offset);
}

hubmodel::Result<std::vector<RecycleBin>> RecycleBinStore::ListByUser(int64_t userId) const {
  return hubdb::QueryRows<RecycleBin>(PhotoClient(), "SELECT * FROM recycle_bin WHERE user_id = ? ", userId);
}

// Unlike List, this has no "all entries" case: start 0 and end 0 are used as real bounds and match
// only a delete_at of 0. Pass a wide range to get everything.
hubmodel::Result<std::vector<int64_t>> RecycleBinStore::GetIds(int64_t userId, int64_t start, int64_t end) const {
  return hubdb::QueryRows<int64_t>(PhotoClient(),
                                   "SELECT user_photo_id FROM recycle_bin WHERE user_id = ? and delete_at >= ? and "
                                   "delete_at <= ? ORDER BY delete_at desc",
                                   userId, start, end);
}

// The offset counts the rows present when the statement runs. A caller that deletes each page
// before asking for the next should stay at offset 0: with 10 entries and limit 5, deleting the
// first page and then asking for offset 5 finds nothing.
hubmodel::Result<std::vector<int64_t>> RecycleBinStore::ListExpireUserPhotoIdsTrash(int64_t userId,
                                                                                   int64_t deletedBefore,
                                                                                   int64_t offset,
                                                                                   int64_t limit) const {
  return hubdb::QueryRows<int64_t>(PhotoClient(),
                                   "SELECT user_photo_id FROM recycle_bin WHERE user_id = ? AND delete_at <= ? "
                                   "ORDER BY delete_at DESC LIMIT ? OFFSET ?",
                                   userId, deletedBefore, limit, offset);
}

std::vector<int64_t> RecycleBinStore::ListAllUserPhotoIdByUserId(int64_t userId) const {
  std::vector<int64_t> ids;
  return hubdb::QueryRowsWithClient(PhotoClient(), ids, "select user_photo_id from recycle_bin where user_id = ?",
                                    userId);
}

// The inner join also drops entries whose photo row no longer exists, so this list can be shorter
// than the videos the user once binned.
std::vector<int64_t> RecycleBinStore::ListAllVideoUserPhotoIdByUserId(int64_t userId) const {
  std::vector<int64_t> ids;
  return hubdb::QueryRowsWithClient(PhotoClient(), ids,
                                    "select rb.user_photo_id from recycle_bin rb "
                                    "inner join photo p on p.id = rb.photo_id and p.category = 'video' "
                                    "where rb.user_id = ?",
                                    userId);
}

// The integer division cuts off the remainder: 86399 seconds since deletion give day 0, 90000 give
// day 1. Days are thus spans of 24 hours back from now, not calendar days, and a day without
// entries has no row in the result.
std::vector<bo::RecycleBinTimelineStat> RecycleBinStore::StatTimelineByUserId(int64_t userId) const {
  std::vector<bo::RecycleBinTimelineStat> out;
  return hubdb::QueryRowsWithClient(PhotoClient(), out,
                                    "SELECT ((strftime('%s','now') - delete_at) / 86400) AS days_ago, "
                                    "COUNT(*) AS count FROM recycle_bin WHERE user_id = ? "
                                    "GROUP BY days_ago ORDER BY days_ago;",
                                    userId);
}

hubmodel::Result<std::optional<RecycleBin>> RecycleBinStore::SelectById(int64_t userPhotoId) const {
  return hubdb::QueryOne<RecycleBin>(PhotoClient(), "SELECT * FROM recycle_bin WHERE user_photo_id = ? LIMIT 1",
                                     userPhotoId);
}

// The id itself is not used; only whether a row came back matters, so LIMIT 1 is enough even if
// many users have binned the photo.
hubmodel::Result<bool> RecycleBinStore::IsTrashPhoto(int64_t photoId) const {
  auto row = hubdb::QueryOne<int64_t>(PhotoClient(),
                                      "SELECT id FROM recycle_bin WHERE photo_id = ? OR live_video_id = ? LIMIT 1",
                                      photoId, photoId);
  if (!row) return hubmodel::Fail(row.error());
  // `row` has two layers: the outer one held the database error handled above, the inner one is
  // empty when no entry matched. Testing `row` alone would report every photo as binned.
  return row->has_value();
}

// Settled turns the outcome of the fragments into a single Result. The statement has no ORDER BY,
// so callers that need newest first must sort the rows themselves.
hubmodel::Result<std::vector<RecycleBin>> RecycleBinStore::ListByIds(Ids userPhotoIds) const {
  return Settled(concurrencyQueryIn(listByIds, userPhotoIds, kDefaultFragmentSize));
}

hubmodel::Result<std::vector<RecycleBin>> RecycleBinStore::ListByPhotoOrLiveIds(Ids photoIds) const {
  return Settled(concurrencyQueryIn(listByPhotoOrLiveIds, photoIds, kDefaultFragmentSize));
}

hubmodel::Status RecycleBinStore::DeleteByPhotoId(int64_t photoId) const {
  return hubdb::Run(PhotoClient(), "DELETE FROM recycle_bin WHERE photo_id = ?", photoId);
}

// 1200 ids run as three deletes of 500, 500 and 200.
hubmodel::Status RecycleBinStore::DeleteByUserPhotoIds(Ids userPhotoIds) const {
  return concurrencyExecIn(deleteByUserPhotoIds, userPhotoIds, kDeleteFragment);
}

// The user id is handed on to each fragment's statement, so entries of other users for the same
// photos stay.
hubmodel::Status RecycleBinStore::DeleteByUserAndPhotoIds(int64_t userId, Ids photoIds) const {
  return concurrencyExecInWithArgs(deleteByUserAndPhotoIds, photoIds, kDeleteFragment, userId);
}

// Changes the still column only. Merging a photo that may also be a paired video needs
// ReplaceLiveVideoId as well, with the same context so that both commit together. The new id is
// bound first, as SET comes before WHERE.
hubmodel::Status RecycleBinStore::UpdatePhotoID(const Context& ctx, int64_t oldPhotoId, int64_t newPhotoId) const {
  return hubdb::Run(GetDBFromContext(ctx), "UPDATE recycle_bin SET photo_id = ? WHERE photo_id = ?", newPhotoId,
                    oldPhotoId);
}

hubmodel::Status RecycleBinStore::ReplaceLiveVideoId(const Context& ctx, int64_t oldVideoId,
                                                     int64_t newVideoId) const {
  return hubdb::Run(GetDBFromContext(ctx), "UPDATE recycle_bin SET live_video_id = ? WHERE live_video_id = ?",
                    newVideoId, oldVideoId);
}

}  // namespace dao
