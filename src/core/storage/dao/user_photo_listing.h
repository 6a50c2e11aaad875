#pragma once
// The read side of the user photos that feeds browsing: timeline pages and
// id lists, random picks, people timelines, folder reads, day counts and
// library statistics, and the search-index documents.
//
// A stateless store with one process-wide constant object,
// `UserPhotoListingDao` (see file_task.h for the form); safe from any thread.
// Statements run on the plain photo handle, except StatTimelineByUserPhotoId,
// which joins the context's transaction.
//
// Failure words: *raises* means the operation throws the database's
// hubmodel::Error for the caller's recovery; an empty result is an empty
// list, never an error.
//
// Paging: `offset` rows are skipped, then at most `rows` are returned.
// Dates are StrDateTime texts compared as text; times are Unix ms.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/bo/stat.h"
#include "core/model/bo/user_photo.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/context.h"
#include "core/storage/entity/photo_index.h"
#include "hubmodel/error.h"

namespace dao {

// Sort kinds of ListUserPhotoByFileDir; any other value sorts by date.
inline constexpr int kDirSortFileType = 1;
inline constexpr int kDirSortFileName = 2;
inline constexpr int kDirSortFileSize = 3;

class UserPhotoListingStore {
 public:
  // ---- Timeline pages and id lists (one user) ----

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
  // Per city (photos without a city left out): its count and newest user
  // photo, most photos first; `rows` -1 gives every city. Raises.
  std::vector<bo::GeoStat> StatCityByUserIdOrderByCnt(int64_t userId, int64_t offset, int64_t rows) const;
  // Per tag of the user: its tagged photos and the newest of them, most
  // photos first; `rows` -1 gives every tag. Raises.
  std::vector<bo::UserTagStat> StatTagByUserIdOrderByCnt(int64_t userId, int64_t offset, int64_t rows) const;
};

inline constexpr UserPhotoListingStore UserPhotoListingDao{};

// The search-index documents of the user photos, one per id found, with the
// album and tag id lists split and the flags set. An empty list runs no
// query. A database error is logged and returned with no records.
hubmodel::Result<std::vector<entity::PhotoIndex>> BatchSelectPhotoIndexDetailByUserPhotoIds(
    std::span<const int64_t> ids);

}  // namespace dao
