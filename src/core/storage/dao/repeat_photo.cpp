/*
 * Keeps the rows that tie user photos to duplicate groups, and turns database failures into thrown
 * errors. Reads use the WithClient calls, which throw by themselves; writes get a status back and
 * pass it to panicIfDBError, so a new write must do the same or its failure goes unnoticed. No
 * select here names the row's id, and the column lists differ, so a record that was read is not a
 * complete row to store again.
 */
#include "core/storage/dao/repeat_photo.h"

#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "hubutils/slicex/chunk.h"

namespace dao {

namespace {

using entity::RepeatPhoto;

constexpr size_t kRowsPerInsert = 1000;
constexpr int kDeleteSlice = 600;

}  // namespace

// 2500 rows go out as 1000, 1000 and 500. The span is mutable because the new ids are written into
// the caller's records.
void RepeatPhotoStore::CreateInBatch(std::span<RepeatPhoto> rows) const {
  panicIfDBError(hubdb::InsertBatch(PhotoClient(), rows, kRowsPerInsert));
}

std::vector<RepeatPhoto> RepeatPhotoStore::ListByUserId(int64_t userId) const {
  std::vector<RepeatPhoto> out;
  return hubdb::QueryRowsWithClient(PhotoClient(), out,
                                    "select user_photo_id, group_id, keeped from repeat_photo where user_id = ?", userId);
}

std::vector<int64_t> RepeatPhotoStore::ListUserGroupIds(int64_t userId) const {
  std::vector<int64_t> out;
  return hubdb::QueryRowsWithClient(PhotoClient(), out, "select distinct group_id from repeat_photo where user_id = ?",
                                    userId);
}

std::vector<RepeatPhoto> RepeatPhotoStore::ListByUserIdGroupId(int64_t userId, int64_t groupId) const {
  std::vector<RepeatPhoto> out;
  return hubdb::QueryRowsWithClient(
      PhotoClient(), out,
      "select user_photo_id, group_id, keeped from repeat_photo where user_id = ? and group_id = ?", userId, groupId);
}

// The whole list fills the single placeholder in one statement; it is not sliced as in the delete
// by user photo ids. Members of different groups may come mixed, so group them by GroupId.
std::vector<RepeatPhoto> RepeatPhotoStore::ListByUserIdGroupIds(int64_t userId,
                                                                std::span<const int64_t> groupIds) const {
  std::vector<RepeatPhoto> out;
  return hubdb::QueryRowsWithClient(
      PhotoClient(), out,
      "select user_photo_id, group_id, keeped from repeat_photo where user_id = ? and group_id in (?)", userId,
      groupIds);
}

// The ids may belong to several users and groups, so this read returns both UserId and UserPhotoId
// to let the caller match each row to its id.
std::vector<RepeatPhoto> RepeatPhotoStore::ListByUserPhotoIds(std::span<const int64_t> userPhotoIds) const {
  std::vector<RepeatPhoto> out;
  return hubdb::QueryRowsWithClient(
      PhotoClient(), out, "select user_id, group_id, keeped, user_photo_id from repeat_photo where user_photo_id in (?)",
      userPhotoIds);
}

// UserPhotoId stays unset in the returned record; the caller already has it.
std::optional<RepeatPhoto> RepeatPhotoStore::SelectByUserPhotoId(int64_t userPhotoId) const {
  RepeatPhoto row;
  if (!hubdb::QueryOneWithClient(PhotoClient(), row,
                                 "select user_id, group_id, keeped from repeat_photo where user_photo_id = ?",
                                 userPhotoId)) {
    return std::nullopt;
  }
  return row;
}

// Several members can carry the same flag, above all 0, and without an ORDER BY it is not fixed
// which one comes back. UserId and GroupId stay unset in the record.
std::optional<RepeatPhoto> RepeatPhotoStore::SelectByUserIdGroupIdKeeped(int64_t userId, int64_t groupId,
                                                                         int64_t keeped) const {
  RepeatPhoto row;
  if (!hubdb::QueryOneWithClient(
          PhotoClient(), row,
          "select user_photo_id, keeped from repeat_photo where user_id = ? and group_id = ? and keeped = ?", userId,
          groupId, keeped)) {
    return std::nullopt;
  }
  return row;
}

int64_t RepeatPhotoStore::CountByUserIdGroupId(int64_t userId, int64_t groupId) const {
  int64_t n = 0;
  // The returned flag can be ignored: count(1) without GROUP BY gives one row even when nothing
  // matches, so an unknown group counts 0.
  hubdb::QueryOneWithClient(PhotoClient(), n, "select count(1) from repeat_photo where user_id = ? and group_id = ?",
                            userId, groupId);
  return n;
}

// Touches this photo's row alone and leaves the rest of its group as it is. Moving the keep mark
// takes two calls, one setting the old photo to 0 and one setting the new photo to 1.
void RepeatPhotoStore::UpdateKeepedByUserPhotoId(int64_t userPhotoId, int64_t keeped) const {
  panicIfDBError(hubdb::Run(PhotoClient(), "UPDATE repeat_photo SET keeped = ? WHERE user_photo_id = ?", keeped, userPhotoId));
}

void RepeatPhotoStore::DeleteByUserIdGroupId(int64_t userId, int64_t groupId) const {
  panicIfDBError(hubdb::Run(PhotoClient(), "DELETE FROM repeat_photo WHERE user_id = ? and group_id = ?", userId, groupId));
}

void RepeatPhotoStore::DeleteByUserId(int64_t userId) const {
  panicIfDBError(hubdb::Run(PhotoClient(), "DELETE FROM repeat_photo WHERE user_id = ?", userId));
}

void RepeatPhotoStore::DeleteByUserPhotoIds(std::span<const int64_t> userPhotoIds) const {
  // 1300 ids become slices of 600, 600 and 100. The lambda returns its status instead of throwing,
  // which lets Chunks stop at a failure and hand the error to panicIfDBError.
  panicIfDBError(hubutils::slicex::Chunks<int64_t>(userPhotoIds, kDeleteSlice, [](std::span<const int64_t> slice) {
    return hubdb::Run(PhotoClient(), "DELETE FROM repeat_photo WHERE user_photo_id in (?)", slice);
  }));
}

}  // namespace dao
