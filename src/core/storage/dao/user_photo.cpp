/*
 * Runs the SQL that reads, counts, updates and deletes user_photo rows, joining photo where a
 * caller needs file details. Small helpers carry the shared work: two builders assemble the join
 * statements, One and InFragments run reads for one id or an id list, Count runs the counts, and
 * Selective and Changed serve the updates. Nothing is kept between calls except SQL strings built
 * once in function-local statics. Statements on the plain handle do not join a caller's
 * transaction, so writes that must succeed or fail together have to go through the overloads
 * taking a Context. A database error is either thrown or handed back in the result, depending on
 * the method.
 */
#include "core/storage/dao/user_photo.h"

#include "core/storage/dao/clock.h"
#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/photo_columns.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

namespace {

using bo::UserPhoto;
using Row = entity::UserPhoto;
using hubdb::MakeArgs;
using Ids = std::span<const int64_t>;

// The joined detail of one user photo; `extra` adds columns, `where` names
// the rows.
std::string DetailSql(const char* extra, const char* where) {
  // Both arguments are pasted into the SQL as they are, so pass constant text and leave values to
  // placeholders. `extra` must be empty or begin with a comma, because it follows the last column
  // directly. The map point stores longitude as X and latitude as Y, hence ST_Y for geo_latitude.
  return std::string("select up.id, up.user_id, up.photo_id, up.description, up.is_collect, up.date_time, "
                     "up.live_video_id, up.is_live, p.original_hash photo_original_hash, p.latitude, p.longitude, "
                     "p.country_code, ST_Y(p.geom) AS geo_latitude, ST_X(p.geom) AS geo_longitude, ") +
         PhotoColumnSet() + ", p.original_size photo_original_size" + extra +
         " from user_photo up inner join photo p on p.id = up.photo_id where " + where;
}

// The lighter counterpart of DetailSql, with the same rules for `extra` and `where`. The photo_
// aliases keep photo columns apart from those of user_photo; the inner join drops a user photo
// whose photo row is gone.
std::string PhotoBaseSql(const char* extra, const char* where) {
  return std::string("select up.id, up.user_id, up.photo_id, up.live_video_id, p.file_path photo_file_path, "
                     "p.file_type photo_file_type, p.category photo_category, p.file_name photo_file_name, "
                     "p.uuid photo_uuid, p.has_thumbnail photo_has_thumbnail") +
         extra + " from user_photo up inner join photo p on p.id = up.photo_id where " + where;
}

// Runs a statement with exactly one placeholder, bound to `id`, and turns "no row" into nullopt.
// Statements that need more arguments, such as the one in SelectByUserIdPhotoId, call the query
// function themselves.
template <class T>
std::optional<T> One(std::string_view sql, int64_t id) {
  T row;
  if (!hubdb::QueryOneWithClient(PhotoClient(), row, sql, id)) return std::nullopt;
  return row;
}

// A list statement over one id fragment, rows of T.
template <class T>
std::vector<T> InFragments(const std::string& sql, Ids ids) {
  // `sql` needs a single "in ?" placeholder, which takes the whole fragment as its list. With
  // fragments of at most 1500, 3200 ids need at least three statements. The statements have no
  // ORDER BY, so a caller must match rows to ids by value and not by position.
  return concurrencyQueryInWithoutError(
      [&](Ids frag) {
        std::vector<T> rows;
        return std::move(hubdb::QueryRowsWithClient(PhotoClient(), rows, sql, frag));
      },
      ids, kDefaultFragmentSize);
}

// Expects a statement whose first column is the count.
int64_t Count(std::string_view sql, const hubdb::Args& args) {
  int64_t n = 0;
  auto st = PhotoClient().Query(sql, args, [&](const hubdb::Row& row) {
    n = row.Int(0);
    // A count without GROUP BY gives a single row, so there is nothing more to read.
    return false;
  });
  // Query hands its failure back as a value; throwing it here keeps a failed read from passing for
  // a count of 0.
  if (!st) throw st.error();
  return n;
}

// Adds updated_at (ms) to the caller's map, then checks every key before
// anything is written.
hubmodel::Result<int64_t> Selective(const Context& ctx, UserPhotoColumns& values, std::string_view where,
                                    const hubdb::Args& args) {
  // Replaces any updated_at the caller put in the map. Setting it here also keeps the column in
  // milliseconds, since the mapper's own stamp is in seconds. The entry stays in the caller's map
  // after the call, even when a key is then refused.
  values["updated_at"] = hubdb::ToArg(currentTime());
  auto sets = hubdb::SelectiveAssignments<Row>(values);
  if (!sets) return hubmodel::Fail(sets.error());
  return hubdb::Updates<Row>(GetDBFromContext(ctx), std::move(*sets), where, args);
}

// An empty Context carries no transaction, so the update stands alone.
hubmodel::Result<int64_t> Selective(UserPhotoColumns& values, std::string_view where, const hubdb::Args& args) {
  return Selective(Context{}, values, where, args);
}

// Turns the result style into the raising style. The check has to come first: the dereference is
// valid only when the result holds a value.
int64_t Changed(const hubmodel::Result<int64_t>& r) {
  panicIfDBError(r);
  return *r;
}

}  // namespace

// Reads the clock once so that both stamps of a new row are equal. The stamps are set before the
// insert because the insert writes them from `up`.
void UserPhotoStore::Create(const Context& ctx, Row& up) const {
  up.CreatedAt = currentTime();
  up.UpdatedAt = up.CreatedAt;
  panicIfDBError(hubdb::Insert(GetDBFromContext(ctx), up));
}

// Reads only part of the row. Do not feed the record to BatchRecoverData, which overwrites every
// column and would lose description, dates and the rest.
std::optional<Row> UserPhotoStore::SelectById(int64_t id) const {
  return One<Row>("select id, user_id, photo_id,live_video_id,is_live from user_photo where id = ?", id);
}

std::optional<Row> UserPhotoStore::SelectByUserIdPhotoId(int64_t userId, int64_t photoId) const {
  Row row;
  if (!hubdb::QueryOneWithClient(PhotoClient(), row, "select * from user_photo where user_id = ? and photo_id = ?",
                                 userId, photoId)) {
    return std::nullopt;
  }
  return row;
}

std::vector<Row> UserPhotoStore::ListByPhotoId(int64_t photoId) const {
  std::vector<Row> rows;
  return std::move(hubdb::QueryRowsWithClient(PhotoClient(), rows, "select * from user_photo where photo_id = ?",
                                              photoId));
}

std::vector<Row> UserPhotoStore::ListByPhotoIds(Ids photoIds) const {
  static const std::string sql = "select * from user_photo where photo_id in ?";
  return InFragments<Row>(sql, photoIds);
}

// Partial rows, fit for following the ids to photos and paired videos; a backup for
// BatchRecoverData needs the whole rows of ListDetailByIds.
std::vector<Row> UserPhotoStore::ListByIds(Ids ids) const {
  static const std::string sql = "select id, user_id, photo_id, live_video_id from user_photo where id in ?";
  return InFragments<Row>(sql, ids);
}

std::vector<Row> UserPhotoStore::ListDetailByIds(Ids ids) const {
  static const std::string sql = "select * from user_photo where id in ?";
  return InFragments<Row>(sql, ids);
}

// The static string is built on the first call and then shared; C++ makes that initialization
// thread-safe, and the text is never changed afterwards.
std::optional<UserPhoto> UserPhotoStore::SelectDetailByUserPhotoId(int64_t id) const {
  static const std::string sql = DetailSql("", "up.id = ?");
  return One<UserPhoto>(sql, id);
}

std::vector<UserPhoto> UserPhotoStore::ListDetailByUserPhotoIds(Ids ids) const {
  static const std::string sql =
      DetailSql(", p.mod_time photo_mod_time, p.file_dir photo_file_dir", "up.id in ?");
  return InFragments<UserPhoto>(sql, ids);
}

std::optional<UserPhoto> UserPhotoStore::SelectPhotoBaseByUpId(int64_t id) const {
  static const std::string sql = PhotoBaseSql("", "up.id = ?");
  return One<UserPhoto>(sql, id);
}

std::optional<UserPhoto> UserPhotoStore::SelectPhotoTypeByUpId(int64_t id) const {
  static const std::string sql = PhotoBaseSql(", p.make photo_make", "up.id = ?");
  return One<UserPhoto>(sql, id);
}

std::vector<UserPhoto> UserPhotoStore::ListPhotoBaseByIds(Ids ids) const {
  static const std::string sql =
      PhotoBaseSql(", p.file_dir photo_file_dir, p.original_hash photo_original_hash", "up.id in ?");
  return InFragments<UserPhoto>(sql, ids);
}

// The join serves only to filter by path: up.* selects no photo column, so the photo fields of the
// results are not loaded.
std::vector<UserPhoto> UserPhotoStore::ListPhotoByPathAndUser(int64_t userId, const std::string& filePath) const {
  std::vector<UserPhoto> rows;
  return std::move(hubdb::QueryRowsWithClient(
      PhotoClient(), rows,
      "select up.* from user_photo up inner join photo p  on up.photo_id = p.id where up.user_id = ? and "
      "p.file_path = ?",
      userId, filePath));
}

hubmodel::Status UserPhotoStore::UpdateByPhotoIdSelective(int64_t photoId, UserPhotoColumns& values) const {
  return UpdateByPhotoIdSelective(Context{}, photoId, values);
}

hubmodel::Status UserPhotoStore::UpdateByPhotoIdSelective(const Context& ctx, int64_t photoId,
                                                          UserPhotoColumns& values) const {
  auto r = Selective(ctx, values, "photo_id = ?", MakeArgs(photoId));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

// An id without a row is a success with 0 rows changed, so callers that must know whether the row
// exists have to look at the count.
hubmodel::Result<int64_t> UserPhotoStore::UpdateDiyMapById(int64_t id, UserPhotoColumns& values) const {
  return Selective(values, "id = ?", MakeArgs(id));
}

// Unlike the fragmented deletes, this binds the whole list to one statement, so the rows change
// together or not at all, and all carry the same updated_at.
hubmodel::Result<int64_t> UserPhotoStore::BatchUpdateDiyMapById(Ids ids, UserPhotoColumns& values) const {
  return Selective(values, "id in ?", MakeArgs(ids));
}

// updated_at is named explicitly so that it is written in milliseconds; left out, the mapper would
// stamp seconds.
int64_t UserPhotoStore::BatchUpdateCollectByIds(Ids ids, int64_t isCollect) const {
  return Changed(hubdb::Updates<Row>(
      PhotoClient(), {{"is_collect", hubdb::ToArg(isCollect)}, {"updated_at", hubdb::ToArg(currentTime())}},
      "id in ?", MakeArgs(ids)));
}

int64_t UserPhotoStore::UpdateDescriptionById(int64_t id, const std::string& description) const {
  return Changed(hubdb::Updates<Row>(
      PhotoClient(), {{"description", hubdb::ToArg(description)}, {"updated_at", hubdb::ToArg(currentTime())}},
      "id = ?", MakeArgs(id)));
}

hubmodel::Status UserPhotoStore::UpdatePhotoID(int64_t oldPhotoId, int64_t newPhotoId) const {
  return UpdatePhotoID(Context{}, oldPhotoId, newPhotoId);
}

// Moves only photo_id. Rows that hold the old photo as their live_video_id keep it;
// ReplaceUserPhotosLiveVideoId covers that side. No matching row counts as success, since the
// number of changed rows is dropped.
hubmodel::Status UserPhotoStore::UpdatePhotoID(const Context& ctx, int64_t oldPhotoId, int64_t newPhotoId) const {
  auto r = hubdb::Updates<Row>(GetDBFromContext(ctx), {{"photo_id", hubdb::ToArg(newPhotoId)}}, "photo_id = ? ",
                               MakeArgs(oldPhotoId));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

void UserPhotoStore::DeleteById(int64_t id) const {
  panicIfDBError(PhotoClient().Exec("DELETE FROM user_photo WHERE id = ?", MakeArgs(id)));
}

// Each fragment is a statement of its own on the plain handle, so when one fails the rows deleted
// by the others stay deleted. Running the same list again does no harm, because ids already gone
// match nothing.
void UserPhotoStore::DeleteByIds(Ids ids) const {
  concurrencyExecInWithoutError(
      [](Ids frag) { panicIfDBError(PhotoClient().Exec("DELETE FROM user_photo WHERE id in ?", MakeArgs(frag))); },
      ids, kDefaultFragmentSize);
}

void UserPhotoStore::BatchRecoverData(std::span<const Row> records) const {
  concurrencyExecInWithoutError(
      [](std::span<const Row> frag) {
        // The records are const while Upsert takes a span of mutable rows, so each fragment works
        // on its own copy and the caller's records stay untouched.
        std::vector<Row> part(frag.begin(), frag.end());
        panicIfDBError(hubdb::Upsert(PhotoClient(), std::span<Row>(part), part.size()));
      },
      records, kDefaultFragmentSize);
}

int64_t UserPhotoStore::CountByUserId(int64_t userId) const {
  return Count("select count(1) as cnt from user_photo where user_id = ?", MakeArgs(userId));
}

int64_t UserPhotoStore::CountByUserIdAndMinId(int64_t userId) const {
  return Count("SELECT count(*) FROM user_photo WHERE user_id = ?", MakeArgs(userId));
}

// With rows 5, 8 and 12, afterId 8 counts 1 (row 12) and CountByUserIdMaxId with beforeId 8 counts
// 1 (row 5). The row at the given id is in neither count, so the two plus that row make up the
// total.
int64_t UserPhotoStore::CountByUserIdMinId(int64_t userId, int64_t afterId) const {
  return Count("select count(1) as cnt from user_photo where user_id = ? and id > ?", MakeArgs(userId, afterId));
}

int64_t UserPhotoStore::CountByUserIdMaxId(int64_t userId, int64_t beforeId) const {
  return Count("select count(1) as cnt from user_photo where user_id = ? and id < ?", MakeArgs(userId, beforeId));
}

int64_t UserPhotoStore::CountByUserIdMinIdPhotoCategory(int64_t userId, int64_t afterId,
                                                        const std::string& category) const {
  // The category placeholder sits in the join condition, ahead of those in the where clause, so
  // the arguments go category, user, id and not in the order of the parameters.
  return Count(
      "select count(1) as cnt from user_photo up inner join photo p on p.id = up.photo_id and p.category = ? "
      "where up.user_id = ? and up.id > ?",
      MakeArgs(category, userId, afterId));
}

// Pass the last id received as the next afterId. With ids 5, 8 and 12 and limit 2, afterId 0 gives
// 5 and 8, afterId 8 gives 12, and afterId 12 gives an empty list, which ends the walk. The ORDER
// BY is what makes this work: without it the limit could skip ids for good.
std::vector<int64_t> UserPhotoStore::ListIdByUserIdCursor(int64_t userId, int64_t afterId, int64_t limit) const {
  std::vector<int64_t> ids;
  return std::move(hubdb::QueryRowsWithClient(
      PhotoClient(), ids, "SELECT id FROM user_photo WHERE user_id = ? AND id > ? order by id LIMIT ?", userId,
      afterId, limit));
}

std::vector<int64_t> UserPhotoStore::ListIdByUserIdCursorPhotoCategory(int64_t userId, int64_t afterId,
                                                                       const std::string& category,
                                                                       int64_t limit) const {
  std::vector<int64_t> ids;
  // The arguments follow the placeholders in the text, so category comes before userId here as
  // well.
  return std::move(hubdb::QueryRowsWithClient(
      PhotoClient(), ids,
      "SELECT up.id FROM user_photo up inner join photo p on p.id = up.photo_id and p.category = ? "
      "WHERE up.user_id = ? AND up.id > ? order by up.id LIMIT ?",
      category, userId, afterId, limit));
}

// The fixed upper bound keeps a walk finite while new photos arrive: rows with ids above upToId
// are left out. With ids 5, 8 and 12, afterId 5 and upToId 12 give 8 and 12.
std::vector<UserPhoto> UserPhotoStore::ListByUserIdCursorRange(int64_t userId, int64_t afterId, int64_t upToId,
                                                               int64_t limit) const {
  std::vector<UserPhoto> rows;
  return std::move(hubdb::QueryRowsWithClient(
      PhotoClient(), rows,
      "SELECT up.id, p.file_type photo_file_type, p.category photo_category FROM user_photo up inner join photo p "
      "on p.id = up.photo_id WHERE up.user_id = ? AND up.id > ? and up.id <= ? order by up.id LIMIT ?",
      userId, afterId, upToId, limit));
}

// The lower bound is inclusive, unlike in the other cursors here, so the next page starts at the
// last id plus 1. With ids 5, 8 and 12 and limit 2, fromId 5 gives 5 and 8, then fromId 9 gives
// 12. Passing 8 again would repeat that row, and with limit 1 the walk would never advance.
std::vector<bo::UserPhotoHash> UserPhotoStore::ListUserPhotoHash(int64_t userId, int64_t fromId,
                                                                 int64_t limit) const {
  std::vector<bo::UserPhotoHash> rows;
  return std::move(hubdb::QueryRowsWithClient(
      PhotoClient(), rows,
      "SELECT up.id, p.original_hash, p.content_identifier, p.file_dir FROM user_photo up INNER JOIN photo p ON "
      "p.id = up.photo_id WHERE up.user_id = ? AND up.id >= ? ORDER BY up.id LIMIT ?",
      userId, fromId, limit));
}

// If user 3 holds photo 7 in rows 10 and 14, both rows carry ids "10,14" and n 2, and rn = 1 keeps
// one of them. The full frame is needed: the default frame of an ordered window ends at the
// current row, so the row with rn 1 would see only "10" and n 1, and no duplicate would be found.
hubmodel::Result<std::vector<bo::RepeatUserPhoto>> UserPhotoStore::ListRepeatUserPhoto() const {
  // GROUP_CONCAT of a plain GROUP BY promises no order; over a window
  // ordered by id it concatenates in that order.
  return hubdb::QueryRows<bo::RepeatUserPhoto>(
      PhotoClient(),
      "SELECT user_id, photo_id, ids FROM (SELECT user_id, photo_id, GROUP_CONCAT(id) OVER w AS ids, "
      "COUNT(*) OVER w AS n, ROW_NUMBER() OVER w AS rn FROM user_photo "
      "WINDOW w AS (PARTITION BY user_id, photo_id ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
      "FOLLOWING)) WHERE n > 1 AND rn = 1 ORDER BY user_id, photo_id");
}

namespace {

// The user's photos whose `column` occurs more than once among them.
std::vector<UserPhoto> RepeatByHash(int64_t userId, const std::string& select, const char* column) {
  // `select` and `column` become SQL text, so they must be constants. The user id is bound twice,
  // for the outer rows and for the subquery; without the second, another user's copy would count
  // as a repeat. With hash A on rows 4 and 9 and B on row 6, rows 4 and 9 come back. A NULL hash
  // never matches, as IN does not equate NULLs.
  std::string sql = "select " + select +
                    " from user_photo up inner join photo p on p.id = up.photo_id where up.user_id = ? and p." +
                    column + " in (select p." + column +
                    " from user_photo up inner join photo p on p.id = up.photo_id where up.user_id = ? group by p." +
                    column + " having count(1) > 1)";
  std::vector<UserPhoto> rows;
  return std::move(hubdb::QueryRowsWithClient(PhotoClient(), rows, sql, userId, userId));
}

}  // namespace

std::vector<UserPhoto> UserPhotoStore::ListRepeatOriginalHashByUserId(int64_t userId) const {
  return RepeatByHash(userId, "up.id id, p.original_hash photo_original_hash, p.file_type photo_file_type",
                      "original_hash");
}

std::vector<UserPhoto> UserPhotoStore::ListRepeatFileHashByUserId(int64_t userId) const {
  return RepeatByHash(userId,
                      "up.id id, p.file_hash photo_file_hash, p.file_type photo_file_type, "
                      "p.original_hash photo_original_hash",
                      "file_hash");
}

QueryResult<std::string> UserPhotoStore::ListByOriginalHash(int64_t userId,
                                                            std::span<const std::string> hashes) const {
  // The trailing userId is handed to the callback as `user`. There is no DISTINCT, so a hash held
  // by several of the user's rows can come back more than once; treat the result as a set.
  return ConcurrencyQueryInWithArgs(
      [](std::span<const std::string> frag, int64_t user) {
        // "+user_id" keeps the planner off the user_id indexes: walking all of
        // the user's photos per chunk is far slower than finding the chunk's
        // hashes and their user photos through the hash and id indexes.
        auto rows = hubdb::QueryRows<std::string>(
            PhotoClient(),
            "SELECT p.original_hash FROM user_photo up JOIN photo p ON (p.id = up.photo_id OR p.id = "
            "up.live_video_id) WHERE +up.user_id = ? and p.original_hash in (?)",
            user, frag);
        QueryResult<std::string> out;
        if (rows) {
          out.rows = std::move(*rows);
        } else {
          // The error travels beside the rows instead of being thrown, so other fragments can
          // still contribute. When err is set, a hash absent from the rows may still be held by
          // the user.
          out.err = rows.error();
        }
        return out;
      },
      hashes, 1000, userId);
}

// The same walk as ListIdByUserIdCursor, but a database error comes back in the Result, so a
// caller can tell a failed page from the empty one that ends the walk.
hubmodel::Result<std::vector<int64_t>> BatchGetUserPhotoIdsByUserId(int64_t userId, int64_t afterId,
                                                                    int64_t limit) {
  return hubdb::QueryRows<int64_t>(PhotoClient(),
                                   "SELECT id FROM user_photo WHERE user_id = ? and id > ? ORDER BY id LIMIT ?",
                                   userId, afterId, limit);
}

}  // namespace dao
