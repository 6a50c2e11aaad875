/*
 * Runs the SQL behind the photo table: inserts, lookups, folder listings, bulk reads, updates,
 * folder renames and deletes. It keeps no mutable state; statements run on PhotoClient or, in the
 * forms that take a context, on the handle GetDBFromContext gives. Most folder arguments pass
 * through Folder for exact matches and BelowFolder for GLOB patterns, and the two are combined
 * where a folder and its subfolders are both wanted. Photo id lists are cut into fragments by the
 * concurrency helpers. Errors leave in two ways, thrown or returned as a Status or Result, so a
 * caller must know which kind it is calling.
 */
#include "core/storage/dao/photo.h"

#include <cmath>
#include <initializer_list>

#include "core/common/coord.h"
#include "core/storage/dao/clock.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/photo_columns.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "hublog/log.h"
#include "hublog/stack_trace.h"
#include "vesksql/glob.h"

namespace dao {

using entity::Photo;
using hubdb::MakeArgs;
using hubdb::ToArg;
using vesksql::BelowFolder;
using vesksql::Folder;

namespace {

// Most ids bound into one IN list: 3200 ids become three statements of 1500, 1500 and 200.
constexpr int kFragmentSize = 1500;
constexpr size_t kStackTraceBytes = 1024;
// One unit of the sixth decimal, the last digit the coordinate texts keep, so snapping does not
// coarsen them.
constexpr double kGrid = 0.000001;

// Called before any query, so that a NaN or an infinity is turned away while the row is still
// untouched. It stops at the first bad value and does not check that degrees are in range.
hubmodel::Status CheckFinite(std::initializer_list<double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return hubmodel::Fail(hubmodel::Error("photo: coordinate is not a finite number"));
  }
  return {};
}

// The stored map point of (longitude, latitude): their six-decimal texts
// snapped to the grid. Computed apart so that the update that stores it is a
// plain column update.
hubmodel::Result<hubdb::Blob> MapPoint(hubdb::Client client, double longitude, double latitude) {
  // Longitude goes first because a WKT point is X then Y: longitude 120.5 and latitude 30.25 give
  // POINT(120.500000 30.250000). 4326 is the WGS 84 reference system.
  auto point = hubdb::QueryOne<hubdb::Blob>(
      client, "SELECT ST_SnapToGrid(ST_GeomFromText('POINT('||?||' '||?||')', 4326), ?)",
      common::FormatCoord(longitude), common::FormatCoord(latitude), kGrid);
  if (!point) return hubmodel::Fail(point.error());
  // An absent value becomes an empty blob and still counts as success; only a database error
  // fails.
  return point->value_or(hubdb::Blob{});
}

// The caller passes the client, so the update can run inside a context's transaction. The row
// count is dropped: an id that matches no row is reported as success.
hubmodel::Status UpdatePhoto(hubdb::Client client, int64_t photoId, hubdb::Assignments sets) {
  auto r = hubdb::Updates<Photo>(client, std::move(sets), "id = ?", MakeArgs(photoId));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

// Serves both DeleteByIds forms; the client decides whether the delete belongs to a transaction.
// Ids without a row are passed over silently.
hubmodel::Status DeleteIn(hubdb::Client client, std::span<const int64_t> photoIds) {
  auto r = client.Exec("DELETE FROM photo WHERE id in ?", MakeArgs(photoIds));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

// The throwing counterpart of UpdatePhoto, fixed to the plain photo handle. It hands back the row
// count, so here a caller can recognise a missing id by a result of 0.
int64_t UpdatePhotoOrRaise(int64_t photoId, hubdb::Assignments sets) {
  auto r = hubdb::Updates<Photo>(PhotoClient(), std::move(sets), "id = ?", MakeArgs(photoId));
  if (!r) throw r.error();
  return *r;
}

}  // namespace

hubmodel::Status PhotoStore::Create(Photo& photo) const {
  if (photo.Id > 0) {
    std::string trace = hublog::CurrentStackTrace();
    // Bounds the size of the log entry; the end of a longer trace is lost.
    if (trace.size() > kStackTraceBytes) trace.resize(kStackTraceBytes);
    hublog::Errorf("newPhotoEntity Stack trace:\n%s\n", trace);
  }
  // Overwrites whatever CreatedAt the caller had set. As the record is passed by reference, the
  // new stamp stays in it even when the insert fails.
  photo.CreatedAt = currentTime();
  return hubdb::Insert(PhotoClient(), photo);
}

std::optional<Photo> PhotoStore::SelectById(int64_t photoId) const {
  Photo photo;
  // A false result means no row. Database errors leave as exceptions, so an empty optional is
  // never a sign of a failed query.
  if (!hubdb::QueryOneWithClient(PhotoClient(), photo, "SELECT * FROM photo WHERE id = ? LIMIT 1", photoId)) {
    hublog::Errorf("SelectById photoId not found: %d", photoId);
    return std::nullopt;
  }
  return photo;
}

std::optional<Photo> PhotoStore::SelectGeoById(int64_t photoId) const {
  Photo photo;
  // Y is latitude and X is longitude, matching the X-first order MapPoint writes. The aliases
  // steer the values into the record's Latitude and Longitude, which here hold the map point and
  // not the row's own latitude and longitude columns.
  if (!hubdb::QueryOneWithClient(
          PhotoClient(), photo,
          "SELECT ST_Y(geom) AS latitude,ST_X(geom) AS longitude FROM photo WHERE id = ? LIMIT 1", photoId)) {
    hublog::Errorf("SelectById photoId not found: %d", photoId);
    return std::nullopt;
  }
  return photo;
}

std::optional<Photo> PhotoStore::SelectByFilePath(std::string_view filePath) const {
  return SelectPhotoByPath(filePath);
}

// The path is compared as given, without Folder, so a trailing "/" makes it a different path. A
// miss is not logged, unlike in SelectById.
std::optional<Photo> SelectPhotoByPath(std::string_view filePath) {
  Photo photo;
  if (!hubdb::QueryOneWithClient(PhotoClient(), photo, "select *\n\t\t\tfrom photo\n\t\t\twhere file_path = ?",
                                 filePath)) {
    return std::nullopt;
  }
  return photo;
}

std::optional<bo::UserPhoto> PhotoStore::SelectPhotoBoById(int64_t photoId) const {
  // Built once, on the first call; C++ makes that initialization thread-safe. The plain latitude
  // and longitude are the stored texts, while the geo_ pair is read from geom. The two can differ,
  // because UpdateGeomById takes them from separate arguments.
  static const std::string sql = "SELECT " + BarePhotoColumnSet() +
                                 ", original_hash AS photo_original_hash, original_size AS photo_original_size, "
                                 "latitude, longitude, country_code, ST_Y(geom) AS geo_latitude, ST_X(geom) AS "
                                 "geo_longitude FROM photo where id = ?";
  bo::UserPhoto row;
  if (!hubdb::QueryOneWithClient(PhotoClient(), row, sql, photoId)) return std::nullopt;
  return row;
}

hubmodel::Result<int64_t> PhotoStore::CountTotal() const {
  auto n = hubdb::QueryOne<int64_t>(PhotoClient(), "SELECT count(*) FROM photo");
  if (!n) return hubmodel::Fail(n.error());
  return n->value_or(0);
}

bo::PhotoStat StatPhotoMinAndMaxIdByPathPrefix(std::string_view pathPrefix) {
  bo::PhotoStat stat;
  // An aggregate without GROUP BY yields one row even when nothing matches, so the result of the
  // call needs no check.
  hubdb::QueryOneWithClient(PhotoClient(), stat,
                            "select min(id) min_id, max(id) max_id from photo where file_path GLOB ?",
                            BelowFolder(pathPrefix));
  return stat;
}

std::vector<Photo> ListPhotoByPathPrefixAndIdRange(std::string_view pathPrefix, int64_t minId, int64_t maxId,
                                                   int64_t limit) {
  std::vector<Photo> rows;
  // Both ends of the id range are inclusive: after a page ending at id 41 the next call must pass
  // minId 42, or row 41 comes back again. The ordering is what makes the last row of a limited
  // page a valid place to resume.
  return hubdb::QueryRowsWithClient(
      PhotoClient(), rows,
      "select id, file_path from photo where file_path GLOB ? and id >= ? and id <= ? order by id limit ?",
      BelowFolder(pathPrefix), minId, maxId, limit);
}

std::vector<Photo> PhotoStore::ListPhotoIdByDir(std::string_view dir) const {
  std::vector<Photo> rows;
  // Equality finds files directly in the folder and GLOB those in its subfolders at any depth,
  // since * also matches "/". For /p, a file_dir of /p meets the first test, /p/s/t the second,
  // and /pp neither.
  return hubdb::QueryRowsWithClient(PhotoClient(), rows,
                                    "select id, file_path from photo where file_dir = ? or file_dir GLOB ?",
                                    Folder(dir), BelowFolder(dir));
}

std::vector<Photo> PhotoStore::ListPhotoByDirOrPath(std::string_view path) const {
  std::vector<Photo> rows;
  // Tests file_path instead of file_dir because the argument may name a file. For /p/a.jpg
  // equality finds the file itself; for the folder /p the pattern finds what lies below it.
  return hubdb::QueryRowsWithClient(PhotoClient(), rows,
                                    "select id, file_path from photo where file_path = ? or file_path GLOB ?",
                                    Folder(path), BelowFolder(path));
}

std::vector<int64_t> PhotoStore::ListPhotoIdByContentIdentifiersAndDir(std::string_view contentIdentifier,
                                                                       std::string_view dir,
                                                                       std::string_view category) const {
  std::vector<int64_t> ids;
  // In the ordering, desc applies to date_time alone: with sizes 2, 2 and 5 the two small files
  // come first, the later dated of them leading.
  return hubdb::QueryRowsWithClient(
      PhotoClient(), ids,
      "select id from photo where content_identifier = ? and file_dir = ? and category = ? "
      "order by file_size,date_time desc",
      contentIdentifier, Folder(dir), category);
}

std::vector<int64_t> PhotoStore::ListByContentIdentifiers(std::span<const std::string> contentIdentifiers) const {
  std::vector<int64_t> ids;
  // The whole list is bound into a single statement; it is not split by kFragmentSize as the photo
  // id lists are.
  return hubdb::QueryRowsWithClient(PhotoClient(), ids, "select id from photo where content_identifier in ?",
                                    contentIdentifiers);
}

std::vector<Photo> PhotoStore::ListByOriginalFileHash(std::string_view originalHash) const {
  std::vector<Photo> rows;
  return hubdb::QueryRowsWithClient(PhotoClient(), rows,
                                    "select id, original_hash, content_identifier from photo where original_hash = ?",
                                    originalHash);
}

std::vector<Photo> PhotoStore::ListByFileDirAndOriginalHash(std::string_view dir, std::string_view originalHash) const {
  std::vector<Photo> rows;
  return hubdb::QueryRowsWithClient(
      PhotoClient(), rows,
      "select id, original_hash, content_identifier from photo where file_dir = ? and original_hash = ?",
      Folder(dir), originalHash);
}

std::vector<Photo> PhotoStore::ListPhotoByDirAndContentIdentifier(std::string_view dir,
                                                                  std::string_view contentIdentifier) const {
  std::vector<Photo> rows;
  // The id is not selected, so these records cannot be handed to anything that needs a photo id.
  return hubdb::QueryRowsWithClient(
      PhotoClient(), rows,
      "SELECT original_hash, content_identifier FROM photo WHERE file_dir = ? AND content_identifier = ?",
      Folder(dir), contentIdentifier);
}

hubmodel::Result<std::vector<int64_t>> PhotoStore::ScanPhoto(int64_t afterId, int64_t pageSize) const {
  // Pages by the last id seen and not by an offset, so rows deleted between two calls do not shift
  // the next page. Pass the last id of one page as afterId of the next; an empty page ends the
  // scan.
  return hubdb::QueryRows<int64_t>(PhotoClient(), "SELECT id FROM photo WHERE id > ? ORDER BY id LIMIT ?", afterId,
                                   pageSize);
}

hubmodel::Result<std::vector<bo::PhotoMergePair>> PhotoStore::FindFilePathMerges(std::string_view oldDir,
                                                                                 std::string_view newDir) const {
  // A fresh context carries no transaction of the caller, so changes the caller has not yet
  // committed elsewhere are not this form's concern.
  return FindFilePathMerges(Context{}, oldDir, newDir);
}

hubmodel::Result<std::vector<bo::PhotoMergePair>> PhotoStore::FindFilePathMerges(const Context& ctx,
                                                                                 std::string_view oldDir,
                                                                                 std::string_view newDir) const {
  return hubdb::QueryRows<bo::PhotoMergePair>(
      GetDBFromContext(ctx),
      "SELECT p1.id AS old_id, p2.id AS new_id, p1.file_path AS old_path, p2.file_path AS new_path "
      "FROM photo p1 JOIN photo p2 ON ? || substr(p1.file_path, length(?) + 1) = p2.file_path "
      "WHERE p1.file_dir GLOB ? OR p1.file_dir = ?",
      Folder(newDir), Folder(oldDir), BelowFolder(oldDir), Folder(oldDir));
}

hubmodel::Result<std::vector<bo::ThumbInfo>> PhotoStore::ListPhotoThumbInfoByDir(
    int64_t userId, std::span<const std::string> dirs) const {
  // Ranking comes before the user test. If a folder has user photos 1 to 6 and the user owns 3, 5
  // and 6, the ranks keep 1 to 4 and only 3 is returned. Folders are compared as given, without
  // Folder, so an entry of dirs with a trailing "/" does not match the same folder stored without
  // it.
  return hubdb::QueryRows<bo::ThumbInfo>(
      PhotoClient(),
      "SELECT sub.up_id AS id, sub.id AS photo_id, sub.uuid, sub.file_dir FROM ("
      "SELECT base.up_id, base.id, base.uuid, base.file_dir, "
      "ROW_NUMBER() OVER (PARTITION BY base.file_dir ORDER BY base.up_id) AS rn FROM ("
      "SELECT up.id AS up_id, up.photo_id AS id, p.uuid, p.file_dir, p.has_thumbnail "
      "FROM user_photo AS up JOIN photo AS p ON up.photo_id = p.id "
      "WHERE p.file_dir IN ? AND p.has_thumbnail = ?) AS base) AS sub "
      "WHERE sub.rn <= 4 AND sub.up_id IN (SELECT up.id FROM user_photo AS up WHERE up.user_id = ?)",
      dirs, 1, userId);
}

// Without an ORDER BY in the fragment query, rows need not follow the order of photoIds, and an id
// repeated within a fragment gives one row. Callers should match rows by id, not by position.
std::vector<Photo> PhotoStore::ListByIds(std::span<const int64_t> photoIds) const {
  return concurrencyQueryInWithoutError([this](std::span<const int64_t> ids) { return listByIds(ids); }, photoIds,
                                        kFragmentSize);
}

// Expects one fragment, as cut by ListByIds. It reads a chosen set of columns, so the record's
// other fields say nothing about the row; use ListPhotoDetailByIds when they matter.
std::vector<Photo> PhotoStore::listByIds(std::span<const int64_t> photoIds) const {
  std::vector<Photo> rows;
  return hubdb::QueryRowsWithClient(PhotoClient(), rows,
                                    "select id, file_path, file_name, file_dir, category, uuid, file_type, date_time, "
                                    "file_hash, file_size, original_hash from photo where id in ?",
                                    photoIds);
}

std::vector<Photo> PhotoStore::ListPhotoDetailByIds(std::span<const int64_t> photoIds) const {
  return concurrencyQueryInWithoutError([this](std::span<const int64_t> ids) { return listPhotoDetailByIds(ids); },
                                        photoIds, kFragmentSize);
}

std::vector<Photo> PhotoStore::listPhotoDetailByIds(std::span<const int64_t> photoIds) const {
  std::vector<Photo> rows;
  return hubdb::QueryRowsWithClient(PhotoClient(), rows, "select * from photo where id in ?", photoIds);
}

std::vector<bo::UserPhoto> PhotoStore::ListDetailByPhotoIds(std::span<const int64_t> photoIds) const {
  return concurrencyQueryInWithoutError([this](std::span<const int64_t> ids) { return listDetailByPhotoIds(ids); },
                                        photoIds, kFragmentSize);
}

// The result is per user photo, not per photo: a photo held by three users gives three rows, and
// the inner join drops a photo that no user holds.
std::vector<bo::UserPhoto> PhotoStore::listDetailByPhotoIds(std::span<const int64_t> photoIds) const {
  static const std::string sql =
      "SELECT up.id, up.user_id, up.photo_id, up.description, up.is_collect, up.date_time, up.live_video_id, "
      "up.is_live, " +
      PhotoColumnSet() +
      ", p.original_hash AS photo_original_hash, p.mod_time AS photo_mod_time, p.original_size AS "
      "photo_original_size FROM photo p INNER JOIN user_photo up ON p.id = up.photo_id WHERE p.id in ?";
  std::vector<bo::UserPhoto> rows;
  return hubdb::QueryRowsWithClient(PhotoClient(), rows, sql, photoIds);
}

int64_t PhotoStore::UpdateHasThumbnailById(int64_t photoId, int64_t hasThumbnail) const {
  return UpdatePhotoOrRaise(photoId, {{"has_thumbnail", ToArg(hasThumbnail)}});
}

int64_t PhotoStore::UpdateUUIDAngleById(int64_t photoId, std::string_view uuid, int64_t angle) const {
  return UpdatePhotoOrRaise(photoId, {{"uuid", ToArg(uuid)}, {"angle", ToArg(angle)}});
}

int64_t PhotoStore::UpdateAddress(int64_t photoId, std::string_view countryCode, std::string_view city,
                                  std::string_view geo) const {
  // Names updated_at itself to store milliseconds, where the mapper's automatic stamp would be in
  // seconds.
  return UpdatePhotoOrRaise(photoId, {{"country_code", ToArg(countryCode)},
                                      {"city", ToArg(city)},
                                      {"geo", ToArg(geo)},
                                      {"updated_at", ToArg(currentTime())}});
}

hubmodel::Status PhotoStore::UpdateByIdSelective(int64_t photoId, PhotoColumns& values) const {
  return UpdateByIdSelective(Context{}, photoId, values);
}

hubmodel::Status PhotoStore::UpdateByIdSelective(const Context& ctx, int64_t photoId, PhotoColumns& values) const {
  // Set before the assignments are built, so it replaces any updated_at the caller supplied. A map
  // reused for a second call gets a new stamp, and an empty map still updates this one column.
  values["updated_at"] = ToArg(currentTime());
  auto sets = hubdb::SelectiveAssignments<Photo>(values);
  // Column names are checked here, ahead of the statement, so one bad key stops the whole update.
  if (!sets) return hubmodel::Fail(sets.error());
  return UpdatePhoto(GetDBFromContext(ctx), photoId, std::move(*sets));
}

// The three texts are stored as given and not checked against each other. The caller must keep
// them consistent, because some folder queries test file_dir and others file_path.
hubmodel::Result<int64_t> PhotoStore::UpdateFileDirAndNameById(int64_t photoId, std::string_view fileDir,
                                                               std::string_view fileName,
                                                               std::string_view filePath) const {
  return hubdb::Updates<Photo>(PhotoClient(),
                               {{"file_dir", ToArg(fileDir)},
                                {"file_name", ToArg(fileName)},
                                {"file_path", ToArg(filePath)},
                                {"updated_at", ToArg(currentTime())}},
                               "id = ?", MakeArgs(photoId));
}

hubmodel::Status PhotoStore::UpdateGeoInfoById(int64_t photoId, std::string_view fileHash, int64_t modTime,
                                               uint32_t gpsStandard, const PhotoColumns& further, double latitude,
                                               double longitude) const {
  // The coordinates and then the keys of further are checked before the first query, so bad input
  // costs no database work.
  if (auto st = CheckFinite({latitude, longitude}); !st) return st;
  auto extra = hubdb::SelectiveAssignments<Photo>(further);
  if (!extra) return hubmodel::Fail(extra.error());
  hubdb::Client client = PhotoClient();
  auto point = MapPoint(client, longitude, latitude);
  if (!point) return hubmodel::Fail(point.error());
  PhotoColumns sets{{"latitude", ToArg(common::FormatCoord(latitude))},
                    {"longitude", ToArg(common::FormatCoord(longitude))},
                    {"file_hash", ToArg(fileHash)},
                    {"mod_time", ToArg(modTime)},
                    {"updated_at", ToArg(currentTime())},
                    {"gps_standard", ToArg(gpsStandard)},
                    {"geom", ToArg(*point)}};
  // Merging through the map keeps each column once in the SET list, with the entry of further
  // winning: a mod_time of 7 there replaces modTime. The map point is already computed by now, so
  // a latitude in further changes the stored text but not geom.
  for (auto& [column, value] : *extra) sets[column] = std::move(value);
  return UpdatePhoto(client, photoId, hubdb::Assignments(sets.begin(), sets.end()));
}

hubmodel::Status PhotoStore::UpdateGeomById(int64_t photoId, uint32_t gpsStandard, double latitude, double longitude,
                                            double mapLatitude, double mapLongitude) const {
  if (auto st = CheckFinite({latitude, longitude, mapLatitude, mapLongitude}); !st) return st;
  hubdb::Client client = PhotoClient();
  hubdb::Arg geom;  // NULL: no map point
  // One zero is enough to drop the point: map latitude 0 with map longitude 120.5 stores NULL.
  // UpdateGeoInfoById has no such rule and computes a point for zeros too.
  if (mapLatitude != 0 && mapLongitude != 0) {
    auto point = MapPoint(client, mapLongitude, mapLatitude);
    // Returning before the update keeps the old coordinates and the old point together when the
    // point cannot be computed.
    if (!point) return hubmodel::Fail(point.error());
    geom = std::move(*point);
  }
  // geom is always among the columns, so a NULL clears a point stored earlier instead of leaving
  // it beside new coordinates.
  return UpdatePhoto(client, photoId,
                     {{"latitude", ToArg(common::FormatCoord(latitude))},
                      {"longitude", ToArg(common::FormatCoord(longitude))},
                      {"gps_standard", ToArg(gpsStandard)},
                      {"geom", std::move(geom)}});
}

hubmodel::Status PhotoStore::UpdateMotionTypeAndClearIdentifier(const Context& ctx, std::string_view contentIdentifier,
                                                                int64_t motionType) const {
  // Most photos have no identifier: an empty one would retype all of them.
  if (contentIdentifier.empty()) return {};
  // The condition is tested against the old identifier while the same statement clears it. Running
  // it again with that identifier therefore finds none of these rows.
  auto r = hubdb::Updates<Photo>(GetDBFromContext(ctx),
                                 {{"motion_type", ToArg(motionType)}, {"content_identifier", ToArg("")}},
                                 "content_identifier = ?", MakeArgs(contentIdentifier));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

hubmodel::Status PhotoStore::UpdateByFileDir(std::string_view oldDir, std::string_view newDir) const {
  return UpdateByFileDir(Context{}, oldDir, newDir);
}

// Cuts the old folder off by length and puts the new one in front. From /p to /q, the path
// /p/s/p/y.jpg keeps /s/p/y.jpg and becomes /q/s/p/y.jpg; a file_dir of exactly /p leaves an empty
// rest and becomes /q. Both columns change in one statement, so they cannot drift apart halfway.
// The six bound values must keep their order: new and old folder for each column, then the pattern
// and the folder itself.
hubmodel::Status PhotoStore::UpdateByFileDir(const Context& ctx, std::string_view oldDir,
                                             std::string_view newDir) const {
  // Only the leading folder text is replaced: a REPLACE would also rewrite a
  // later repetition of it (/p/s/p/y.jpg).
  auto r = GetDBFromContext(ctx).Exec(
      "UPDATE photo\nSET \n    file_path = ? || substr(file_path, length(?) + 1),\n"
      "    file_dir = ? || substr(file_dir, length(?) + 1)\nWHERE \n    file_dir GLOB ? or file_dir = ?;",
      MakeArgs(Folder(newDir), Folder(oldDir), Folder(newDir), Folder(oldDir), BelowFolder(oldDir), Folder(oldDir)));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

int64_t PhotoStore::DeleteById(int64_t photoId) const {
  auto r = PhotoClient().Exec("DELETE FROM photo WHERE id = ?", MakeArgs(photoId));
  if (!r) throw r.error();
  // The result is 0 when the id had no row, which is not an error.
  return r->rows_affected;
}

void PhotoStore::DeleteByIds(std::span<const int64_t> photoIds) const {
  // Fragments are separate statements with no transaction opened around them here, so rows of the
  // fragments that succeeded stay deleted when another fails. Use the context form inside a
  // transaction for all or nothing.
  concurrencyExecInWithoutError([this](std::span<const int64_t> ids) { deleteByIds(ids); }, photoIds, kFragmentSize);
}

void PhotoStore::deleteByIds(std::span<const int64_t> photoIds) const {
  // Turns the status into an exception, the form in which the helper behind the first DeleteByIds
  // learns of a failed fragment.
  if (auto st = DeleteIn(PhotoClient(), photoIds); !st) throw st.error();
}

hubmodel::Status PhotoStore::DeleteByIds(const Context& ctx, std::span<const int64_t> photoIds) const {
  // Calls DeleteIn directly because failures travel as a Status here. The handle comes from the
  // context the helper passes to each fragment, which keeps the deletes in the caller's
  // transaction if there is one.
  return concurrencyExecInWithContext(
      ctx, [](const Context& c, std::span<const int64_t> ids) { return DeleteIn(GetDBFromContext(c), ids); },
      photoIds, kFragmentSize);
}

}  // namespace dao
