#pragma once
// The face-detection log (photo.db table "face_task_log"): a row per user
// photo whose detection has ended, with or without faces, so a run skips it;
// deleting the row makes the photo eligible again.
//
// A stateless store with one process-wide constant object, `faceTaskLogDao`
// (see file_task.h for the form); safe from any thread. Statements run on the
// plain photo handle. Every operation returns the database error; none
// raises. An empty id list matches nothing.

#include <cstdint>
#include <span>
#include <vector>

#include "core/storage/entity/face.h"
#include "hubmodel/error.h"

namespace dao {

class FaceTaskLogStore {
 public:
  // Inserts the log row; on success log.Id is its id.
  hubmodel::Status CreateFaceTaskLog(entity::FaceTaskLog& log) const;
  // The user's logged user photos from `minUserPhotoId` to `maxUserPhotoId`,
  // both included.
  hubmodel::Result<std::vector<int64_t>> ListUserPhotoIdsByRange(int64_t userId, int64_t minUserPhotoId,
                                                                 int64_t maxUserPhotoId) const;
  // The user's log rows whose user photo still exists.
  hubmodel::Result<int64_t> CountByUserId(int64_t userId) const;
  hubmodel::Status DeleteFaceTaskLogsByUserPhotoID(int64_t userPhotoId) const;
  // Deletes the photos' rows in fragments of 500 (see face.h for chunked
  // writes: a failed fragment is returned after the others ran).
  hubmodel::Status BatchDeleteFaceTaskLogsByUserPhotoID(std::span<const int64_t> userPhotoIds) const;
  hubmodel::Status DeleteFaceTaskLogsByUserUserID(int64_t userId) const;
};

inline constexpr FaceTaskLogStore faceTaskLogDao{};

}  // namespace dao
