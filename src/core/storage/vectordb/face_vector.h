#pragma once
// The face vectors of each user (table "face_vector_<user id>", 512 values a
// face, cosine distance), and the person table a user clean-up drops.
//
// Stateless stores with one process-wide constant object each,
// `FaceVectorDao` and `PersonVectorDao`; safe from any thread. Every face
// operation takes the handle from GetDB (starting the server when needed)
// and makes the user's face table with its indexes when it is missing
// (DeleteByUserId excepted). An unreachable server raises (throws
// hubmodel::Error) in every operation.
//
// Id lists are cut into fragments of 2000, up to four run at once, and the
// rows come back in fragment order. A list that fits one fragment runs
// directly: its failure is raised, or returned by the operations that return
// errors. With several fragments a failing fragment of a read is logged and
// adds no rows, and a write returns the last fragment error.
// Failures not returned are raised.

#include <cstdint>
#include <span>
#include <vector>

#include "core/storage/pgentity/face_vector.h"
#include "core/storage/vectordb/entity.h"
#include "hubmodel/error.h"

namespace vectordb {

class FaceVectorStore {
 public:
  // Stores `faces` keyed by FaceId: a stored face id gets every other column
  // from the new row (its Id stays). Batches of 50 rows, all in one
  // transaction: nothing is stored unless all are. Every vector must have 512
  // finite values, checked before anything is sent. When the table has lost
  // its unique face-id index ("42P10"), the index is made unique again and
  // the upsert runs once more; a failing repair or a second failure raises.
  void CreateInBatch(int64_t user_id, std::span<const pgentity::FaceVectorEntity> faces) const;
  // Deletes the faces of `user_photo_ids`.
  void DeleteInBatchByUserPhotoIds(int64_t user_id, std::span<const int64_t> user_photo_ids) const;
  // Drops the user's face table; the next face operation makes it again.
  void DeleteByUserId(int64_t user_id) const;
  // Up to `limit` faces with source 0 and a row id above `last_id`, in row
  // id order (id, face id, user photo id, vector): a page for clustering.
  std::vector<pgentity::FaceVectorEntity> ListFacesByUserPhotoIdRange(int64_t user_id, int64_t last_id,
                                                                      int64_t limit) const;
  // The faces of `face_ids` (id, face id, person id, user photo id).
  std::vector<pgentity::FaceVectorEntity> ListFacesByFaceIds(int64_t user_id, std::span<const int64_t> face_ids) const;
  // The same with the vector.
  std::vector<pgentity::FaceVectorEntity> ListFaceVectorsByFaceIds(int64_t user_id,
                                                                   std::span<const int64_t> face_ids) const;
  // Up to `limit` faces bound to no person, other than `face_id`, whose
  // cosine distance to it is below `threshold`, nearest first (BizId is the
  // face id). An exact scan. Empty when `face_id` is not stored.
  std::vector<Item> SearchSimilarFace(int64_t user_id, int64_t face_id, int64_t limit, double threshold) const;
  // The same over the faces of persons with at least 20 faces.
  std::vector<SimilarFacePersonItem> SearchSimilarPersonFace(int64_t user_id, int64_t face_id, int64_t limit,
                                                             double threshold) const;

  // Binding changes; each returns the error.
  // person_id and source of the faces of `face_ids`.
  hubmodel::Status BindFacePerson(int64_t user_id, std::span<const int64_t> face_ids, int64_t person_id,
                                  int64_t source) const;
  // person 0, source 1 on the faces of `face_ids`.
  hubmodel::Status UnBindFacePerson(int64_t user_id, std::span<const int64_t> face_ids) const;
  // person 0, source 1 on the faces of `person_id` in `user_photo_ids`.
  hubmodel::Status UnBindFacePersonByUserPhotoIds(int64_t user_id, std::span<const int64_t> user_photo_ids,
                                                  int64_t person_id) const;
  // person `new_person_id`, source 1 on the faces of `old_person_id` in
  // `user_photo_ids`.
  hubmodel::Status BatchTransferByPersonIdAndUserPhotoIds(int64_t user_id, std::span<const int64_t> user_photo_ids,
                                                          int64_t old_person_id, int64_t new_person_id) const;
  // person 0, source 1 on the faces of `person_ids`.
  hubmodel::Status UnBindFacePersonByPersonIds(int64_t user_id, std::span<const int64_t> person_ids) const;
  // person `target_person_id` on the faces of `person_ids` (source kept).
  hubmodel::Status MergeFacePerson(int64_t user_id, std::span<const int64_t> person_ids,
                                   int64_t target_person_id) const;
  // person 0, source 0 on every face of the user.
  hubmodel::Status CleanUpFacePerson(int64_t user_id) const;
  // Whether `threshold` is below the largest cosine distance between two
  // different rows of `face_ids` (false with fewer than two rows), and the
  // error. An exact scan over every pair.
  hubmodel::Result<bool> CheckMaxDistanceGreaterThanThreshold(int64_t user_id, std::span<const int64_t> face_ids,
                                                              double threshold) const;

};

inline constexpr FaceVectorStore FaceVectorDao{};

class PersonVectorStore {
 public:
  // Drops the user's person table (when there is one); raises.
  void CleanupPersonVectorByUser(int64_t user_id) const;
};

inline constexpr PersonVectorStore PersonVectorDao{};

}  // namespace vectordb
