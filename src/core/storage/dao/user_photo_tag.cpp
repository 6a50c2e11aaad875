/*
 * Stores and reads the links between user photos and tags. Every list a caller passes is cut into
 * fragments, a lambda runs the SQL for one fragment on the plain photo handle, and the concurrency
 * helpers join rows and errors. No method takes a context, so the fragments of one write share no
 * transaction: what one fragment wrote stays when another fails.
 */
#include "core/storage/dao/user_photo_tag.h"

#include "core/storage/dao/clock.h"
#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::UserPhotoTag;

namespace {

constexpr size_t kRowsPerInsert = 500;

// `sql` needs exactly one `?`, which takes the ids of the fragment. The lambda holds only a view
// of the text, so the text must live until the call returns; both callers pass literals.
void DeleteWhereIn(std::string_view sql, std::span<const int64_t> ids) {
  concurrencyExecInWithoutError(
      [sql](std::span<const int64_t> part) { panicIfDBError(PhotoClient().Exec(sql, hubdb::MakeArgs(part))); }, ids,
      kDefaultFragmentSize);
}

}  // namespace

QueryResult<UserPhotoTag> UserPhotoTagStore::ListByUserPhotoIds(std::span<const int64_t> userPhotoIds) const {
  auto fragment = [](std::span<const int64_t> part) {
    QueryResult<UserPhotoTag> out;
    auto rows = hubdb::QueryRows<UserPhotoTag>(
        PhotoClient(), "select id, user_photo_id, tag_id from user_photo_tag where user_photo_id in ?", part);
    if (rows) {
      out.rows = std::move(*rows);
    } else {
      // The error is kept as a value instead of thrown, so even a list that fits one fragment
      // reports it through `err`.
      out.err = rows.error();
    }
    return out;
  };
  return concurrencyQueryIn(fragment, userPhotoIds, kDefaultFragmentSize);
}

std::vector<UserPhotoTag> UserPhotoTagStore::ListByTagIds(std::span<const int64_t> tagIds) const {
  auto fragment = [](std::span<const int64_t> part) {
    std::vector<UserPhotoTag> rows;
    hubdb::QueryRowsWithClient(PhotoClient(), rows, "select * from user_photo_tag where tag_id in ?", part);
    return rows;
  };
  return concurrencyQueryInWithoutError(fragment, tagIds, kDefaultFragmentSize);
}

std::vector<UserPhotoTag> UserPhotoTagStore::ListByTagIdsUserPhotoIds(std::span<const int64_t> tagIds,
                                                                      std::span<const int64_t> userPhotoIds) const {
  // Only the user photo ids are cut; each fragment gets the whole tag list. The SQL names tag_id
  // first, so `tags` is bound before `part`. Both are int64 spans, so swapping them would still
  // compile and match the wrong columns.
  auto fragment = [](std::span<const int64_t> part, std::span<const int64_t> tags) {
    std::vector<UserPhotoTag> rows;
    hubdb::QueryRowsWithClient(PhotoClient(), rows,
                               "select id, tag_id, user_photo_id from user_photo_tag "
                               "where tag_id in ? and user_photo_id in ?",
                               tags, part);
    return rows;
  };
  return ConcurrencyQueryInWithArgsWithoutError(fragment, userPhotoIds, kDefaultFragmentSize, tagIds);
}

void UserPhotoTagStore::BatchInsert(std::span<const UserPhotoTag> links) const {
  concurrencyExecInWithoutError(
      [](std::span<const UserPhotoTag> part) {
        std::vector<UserPhotoTag> recs(part.begin(), part.end());
        int64_t now = currentTime();
        // Overwrites whatever times the links carried, on the copy only. The clock is read once
        // per fragment, so links of one long list can differ slightly in their stamps.
        for (UserPhotoTag& r : recs) r.CreatedAt = r.UpdatedAt = now;
        panicIfDBError(hubdb::InsertBatch(PhotoClient(), std::span<UserPhotoTag>(recs), kRowsPerInsert));
      },
      links, kDefaultFragmentSize);
}

void UserPhotoTagStore::BatchRecover(std::span<const UserPhotoTag> links) const {
  concurrencyExecInWithoutError(
      [](std::span<const UserPhotoTag> part) {
        // The copy is needed because the mapper takes a mutable span. Unlike BatchInsert, no times
        // are set here.
        std::vector<UserPhotoTag> recs(part.begin(), part.end());
        panicIfDBError(hubdb::Upsert(PhotoClient(), std::span<UserPhotoTag>(recs), kRowsPerInsert));
      },
      links, kDefaultFragmentSize);
}

void UserPhotoTagStore::BatchDeleteByIds(std::span<const int64_t> ids) const {
  DeleteWhereIn("delete from user_photo_tag where id in ?", ids);
}

void UserPhotoTagStore::DeleteByUserPhotoIds(std::span<const int64_t> userPhotoIds) const {
  DeleteWhereIn("delete from user_photo_tag where user_photo_id in ?", userPhotoIds);
}

}  // namespace dao
