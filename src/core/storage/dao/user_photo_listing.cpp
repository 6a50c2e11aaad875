/*
 * Reads user photos for listings, folder views, timelines and statistics, by SQL that joins
 * user_photo with the photo, face, album and tag tables. Most methods pass their SQL and arguments
 * to the Rows helper, which returns mapped rows; a few return a Result or QueryResult so that the
 * caller gets the error as a value. Arguments are bound by position, so their order must follow
 * the placeholders in the text. Larger SQL texts that don't vary are built once in function-local
 * statics. Some results are finished in C++: per-day counts are merged across fragments, media
 * totals become a list, and joined id texts are split.
 */
#include "core/storage/dao/user_photo.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ctime>
#include <map>
#include <string>
#include <tuple>

#include "core/common/file_types.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/photo_columns.h"
#include "core/storage/dao/sort_order.h"
#include "hubdb/common.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "vesksql/glob.h"

namespace dao {

namespace {

using bo::TimelineStat;
using bo::UserPhoto;

// The listing columns: the user photo's own with the photo column set.
const std::string& ListingColumns() {
  // Initialized on the first call, which C++ makes thread-safe. The names are qualified, so a
  // query that splices this in must alias user_photo as up. The text has no trailing comma or
  // space: whatever follows must bring its own.
  static const std::string s = "up.id, up.photo_id, up.description, up.is_collect, up.date_time, up.is_live, " +
                               PhotoColumnSet() + ", up.live_video_id";
  return s;
}

// Keeps the raw extensions as a vector of strings, the form in which the statistics bind them to
// the one placeholder after "in".
const std::vector<std::string>& RawList() {
  static const std::vector<std::string> v(common::RawExtensions().begin(), common::RawExtensions().end());
  return v;
}

template <class T, class... A>
std::vector<T> Rows(std::string_view sql, const A&... args) {
  std::vector<T> rows;
  hubdb::QueryRowsWithClient(PhotoClient(), rows, sql, args...);
  return rows;
}

// "limit ?, ?" when a row limit is given; -1 takes every row.
std::string Paging(int64_t rows) { return rows == -1 ? "" : " limit ?, ?"; }

// The paging values are bound last because the limit clause is appended at the end of the SQL.
// SQLite reads "limit x, y" as offset first, so offset 40 with rows 20 skips 40 rows and returns
// up to 20. With rows -1 the offset is ignored.
template <class T, class... A>
std::vector<T> PagedRows(const std::string& sql, int64_t offset, int64_t rows, const A&... args) {
  if (rows == -1) return Rows<T>(sql, args...);
  return Rows<T>(sql + Paging(rows), args..., offset, rows);
}

// Local midnight at the start of the day `days` before now, in Unix ms.
int64_t LocalMidnightDaysAgo(int days) {
  std::time_t now = std::chrono::system_clock::to_time_t(hubtime::SystemNow());
  std::tm local{};
  localtime_r(&now, &local);
  // The day may drop to zero or below; mktime carries it into earlier months. 5 March less 30
  // gives day -25, which becomes 3 February in a year without a leap day.
  local.tm_mday -= days;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // Lets mktime work out whether summer time holds on the target day. Keeping today's flag would
  // move the result by an hour when the clocks changed in between.
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local)) * 1000;
}

// A timeline page of one user's dates, `filter` narrowing the rows.
std::string DatetimePage(std::string_view filter) {
  // The filter is pasted between two conditions, so it must be empty or start with "and" and end
  // with a space. It must hold no placeholder, since the callers bind user, start, end, offset and
  // rows in that order. The left join keeps user photos that have no photo row, and the id breaks
  // ties on date_time so that pages neither repeat nor skip rows while the data stays the same.
  return "select " + ListingColumns() +
         ", p.original_hash as photo_original_hash from user_photo up "
         "left join photo p on p.id = up.photo_id where up.user_id = ? " +
         std::string(filter) +
         "and up.date_time >= ? and up.date_time <= ? order by up.date_time desc, up.id limit ?, ?";
}

// Turns "3,17" into "3" and "17". Empty text gives an empty list instead of one empty piece, which
// the HasTag and HasAlbum flags below depend on.
std::vector<std::string> SplitIds(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // After the last comma, find returns npos and the length becomes a huge number; substr cuts it
    // at the end of the text, so the final piece needs no special case.
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Both ends of the date range are included. The limit values are bound directly and not through
// PagedRows, so rows -1 reaches SQLite as a negative limit, which means no upper bound, and the
// offset still applies.
std::vector<UserPhoto> UserPhotoStore::ListByUserIdDatetime(int64_t userId, std::string_view start,
                                                            std::string_view end, int64_t offset, int64_t rows) const {
  static const std::string sql = DatetimePage("");
  return Rows<UserPhoto>(sql, userId, start, end, offset, rows);
}

std::vector<UserPhoto> UserPhotoStore::ListCollectedByUserIdDatetime(int64_t userId, std::string_view start,
                                                                     std::string_view end, int64_t offset,
                                                                     int64_t rows) const {
  static const std::string sql = DatetimePage("and up.is_collect = 1 ");
  return Rows<UserPhoto>(sql, userId, start, end, offset, rows);
}

// Takes the same inclusive date range as the page query but reads user_photo alone and sets no
// order, so a caller that needs timeline order must sort.
std::vector<int64_t> UserPhotoStore::ListIdByUserIdDatetime(int64_t userId, std::string_view start,
                                                            std::string_view end) const {
  return Rows<int64_t>("select id from user_photo where user_id = ? and date_time >= ? and date_time <= ?", userId,
                       start, end);
}

std::vector<int64_t> UserPhotoStore::ListCollectedIdByUserIdDatetime(int64_t userId, std::string_view start,
                                                                     std::string_view end) const {
  return Rows<int64_t>(
      "select id from user_photo where user_id = ? and date_time >= ? and date_time <= ? and is_collect = 1", userId,
      start, end);
}

// Both ends are included: ranges 0 to 1000 and 1000 to 2000 would both return a row created at
// 1000. Adjacent ranges should therefore start one millisecond after the previous end.
std::vector<int64_t> UserPhotoStore::ListIdByUserIdCreatedAt(int64_t userId, int64_t startMs, int64_t endMs) const {
  return Rows<int64_t>("select id from user_photo where user_id = ? and created_at >= ? and created_at <= ?", userId,
                       startMs, endMs);
}

std::vector<int64_t> UserPhotoStore::ListCollectedIdByUserIdCreatedAt(int64_t userId, int64_t startMs,
                                                                      int64_t endMs) const {
  return Rows<int64_t>(
      "select id from user_photo where user_id = ? and created_at >= ? and created_at <= ? and is_collect = 1", userId,
      startMs, endMs);
}

// Pages run by descending id and not by created_at; the id is unique, so the order has no ties.
// The inner join leaves out user photos without a photo row.
std::vector<UserPhoto> UserPhotoStore::ListByUserIdCreatedAt(int64_t userId, int64_t startMs, int64_t endMs,
                                                             int64_t offset, int64_t rows) const {
  static const std::string sql =
      "select up.id, up.photo_id, up.description, up.is_collect, up.date_time, up.created_at, up.live_video_id, "
      "up.is_live, " +
      PhotoColumnSet() +
      " from user_photo up inner join photo p on p.id = up.photo_id where up.user_id = ? "
      "and up.created_at >= ? and up.created_at <= ? order by up.id desc limit ?, ?";
  return Rows<UserPhoto>(sql, userId, startMs, endMs, offset, rows);
}

// The thumbnail flag is bound first because its placeholder stands in the join condition, ahead of
// the user id. All matching rows get a random sort key before the limit cuts them, so the cost
// grows with the number of matches and not with the rows asked for.
std::vector<UserPhoto> UserPhotoStore::ListRandomlyByUserIdIsCollectHasThumbnail(int64_t userId, int64_t isCollect,
                                                                                 int64_t hasThumbnail,
                                                                                 int64_t rows) const {
  static const std::string sql = "select " + ListingColumns() +
                                 ", p.city as photo_city from user_photo up inner join photo p on p.id = up.photo_id "
                                 "and p.has_thumbnail = ? and p.file_type != 'gif' "
                                 "where up.user_id = ? and up.is_collect = ? order by RANDOM() limit ?";
  return Rows<UserPhoto>(sql, hasThumbnail, userId, isCollect, rows);
}

// A photo with two faces of the same person joins to two rows; DISTINCT folds them before the
// limit counts, so a page holds different photos. The test on f.person_id drops photos without a
// matching face, although the join to face is a left join.
std::vector<UserPhoto> UserPhotoStore::ListByUserIdAndPersonIdDatetime(int64_t userId, int64_t personId,
                                                                       std::string_view start, std::string_view end,
                                                                       int64_t offset, int64_t rows) const {
  static const std::string sql = "select DISTINCT " + ListingColumns() +
                                 " from user_photo up left join photo p on p.id = up.photo_id "
                                 "left join face f on f.user_photo_id = up.id "
                                 "where up.user_id = ? and f.person_id = ? "
                                 "and up.date_time >= ? and up.date_time <= ? "
                                 "order by up.date_time desc, up.id limit ?, ?";
  return Rows<UserPhoto>(sql, userId, personId, start, end, offset, rows);
}

// Runs the query through the Result form, so a database error comes back to the caller as a value.
// BETWEEN includes both ends, like the comparisons in the listing above.
hubmodel::Result<std::vector<int64_t>> UserPhotoStore::ListIdByUserPersonIdDatetime(int64_t userId, int64_t personId,
                                                                                    std::string_view start,
                                                                                    std::string_view end) const {
  return hubdb::QueryRows<int64_t>(PhotoClient(),
                                   "SELECT up.id FROM user_photo AS up LEFT JOIN face AS f ON f.user_photo_id = up.id "
                                   "WHERE up.user_id = ? AND f.person_id = ? AND up.date_time BETWEEN ? AND ?",
                                   userId, personId, start, end);
}

std::vector<UserPhoto> UserPhotoStore::ListUserPhotoByFileDir(int64_t userId, std::string_view dir, int sortKind,
                                                              bool desc, int64_t rows, int64_t offset) const {
  static const std::string head = "SELECT " + ListingColumns() +
                                  " FROM user_photo up INNER JOIN photo p ON p.id = up.photo_id "
                                  "WHERE up.user_id = ? AND p.file_dir = ? ORDER BY ";
  // A column name cannot be bound as a value, so it is picked from these fixed texts and no caller
  // text enters the SQL. An unknown kind falls back to the date. File size with desc set gives
  // "ORDER BY p.file_size DESC".
  const char* column = sortKind == kDirSortFileType   ? "p.file_type"
                       : sortKind == kDirSortFileName ? "p.file_name"
                       : sortKind == kDirSortFileSize ? "p.file_size"
                                                      : "up.date_time";
  std::string sql = head + column + (desc ? " DESC" : "") + " LIMIT ? OFFSET ?";
  // "LIMIT ? OFFSET ?" takes the row count first, the reverse of the "limit ?, ?" form used
  // elsewhere in these listings. Swapping the two arguments would still run but return the wrong
  // page.
  return Rows<UserPhoto>(sql, userId, vesksql::Folder(dir), rows, offset);
}

// Uses the same join and exact folder test as ListUserPhotoByFileDir, so the total fits its pages;
// photos in subfolders are not counted. Keep the two conditions in step.
int64_t UserPhotoStore::CountUserPhotoByFileDir(int64_t userId, std::string_view dir) const {
  auto n = Rows<int64_t>(
      "SELECT count(1) FROM user_photo INNER JOIN photo p ON p.id = user_photo.photo_id "
      "WHERE user_photo.user_id = ? AND p.file_dir = ?",
      userId, vesksql::Folder(dir));
  return n.empty() ? 0 : n[0];
}

// Equality takes the files directly in the folder and the GLOB on the full path those below it.
// The parentheses matter: "and" binds tighter than "or", so without them the GLOB side would match
// other users' photos.
std::vector<UserPhoto> UserPhotoStore::ListPhotoBaseByDir(int64_t userId, std::string_view dir) const {
  return Rows<UserPhoto>(
      "select up.id, up.user_id, up.photo_id, up.live_video_id, p.file_path photo_file_path, "
      "p.file_type photo_file_type, p.category photo_category, p.file_name photo_file_name, p.uuid photo_uuid, "
      "p.has_thumbnail photo_has_thumbnail from user_photo up inner join photo p on p.id = up.photo_id "
      "where up.user_id = ? and (p.file_dir = ? or p.file_path GLOB ?)",
      userId, vesksql::Folder(dir), vesksql::BelowFolder(dir));
}

// One select takes the folder itself and the other what lies below it, so the user id is bound
// once for each half. UNION also removes duplicates, so a row that fits both halves comes back
// once.
std::vector<UserPhoto> UserPhotoStore::ListByUserIdFileDirPrefix(int64_t userId, std::string_view dir) const {
  // GLOB, not LIKE: it is case-sensitive without a connection-wide pragma
  // and takes "%" and "_" in folder names literally once escaped.
  return Rows<UserPhoto>(
      "select up.id, up.photo_id, p.file_dir photo_file_dir from user_photo up "
      "inner join photo p on p.id = up.photo_id where up.user_id = ? and p.file_dir = ? "
      "UNION select up.id, up.photo_id, p.file_dir photo_file_dir from user_photo up "
      "inner join photo p on p.id = up.photo_id where up.user_id = ? and p.file_dir GLOB ?",
      userId, vesksql::Folder(dir), userId, vesksql::BelowFolder(dir));
}

std::vector<UserPhoto> UserPhotoStore::ListByUserPhotoIdFileDirPrefix(int64_t userId, std::string_view prefix) const {
  return Rows<UserPhoto>(
      "select up.id, up.photo_id from user_photo up inner join photo p on p.id = up.photo_id "
      "where up.user_id = ? and p.file_path GLOB ?",
      userId, vesksql::BelowFolder(prefix));
}

// Groups by the stored year, month and day columns, newest first. A day without photos has no row,
// so callers cannot count on consecutive days.
std::vector<TimelineStat> UserPhotoStore::StatTimelineByUserId(int64_t userId) const {
  return Rows<TimelineStat>(
      "select year, month, day, count(1) as 'count' from user_photo where user_id = ? "
      "group by year, month, day order by year desc, month desc, day desc",
      userId);
}

std::vector<TimelineStat> UserPhotoStore::StatCollectedTimelineByUserId(int64_t userId) const {
  return Rows<TimelineStat>(
      "select year, month, day, count(1) as 'count' from user_photo where user_id = ? and is_collect = 1 "
      "group by year, month, day order by year desc, month desc, day desc",
      userId);
}

// An empty or unknown album gives an empty sub-select, and then all the user's photos count. The
// sub-select must not yield a NULL user_photo_id: NOT IN would then be true for no row and the
// timeline would come out empty.
std::vector<TimelineStat> UserPhotoStore::StatTimelineByUserIdExcludedAlbumId(int64_t userId, int64_t albumId) const {
  return Rows<TimelineStat>(
      "select year, month, day, count(1) as 'count' from user_photo where user_id = ? "
      "and id not in (select user_photo_id from album_user_photo where album_id = ?) "
      "group by year, month, day order by year desc, month desc, day desc",
      userId, albumId);
}

// Filters by the album alone, so photos count whichever user they belong to. The direction is
// pasted into the SQL three times, as it cannot be bound; a result of DESC gives "up.year DESC,
// up.month DESC, up.day DESC".
std::vector<TimelineStat> UserPhotoStore::StatTimelineByUserIdAndAlbumId(int64_t albumId,
                                                                         std::string_view order) const {
  std::string sql = fmt::format(
      "SELECT up.year, up.month, up.day, COUNT(1) AS 'count' FROM user_photo up "
      "JOIN album_user_photo aup ON up.id = aup.user_photo_id WHERE aup.album_id = ? "
      "GROUP BY up.year, up.month, up.day ORDER BY up.year {0}, up.month {0}, up.day {0}",
      SortDirection(order));
  return Rows<TimelineStat>(sql, albumId);
}

// created_at is in milliseconds, hence the division: 1709769600000 becomes 1709769600, then
// "20240307", which substr cuts into "2024", "03" and "07". The text has a fixed width, so sorting
// it as text also sorts by date. The bound of 30 days back, plus today, spans up to 31 calendar
// days.
std::vector<TimelineStat> UserPhotoStore::StatCreatedAtTimelineByUserId(int64_t userId) const {
  return Rows<TimelineStat>(
      "select substr(date_created_at, 1, 4) AS year, substr(date_created_at, 5, 2) AS month, "
      "substr(date_created_at, 7, 2) AS day, item_count as 'count' from ("
      "select strftime('%Y%m%d', datetime(created_at / 1000, 'unixepoch')) as date_created_at, "
      "count(1) as item_count from user_photo where user_id = ? and created_at >= ? "
      "group by date_created_at) order by date_created_at desc",
      userId, LocalMidnightDaysAgo(30));
}

QueryResult<TimelineStat> UserPhotoStore::StatTimelineByUserPhotoId(const Context& ctx,
                                                                    std::span<const int64_t> ids) const {
  // Counts one part of the ids. A failure is logged with its ids and returned in err instead of
  // being thrown, so the fragment's caller has to look at err.
  auto fragment = [](const Context& c, std::span<const int64_t> part) {
    QueryResult<TimelineStat> out;
    auto rows =
        hubdb::QueryRows<TimelineStat>(GetDBFromContext(c),
                                       "select year, month, day, count(1) as 'count' from user_photo where id in (?) "
                                       "group by year, month, day order by year desc, month desc, day desc",
                                       part);
    if (!rows) {
      hublog::Errorf("StatTimelineByUserPhotoId userPhotoIdlist:%v err: %v", fmt::format("[{}]", fmt::join(part, " ")),
                     rows.error());
      out.err = rows.error();
      return out;
    }
    out.rows = std::move(*rows);
    return out;
  };
  QueryResult<TimelineStat> all = concurrencyQueryInWithCtx(ctx, fragment, ids, kDefaultFragmentSize);
  // Fragments each count their own part of a day: add them up per day.
  std::map<std::tuple<int64_t, int64_t, int64_t>, int64_t, std::greater<>> days;
  // With 4 photos of 7 March in one fragment and 3 in another, the day ends at 7. The map compares
  // year, then month, then day, and std::greater puts the newest day first, the order the SQL
  // gives within a fragment.
  for (const TimelineStat& s : all.rows) days[{s.Year, s.Month, s.Day}] += s.Count;
  all.rows.clear();
  // Replaces the rows alone; err stays as the fragment run left it.
  for (const auto& [day, count] : days) {
    all.rows.push_back({std::get<0>(day), std::get<1>(day), std::get<2>(day), count});
  }
  return all;
}

// The counts overlap: a live GIF in category photo adds one to photo, live and GIF. A user photo
// without a photo row survives the left join with NULL columns, so it can count as live but falls
// to 0 in the other sums.
bo::User UserPhotoStore::StatByUserId(int64_t userId) const {
  auto rows = Rows<bo::User>(
      "select sum(case when p.category = 'photo' then 1 else 0 end) as photo_count, "
      "sum(case when p.category = 'video' then 1 else 0 end) as video_count, "
      "sum(case when up.is_live > 0 then 1 else 0 end) as live_count, "
      "sum(case when p.file_type = ? then 1 else 0 end) as gif_count, "
      "sum(case when p.file_type in ? then 1 else 0 end) as raw_count "
      "from user_photo up left join photo p on p.id = up.photo_id where up.user_id = ?",
      "gif", RawList(), userId);
  return rows.empty() ? bo::User{} : rows[0];
}

// Computes the totals and the newest photo of each kind in one statement. The cover selects hold
// at most one row, so joining them does not multiply the rows being summed, and their columns are
// the same on each row. They must stay left joins: with inner joins, a user without GIFs would
// lose all the other totals too.
hubmodel::Result<std::vector<bo::MediaCategoryStatisticItem>> UserPhotoStore::StatCategoryByUserId(
    int64_t userId) const {
  static const std::string sql =
      "WITH flagged AS (SELECT up.id, p.uuid, up.date_time, "
      "CASE WHEN p.category = 'video' THEN 1 ELSE 0 END AS is_video, "
      "CASE WHEN up.is_live > 0 THEN 1 ELSE 0 END AS is_live_flag, "
      "CASE WHEN p.file_type = ? THEN 1 ELSE 0 END AS is_gif, "
      "CASE WHEN p.file_type IN ? THEN 1 ELSE 0 END AS is_raw, "
      "CASE WHEN p.category = 'photo' THEN 1 ELSE 0 END AS is_photo "
      "FROM user_photo up INNER JOIN photo p ON p.id = up.photo_id WHERE up.user_id = ?), "
      "photo_cover AS (SELECT id, uuid FROM flagged WHERE is_photo = 1 ORDER BY date_time DESC LIMIT 1), "
      "video_cover AS (SELECT id, uuid FROM flagged WHERE is_video = 1 ORDER BY date_time DESC LIMIT 1), "
      "live_cover AS (SELECT id, uuid FROM flagged WHERE is_live_flag = 1 ORDER BY date_time DESC LIMIT 1), "
      "gif_cover AS (SELECT id, uuid FROM flagged WHERE is_gif = 1 ORDER BY date_time DESC LIMIT 1), "
      "raw_cover AS (SELECT id, uuid FROM flagged WHERE is_raw = 1 ORDER BY date_time DESC LIMIT 1) "
      "SELECT SUM(f.is_photo) AS photo_count, SUM(f.is_video) AS video_count, SUM(f.is_live_flag) AS live_count, "
      "SUM(f.is_gif) AS gif_count, SUM(f.is_raw) AS raw_count, "
      "pc.id AS photo_cover_id, pc.uuid AS photo_cover_uuid, vc.id AS video_cover_id, vc.uuid AS video_cover_uuid, "
      "lc.id AS live_cover_id, lc.uuid AS live_cover_uuid, gc.id AS gif_cover_id, gc.uuid AS gif_cover_uuid, "
      "rc.id AS raw_cover_id, rc.uuid AS raw_cover_uuid "
      "FROM flagged f LEFT JOIN photo_cover pc ON TRUE LEFT JOIN video_cover vc ON TRUE "
      "LEFT JOIN live_cover lc ON TRUE LEFT JOIN gif_cover gc ON TRUE LEFT JOIN raw_cover rc ON TRUE";
  // The arguments follow the placeholders in the flagged select: GIF type, raw list, user. An item
  // marked live counts here only if its photo row exists, unlike in StatByUserId.
  auto rows = hubdb::QueryRows<bo::MediaAgg>(PhotoClient(), sql, "gif", RawList(), userId);
  if (!rows) return hubmodel::Fail(rows.error());
  bo::MediaAgg a = rows->empty() ? bo::MediaAgg{} : (*rows)[0];
  // The list holds five items in this fixed order, also when a count is zero or the query gave no
  // row.
  return std::vector<bo::MediaCategoryStatisticItem>{
      {a.PhotoCoverID, bo::kMediaPhoto, a.PhotoCoverUUID, a.PhotoCount},
      {a.VideoCoverID, bo::kMediaVideo, a.VideoCoverUUID, a.VideoCount},
      {a.LiveCoverID, bo::kMediaLive, a.LiveCoverUUID, a.LiveCount},
      {a.GIFCoverID, bo::kMediaGif, a.GIFCoverUUID, a.GIFCount},
      {a.RAWCoverID, bo::kMediaRaw, a.RAWCoverUUID, a.RAWCount},
  };
}

// A file counts for its own file_dir and not for the folders above it: one in /a/b adds to /a/b,
// not to /a.
std::vector<bo::PhotoDirStat> UserPhotoStore::StatDirCategoryCountByUserId(int64_t userId) const {
  return Rows<bo::PhotoDirStat>(
      "select file_dir, SUM(CASE WHEN p.category = 'photo' THEN 1 ELSE 0 END) photo_count, "
      "SUM(CASE WHEN p.category = 'video' THEN 1 ELSE 0 END) video_count "
      "from user_photo up inner join photo p on p.id = up.photo_id where up.user_id = ? group by file_dir",
      userId);
}

// The inner select puts the city's total and a newest-first rank on each row; the outer one keeps
// rank 1. A city with three photos has item_count 3 on ranks 1, 2 and 3, and the row that stays
// carries the newest photo's id. The filter needs the outer select because window values are
// computed after the inner where clause. Photos with an empty or NULL city are left out.
std::vector<bo::GeoStat> UserPhotoStore::StatCityByUserIdOrderByCnt(int64_t userId, int64_t offset,
                                                                    int64_t rows) const {
  // One pass over the user's rows: a per-city sub-select re-walked the
  // user's timeline once per city. Ties on the newest date go to the higher
  // id, and equal counts keep the order of the city groups.
  static const std::string sql =
      "select country_code, city, item_count, id as first_user_photo_id from ("
      "select p.country_code, p.city, up.id, count(1) over (partition by p.country_code, p.city) as item_count, "
      "row_number() over (partition by p.country_code, p.city order by up.date_time desc, up.id desc) as newest "
      "from user_photo up inner join photo p on p.id = up.photo_id and p.city != '' where up.user_id = ?) "
      "where newest = 1 order by item_count desc, country_code, city";
  return PagedRows<bo::GeoStat>(sql, offset, rows, userId);
}

// Tags without a linked photo do not appear, and links whose user photo or photo row is gone are
// not counted. INDEXED BY makes SQLite fail the statement if the named index is missing or
// unusable, so renaming or dropping that index breaks this query.
std::vector<bo::UserTagStat> UserPhotoStore::StatTagByUserIdOrderByCnt(int64_t userId, int64_t offset,
                                                                       int64_t rows) const {
  // One pass over the tag links: a per-tag sub-select walked every tag's
  // photos again (seconds at 100,000 photos). The links are read in user
  // photo order (the cross joins fix the order, the index the scan), so the
  // user photo and photo rows are read along their tables instead of at
  // random once per link, which is most of the time at that size; other
  // users' links drop out at their tag. Ties on the newest date go to the
  // photo tagged first, and equal counts come in name order, as the
  // sub-select and the grouping (along the user's name index) gave them.
  static const std::string sql =
      "select id, name, item_count, user_photo_id as first_user_photo_id from ("
      "select ut.id, ut.name, up.id as user_photo_id, count(1) over (partition by ut.id) as item_count, "
      "row_number() over (partition by ut.id order by up.date_time desc, upt.id) as newest "
      "from user_photo_tag upt indexed by uk_user_photo_tag_user_photo_id_tag_id "
      "cross join user_tag ut on ut.id = upt.tag_id cross join user_photo up on up.id = upt.user_photo_id "
      "cross join photo p on p.id = up.photo_id "
      "where ut.user_id = ?) where newest = 1 order by item_count desc, name";
  return PagedRows<bo::UserTagStat>(sql, offset, rows, userId);
}

// Returns one row for each stored user photo among the ids: unknown ids are absent, repeated ids
// give one row, and the order of the input is not kept. Callers should match the results by user
// photo id and not by position.
hubmodel::Result<std::vector<entity::PhotoIndex>> BatchSelectPhotoIndexDetailByUserPhotoIds(
    std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<entity::PhotoIndex>{};
  // Joining albums and tags together multiplies rows: 2 albums and 3 tags give 6. GROUP BY folds
  // them into one, and DISTINCT keeps each id once in its joined text; without it the album ids
  // would repeat three times.
  auto rows = hubdb::QueryRows<entity::PhotoIndex>(
      PhotoClient(),
      "SELECT user_photo.id AS user_photo_id, user_photo.photo_id, user_photo.user_id, user_photo.is_collect, "
      "user_photo.year AS photo_year, user_photo.month AS photo_month, user_photo.day AS photo_day, "
      "user_photo.is_live, user_photo.date_time, photo.file_type, photo.country_code, photo.city, photo.geo, "
      "photo.category, photo.file_name, photo.file_dir, photo.exposure_time, "
      "photo.ISO_speed_ratings AS ISO_speed_ratings, photo.focal_length, photo.fumber, photo.model, photo.make, "
      "user_photo.description, GROUP_CONCAT(DISTINCT album_user_photo.album_id) AS album_ids, "
      "GROUP_CONCAT(DISTINCT user_photo_tag.tag_id) AS tag_ids FROM user_photo "
      "LEFT JOIN photo ON user_photo.photo_id = photo.id "
      "LEFT JOIN album_user_photo ON user_photo.id = album_user_photo.user_photo_id "
      "LEFT JOIN user_photo_tag ON user_photo.id = user_photo_tag.user_photo_id "
      "WHERE user_photo.id IN ? GROUP BY user_photo.id",
      ids);
  if (!rows) {
    hublog::Errorf("SelectPhotoIndexDetailByUserPhotoIds error : %s\n", rows.error());
    return hubmodel::Fail(rows.error());
  }
  // The texts must be split before they are cleared, and the flags are set from the split lists,
  // so a flag and its list agree.
  for (entity::PhotoIndex& d : *rows) {
    d.TagIds = SplitIds(d.TagIdsText);
    d.AlbumIds = SplitIds(d.AlbumIdsText);
    d.HasTag = !d.TagIds.empty();
    d.HasAlbum = !d.AlbumIds.empty();
    d.HasGeo = !d.Geo.empty();
    d.TagIdsText.clear();
    d.AlbumIdsText.clear();
    // Set for live photos alone; for others IsLive stays as the query mapping left it.
    if (d.IsLiveValue > 0) d.IsLive = "1";
  }
  // Moves the vector out of the local result; returning *rows plainly would copy it.
  return std::move(*rows);
}

}  // namespace dao
