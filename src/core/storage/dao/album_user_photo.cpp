/*
 * Reads and writes album membership by joining album_user_photo (aup) with user_photo (up) and
 * photo (p) on the photo database. Long id lists go through the fragment executors, whose lambdas
 * run one statement per fragment and throw on failure, while single-album operations issue one
 * statement directly. Lists of non-members use a left join that keeps the rows without a match.
 * Values are bound as parameters, and only fixed column and direction texts are joined into the
 * SQL. The free function at the end differs from the store: it works through a Context, can be
 * stopped, and returns its error instead of throwing.
 */
#include "core/storage/dao/album_user_photo.h"

#include <fmt/format.h>

#include <string>

#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/photo_columns.h"
#include "core/storage/dao/photo_rows.h"
#include "core/storage/dao/sort_order.h"
#include "hubdb/common.h"
#include "hubdb/interrupt.h"
#include "hubdb/mapper.h"
#include "hublog/log.h"

namespace dao {

using entity::AlbumUserPhoto;
using hubdb::MakeArgs;

// A column name cannot be bound as a parameter, so the key is mapped to fixed text here and the
// caller's own text never enters the SQL. An unknown or empty key falls through to the date. The
// aliases p, aup and up must exist in the statement that uses the result, as they do in MemberSql.
std::string_view MemberSortColumn(std::string_view sortKey) {
  if (sortKey == "file_name") return "p.file_name";
  if (sortKey == "created_at") return "aup.created_at";
  return "up.date_time";
}

namespace {

// As large as a fragment of 1500 rows, so one fragment is written by one statement; a smaller
// value would split it into several.
constexpr size_t kMemberRowsPerInsert = 1500;

// Built on first use, which C++ guarantees happens once even when several threads arrive together.
// The text ends in the album condition, so a caller can append its order and limit directly, and
// the album id is the first value to bind.
const std::string& MemberSql() {
  static const std::string s =
      "select up.id, up.user_id, up.photo_id, up.description, up.is_collect, "
      "up.date_time,up.live_video_id,up.is_live, " +
      PhotoColumnSet() +
      " from album_user_photo aup inner join user_photo up on up.id = aup.user_photo_id "
      "inner join photo p on p.id = up.photo_id where aup.album_id = ?";
  return s;
}

}  // namespace

std::optional<AlbumUserPhoto> AlbumUserPhotoStore::SelectByAlbumIdUserPhotoId(int64_t albumId,
                                                                              int64_t userPhotoId) const {
  // Only id and user_photo_id are selected; the other fields keep their defaults, so the result
  // must not be saved back as a whole row.
  AlbumUserPhoto row;
  if (!hubdb::QueryOneWithClient(PhotoClient(), row,
                                 "select id, user_photo_id\n\t\t\tfrom album_user_photo\n\t\t\twhere album_id = ? and "
                                 "user_photo_id = ?\n\t\t\t",
                                 albumId, userPhotoId)) {
    return std::nullopt;
  }
  return row;
}

std::vector<int64_t> AlbumUserPhotoStore::ListUserPhotoIDsByAlbumId(int64_t albumId) const {
  return photoRows<int64_t>("\n\t\tSELECT user_photo_id\n\t\tFROM album_user_photo \n\t\tWHERE album_id = ?\n\t",
                            albumId);
}

std::vector<AlbumUserPhoto> AlbumUserPhotoStore::ListByUserPhotoId(int64_t userPhotoId) const {
  // Only album_id is read here, so the other fields of the rows carry no stored values.
  return photoRows<AlbumUserPhoto>(
      "select album_id\n\t\t\tfrom album_user_photo\n\t\t\twhere user_photo_id = ?\n\t\t\t", userPhotoId);
}

std::vector<AlbumUserPhoto> AlbumUserPhotoStore::ListByUserPhotoIds(std::span<const int64_t> userPhotoIds) const {
  // 4000 ids run as three queries of 1500, 1500 and 1000 ids. The executor joins their rows, so no
  // order across the whole list should be relied on.
  return concurrencyQueryInWithoutError(
      [](std::span<const int64_t> frag) {
        return photoRows<AlbumUserPhoto>(
            "select *\n\t\t\tfrom album_user_photo\n\t\t\twhere user_photo_id in ?\n\t\t\t", frag);
      },
      userPhotoIds, kDefaultFragmentSize);
}

std::vector<AlbumUserPhoto> AlbumUserPhotoStore::ListByIds(std::span<const int64_t> ids) const {
  return concurrencyQueryInWithoutError(
      [](std::span<const int64_t> frag) {
        return photoRows<AlbumUserPhoto>(
            "select id, user_photo_id\n\t\t\tfrom album_user_photo\n\t\t\twhere id in ?\n\t\t\t", frag);
      },
      ids, kDefaultFragmentSize);
}

std::vector<AlbumUserPhoto> AlbumUserPhotoStore::ListByAlbumIdUserPhotoIds(
    int64_t albumId, std::span<const int64_t> userPhotoIds) const {
  // The album id given after the fragment size reaches the lambda behind its fragment. The
  // statement names the album first, so the two are bound in the opposite order to the lambda's
  // parameters.
  return ConcurrencyQueryInWithArgsWithoutError(
      [](std::span<const int64_t> frag, int64_t album) {
        return photoRows<AlbumUserPhoto>(
            "select user_photo_id\n\t\t\tfrom album_user_photo\n\t\t\twhere album_id = ? and user_photo_id in "
            "?\n\t\t\t",
            album, frag);
      },
      userPhotoIds, kDefaultFragmentSize, albumId);
}

std::vector<bo::UserItemCount> AlbumUserPhotoStore::StatUserPhotoCountByAlbumId(int64_t albumId) const {
  // "group by 1" means the first selected column, the user id. The inner join drops memberships
  // whose user photo row is gone, so the counts can add up to less than the album's membership
  // rows.
  return photoRows<bo::UserItemCount>(
      "select up.user_id, count(1) item_count\n\t\t\tfrom album_user_photo aup\n\t\t\tinner join user_photo up on "
      "up.id = aup.user_photo_id\n\t\t\twhere aup.album_id = ?\n\t\t\tgroup by 1\n\t\t\t",
      albumId);
}

int64_t AlbumUserPhotoStore::BatchCreate(std::span<AlbumUserPhoto> members) const {
  return concurrencyExecInWithArgsWithRows(
      [members](std::span<const AlbumUserPhoto> frag) {
        // The fragment is mapped back onto the caller's own rows, which is how the new ids reach
        // `members`; inserting a copy would lose them.
        return rowsOrRaise(hubdb::InsertBatch(PhotoClient(), WritableFragment(members, frag), kMemberRowsPerInsert));
      },
      std::span<const AlbumUserPhoto>(members), kDefaultFragmentSize);
}

void AlbumUserPhotoStore::BatchRecoverData(std::span<const AlbumUserPhoto> members) const {
  concurrencyExecInWithoutError(
      [](std::span<const AlbumUserPhoto> frag) {
        // The snapshots are read-only to this call, so the new timestamp is set on a copy of the
        // fragment. The copy also gives Upsert the writable span it takes.
        std::vector<AlbumUserPhoto> saved(frag.begin(), frag.end());
        // Taken once per fragment, so rows of one fragment share a timestamp, but those of
        // different fragments may differ.
        int64_t now = hubdb::NowSeconds();
        for (auto& m : saved) m.UpdatedAt = now;
        // An upsert rather than an insert lets a restore be repeated, or run over rows that still
        // exist, without failing on their ids.
        panicIfDBError(hubdb::Upsert(PhotoClient(), std::span<AlbumUserPhoto>(saved), kMemberRowsPerInsert));
      },
      members, kDefaultFragmentSize);
}

void AlbumUserPhotoStore::DeleteByUserPhotoIds(std::span<const int64_t> userPhotoIds) const {
  concurrencyExecInWithoutError(
      [](std::span<const int64_t> frag) {
        panicIfDBError(PhotoClient().Exec("DELETE FROM album_user_photo WHERE user_photo_id in ?", MakeArgs(frag)));
      },
      userPhotoIds, kDefaultFragmentSize);
}

int64_t AlbumUserPhotoStore::DeleteByAlbumId(int64_t albumId) const {
  return rowsOrRaise(PhotoClient().Exec("DELETE FROM album_user_photo WHERE album_id = ?", MakeArgs(albumId)));
}

int64_t AlbumUserPhotoStore::BatchDeleteByAlbumIdUserPhotoIds(int64_t albumId,
                                                              std::span<const int64_t> userPhotoIds) const {
  // Each fragment returns the rows it deleted. Ids that are not members of the album add nothing,
  // so the result can be lower than the number of ids given.
  return concurrencyExecInWithArgsWithRows(
      [](std::span<const int64_t> frag, int64_t album) {
        return rowsOrRaise(PhotoClient().Exec("DELETE FROM album_user_photo WHERE album_id = ? and user_photo_id in ?",
                                              MakeArgs(album, frag)));
      },
      userPhotoIds, kDefaultFragmentSize, albumId);
}

int64_t AlbumUserPhotoStore::BatchDeleteByAlbumIdSource(int64_t albumId, std::string_view source) const {
  return rowsOrRaise(
      PhotoClient().Exec("DELETE FROM album_user_photo WHERE album_id = ? and source = ?", MakeArgs(albumId, source)));
}

std::vector<bo::UserPhoto> AlbumUserPhotoStore::ListByAlbumId(int64_t albumId, std::string_view sortKey,
                                                              std::string_view direction, int64_t offset,
                                                              int64_t limit) const {
  // Column and direction are joined in as text because SQL cannot bind them; both pass through
  // functions that return fixed words. In "limit ?, ?" the offset comes first: offset 40 with
  // limit 20 gives the 41st to the 60th member.
  std::string sql = MemberSql() + " order by " + std::string(MemberSortColumn(sortKey)) + " " +
                    std::string(SortDirection(direction)) + " limit ?, ?";
  return photoRows<bo::UserPhoto>(sql, albumId, offset, limit);
}

// There is no paging here, so the whole album is held in memory at once; the narrow column list
// keeps each row small.
std::vector<bo::UserPhoto> AlbumUserPhotoStore::ListPhotoBaseByAlbumId(int64_t albumId) const {
  return photoRows<bo::UserPhoto>(
      "select up.id, up.user_id, up.photo_id, up.live_video_id, p.file_path photo_file_path, "
      "p.file_type photo_file_type, p.category photo_category, p.file_name photo_file_name, p.uuid photo_uuid, "
      "p.has_thumbnail photo_has_thumbnail from album_user_photo aup "
      "inner join user_photo up on up.id = aup.user_photo_id inner join photo p on p.id = up.photo_id "
      "where aup.album_id = ?",
      albumId);
}

// Despite the name there is no user condition: members from all users of the album are listed, and
// user_id is selected to tell them apart.
std::vector<bo::UserPhoto> AlbumUserPhotoStore::ListUserPhotoByUserIdAndAlbumIdDatetime(
    int64_t albumId, std::string_view start, std::string_view end, int64_t offset, int64_t limit,
    std::string_view direction) const {
  // The id breaks ties between equal dates, which keeps pages from repeating or losing such rows.
  // It sorts ascending even when the dates run descending.
  std::string sql = "SELECT up.id, up.photo_id, up.description, up.is_collect, up.date_time, up.user_id,up.is_live, " +
                    PhotoColumnSet() +
                    ", p.original_hash AS photo_original_hash FROM user_photo up "
                    "INNER JOIN album_user_photo aup ON up.id = aup.user_photo_id "
                    "INNER JOIN photo p ON p.id = up.photo_id "
                    "WHERE  up.date_time BETWEEN ? AND ? AND aup.album_id = ? ORDER BY up.date_time " +
                    std::string(SortDirection(direction) == "asc" ? "ASC" : "DESC") + ", up.id LIMIT ?, ?";
  // Bound in the order of the question marks, dates before album, which is not the order of the
  // parameters.
  return photoRows<bo::UserPhoto>(sql, start, end, albumId, offset, limit);
}

std::vector<bo::UserPhoto> AlbumUserPhotoStore::ListUserPhotoByUserIdExcludeAlbumIdDatetime(
    int64_t userId, int64_t albumId, std::string_view start, std::string_view end, int64_t offset,
    int64_t limit) const {
  // The album test belongs in the ON clause. There it only limits which memberships can match, and
  // a photo without one gets a null aup.user_photo_id, which the WHERE clause keeps. Moved to
  // WHERE, the test would reject those null rows and the list would always be empty.
  static const std::string sql = "SELECT up.id, up.photo_id, up.description, up.is_collect, up.date_time, " +
                                 PhotoColumnSet() +
                                 " FROM user_photo up LEFT JOIN photo p ON p.id = up.photo_id "
                                 "LEFT JOIN album_user_photo aup ON up.id = aup.user_photo_id AND aup.album_id = ? "
                                 "WHERE up.user_id = ? AND up.date_time BETWEEN ? AND ? AND aup.user_photo_id IS NULL "
                                 "ORDER BY up.date_time DESC, up.id LIMIT ?, ?";
  // The album id is bound before the user id because the join stands ahead of the WHERE clause.
  // Two ids of the same type would swap without any compile error.
  return photoRows<bo::UserPhoto>(sql, albumId, userId, start, end, offset, limit);
}

std::vector<int64_t> AlbumUserPhotoStore::ListUserPhotoIdByUserIdAndAlbumIdDatetime(int64_t userId, int64_t albumId,
                                                                                    std::string_view start,
                                                                                    std::string_view end) const {
  return photoRows<int64_t>(
      "select up.id\n       \t\tFROM user_photo up\n\t\t\tINNER JOIN album_user_photo aup ON up.id = "
      "aup.user_photo_id\n\t\t\tWHERE up.user_id = ?\n\t\t\t\tAND up.date_time BETWEEN ? AND ?\n\t\t\t\tAND "
      "aup.album_id = ?\n\t\t\t",
      userId, start, end, albumId);
}

std::vector<int64_t> AlbumUserPhotoStore::ListUserPhotoIdByUserIdAndAlbumIdCreatedAt(int64_t userId, int64_t albumId,
                                                                                     int64_t start, int64_t end) const {
  // This filters on up.created_at, the time of the user photo, whereas the "created_at" sort key
  // of ListByAlbumId means aup.created_at, the time of the membership.
  return photoRows<int64_t>(
      "select up.id\n\t\t\tFROM user_photo up\n\t\t\tINNER JOIN album_user_photo aup ON up.id = "
      "aup.user_photo_id\n\t\t\tWHERE up.user_id = ?\n\t\t\t\tAND up.created_at BETWEEN ? AND ?\n\t\t\t\tAND "
      "aup.album_id = ?\n\t\t\t",
      userId, start, end, albumId);
}

std::vector<int64_t> AlbumUserPhotoStore::ListUserPhotoIdByUserIdExcludeAlbumIdDatetime(int64_t userId, int64_t albumId,
                                                                                        std::string_view start,
                                                                                        std::string_view end) const {
  // Only memberships of the given album are joined, so a photo that is in album 7 alone is still
  // listed when album 3 is excluded.
  return photoRows<int64_t>(
      "SELECT up.id\n\t\t\tFROM user_photo up\n\t\t\tLEFT JOIN album_user_photo aup ON up.id = aup.user_photo_id "
      "AND aup.album_id = ?\n\t\t\tWHERE up.user_id = ?\n\t\t\t\tAND up.date_time BETWEEN ? AND ?\n\t\t\t\tAND "
      "aup.user_photo_id IS NULL",
      albumId, userId, start, end);
}

std::vector<int64_t> AlbumUserPhotoStore::ListUserPhotoIdByUserIdExcludeAlbumIdCreatedAt(int64_t userId,
                                                                                         int64_t albumId, int64_t start,
                                                                                         int64_t end) const {
  // The same left join and null test as the date-time form, but compared with integer bounds on
  // up.created_at; a row at exactly `start` or `end` is included.
  return photoRows<int64_t>(
      "SELECT up.id\n\t\t\tFROM user_photo up\n\t\t\tLEFT JOIN album_user_photo aup ON up.id = aup.user_photo_id "
      "AND aup.album_id = ?\n\t\t\tWHERE up.user_id = ?\n\t\t\t\tAND up.created_at BETWEEN ? AND ?\n\t\t\t\tAND "
      "aup.user_photo_id IS NULL",
      albumId, userId, start, end);
}

QueryResult<bo::UserPhoto> ListUserPhotoBoByUserIdAndUserPhotoIds(const Context& ctx, int64_t userId,
                                                                  std::span<const int64_t> userPhotoIds) {
  // Static storage spares rebuilding the text on each call and is also what lets the lambda below
  // use it without a capture.
  static const std::string sql =
      "select up.id, up.photo_id, up.description, up.is_collect, up.date_time,up.year,up.month,p.country_code, "
      "up.live_video_id, up.is_live, " +
      PhotoColumnSet() +
      ", p.original_hash AS photo_original_hash from user_photo up left join photo p on p.id = up.photo_id "
      "where up.user_id = ? and up.id in (?)";
  // The user id is a typed argument: the "not an integer" case of untyped
  // extra arguments cannot arise.
  return concurrencyQueryInWithCtxWithArgs(
      ctx,
      [](const Context& c, std::span<const int64_t> frag, int64_t user) {
        QueryResult<bo::UserPhoto> out;
        // WithStop ties the query to the context's stop token, so a stop can end a statement that
        // is already running. The inner lambda returns only a status; the rows leave through the
        // captured `out`.
        auto st = hubdb::WithStop(GetDBFromContext(c), c.stop(), [&](hubdb::Client& client) {
          auto rows = hubdb::QueryRows<bo::UserPhoto>(client, sql, user, frag);
          // Returning before `out.rows` is set leaves this fragment without rows, so partial data
          // is never mixed with an error.
          if (!rows) return hubmodel::Status(hubmodel::Fail(rows.error()));
          out.rows = std::move(*rows);
          // The statement leaves user_id out; every row is the user's.
          for (bo::UserPhoto& r : out.rows) r.UserId = user;
          return hubmodel::Status();
        });
        // Reached by a failed query and by an interrupted one alike, so a requested stop is logged
        // as well. The error is then stored rather than thrown.
        if (!st) {
          // The ids are joined with spaces inside brackets: 4, 9 and 12 are logged as [4 9 12].
          // Only the ids of this fragment appear, not the caller's whole list.
          hublog::Errorf("ListUserPhotoBoByUserIdAndUserPhotoIds userId:%d userPhotoIds:%v err:%v", user,
                         fmt::format("[{}]", fmt::join(frag, " ")), st.error().Text());
          out.err = st.error();
        }
        return out;
      },
      userPhotoIds, kDefaultFragmentSize, userId);
}

}  // namespace dao
