#pragma once
// The user photos (photo.db table "user_photo"): one row per user and photo,
// the entry through which a user sees a photo row. Rows, joined details, id
// and count walks over a user's library, duplicate and hash reads, the
// user-photo side of live-photo pairing (defined in live_photo.cpp), and the
// reads that feed browsing: timeline pages, folder reads, day counts and
// library statistics (defined in user_photo_listing.cpp).
//
// A stateless store with one process-wide constant object, `UserPhotoDao`
// (see file_task.h for the form); safe from any thread. Every result is a
// value the caller owns; nothing refers back into the store. Statements run
// on the plain photo handle unless an operation takes a Context: those join
// the context's transaction (GetDBFromContext).
//
// Failure words: *raises* means the operation throws the database's
// hubmodel::Error for the caller's recovery; a missing row is never such an
// error: lookups give std::nullopt, lists an empty list and counts 0.
// Operations that return a Status or Result raise nothing for database
// errors.
//
// Id lists of any length are cut into fragments of at most 1500
// (concurrency.h). A list that fits one fragment raises like any statement;
// with more, a read fragment that fails is logged and adds no rows, and a
// write fragment that fails is raised once every fragment ran.
//
// Paging: `offset` rows are skipped, then at most `rows` are returned.
// Dates are StrDateTime texts compared as text.
//
// Time stamps: `updated_at` is written in Unix milliseconds where an
// operation names it; UpdatePhotoID and the pairing updates of live_photo.h
// leave it to the mapper (Unix seconds). Times passed in are Unix ms.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/bo/stat.h"
#include "core/model/bo/user_photo.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/context.h"
#include "core/storage/entity/photo_index.h"
#include "core/storage/entity/user_photo.h"
#include "hubdb/value.h"
#include "hubmodel/error.h"

namespace dao {

// Column name to value for the selective updates. Keys must be columns of
// table user_photo other than "id".
using UserPhotoColumns = std::map<std::string, hubdb::Arg>;

// Sort kinds of ListUserPhotoByFileDir; any other value sorts by date.
inline constexpr int kDirSortFileType = 1;
inline constexpr int kDirSortFileName = 2;
inline constexpr int kDirSortFileSize = 3;

class UserPhotoStore {
 public:
  // ---- Rows, lookups and joined details ----

  // Sets CreatedAt and UpdatedAt to now (ms) and inserts `up` in the
  // context's transaction; up.Id is the new id. Raises.
  void Create(const Context& ctx, entity::UserPhoto& up) const;
  // Id, UserId, PhotoId, LiveVideoId and IsLive of the row; none when
  // missing. Raises.
  std::optional<entity::UserPhoto> SelectById(int64_t id) const;
  // The user's whole row for the photo; none when missing. Raises.
  std::optional<entity::UserPhoto> SelectByUserIdPhotoId(int64_t userId, int64_t photoId) const;
  // Every user's rows of the photo. Raises.
  std::vector<entity::UserPhoto> ListByPhotoId(int64_t photoId) const;
  // Whole rows of those photos, every user's.
  std::vector<entity::UserPhoto> ListByPhotoIds(std::span<const int64_t> photoIds) const;
  // Id, UserId, PhotoId and LiveVideoId of those rows.
  std::vector<entity::UserPhoto> ListByIds(std::span<const int64_t> ids) const;
  // Whole rows.
  std::vector<entity::UserPhoto> ListDetailByIds(std::span<const int64_t> ids) const;
  // The user photo with its photo: the user-photo columns but year, month,
  // day, source and created_at; the photo column set (photo_columns.h) with
  // photo_original_hash and photo_original_size; latitude, longitude and
  // country_code; geo_latitude and geo_longitude (the map point). None when
  // the row or its photo is missing. Raises.
  std::optional<bo::UserPhoto> SelectDetailByUserPhotoId(int64_t id) const;
  // As SelectDetailByUserPhotoId for many, with photo_mod_time and
  // photo_file_dir too. Rows whose photo is gone are left out.
  std::vector<bo::UserPhoto> ListDetailByUserPhotoIds(std::span<const int64_t> ids) const;
  // Id, UserId, PhotoId, LiveVideoId and the photo's file_path, file_type,
  // category, file_name, uuid and has_thumbnail; none when missing. Raises.
  std::optional<bo::UserPhoto> SelectPhotoBaseByUpId(int64_t id) const;
  // As SelectPhotoBaseByUpId, with the photo's make too. Raises.
  std::optional<bo::UserPhoto> SelectPhotoTypeByUpId(int64_t id) const;
  // As SelectPhotoBaseByUpId for many, with photo_file_dir and
  // photo_original_hash too.
  std::vector<bo::UserPhoto> ListPhotoBaseByIds(std::span<const int64_t> ids) const;
  // The user's rows of the photo at `filePath` (the user-photo columns only):
  // empty when the user does not hold that file. Raises.
  std::vector<bo::UserPhoto> ListPhotoByPathAndUser(int64_t userId, const std::string& filePath) const;

  // ---- Updates and deletes ----

  // The selective updates: `values` gains "updated_at" = now (ms) in any
  // case, then every entry is set on the rows named. A key that is no column
  // of user_photo, or "id", is an error and nothing is written.
  // On every row of the photo (every user).
  hubmodel::Status UpdateByPhotoIdSelective(int64_t photoId, UserPhotoColumns& values) const;
  // The same through the context (its transaction, if any).
  hubmodel::Status UpdateByPhotoIdSelective(const Context& ctx, int64_t photoId, UserPhotoColumns& values) const;
  // On the row `id`; the rows changed.
  hubmodel::Result<int64_t> UpdateDiyMapById(int64_t id, UserPhotoColumns& values) const;
  // On the rows `ids`, one statement; the rows changed.
  hubmodel::Result<int64_t> BatchUpdateDiyMapById(std::span<const int64_t> ids, UserPhotoColumns& values) const;
  // Sets is_collect and updated_at (ms) on the rows `ids` (one statement; no
  // ids change nothing). The rows changed. Raises.
  int64_t BatchUpdateCollectByIds(std::span<const int64_t> ids, int64_t isCollect) const;
  // Sets description and updated_at (ms). The rows changed. Raises.
  int64_t UpdateDescriptionById(int64_t id, const std::string& description) const;
  // Points every user's rows of the old photo at the new one (updated_at by
  // the mapper, seconds); the second form through GetDBFromContext(ctx).
  hubmodel::Status UpdatePhotoID(int64_t oldPhotoId, int64_t newPhotoId) const;
  hubmodel::Status UpdatePhotoID(const Context& ctx, int64_t oldPhotoId, int64_t newPhotoId) const;
  // Raises.
  void DeleteById(int64_t id) const;
  // In fragments; a failed fragment raises once every fragment ran.
  void DeleteByIds(std::span<const int64_t> ids) const;
  // Writes the records back under their own ids (a restore): a missing row
  // is inserted, an existing one overwritten in every column. A record with
  // id 0 is an error. In fragments; a failed fragment raises once every
  // fragment ran.
  void BatchRecoverData(std::span<const entity::UserPhoto> records) const;

  // ---- Counts, cursors and id lists (one user; "after" is exclusive) ----

  // The user's rows. Raises.
  int64_t CountByUserId(int64_t userId) const;
  // Also every row of the user: the name promises a lower bound it never
  // had, and callers rely on the total. Raises.
  int64_t CountByUserIdAndMinId(int64_t userId) const;
  // Rows with id > afterId / id < beforeId. Raise.
  int64_t CountByUserIdMinId(int64_t userId, int64_t afterId) const;
  int64_t CountByUserIdMaxId(int64_t userId, int64_t beforeId) const;
  // Rows with id > afterId whose photo has this category. Raises.
  int64_t CountByUserIdMinIdPhotoCategory(int64_t userId, int64_t afterId, const std::string& category) const;
  // At most `limit` ids > afterId, ascending. Raise.
  std::vector<int64_t> ListIdByUserIdCursor(int64_t userId, int64_t afterId, int64_t limit) const;
  std::vector<int64_t> ListIdByUserIdCursorPhotoCategory(int64_t userId, int64_t afterId, const std::string& category,
                                                         int64_t limit) const;
  // At most `limit` rows with afterId < id <= upToId, ascending, holding Id,
  // PhotoFileType and PhotoCategory. Raises.
  std::vector<bo::UserPhoto> ListByUserIdCursorRange(int64_t userId, int64_t afterId, int64_t upToId,
                                                     int64_t limit) const;
  // At most `limit` rows with id >= fromId (inclusive), ascending. Raises.
  std::vector<bo::UserPhotoHash> ListUserPhotoHash(int64_t userId, int64_t fromId, int64_t limit) const;

  // ---- Duplicates and hashes ----

  // Every user and photo held more than once by that user, with the user
  // photo ids ascending in IDs (IdList left empty).
  hubmodel::Result<std::vector<bo::RepeatUserPhoto>> ListRepeatUserPhoto() const;
  // The user's photos whose original_hash (file_hash) occurs more than once
  // among the user's photos: Id, PhotoOriginalHash and PhotoFileType (and
  // PhotoFileHash). Raise.
  std::vector<bo::UserPhoto> ListRepeatOriginalHashByUserId(int64_t userId) const;
  std::vector<bo::UserPhoto> ListRepeatFileHashByUserId(int64_t userId) const;
  // The hashes among `hashes` that the user already holds as a still or as a
  // paired live video, in fragments of 1000; the rows and the last failing
  // fragment's error.
  QueryResult<std::string> ListByOriginalHash(int64_t userId, std::span<const std::string> hashes) const;

  // ---- Browsing: timeline pages and id lists (one user;
  // user_photo_listing.cpp) ----

  // The user's photos dated in [start, end], newest first (ties by id): the
  // listing columns (id, photo_id, description, is_collect, date_time,
  // is_live, live_video_id and the photo column set) with
  // photo_original_hash. A user photo whose photo is gone comes with empty
  // photo fields. Raises.
  std::vector<bo::UserPhoto> ListByUserIdDatetime(int64_t userId, std::string_view start, std::string_view end,
                                                  int64_t offset, int64_t rows) const;
  // As ListByUserIdDatetime, favourites only.
  std::vector<bo::UserPhoto> ListCollectedByUserIdDatetime(int64_t userId, std::string_view start,
                                                           std::string_view end, int64_t offset, int64_t rows) const;
  // Ids of the user's photos dated in [start, end] (all, or favourites),
  // in no particular order. Raises.
  std::vector<int64_t> ListIdByUserIdDatetime(int64_t userId, std::string_view start, std::string_view end) const;
  std::vector<int64_t> ListCollectedIdByUserIdDatetime(int64_t userId, std::string_view start,
                                                       std::string_view end) const;
  // Ids of the user's photos imported in [startMs, endMs] (all, or
  // favourites), in no particular order. Raises.
  std::vector<int64_t> ListIdByUserIdCreatedAt(int64_t userId, int64_t startMs, int64_t endMs) const;
  std::vector<int64_t> ListCollectedIdByUserIdCreatedAt(int64_t userId, int64_t startMs, int64_t endMs) const;
  // The user's photos imported in [startMs, endMs], newest id first, with
  // created_at; rows whose photo is gone are left out. Raises.
  std::vector<bo::UserPhoto> ListByUserIdCreatedAt(int64_t userId, int64_t startMs, int64_t endMs, int64_t offset,
                                                   int64_t rows) const;
  // Up to `rows` random user photos of the user with that favourite flag
  // whose photo has that thumbnail state and is no GIF; with photo_city.
  // Raises.
  std::vector<bo::UserPhoto> ListRandomlyByUserIdIsCollectHasThumbnail(int64_t userId, int64_t isCollect,
                                                                       int64_t hasThumbnail, int64_t rows) const;
  // The user's photos dated in [start, end] that show the person, each
  // once, newest first (ties by id); listing columns. Raises.
  std::vector<bo::UserPhoto> ListByUserIdAndPersonIdDatetime(int64_t userId, int64_t personId,
                                                             std::string_view start, std::string_view end,
                                                             int64_t offset, int64_t rows) const;
  // Ids of the user's photos dated in [start, end] that show the person: a
  // photo with several faces of the person comes once per face. The
  // database's error is returned, not raised.
  hubmodel::Result<std::vector<int64_t>> ListIdByUserPersonIdDatetime(int64_t userId, int64_t personId,
                                                                      std::string_view start,
                                                                      std::string_view end) const;

  // ---- Folder reads (one user; folders are paths without the trailing
  // "/"; GLOB characters in them match literally) ----

  // The user's photos directly in `dir` with the listing columns, ordered by
  // the sort kind (kDirSort*, else date), descending when `desc`, with no
  // second key. Raises.
  std::vector<bo::UserPhoto> ListUserPhotoByFileDir(int64_t userId, std::string_view dir, int sortKind, bool desc,
                                                    int64_t rows, int64_t offset) const;
  // How many of the user's photos lie directly in `dir`. Raises.
  int64_t CountUserPhotoByFileDir(int64_t userId, std::string_view dir) const;
  // Id, UserId, PhotoId, LiveVideoId and the photo's file_path, file_type,
  // category, file_name, uuid and has_thumbnail of the user's photos in
  // `dir` and below. Raises.
  std::vector<bo::UserPhoto> ListPhotoBaseByDir(int64_t userId, std::string_view dir) const;
  // Id, PhotoId and photo_file_dir of the user's photos in `dir` and below
  // (case-sensitive; /vol1/a never takes /vol1/ab), each once. Raises.
  std::vector<bo::UserPhoto> ListByUserIdFileDirPrefix(int64_t userId, std::string_view dir) const;
  // Id and PhotoId of the user's photos whose path lies below the folder
  // `prefix` ("/" is added when it lacks one). Raises.
  std::vector<bo::UserPhoto> ListByUserPhotoIdFileDirPrefix(int64_t userId, std::string_view prefix) const;

  // ---- Day counts, newest day first unless stated ----

  // The user's photos per day (all, favourites, or without the album's).
  // Raises.
  std::vector<bo::TimelineStat> StatTimelineByUserId(int64_t userId) const;
  std::vector<bo::TimelineStat> StatCollectedTimelineByUserId(int64_t userId) const;
  std::vector<bo::TimelineStat> StatTimelineByUserIdExcludedAlbumId(int64_t userId, int64_t albumId) const;
  // The album's photos per day; oldest first only when `order` is exactly
  // "asc". Raises.
  std::vector<bo::TimelineStat> StatTimelineByUserIdAndAlbumId(int64_t albumId, std::string_view order) const;
  // The user's photos imported since local midnight 30 days ago, per UTC
  // day of import (created_at in ms; rows stamped in seconds never count).
  // Raises.
  std::vector<bo::TimelineStat> StatCreatedAtTimelineByUserId(int64_t userId) const;
  // The listed user photos per day, one entry per day however the list was
  // cut into fragments. A failing fragment is logged and adds no counts;
  // with a single fragment its error is returned with no rows.
  QueryResult<bo::TimelineStat> StatTimelineByUserPhotoId(const Context& ctx, std::span<const int64_t> ids) const;

  // ---- Library statistics (one user) ----

  // Counts of photos, videos, live photos, GIFs and raw pictures. Raises.
  bo::User StatByUserId(int64_t userId) const;
  // Five items, categories 1 to 5 in that order, each with its count and
  // newest user photo as cover (id 0 and empty uuid when none); rows whose
  // photo is gone are left out. The database's error is returned.
  hubmodel::Result<std::vector<bo::MediaCategoryStatisticItem>> StatCategoryByUserId(int64_t userId) const;
  // Photo and video counts per folder. Raises.
  std::vector<bo::PhotoDirStat> StatDirCategoryCountByUserId(int64_t userId) const;
  // Per country code and city (photos without a city left out): its count
  // and newest user photo (by date_time, ties to the higher id); most photos
  // first, equal counts by country code, then city. `rows` -1 gives every
  // city. Raises.
  std::vector<bo::GeoStat> StatCityByUserIdOrderByCnt(int64_t userId, int64_t offset, int64_t rows) const;
  // Per tag of the user: its tagged photos and the newest of them (by
  // date_time, ties to the one tagged first); most photos first, equal
  // counts by tag name. `rows` -1 gives every tag. Raises.
  std::vector<bo::UserTagStat> StatTagByUserIdOrderByCnt(int64_t userId, int64_t offset, int64_t rows) const;

  // ---- Live-photo pairing (live_photo.cpp) ----

  // The user's rows holding any of the photos as still or as paired video.
  std::vector<entity::UserPhoto> ListByUserIdPhotoIdsOrLiveId(int64_t userId,
                                                              std::span<const int64_t> photoIds) const;
  // Every user's rows paired with this video. Raises.
  std::vector<entity::UserPhoto> ListByLiveVideoId(int64_t videoPhotoId) const;
  // The user's rows paired with this video / holding this photo. Raise.
  std::vector<entity::UserPhoto> ListSelfUserPhotosByLiveVideoId(int64_t videoPhotoId, int64_t userId) const;
  std::vector<entity::UserPhoto> FindSelfUserPhotosByPhotoId(int64_t photoId, int64_t userId) const;
  // In the context's transaction; updated_at unchanged.
  // Rows paired with the old video get the new one.
  hubmodel::Status ReplaceUserPhotosLiveVideoId(const Context& ctx, int64_t oldVideoId, int64_t newVideoId) const;
  // Paired rows (live_video_id > 0) of the old still get the new one.
  hubmodel::Status ReplaceLivePhotosPhotoId(const Context& ctx, int64_t oldPhotoId, int64_t newPhotoId) const;
  // Each row becomes the plain entry of its video: photo_id = live_video_id,
  // live_video_id = 0, is_live = 0.
  hubmodel::Status BatchRevertLivePhotosByIds(const Context& ctx, std::span<const int64_t> ids) const;
  // Rows paired with these videos lose the pairing (is_live kept).
  hubmodel::Status BatchCleanLiveVideoId(const Context& ctx, std::span<const int64_t> videoPhotoIds) const;
  // Rows of these photos: is_live = 0, live_video_id = 0, updated_at = now
  // (ms). The rows changed.
  hubmodel::Result<int64_t> BatchResetLiveFieldsByPhotoIds(const Context& ctx,
                                                           std::span<const int64_t> photoIds) const;
};

inline constexpr UserPhotoStore UserPhotoDao{};

// At most `limit` of the user's ids > afterId, ascending; or the error.
hubmodel::Result<std::vector<int64_t>> BatchGetUserPhotoIdsByUserId(int64_t userId, int64_t afterId, int64_t limit);

// The search-index documents of the user photos, one per id found, with the
// album and tag id lists split and the flags set. An empty list runs no
// query. A database error is logged and returned with no records.
hubmodel::Result<std::vector<entity::PhotoIndex>> BatchSelectPhotoIndexDetailByUserPhotoIds(
    std::span<const int64_t> ids);

}  // namespace dao
