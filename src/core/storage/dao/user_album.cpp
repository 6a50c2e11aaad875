/*
 * Reads and changes albums, and computes statistics per album by joining albums to their members
 * and photos. StatSql assembles each statistics statement from one shared column list and join,
 * plus the condition and tail its caller supplies; values stay bound parameters, and only the sort
 * column and direction are spliced in as text. Writes that can collide on a name go through
 * NameTaken, which turns a unique violation into the album-exists error. Updates that leave the
 * name alone throw on a database error and otherwise return the row count.
 */
#include "core/storage/dao/user_album.h"

#include <sqlite3.h>

#include "core/storage/dao/clock.h"
#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/photo_rows.h"
#include "core/storage/dao/sort_order.h"
#include "core/util/text/text.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "hubdb/sqlite.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace dao {

using entity::UserAlbum;
using hubdb::MakeArgs;
using hubdb::ToArg;

// Walks from the outer error down through its causes, and the first one that carries SQLite codes
// decides; the message text is consulted only when none does. This order matters for a PRIMARY KEY
// violation: SQLite words it "UNIQUE constraint failed" too, but its extended code is
// SQLITE_CONSTRAINT_PRIMARYKEY, so the answer is false.
bool IsUniqueConstraintError(const hubmodel::Error& err) {
  for (const hubmodel::Error* e = &err; e; e = e->Cause()) {
    if (const auto* d = e->Detail<hubdb::SqliteError>()) {
      return d->code == SQLITE_CONSTRAINT && d->extended_code == SQLITE_CONSTRAINT_UNIQUE;
    }
  }
  return err.Text().find("UNIQUE constraint failed") != std::string::npos;
}

bool IsUniqueConstraintError(const hubmodel::Status& st) { return !st && IsUniqueConstraintError(st.error()); }

std::string_view AlbumSortColumn(std::string_view sortKey, std::string_view direction) {
  if (sortKey == "album_name") return "ua.name_pinyin";
  if (sortKey == "updated_at") return "ua.mod_time";
  if (sortKey == "share_mod_time") return "ua.share_mod_time";
  // Both names are aliases for the min and max in kStatColumns, so they work only in a statement
  // built on those columns. The direction is normalized first, so the column chosen agrees with
  // the direction OrderBy writes.
  return SortDirection(direction) == "asc" ? "start_date_time" : "end_date_time";
}

namespace {

// The statistics core: every album of the condition, with or without
// members (left joins), grouped per album.
constexpr std::string_view kStatColumns =
    "select ua.id, ua.user_id, ua.name, ua.poster_album_user_photo_id, ua.shared, ua.source, "
    "min(aup.id) first_album_user_photo_id, min(up.date_time) start_date_time, max(up.date_time) end_date_time, "
    "ua.birthday, ua.category, ua.display_type, "
    "count(case when p.category = 'photo' then 1 else null end) photo_count, "
    "count(case when p.category = 'video' then 1 else null end) video_count";
// An album with three photos and one video joins to four rows and counts 3 and 1. An album without
// members joins to one row whose photo columns are NULL; count skips the NULLs, so both counts are
// 0 and both dates NULL. Inner joins would drop that album.
constexpr std::string_view kStatFrom =
    " from user_album ua left join album_user_photo aup on aup.album_id = ua.id "
    "left join user_photo up on up.id = aup.user_photo_id left join photo p on p.id = up.photo_id ";

// Grouping by 1 means the first selected column, ua.id, so a new column must go after it, as
// updated_at does. The condition needs no leading space because kStatFrom ends in one, but a tail
// must bring its own.
std::string StatSql(std::string_view where, std::string_view tail, bool list) {
  std::string sql(kStatColumns);
  if (list) sql += ", ua.updated_at";
  sql.append(kStatFrom).append(where).append(" group by 1").append(tail);
  return sql;
}

std::string OrderBy(std::string_view sortKey, std::string_view direction) {
  return " order by " + std::string(AlbumSortColumn(sortKey, direction)) + " " +
         std::string(SortDirection(direction));
}

// A taken name becomes 4014 after one error line ("Album already exist",
// with the error when `withError`); other errors pass.
hubmodel::Status NameTaken(const hubmodel::Status& st, bool withError) {
  // Success passes through here too, since the test is false for it. The test does not look at
  // which unique key was violated, so it relies on the name being the only one these writes can
  // hit.
  if (!IsUniqueConstraintError(st)) return st;
  if (withError) {
    hublog::Errorf("Album already exist:err %v", st.error().Text());
  } else {
    hublog::Errorf("Album already exist");
  }
  return hubmodel::Fail(hubmodel::bizerror::ErrAlbumNameExists);
}

// Adds both stamps from a single clock reading, so they are equal, and drops the row count. Since
// mod_time is the column behind the "updated_at" sort key, a rename also moves the album in that
// order.
hubmodel::Status Rename(int64_t albumId, hubdb::Assignments sets) {
  int64_t now = currentTime();
  sets.emplace_back("mod_time", ToArg(now));
  sets.emplace_back("updated_at", ToArg(now));
  auto r = hubdb::Updates<UserAlbum>(PhotoClient(), std::move(sets), "id = ?", MakeArgs(albumId));
  return NameTaken(r ? hubmodel::Status() : hubmodel::Status(hubmodel::Fail(r.error())), false);
}

// "%", "_" and the escape itself written with a backslash, for LIKE ... ESCAPE '\'.
std::string EscapeForLike(std::string_view text) {
  // The backslash has to be escaped as well, or one in the text would be read as the start of an
  // escape: a_b\c becomes a\_b\\c. The reserved size covers text without special characters plus
  // the caller's wildcard; otherwise the string grows.
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Leaves mod_time alone unless the caller includes it, so changing the poster, sharing or source
// does not move an album in the "updated_at" sort. The stamp is given explicitly because the
// mapper's own one is in seconds. A missing album gives 0.
int64_t UpdateById(int64_t albumId, hubdb::Assignments sets) {
  sets.emplace_back("updated_at", ToArg(currentTime()));
  return rowsOrRaise(hubdb::Updates<UserAlbum>(PhotoClient(), std::move(sets), "id = ?", MakeArgs(albumId)));
}



}  // namespace

// ModTime is left as the caller set it; only the creation and update stamps and the pinyin are
// filled here, overwriting what the caller had in them.
hubmodel::Status UserAlbumStore::Create(UserAlbum& album) const {
  int64_t now = currentTime();
  album.CreatedAt = now;
  album.UpdatedAt = now;
  album.NamePinyin = text::ToPinyin(album.Name);
  return NameTaken(hubdb::Insert(PhotoClient(), album), true);
}

std::optional<UserAlbum> UserAlbumStore::SelectByAlbumId(int64_t albumId) const {
  return photoRow<UserAlbum>("SELECT * FROM user_album WHERE id = ? LIMIT 1", albumId);
}

std::optional<UserAlbum> UserAlbumStore::SelectByUserIdAlbumId(int64_t userId, int64_t albumId) const {
  return photoRow<UserAlbum>("SELECT * FROM user_album WHERE user_id = ? and id = ? LIMIT 1", userId, albumId);
}

std::optional<UserAlbum> UserAlbumStore::SelectByUserIdAlbumName(int64_t userId, std::string_view name) const {
  return photoRow<UserAlbum>("select *\n\t\t\tfrom user_album\n\t\t\twhere user_id = ? and name = ?", userId, name);
}

std::vector<UserAlbum> UserAlbumStore::PrefixSelectByUserIdAlbumName(int64_t userId, std::string_view prefix) const {
  // The wildcard is added after escaping, so it is the only active one, and an empty prefix
  // matches all the user's named albums. SQLite's LIKE ignores the case of ASCII letters unless
  // the connection changes that, so "Trip" also finds "trip 2".
  std::string pattern = EscapeForLike(prefix) + "%";
  auto rows = hubdb::QueryRows<UserAlbum>(
      PhotoClient(), "SELECT * FROM user_album WHERE user_id = ? and name like ? ESCAPE '\\'", userId, pattern);
  if (!rows) {
    // The name logged is the escaped pattern with its trailing "%", not the prefix as passed.
    hublog::Errorf("PrefixSelectByUserIdAlbumName name:%s error: %v", pattern, rows.error().Text());
    throw rows.error();
  }
  return std::move(*rows);
}

std::vector<UserAlbum> UserAlbumStore::ListByIds(std::span<const int64_t> ids) const {
  return photoRows<UserAlbum>("select id, name, user_id\n\t\t\tfrom user_album \n\t\t\twhere id in ?", ids);
}

std::vector<UserAlbum> UserAlbumStore::ListByUserId(int64_t userId) const {
  return photoRows<UserAlbum>("select id, name\n\t\t\tfrom user_album \n\t\t\twhere user_id = ?", userId);
}

std::vector<UserAlbum> UserAlbumStore::ListByOwnerUserId(int64_t userId) const {
  return photoRows<UserAlbum>("select id, name\n\t\t\tfrom user_album \n\t\t\twhere user_id = ? and source = 'user'",
                        userId);
}

std::vector<UserAlbum> UserAlbumStore::ListByUserIdShared(int64_t userId, int64_t shared) const {
  return photoRows<UserAlbum>("select id\n\t\t\tfrom user_album\n\t\t\twhere user_id = ? and shared = ?", userId, shared);
}

// The inner join leaves out memberships whose album row no longer exists. Errors are returned
// here, not thrown as in the other list reads.
hubmodel::Result<std::vector<int64_t>> UserAlbumStore::ListAlbumIdsByUserPhotoId(int64_t userPhotoId) const {
  return hubdb::QueryRows<int64_t>(PhotoClient(),
                                   "SELECT ua.id FROM user_album AS ua "
                                   "INNER JOIN album_user_photo aup ON ua.id = aup.album_id "
                                   "WHERE aup.user_photo_id = ? ORDER BY aup.created_at DESC",
                                   userPhotoId);
}

std::vector<bo::UserAlbum> UserAlbumStore::StatByUserIdSource(int64_t userId, std::string_view source,
                                                              std::string_view sortKey, std::string_view direction,
                                                              int64_t offset, int64_t limit) const {
  // SQLite's two-value limit takes the offset first, so the arguments must stay in this order:
  // offset 40 with limit 20 skips 40 albums and returns up to 20.
  return photoRows<bo::UserAlbum>(StatSql("where ua.user_id = ? and ua.source = ? and ua.category != ? ",
                                    OrderBy(sortKey, direction) + " limit ?, ?", true),
                            userId, source, 2, offset, limit);
}

std::vector<bo::UserAlbum> UserAlbumStore::StatByAlbumIds(std::span<const int64_t> ids, std::string_view sortKey,
                                                          std::string_view direction, int64_t offset,
                                                          int64_t limit) const {
  // The album id breaks ties, so albums with equal sort values keep one order and do not repeat or
  // go missing between pages of unchanged data.
  return photoRows<bo::UserAlbum>(StatSql("where ua.id in ?", OrderBy(sortKey, direction) + ", ua.id limit ?, ?", true),
                            ids, offset, limit);
}

// Because of the grouping, a missing album yields no row at all, where a bare aggregate would
// yield one of NULLs and zeros. The updated_at column is not selected, so it stays unfilled here
// and in StatOnlyByAlbumIds.
std::optional<bo::UserAlbum> UserAlbumStore::StatByAlbumId(int64_t albumId) const {
  return photoRow<bo::UserAlbum>(StatSql("where ua.id = ?", "", false), albumId);
}

std::vector<bo::UserAlbum> UserAlbumStore::StatOnlyByAlbumIds(std::span<const int64_t> ids) const {
  return photoRows<bo::UserAlbum>(StatSql("where ua.id in ?", "", false), ids);
}

hubmodel::Status UserAlbumStore::UpdateNameById(int64_t albumId, std::string_view name,
                                                std::string_view namePinyin) const {
  // Unlike Create, this does not derive the pinyin; the caller must pass the one for the new name,
  // or sorting by "album_name" goes by the wrong text.
  return Rename(albumId, {{"name", ToArg(name)}, {"name_pinyin", ToArg(namePinyin)}});
}

hubmodel::Status UserAlbumStore::UpdateSettingById(int64_t albumId, std::string_view name, std::string_view namePinyin,
                                                   std::string_view birthday, int64_t category,
                                                   int64_t displayType) const {
  // All five columns are written, so the caller must pass the current value of any it wants to
  // keep. Keeping the album's own name does not violate the key.
  return Rename(albumId, {{"name", ToArg(name)},
                          {"name_pinyin", ToArg(namePinyin)},
                          {"birthday", ToArg(birthday)},
                          {"category", ToArg(category)},
                          {"display_type", ToArg(displayType)}});
}

int64_t UserAlbumStore::UpdateModTimeById(int64_t albumId, int64_t modTime) const {
  return UpdateById(albumId, {{"mod_time", ToArg(modTime)}});
}

int64_t UserAlbumStore::UpdatePosterById(int64_t albumId, int64_t albumUserPhotoId) const {
  return UpdateById(albumId, {{"poster_album_user_photo_id", ToArg(albumUserPhotoId)}});
}

int64_t UserAlbumStore::UpdateSharedById(int64_t albumId, int64_t shared, int64_t shareModTime) const {
  return UpdateById(albumId, {{"shared", ToArg(shared)}, {"share_mod_time", ToArg(shareModTime)}});
}

int64_t UserAlbumStore::UpdateSourceById(int64_t albumId, std::string_view source) const {
  return UpdateById(albumId, {{"source", ToArg(source)}});
}

// A NULL category fails the "!= 2" test in StatByUserIdSource, so those albums can appear there
// only after this has run. A repeat run finds no NULLs left and returns 0.
int64_t UserAlbumStore::UpdateNullCategoryToZero() const {
  return rowsOrRaise(hubdb::Updates<UserAlbum>(PhotoClient(), {{"category", ToArg(0)}}, "category IS NULL", {}));
}

int64_t UserAlbumStore::DeleteById(int64_t albumId) const {
  return rowsOrRaise(PhotoClient().Exec("DELETE FROM user_album WHERE id = ?", MakeArgs(albumId)));
}

hubmodel::Status UserAlbumStore::BatchDeleteShareLinkAlbumByIds(std::span<const int64_t> ids) const {
  // With ids 5 and 6, where only 6 has category 2, one row goes and 5 stays; the status does not
  // tell how many were deleted.
  return execStatus(PhotoClient().Exec("DELETE FROM user_album WHERE id IN ? AND category = ?", MakeArgs(ids, 2)));
}

}  // namespace dao
