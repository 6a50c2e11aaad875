/*
 * Keeps album conditions with plain SQL on the photo database. Operations given a Context run on
 * the client it yields, while ListConditionByUserId and DeleteByAlbumId use the plain photo client
 * and SetConditionList opens a transaction itself. BatchAddRelatedCondition and
 * ListConditionByRelatedPersonIds split long lists through the fragment executors; the other
 * operations bind their lists whole. Matching a folder takes two tests, one for its own bare path
 * and one for what lies below it, and both path operations build them from the same helpers.
 */
#include "core/storage/dao/album_condition.h"

#include <string>

#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "vesksql/glob.h"

namespace dao {

using entity::AlbumCondition;
using hubdb::MakeArgs;

namespace {

// With 250 new conditions SetConditionList issues inserts of 100, 100 and 50 rows, all inside its
// one transaction.
constexpr size_t kConditionRowsPerInsert = 100;

// The stored text a condition on the folder `folder` itself may have beside
// the one with a trailing "/" (both are in use): "/" stays itself, never the
// empty path of the person and tag conditions.
std::string_view ExactFolder(std::string_view folder) {
  // /vol1/a/ gives /vol1/a, while / strips to nothing and therefore falls back to the argument as
  // given.
  std::string_view bare = vesksql::Folder(folder);
  return bare.empty() ? folder : bare;
}

}  // namespace

hubmodel::Status AlbumConditionStore::BatchAddRelatedCondition(const Context& ctx,
                                                               std::span<AlbumCondition> conditions) const {
  return concurrencyExecInWithContext(
      ctx,
      [conditions](const Context& c, std::span<const AlbumCondition> frag) -> hubmodel::Status {
        // The executor hands out read-only fragments but the insert needs writable rows, so the
        // fragment is mapped back onto `conditions`. The row limit equals the fragment size, which
        // lets a fragment fit in one statement.
        auto r = hubdb::InsertBatchSkippingConflicts(GetDBFromContext(c), WritableFragment(conditions, frag),
                                                     kDefaultFragmentSize);
        if (!r) return hubmodel::Fail(r.error());
        return {};
      },
      std::span<const AlbumCondition>(conditions), kDefaultFragmentSize);
}

hubmodel::Status AlbumConditionStore::SetConditionList(std::span<const int64_t> removeIds,
                                                       std::span<AlbumCondition> add) const {
  // Both steps must run on `tx`, as a statement on another client would not be undone with them.
  // The delete comes first so that a condition removed and added again in the same call does not
  // collide with its own old row under the unique key.
  return InOwnTx([&](hubdb::Client& tx) -> hubmodel::Status {
    if (!removeIds.empty()) {
      if (auto st = execStatus(tx.Exec("DELETE FROM album_condition WHERE id IN ?", MakeArgs(removeIds))); !st) {
        return st;
      }
    }
    if (!add.empty()) {
      auto r = hubdb::InsertBatch(tx, add, kConditionRowsPerInsert);
      if (!r) return hubmodel::Fail(r.error());
    }
    return {};
  });
}

hubmodel::Status AlbumConditionStore::RemoveRelatedConditionByIdsAndAlbumId(const Context& ctx, int64_t albumId,
                                                                            std::span<const int64_t> ids) const {
  // The album id is tested along with the ids, so an id that belongs to another album's condition
  // is left alone.
  return execStatus(GetDBFromContext(ctx).Exec("DELETE FROM album_condition WHERE album_id = ? and id in ?",
              MakeArgs(albumId, ids)));
}

hubmodel::Result<std::vector<AlbumCondition>> AlbumConditionStore::ListRelatedCondition(const Context& ctx,
                                                                                      int64_t albumId,
                                                                                      int64_t addUserId) const {
  return hubdb::QueryRows<AlbumCondition>(GetDBFromContext(ctx),
                                          "SELECT * FROM album_condition WHERE album_id = ? and add_user_id = ?",
                                          albumId, addUserId);
}

QueryResult<AlbumCondition> AlbumConditionStore::ListConditionByRelatedPersonIds(
    const Context& ctx, std::span<const int64_t> personIds) const {
  return concurrencyQueryInWithCtx(
      ctx,
      [](const Context& c, std::span<const int64_t> frag) {
        // A fragment fills either the rows or the error; after a failure its rows stay empty.
        QueryResult<AlbumCondition> out;
        auto rows = hubdb::QueryRows<AlbumCondition>(
            GetDBFromContext(c), "SELECT * FROM album_condition WHERE related_person_id in ?", frag);
        if (rows) {
          out.rows = std::move(*rows);
        } else {
          out.err = rows.error();
        }
        return out;
      },
      personIds, kDefaultFragmentSize);
}

hubmodel::Result<std::vector<AlbumCondition>> AlbumConditionStore::ListConditionByUserId(int64_t userId) const {
  return hubdb::QueryRows<AlbumCondition>(PhotoClient(),
                                          "SELECT * FROM album_condition WHERE album_condition.add_user_id = ?", userId);
}

hubmodel::Status AlbumConditionStore::DeleteConditionByAlbumIdsAndDirPrefix(const Context& ctx,
                                                                           std::span<const int64_t> albumIds,
                                                                           std::string_view folder) const {
  // Without this return the equality test below would compare with an empty path, which is what
  // person and tag conditions store, and would delete those of the listed albums.
  if (folder.empty()) return {};
  return execStatus(GetDBFromContext(ctx).Exec(
      "DELETE FROM album_condition WHERE album_id in ? AND (related_folder_path = ? OR related_folder_path GLOB ?)",
      MakeArgs(albumIds, ExactFolder(folder), vesksql::BelowFolder(folder))));
}

// SQLite's substr counts from 1, so length(old) + 1 is the first character after the old folder.
// From /vol1/a (7 characters) to /vol1/b, the row /vol1/a/x keeps its text from character 8, /x,
// and becomes /vol1/b/x. The replacement and the length use the bare folder forms, because a
// trailing slash in either would double or swallow the separator. The arguments follow the
// question marks: new folder, old folder for the length, then the two match tests.
hubmodel::Status AlbumConditionStore::UpdateRelatedConditionByPath(const Context& ctx, std::string_view oldFolder,
                                                                  std::string_view newFolder) const {
  // An empty old folder would match the empty paths of person and tag conditions and write the new
  // folder into them.
  if (oldFolder.empty()) return {};
  // Only the leading folder text is replaced, and each row keeps its own
  // form: /vol1/a becomes /vol1/b, /vol1/a/ and /vol1/a/x become /vol1/b/ and
  // /vol1/b/x.
  return execStatus(GetDBFromContext(ctx).Exec(
      "UPDATE album_condition SET related_folder_path = ? || substr(related_folder_path, length(?) + 1) "
      "WHERE related_folder_path = ? OR related_folder_path GLOB ?",
      MakeArgs(vesksql::Folder(newFolder), vesksql::Folder(oldFolder), ExactFolder(oldFolder),
               vesksql::BelowFolder(oldFolder))));
}

hubmodel::Status AlbumConditionStore::DeleteConditionByTagIds(const Context& ctx,
                                                             std::span<const int64_t> tagIds) const {
  return execStatus(GetDBFromContext(ctx).Exec("DELETE FROM album_condition WHERE related_tag_id in ?", MakeArgs(tagIds)));
}

hubmodel::Status AlbumConditionStore::DeleteConditionByAlbumIdsAndPersonIds(const Context& ctx,
                                                                           std::span<const int64_t> albumIds,
                                                                           std::span<const int64_t> personIds) const {
  // A row goes only when both its album and its person are listed. The two lists are bound whole
  // to one statement, not split into fragments.
  return execStatus(GetDBFromContext(ctx).Exec("DELETE FROM album_condition WHERE album_id in ? AND related_person_id in ?",
              MakeArgs(albumIds, personIds)));
}

int64_t AlbumConditionStore::DeleteByAlbumId(int64_t albumId) const {
  return rowsOrRaise(PhotoClient().Exec("DELETE FROM album_condition WHERE album_id = ?", MakeArgs(albumId)));
}

}  // namespace dao
