#pragma once
// The user photos (photo.db table "user_photo"): one row per user and photo,
// the entry through which a user sees a photo row. Rows, joined details, id
// and count walks over a user's library, duplicate and hash reads, and the
// user-photo side of live-photo pairing (defined in live_photo.cpp).
//
// A stateless store with one process-wide constant object, `UserPhotoDao`
// (see file_task.h for the form); safe from any thread. Statements run on the
// plain photo handle unless an operation takes a Context: those join the
// context's transaction (GetDBFromContext).
//
// Failure words: *raises* means the operation throws the database's
// hubmodel::Error for the caller's recovery; a missing row is never such an
// error: lookups give std::nullopt and lists an empty list. Operations that
// return a Status or Result raise nothing for database errors.
//
// Id lists of any length are cut into fragments of at most 1500
// (concurrency.h). A list that fits one fragment raises like any statement;
// with more, a read fragment that fails is logged and adds no rows, and a
// write fragment that fails is raised once every fragment ran.
//
// Time stamps: `updated_at` is written in Unix milliseconds where an
// operation names it; UpdatePhotoID and the pairing updates of live_photo.h
// leave it to the mapper (Unix seconds).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/bo/user_photo.h"
#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/context.h"
#include "core/storage/entity/user_photo.h"
#include "hubdb/value.h"
#include "hubmodel/error.h"

namespace dao {

// Column name to value for the selective updates. Keys must be columns of
// table user_photo other than "id".
using UserPhotoColumns = std::map<std::string, hubdb::Arg>;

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
  // the mapper, seconds).
  hubmodel::Status UpdatePhotoID(int64_t oldPhotoId, int64_t newPhotoId) const;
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

}  // namespace dao
