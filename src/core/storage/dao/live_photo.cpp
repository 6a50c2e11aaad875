/*
 * Reads and writes the user_photo rows that tie a still to its video, where 0 in live_video_id
 * stands for no video. Writes run on the database handle taken from the caller's context, while
 * reads go to the plain photo handle and take no part in that context. Both pairing functions meet
 * in Pair, which builds its update through the mapper. Unpairing and re-pointing are set-based
 * statements, sent as fixed SQL through Exec except where the caller needs the row count.
 */
#include "core/storage/dao/live_photo.h"

#include "core/storage/dao/clock.h"
#include "core/storage/dao/failure.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/user_photo.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"
#include "hublog/log.h"

namespace dao {

namespace {

using Row = entity::UserPhoto;
using hubdb::MakeArgs;
using hubdb::ToArg;
using Ids = std::span<const int64_t>;

// Callers pass the columns in which they differ and live_video_id is added here, so neither can
// set the live mark without a video. The count that Updates gives is dropped: the status does not
// tell whether a row matched.
hubmodel::Status Pair(const Context& ctx, int64_t userPhotoId, int64_t liveVideoId, hubdb::Assignments sets) {
  // Has to come before the update: going on with 0 would set is_live, and photo_id too for
  // ChangeVideo2LivePhoto, on a row with no video to pair.
  if (liveVideoId == 0) return {};
  sets.emplace_back("live_video_id", ToArg(liveVideoId));
  auto r = hubdb::Updates<Row>(GetDBFromContext(ctx), std::move(sets), "id = ?", MakeArgs(userPhotoId));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

// Keeps only success or error, not the number of rows changed. The statements sent through here
// leave updated_at as it was, unlike BatchResetLiveFieldsByPhotoIds, which sets it.
hubmodel::Status Exec(const Context& ctx, std::string_view sql, const hubdb::Args& args) {
  auto r = GetDBFromContext(ctx).Exec(sql, args);
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

template <class... A>
std::vector<Row> Rows(std::string_view sql, const A&... args) {
  std::vector<Row> rows;
  return std::move(hubdb::QueryRowsWithClient(PhotoClient(), rows, sql, args...));
}

}  // namespace

hubmodel::Status ChangeVideo2LivePhoto(const Context& ctx, int64_t userPhotoId, int64_t photoId, int64_t liveVideoId,
                                       int64_t isLive) {
  return Pair(ctx, userPhotoId, liveVideoId, {{"photo_id", ToArg(photoId)}, {"is_live", ToArg(isLive)}});
}

hubmodel::Status ChangePhoto2LivePhoto(const Context& ctx, int64_t userPhotoId, int64_t liveVideoId, int64_t isLive) {
  return Pair(ctx, userPhotoId, liveVideoId, {{"is_live", ToArg(isLive)}});
}

std::vector<bo::LivePhoto> CheckLivePhotosByContentId(const Context& /*ctx*/, int64_t userId,
                                                      const std::string& contentIdentifier,
                                                      const std::string& fileDir, int64_t motionType) {
  // The user_id condition makes the left join act as an inner one: a photo without a user_photo
  // row has NULL there and fails the test. The id returned is that of the user_photo row, which
  // the pairing calls take as userPhotoId.
  auto rows = hubdb::QueryRows<bo::LivePhoto>(
      PhotoClient(),
      "select user_photo.id as id, user_photo.photo_id, user_photo.user_id, user_photo.live_video_id, "
      "photo.category, photo.date_time, photo.file_dir, photo.file_type, photo.content_identifier, "
      "photo.motion_type from photo left join user_photo on user_photo.photo_id = photo.id where "
      "photo.content_identifier = ? and user_photo.user_id = ? and photo.file_dir = ? and photo.motion_type = ? "
      "order by photo.date_time desc",
      contentIdentifier, userId, fileDir, motionType);
  // The return type has no place for an error, so an empty list means only that nothing matched.
  if (!rows) {
    hublog::Errorf("CheckLivePhotosByContentId err: %v", rows.error());
    throw rows.error();
  }
  return std::move(*rows);
}

std::vector<Row> UserPhotoStore::ListByUserIdPhotoIdsOrLiveId(int64_t userId, Ids photoIds) const {
  return ConcurrencyQueryInWithArgsWithoutError(
      [](Ids frag, int64_t user) {
        // A photo can be the still of one row and the video of another, hence two halves. UNION
        // removes duplicates within one fragment: with 7 and 9 both in it, the row with photo_id 7
        // and live_video_id 9 comes once. Only these three columns are read.
        return Rows(
            "select id, photo_id, live_video_id from user_photo where user_id = ? and photo_id in ? UNION "
            "select id, photo_id, live_video_id from user_photo WHERE user_id = ? AND live_video_id IN ?",
            user, frag, user, frag);
      },
      photoIds, kDefaultFragmentSize, userId);
}

std::vector<Row> UserPhotoStore::ListByLiveVideoId(int64_t videoPhotoId) const {
  return Rows("select * from user_photo where live_video_id = ?", videoPhotoId);
}

std::vector<Row> UserPhotoStore::ListSelfUserPhotosByLiveVideoId(int64_t videoPhotoId, int64_t userId) const {
  return Rows("select * from user_photo where live_video_id = ? and user_id = ?", videoPhotoId, userId);
}

std::vector<Row> UserPhotoStore::FindSelfUserPhotosByPhotoId(int64_t photoId, int64_t userId) const {
  return Rows("select * from user_photo where photo_id = ? and user_id = ?", photoId, userId);
}

hubmodel::Status UserPhotoStore::ReplaceUserPhotosLiveVideoId(const Context& ctx, int64_t oldVideoId,
                                                              int64_t newVideoId) const {
  return Exec(ctx, "update user_photo set live_video_id = ? where live_video_id = ?", MakeArgs(newVideoId, oldVideoId));
}

hubmodel::Status UserPhotoStore::ReplaceLivePhotosPhotoId(const Context& ctx, int64_t oldPhotoId,
                                                          int64_t newPhotoId) const {
  // The last condition spares plain entries of the old photo. Replacing 5 by 8 turns photo_id 5
  // with video 9 into 8 with 9, while 5 with video 0 stays.
  return Exec(ctx, "update user_photo set photo_id = ? where photo_id = ? and live_video_id > 0",
              MakeArgs(newPhotoId, oldPhotoId));
}

hubmodel::Status UserPhotoStore::BatchRevertLivePhotosByIds(const Context& ctx, Ids ids) const {
  // SQLite computes the right-hand sides from the row before the update, so photo_id gets the old
  // video id although the same statement clears it: 7, 9, 1 becomes 9, 0, 0. Pass only paired
  // rows, as an unpaired one would end with photo_id 0.
  return Exec(ctx, "update user_photo set photo_id = live_video_id,live_video_id=0,is_live=0 where id in ?",
              MakeArgs(ids));
}

hubmodel::Status UserPhotoStore::BatchCleanLiveVideoId(const Context& ctx, Ids videoPhotoIds) const {
  // Selects by the video's photo id and cuts only the link; photo_id and is_live stay as they are.
  return Exec(ctx, "update user_photo set live_video_id = 0 where live_video_id in ?", MakeArgs(videoPhotoIds));
}

hubmodel::Result<int64_t> UserPhotoStore::BatchResetLiveFieldsByPhotoIds(const Context& ctx, Ids photoIds) const {
  // There is no user condition, so the rows of every user holding these photos are reset.
  return hubdb::Updates<Row>(GetDBFromContext(ctx),
                             {{"is_live", ToArg(0)}, {"live_video_id", ToArg(0)}, {"updated_at", ToArg(currentTime())}},
                             "photo_id IN ?", MakeArgs(photoIds));
}

}  // namespace dao
