/*
 * Keeps the log of user photos handled by face tasks, on the plain photo handle. Single statements
 * serve most calls, while deletion by a list of photos goes through the concurrency helper in
 * fragments. Errors are returned, not thrown.
 */
#include "core/storage/dao/face_task_log.h"

#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

namespace {

constexpr int kDeleteFragment = 500;

hubmodel::Status batchDeleteFaceTaskLogsByUserPhotoID(std::span<const int64_t> userPhotoIds) {
  return hubdb::Run(PhotoClient(), "DELETE FROM face_task_log WHERE user_photo_id IN ?", userPhotoIds);
}

}  // namespace

hubmodel::Status FaceTaskLogStore::CreateFaceTaskLog(entity::FaceTaskLog& log) const {
  return hubdb::Insert(PhotoClient(), log);
}

hubmodel::Result<std::vector<int64_t>> FaceTaskLogStore::ListUserPhotoIdsByRange(int64_t userId,
                                                                                 int64_t minUserPhotoId,
                                                                                 int64_t maxUserPhotoId) const {
  // Both bounds are included: 10 to 20 covers photos 10 and 20, and a minimum above the maximum
  // gives an empty list. No order is requested, so sort the ids if order matters.
  return hubdb::QueryRows<int64_t>(
      PhotoClient(),
      "SELECT user_photo_id FROM face_task_log WHERE user_id = ? and user_photo_id >= ? and user_photo_id <= ?",
      userId, minUserPhotoId, maxUserPhotoId);
}

hubmodel::Result<int64_t> FaceTaskLogStore::CountByUserId(int64_t userId) const {
  // The join leaves out log rows whose user_photo row is gone, for example while a photo is in the
  // recycle bin, so the count can be lower than the number of log rows.
  auto n = hubdb::QueryOne<int64_t>(PhotoClient(),
                                    "SELECT count(*) FROM face_task_log INNER JOIN user_photo ON user_photo.id = "
                                    "face_task_log.user_photo_id WHERE face_task_log.user_id = ?",
                                    userId);
  if (!n) return hubmodel::Fail(n.error());
  return n->value_or(0);
}

hubmodel::Status FaceTaskLogStore::DeleteFaceTaskLogsByUserPhotoID(int64_t userPhotoId) const {
  return hubdb::Run(PhotoClient(), "DELETE FROM face_task_log WHERE user_photo_id = ?", userPhotoId);
}

hubmodel::Status FaceTaskLogStore::BatchDeleteFaceTaskLogsByUserPhotoID(std::span<const int64_t> userPhotoIds) const {
  // A failing fragment does not stop the later ones, so an error means some logs may remain.
  return concurrencyExecIn(batchDeleteFaceTaskLogsByUserPhotoID, userPhotoIds, kDeleteFragment);
}

hubmodel::Status FaceTaskLogStore::DeleteFaceTaskLogsByUserUserID(int64_t userId) const {
  // Matches the log's own user_id without a join, so logs of photos that no longer exist go too.
  return hubdb::Run(PhotoClient(), "DELETE FROM face_task_log WHERE user_id = ?", userId);
}

}  // namespace dao
