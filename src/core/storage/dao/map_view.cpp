/*
 * Builds spatial SQL for one user's geotagged photos and runs it on the plain photo handle. Two
 * builders share the box test: Cells makes the grid statements, and BoxList makes the selection
 * behind the page, the ids and the day counts. Text and arguments grow side by side, and
 * placeholders are matched by position alone, so a piece of SQL and its values must be added in
 * the same order. Run then executes the statement and scans its rows into the wanted type.
 */
#include "core/storage/dao/map_view.h"

#include "core/storage/dao/handles.h"
#include "hubdb/common.h"

namespace dao {

namespace {

using hubdb::ToArg;

// The box test on p.geom and its values in placeholder order.
std::string BoxTest(const MapBox& box, hubdb::Args& args) {
  // Arguments are appended to what the caller has already pushed, so call this only when all
  // earlier placeholders have their values.
  if (!box.Crossing) {
    for (double v : {box.West, box.South, box.East, box.North}) args.push_back(ToArg(v));
    return "ST_Covers(BuildMbr(?, ?, ?, ?, 4326), p.geom)";
  }
  // Two boxes meet at the meridian, with 180 and -180 written into the text, which leaves six
  // values. West 170, South -10, East -170, North 10 binds 170, -10, 10 for the first box and -10,
  // -170, 10 for the second.
  for (double v : {box.West, box.South, box.North, box.South, box.East, box.North}) args.push_back(ToArg(v));
  return "(ST_Covers(BuildMbr(?, ?, 180, ?, 4326), p.geom) OR ST_Covers(BuildMbr(-180, ?, ?, ?, 4326), p.geom))";
}

// The user's photos with a point inside the box.
std::string InBox(int64_t userId, const MapBox& box, hubdb::Args& args) {
  // The user id goes in before BoxTest adds its values, as its placeholder stands first in the
  // text.
  args.push_back(ToArg(userId));
  return " FROM photo p JOIN user_photo up ON p.id = up.photo_id WHERE up.user_id = ? AND p.geom IS NOT NULL AND " +
         BoxTest(box, args);
}

// Rows scanned before a failure are discarded, so a caller gets a full list or an error.
template <class T>
hubmodel::Result<std::vector<T>> Run(const internal::BoxListStatement& st) {
  std::vector<T> rows;
  hubdb::RowScanner<T> scanner;
  auto done = PhotoClient().Query(st.sql, st.args, [&](const hubdb::Row& row) {
    scanner.Scan(row, rows.emplace_back());
    return true;
  });
  if (!done) return hubmodel::Fail(done.error());
  return rows;
}

// Both grid statements: the cells of the box, and each cell's newest photo.
template <class T>
hubmodel::Result<std::vector<T>> Cells(int64_t userId, const MapBox& box, double gridSize, bool envelope) {
  // Argument order for the whole statement: two grid sizes, user and box, four grid sizes, user
  // and box again. That is 16 values for a plain box and 20 for a crossing one. The envelope
  // columns hold no placeholders, so both variants bind alike.
  hubdb::Args args{ToArg(gridSize), ToArg(gridSize)};
  // Snapping rounds each coordinate to the nearest multiple of the grid size: with 0.5, longitude
  // 10.3 goes to 10.5 and 10.2 to 10.0. COUNT(*) counts user_photo rows.
  std::string sql = "WITH grid_counts AS (SELECT ST_SnapToGrid(p.geom, ?, ?) AS grid, COUNT(*) AS count";
  if (envelope) {
    sql +=
        ", ST_MinX(ST_Envelope(ST_Union(p.geom))) AS west, ST_MinY(ST_Envelope(ST_Union(p.geom))) AS south, "
        "ST_MaxX(ST_Envelope(ST_Union(p.geom))) AS east, ST_MaxY(ST_Envelope(ST_Union(p.geom))) AS north";
  }
  sql += InBox(userId, box, args) + " GROUP BY grid), ";
  // Two of these serve the grid column and two the PARTITION BY. They must be pushed before the
  // second InBox call below adds its own values.
  for (int i = 0; i < 4; ++i) args.push_back(ToArg(gridSize));
  sql +=
      "ranked_photos AS (SELECT up.id AS id, p.id AS photo_id, p.uuid AS photo_uuid, p.category, p.file_type, "
      "up.date_time, ST_Y(p.geom) AS latitude, ST_X(p.geom) AS longitude, ST_SnapToGrid(p.geom, ?, ?) AS grid, "
      "ROW_NUMBER() OVER (PARTITION BY ST_SnapToGrid(p.geom, ?, ?) ORDER BY up.date_time DESC,up.photo_id DESC) "
      "AS rnk" +
      InBox(userId, box, args) +
      ") SELECT rp.id, rp.photo_id, rp.photo_uuid, rp.category, rp.file_type, rp.date_time, gc.count, ";
  // Despite their names, avg_lat and avg_lon carry the point of the cell's newest photo, not a
  // mean.
  sql += envelope ? "gc.west, gc.south, gc.east, gc.north, rp.latitude AS avg_lat, rp.longitude AS avg_lon"
                  : "rp.latitude AS lat, rp.longitude AS lon";
  // Both parts snap the same photos with the same sizes, so each ranked cell finds its count, and
  // rnk = 1 leaves one row per cell.
  sql += " FROM ranked_photos rp JOIN grid_counts gc ON gc.grid = rp.grid WHERE rp.rnk = 1;";
  return Run<T>({std::move(sql), std::move(args)});
}

}  // namespace

namespace internal {

BoxListStatement BoxList(std::string_view select, int64_t userId, const MapBox& box,
                         std::span<const bo::XPoint> excluded, std::string_view tail) {
  BoxListStatement out;
  out.sql.assign(select).append(" FROM photo p JOIN user_photo up ON p.id = up.photo_id WHERE up.user_id = ? ");
  out.args.push_back(ToArg(userId));
  // Tested before Crossing is looked at. This form needs no NULL test on geom, because ST_X of
  // NULL equals nothing and the row drops out.
  if (box.West == box.East && box.South == box.North) {
    out.sql += "AND ST_X(p.geom) = ? AND ST_Y(p.geom) = ? ";
    out.args.push_back(ToArg(box.West));
    out.args.push_back(ToArg(box.South));
  } else {
    out.sql += "AND p.geom IS NOT NULL AND " + BoxTest(box, out.args) + " ";
  }
  if (!excluded.empty()) {
    // Compared as numbers: the text of a point never equals the text of a
    // bound REAL for whole degrees or small values.
    out.sql += "AND NOT (";
    // Each point needs both coordinates to match, and the OR chain under one NOT drops a photo
    // that sits on any of them.
    for (size_t i = 0; i < excluded.size(); ++i) {
      out.sql += i ? " OR (ST_X(p.geom) = ? AND ST_Y(p.geom) = ?)" : "(ST_X(p.geom) = ? AND ST_Y(p.geom) = ?)";
      out.args.push_back(ToArg(excluded[i].Lon));
      out.args.push_back(ToArg(excluded[i].Lat));
    }
    out.sql += ") ";
  }
  // The WHERE clause is still open here, so a tail may start with AND or go straight to GROUP BY.
  // Its placeholders come last, which lets callers append their values after this returns.
  out.sql.append(tail);
  return out;
}

}  // namespace internal

hubmodel::Result<bo::MapBoundary> MapViewStore::GetMapBoundary(int64_t userId) const {
  // These are plain minima and maxima: photos at longitudes 179 and -179 give min_lon -179 and
  // max_lon 179.
  auto row = hubdb::QueryOne<bo::MapBoundary>(
      PhotoClient(),
      "SELECT MbrMinX(Extent(p.geom)) AS min_lon, MbrMaxX(Extent(p.geom)) AS max_lon, MbrMinY(Extent(p.geom)) AS "
      "min_lat, MbrMaxY(Extent(p.geom)) AS max_lat FROM photo p JOIN user_photo up ON p.id = up.photo_id WHERE "
      "up.user_id = ? AND p.geom IS NOT NULL;",
      userId);
  if (!row) return hubmodel::Fail(row.error());
  // An aggregate without GROUP BY yields one row even when no photo matches, with NULL in its
  // columns; the fallback here covers a result without a row.
  return row->value_or(bo::MapBoundary{});
}

hubmodel::Result<std::vector<bo::MapItem>> MapViewStore::ListAggregatedPhotos(int64_t userId, const MapBox& box,
                                                                             double gridSize) const {
  return Cells<bo::MapItem>(userId, box, gridSize, true);
}

hubmodel::Result<std::vector<bo::MapPoint>> MapViewStore::ListAggregatedPhotosPoint(int64_t userId,
                                                                                   const MapBox& box,
                                                                                   double gridSize) const {
  return Cells<bo::MapPoint>(userId, box, gridSize, false);
}

hubmodel::Result<std::vector<bo::MapUserPhoto>> MapViewStore::PhotoList(int64_t userId, const std::string& start,
                                                                        const std::string& end, int64_t rows,
                                                                        int64_t offset, const MapBox& box,
                                                                        std::span<const bo::XPoint> excluded) const {
  auto st = internal::BoxList(
      "SELECT up.id AS id, p.uuid AS photo_uuid, ST_X(p.geom) AS lon, ST_Y(p.geom) AS lat, p.file_name, "
      "p.file_size, p.category, up.date_time, p.file_type, p.width, p.height, p.file_path, p.angle AS photo_angle, "
      "p.media_duration, up.is_collect, up.is_live",
      userId, box, excluded, "AND up.date_time BETWEEN ? AND ? ORDER BY up.date_time DESC LIMIT ? OFFSET ?");
  // Same order as the tail's placeholders: the two dates, then LIMIT, then OFFSET.
  for (const auto& a : hubdb::MakeArgs(start, end, rows, offset)) st.args.push_back(a);
  return Run<bo::MapUserPhoto>(st);
}

hubmodel::Result<std::vector<int64_t>> MapViewStore::GetIds(int64_t userId, const std::string& start,
                                                            const std::string& end, const MapBox& box,
                                                            std::span<const bo::XPoint> excluded) const {
  auto st = internal::BoxList("SELECT up.id", userId, box, excluded, "AND up.date_time BETWEEN ? AND ?;");
  for (const auto& a : hubdb::MakeArgs(start, end)) st.args.push_back(a);
  return Run<int64_t>(st);
}

hubmodel::Result<std::vector<bo::TimelineStat>> MapViewStore::StatTimeline(
    int64_t userId, const MapBox& box, std::span<const bo::XPoint> excluded) const {
  // The tail has no placeholders, so the arguments from BoxList are already complete. Days come
  // from the stored year, month and day columns of user_photo, not from date_time.
  return Run<bo::TimelineStat>(internal::BoxList(
      "SELECT up.year, up.month, up.day, COUNT(1) AS count", userId, box, excluded,
      "GROUP BY up.year, up.month, up.day ORDER BY up.year DESC, up.month DESC, up.day DESC;"));
}

}  // namespace dao
