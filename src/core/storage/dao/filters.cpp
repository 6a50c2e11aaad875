/*
 * Answers which filter choices a user's library can offer, by running read statements over
 * user_photo and the tables joined to it. The yes/no checks go through AnyRow and the value lists
 * through Rows, which collects the mapped rows of one statement. The album ranking differs: it
 * splits its id list into fragments, adds up their counts in memory and sorts afterwards.
 * Statement text is built from fixed strings and checked column names, while user ids and photo
 * ids are bound as arguments.
 */
#include "core/storage/dao/filters.h"

#include <algorithm>
#include <map>

#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"

namespace dao {

namespace {

// T decides how a row is read, so the selected column names must suit its mapping; columns left
// out of the select keep their defaults.
template <class T, class... A>
std::vector<T> Rows(std::string_view sql, const A&... args) {
  std::vector<T> rows;
  hubdb::QueryRowsWithClient(PhotoClient(), rows, sql, args...);
  return rows;
}

// Counts at most one row of `from_where`.
template <class... A>
bool AnyRow(std::string_view from_where, const A&... args) {
  // The inner limit lets the database stop at the first match instead of counting the whole
  // library, so the outer count is 0 or 1. Because the limit is appended, `from_where` must not
  // end in a limit or semicolon of its own.
  auto n = Rows<int64_t>("select count(1) from (select 1 " + std::string(from_where) + " limit 1)", args...);
  return !n.empty() && n[0] > 0;
}

// One album of a fragment with how many of the fragment's photos it holds.
struct AlbumCount {
  int64_t Id = 0;
  std::string Name;
  int64_t Cnt = 0;

  // The names are the column aliases of the statement in GetMostUserPhotoAlbumName and must change
  // together with them. The table name is empty because these rows come from a query and are not
  // stored.
  static const hubdb::Schema<AlbumCount>& Schema() {
    using hubdb::Field;
    static const hubdb::Schema<AlbumCount> s(
        "", {Field("id", &AlbumCount::Id), Field("name", &AlbumCount::Name), Field("cnt", &AlbumCount::Cnt)});
    return s;
  }
};

}  // namespace

bool CheckLivePhotoTypeIsExist(int64_t userId) {
  return AnyRow("from user_photo where user_id = ? and is_live > ? ", userId, 0);
}

bool CheckCollectedPhotoIsExist(int64_t userId) {
  return AnyRow("from user_photo where user_id = ? and is_collect = ? ", userId, 1);
}

// The left join gives a photo without any album link one row with NULL on the album side, and the
// IS NULL test keeps just those rows.
bool CheckNotAlbumPhotoIsExist(int64_t userId) {
  return AnyRow(
      "from user_photo LEFT JOIN album_user_photo ON user_photo.id = album_user_photo.user_photo_id "
      "where user_photo.user_id = ? AND album_user_photo.user_photo_id IS NULL",
      userId);
}

bool CheckNotTagPhotoIsExist(int64_t userId) {
  return AnyRow(
      "from user_photo LEFT JOIN user_photo_tag ON user_photo.id = user_photo_tag.user_photo_id "
      "where user_photo.user_id = ? AND user_photo_tag.user_photo_id IS NULL",
      userId);
}

// A user photo whose photo row is gone also has a NULL geo after the left join, so it counts as a
// photo without a place.
bool CheckNotGeoPhotoIsExist(int64_t userId) {
  return AnyRow(
      "from user_photo LEFT JOIN photo ON user_photo.photo_id = photo.id "
      "where user_photo.user_id = ? AND (photo.geo IS NULL OR photo.geo = '')",
      userId);
}

std::vector<std::string> CheckExistPhotoType(int64_t userId) {
  return Rows<std::string>(
      "select DISTINCT file_type from photo JOIN user_photo ON photo.id = user_photo.photo_id "
      "where user_photo.user_id = ?",
      userId);
}

std::vector<std::string> CheckExistCategory(int64_t userId) {
  return Rows<std::string>(
      "select DISTINCT category from photo JOIN user_photo ON photo.id = user_photo.photo_id "
      "where user_photo.user_id = ?",
      userId);
}

// The left join keeps user photos whose photo row is gone, so their months are listed too.
std::vector<entity::UserPhoto> ListExistPhotosYearMonth(int64_t userId) {
  return Rows<entity::UserPhoto>(
      "select DISTINCT up.year, up.month from user_photo as up LEFT JOIN photo p ON up.photo_id = p.id "
      "where up.user_id = ? order by up.year desc, up.month desc",
      userId);
}

// Photos nobody owns have a NULL up.user_id after the left join, so the user condition drops them
// and the join acts as an inner one.
std::vector<entity::Photo> ListExistPhotosLocationInfoList(int64_t userId) {
  return Rows<entity::Photo>(
      "select DISTINCT p.city, p.country_code from photo as p LEFT JOIN user_photo up ON up.photo_id = p.id "
      "where up.user_id = ? order by p.country_code, p.city",
      userId);
}

std::vector<entity::Photo> ListExistPhotoModelAndMake(int64_t userId) {
  return Rows<entity::Photo>(
      "select DISTINCT p.model,p.make from photo as p LEFT JOIN user_photo up ON up.photo_id = p.id "
      "where up.user_id = ? order by p.model",
      userId);
}

std::vector<entity::Photo> ListExistPhotoFolder(int64_t userId) {
  return Rows<entity::Photo>(
      "select DISTINCT p.file_dir from photo as p LEFT JOIN user_photo up ON up.photo_id = p.id "
      "where up.user_id = ? order by p.file_dir",
      userId);
}

std::vector<entity::Photo> ListExistPhotoShootingInfoOrderCast(int64_t userId, std::string_view column) {
  // The name is written into the statement: only fixed names get there.
  if (column != kShootingIsoSpeedRatings && column != kShootingFocalLength && column != kShootingFumber) {
    throw hubmodel::Error("ListExistPhotoShootingInfoOrderCast: not a shooting column: " + std::string(column));
  }
  // The cast makes the order numeric: as text "10" would come before "2.8", as numbers 2.8 comes
  // first.
  std::string sql = "select DISTINCT p." + std::string(column) +
                    " From photo as p LEFT JOIN user_photo up ON up.photo_id = p.id where up.user_id = ? "
                    "ORDER BY CAST(p." +
                    std::string(column) + " AS REAL);";
  return Rows<entity::Photo>(sql, userId);
}

std::vector<entity::Photo> ListExistPhotoExposureTime(int64_t userId) {
  // The text is split at the slash and divided: "1/250" gives 0.004 and sorts before "1/60" with
  // about 0.0167. Without a slash INSTR gives 0, the numerator becomes an empty text and casts to
  // 0.
  return Rows<entity::Photo>(
      "select DISTINCT p.exposure_time, "
      "CAST(SUBSTR(p.exposure_time, 1, INSTR(p.exposure_time, '/') - 1) AS REAL) / "
      "CAST(SUBSTR(p.exposure_time, INSTR(p.exposure_time, '/') + 1) AS REAL) AS numeric_value "
      "from photo as p LEFT JOIN user_photo up ON up.photo_id = p.id where up.user_id = ? ORDER BY numeric_value;",
      userId);
}

std::vector<entity::UserAlbum> GetMostUserPhotoAlbumName(std::span<const int64_t> userPhotoIds, int count) {
  // Each fragment counts its own photos for every album; the leaders of the
  // whole list are known only once the counts are added up.
  auto fragment = [](std::span<const int64_t> part) {
    // There is no limit here on purpose: an album that ranks low in each fragment can still lead
    // once its counts are added up.
    return Rows<AlbumCount>(
        "select ua.name, a.album_id as id, count(a.album_id) as cnt from album_user_photo as a "
        "join user_album ua on a.album_id = ua.id where a.user_photo_id in (?) group by a.album_id "
        "order by count(a.album_id) desc",
        part);
  };
  std::vector<AlbumCount> parts = concurrencyQueryInWithoutError(fragment, userPhotoIds, kDefaultFragmentSize);
  std::vector<AlbumCount> albums;
  // Maps an album id to its index in `albums`. The indexes hold only while albums are appended;
  // the sort below makes them stale.
  std::map<int64_t, size_t> at;
  for (AlbumCount& c : parts) {
    // If one fragment reports album 7 with 3 and album 9 with 2, and another reports album 9 with
    // 4, the sums are 3 and 6, so album 9 ends up first.
    auto [it, fresh] = at.try_emplace(c.Id, albums.size());
    if (fresh) {
      albums.push_back(std::move(c));
    } else {
      albums[it->second].Cnt += c.Cnt;
    }
  }
  // A stable sort is needed so that albums with equal counts keep the order in which they were
  // first met.
  std::stable_sort(albums.begin(), albums.end(), [](const AlbumCount& a, const AlbumCount& b) { return a.Cnt > b.Cnt; });
  // The sign is tested before the cast, since a negative count would turn into a huge size. A
  // count of 0 leaves no album.
  if (count >= 0 && albums.size() > static_cast<size_t>(count)) albums.resize(count);
  std::vector<entity::UserAlbum> out(albums.size());
  for (size_t i = 0; i < albums.size(); ++i) {
    out[i].Id = albums[i].Id;
    out[i].Name = std::move(albums[i].Name);
  }
  return out;
}

}  // namespace dao
