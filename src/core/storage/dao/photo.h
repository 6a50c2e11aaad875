#pragma once
// The media files (photo.db table "photo"): one row per file, shared by
// every user whose library holds it.
//
// A stateless store with one process-wide constant object, `PhotoDao` (see
// file_task.h for the form), and three package functions; safe from any
// thread. Statements run on the plain photo handle, except the one operation
// that takes a context. "Raises" below means the operation throws the
// hubmodel::Error of any database error; a missing row never raises. Lists
// are empty when nothing matches.
//
// Paths: folder tests compare with GLOB, which is case-sensitive and can use
// the path indexes. A folder's pattern is the folder followed by "/", with
// GLOB's * ? [ ] escaped, so every character of a path (% _ \ included)
// matches only itself and a folder never takes a sibling that merely starts
// with its name (/p does not take /pp). A folder given with a trailing "/"
// is the folder without it (/vol1/a/ is /vol1/a), wherever one is matched
// or renamed.
//
// Time stamps: the operations that name `updated_at` write Unix
// milliseconds; the other updates get the mapper's automatic `updated_at` in
// Unix seconds; UpdateByFileDir leaves it as it is. Coordinates are written
// as "%.6f" texts and the map point as that text snapped to 0.000001 degree.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/bo/photo.h"
#include "core/model/bo/user_photo.h"
#include "core/storage/dao/context.h"
#include "core/storage/entity/photo.h"
#include "hubdb/value.h"
#include "hubmodel/error.h"

namespace dao {

// The columns a selective update of a photo may name: a column of the
// record's field table other than "id", with a single value.
using PhotoColumns = std::map<std::string, hubdb::Arg>;

class PhotoStore {
 public:
  // Inserts `photo` with CreatedAt now (ms); UpdatedAt, when 0, gets the
  // mapper's seconds and the insert hook writes the map point. A record that
  // already carries an id is logged with the caller's stack and inserted
  // under that id all the same. Returns the database error (a taken path is
  // a unique-constraint error); photo.Id is the row's id on success.
  hubmodel::Status Create(entity::Photo& photo) const;
  // The whole row; none when absent (logged at error level). One query.
  // Raises.
  std::optional<entity::Photo> SelectById(int64_t photoId) const;
  // A record holding only Latitude and Longitude: the decimal texts of the
  // map point's Y and X (empty without a point); none when absent (logged as
  // SelectById). Raises.
  std::optional<entity::Photo> SelectGeoById(int64_t photoId) const;
  // The row of this exact path; none when absent. Raises.
  std::optional<entity::Photo> SelectByFilePath(std::string_view filePath) const;
  // The photo alone as a joined user photo: only its photo fields set (the
  // photo column set with the original hash and size, the position texts,
  // the country code and the map point's Y and X); none when absent. Raises.
  std::optional<bo::UserPhoto> SelectPhotoBoById(int64_t photoId) const;
  // The number of rows, or the database error.
  hubmodel::Result<int64_t> CountTotal() const;

  // Id and FilePath of the rows whose folder is `dir` or lies below it.
  // Raises.
  std::vector<entity::Photo> ListPhotoIdByDir(std::string_view dir) const;
  // Id and FilePath of the file `path` itself or of everything below it.
  // Raises.
  std::vector<entity::Photo> ListPhotoByDirOrPath(std::string_view path) const;
  // Ids of the rows with this content identifier, folder and category,
  // smallest file first, then newest date first. Raises.
  std::vector<int64_t> ListPhotoIdByContentIdentifiersAndDir(std::string_view contentIdentifier, std::string_view dir,
                                                             std::string_view category) const;
  // Ids of the rows with any of these content identifiers. Raises.
  std::vector<int64_t> ListByContentIdentifiers(std::span<const std::string> contentIdentifiers) const;
  // Id, OriginalHash and ContentIdentifier of the rows with this original
  // hash (in `dir` only, for the second). Raises.
  std::vector<entity::Photo> ListByOriginalFileHash(std::string_view originalHash) const;
  std::vector<entity::Photo> ListByFileDirAndOriginalHash(std::string_view dir, std::string_view originalHash) const;
  // OriginalHash and ContentIdentifier of the rows in `dir` with this
  // content identifier. Raises.
  std::vector<entity::Photo> ListPhotoByDirAndContentIdentifier(std::string_view dir,
                                                                std::string_view contentIdentifier) const;
  // Up to `pageSize` ids above `afterId`, ascending, or the database error.
  hubmodel::Result<std::vector<int64_t>> ScanPhoto(int64_t afterId, int64_t pageSize) const;
  // The photos at or below `oldDir` whose path after renaming the folder to
  // `newDir` (only the leading folder text is replaced) is already another
  // row's path; or the database error. The second form reads through
  // GetDBFromContext(ctx).
  hubmodel::Result<std::vector<bo::PhotoMergePair>> FindFilePathMerges(std::string_view oldDir,
                                                                       std::string_view newDir) const;
  hubmodel::Result<std::vector<bo::PhotoMergePair>> FindFilePathMerges(const Context& ctx, std::string_view oldDir,
                                                                       std::string_view newDir) const;
  // Up to four covers per folder of `dirs`: user photos whose thumbnails
  // exist, the four lowest user photo ids of each folder over all users,
  // then only those of `userId` (so a shared folder may give fewer). Or the
  // database error.
  hubmodel::Result<std::vector<bo::ThumbInfo>> ListPhotoThumbInfoByDir(int64_t userId,
                                                                       std::span<const std::string> dirs) const;

  // Id, FilePath, FileName, FileDir, Category, UUID, FileType, DateTime,
  // FileHash, FileSize and OriginalHash of the rows of `photoIds`, in
  // fragments of 1500 ids, rows in fragment order. A list of one fragment
  // raises; with more, a failing fragment is logged and adds no rows.
  std::vector<entity::Photo> ListByIds(std::span<const int64_t> photoIds) const;
  // The whole rows of `photoIds`, chunked as ListByIds.
  std::vector<entity::Photo> ListPhotoDetailByIds(std::span<const int64_t> photoIds) const;
  // Every user's user photos of `photoIds` joined with their photo (the
  // photo column set with the original hash, modification time and original
  // size), chunked as ListByIds.
  std::vector<bo::UserPhoto> ListDetailByPhotoIds(std::span<const int64_t> photoIds) const;

  // Each sets the columns it names where id = photoId and returns the rows
  // changed; raises.
  int64_t UpdateHasThumbnailById(int64_t photoId, int64_t hasThumbnail) const;
  int64_t UpdateUUIDAngleById(int64_t photoId, std::string_view uuid, int64_t angle) const;
  // Sets CountryCode, City, Geo and UpdatedAt (ms).
  int64_t UpdateAddress(int64_t photoId, std::string_view countryCode, std::string_view city,
                        std::string_view geo) const;
  // Adds "updated_at" = now (ms) to `values` (the caller's map keeps it) and
  // sets every entry. A key that is no settable column (see PhotoColumns) is
  // an error and nothing is written. Returns the database error.
  hubmodel::Status UpdateByIdSelective(int64_t photoId, PhotoColumns& values) const;
  // The same through the context (its transaction, if any).
  hubmodel::Status UpdateByIdSelective(const Context& ctx, int64_t photoId, PhotoColumns& values) const;
  // Sets FileDir, FileName, FilePath and UpdatedAt (ms): the rows changed, or
  // the database error.
  hubmodel::Result<int64_t> UpdateFileDirAndNameById(int64_t photoId, std::string_view fileDir,
                                                     std::string_view fileName, std::string_view filePath) const;
  // In one update: Latitude and Longitude ("%.6f"), FileHash, ModTime,
  // UpdatedAt (ms), GpsStandard and the map point of (longitude, latitude);
  // then the entries of `further` over these. A non-finite coordinate or a
  // key of `further` that is no settable column is an error and nothing is
  // written. Returns the database error.
  hubmodel::Status UpdateGeoInfoById(int64_t photoId, std::string_view fileHash, int64_t modTime,
                                     uint32_t gpsStandard, const PhotoColumns& further, double latitude,
                                     double longitude) const;
  // In one update: Latitude and Longitude ("%.6f" of the first pair),
  // GpsStandard and the map point of (mapLongitude, mapLatitude), or no
  // point when either map value is 0. UpdatedAt gets the mapper's seconds.
  // A non-finite value is an error and nothing is written. Returns the
  // database error.
  hubmodel::Status UpdateGeomById(int64_t photoId, uint32_t gpsStandard, double latitude, double longitude,
                                  double mapLatitude, double mapLongitude) const;
  // Through GetDBFromContext(ctx): every row with this content identifier
  // gets `motionType` and an empty content identifier; an empty identifier
  // changes nothing. Returns the database error.
  hubmodel::Status UpdateMotionTypeAndClearIdentifier(const Context& ctx, std::string_view contentIdentifier,
                                                      int64_t motionType) const;
  // Renames the folder `oldDir` to `newDir` in the rows at or below it: the
  // leading `oldDir` of FilePath and FileDir becomes `newDir`; the rest of
  // each text is kept, even where it repeats the old folder. UpdatedAt is
  // left as it is. A new path that is taken fails the whole statement (run
  // FindFilePathMerges first). Returns the database error (a taken path is
  // a unique-constraint error, hubdb::IsUniqueViolation). The second form
  // runs through GetDBFromContext(ctx).
  hubmodel::Status UpdateByFileDir(std::string_view oldDir, std::string_view newDir) const;
  hubmodel::Status UpdateByFileDir(const Context& ctx, std::string_view oldDir, std::string_view newDir) const;
  // Deletes the row; the rows deleted. Raises.
  int64_t DeleteById(int64_t photoId) const;
  // Deletes the rows of `photoIds` in fragments of 1500 ids. A list of one
  // fragment raises at once; with more, every fragment runs and the failure
  // of one is raised once all ran.
  void DeleteByIds(std::span<const int64_t> photoIds) const;
  // Through GetDBFromContext(ctx), in fragments of 1500 ids one after
  // another; the database error of a fragment is returned once all ran
  // (inside a transaction the caller rolls the whole back).
  hubmodel::Status DeleteByIds(const Context& ctx, std::span<const int64_t> photoIds) const;

 private:
  std::vector<entity::Photo> listByIds(std::span<const int64_t> photoIds) const;
  std::vector<entity::Photo> listPhotoDetailByIds(std::span<const int64_t> photoIds) const;
  std::vector<bo::UserPhoto> listDetailByPhotoIds(std::span<const int64_t> photoIds) const;
  void deleteByIds(std::span<const int64_t> photoIds) const;
};

inline constexpr PhotoStore PhotoDao{};

// As PhotoDao.SelectByFilePath.
std::optional<entity::Photo> SelectPhotoByPath(std::string_view filePath);
// The lowest and highest id of the rows below the folder `pathPrefix` (a
// prefix not ending in "/" gets one: whole path components only); both 0
// when there is none. Raises.
bo::PhotoStat StatPhotoMinAndMaxIdByPathPrefix(std::string_view pathPrefix);
// Id and FilePath of up to `limit` rows below the folder `pathPrefix` (as
// above) with an id from `minId` to `maxId`, ascending by id, so a pager can
// go on after the last id. Raises.
std::vector<entity::Photo> ListPhotoByPathPrefixAndIdRange(std::string_view pathPrefix, int64_t minId, int64_t maxId,
                                                           int64_t limit);

}  // namespace dao
