#pragma once
// The faces found on user photos (photo.db table "face"): each with its box as
// detection gave it, its box relative to the photo's size, and the person it
// is bound to (0: nobody).
//
// A stateless store with one process-wide constant object, `faceDao` (see
// file_task.h for the form); safe from any thread. Statements run on the
// plain photo handle. Every operation returns the database error; none
// raises. A missing row is no error (GetFaceByID excepted): lists leave it
// out, writes change nothing. An empty id list matches nothing.
//
// Chunked operations cut their id list into fragments (1500 ids unless said
// otherwise) and run one statement per fragment, in order (concurrency.h):
// a database error of a fragment is returned, and a write goes on with the
// fragments after it, so the caller learns that not every fragment took
// effect. Lists come back in fragment order.
//
// Sources of a binding: kFaceSourceCluster for clustering, kFaceSourceUser
// for a user's change, so clustering can leave user decisions alone.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/model/bo/face_person.h"
#include "core/storage/entity/face.h"
#include "hubmodel/error.h"

namespace dao {

inline constexpr int64_t kFaceSourceCluster = 0;
inline constexpr int64_t kFaceSourceUser = 1;

class FaceStore {
 public:
  // Rows and reads.

  // Inserts `faces` in statements of at most 500 rows; on success each holds
  // its new id. The first failing statement ends the call (the statements
  // before it stay written).
  hubmodel::Status BatchCreateFace(std::span<entity::Face> faces) const;
  // The face with this id; a missing one gives hubdb::ErrRecordNotFound().
  hubmodel::Result<entity::Face> GetFaceByID(int64_t faceId) const;
  // Id, UserId, Bbox and RelativeBbox of the photo's faces.
  hubmodel::Result<std::vector<entity::Face>> ListFacesByUserPhotoId(int64_t userPhotoId) const;
  // The faces among `faceIds` whose user photo still exists (one statement).
  hubmodel::Result<std::vector<entity::Face>> ListFaceByIDs(std::span<const int64_t> faceIds) const;
  // The person's faces whose user photo still exists.
  hubmodel::Result<std::vector<entity::Face>> ListFaceValidPersonByPersonId(int64_t personId) const;
  // The person's faces whose user photo lies in the recycle bin (binning
  // removes the user_photo row until the photo is restored).
  hubmodel::Result<std::vector<entity::Face>> ListFaceValidPersonByPersonIdInRecycleBin(int64_t personId) const;
  // The user photo of each of the person's faces (a photo repeats once per
  // face).
  hubmodel::Result<std::vector<int64_t>> ListUserPhotoByPersonId(int64_t personId) const;
  // The faces of the photos, by user photo id, each photo's in row order; a
  // photo without faces has no key. One statement; none for an empty list.
  hubmodel::Result<std::map<int64_t, std::vector<entity::Face>>> MapFacePersonByUserPhotoIds(
      std::span<const int64_t> userPhotoIds) const;
  // Every face of the photo with its person: faces bound to nobody (or to a
  // person that is gone) first, with PersonID 0 and empty person fields;
  // Bbox is the relative box.
  hubmodel::Result<std::vector<bo::FacePerson>> ListFacePersonInfoByUserPhotoId(int64_t userPhotoId) const;
  // The person's faces on that photo of that user, with the person's fields
  // and the relative box as Bbox.
  hubmodel::Result<std::vector<bo::FacePerson>> ListFacePersonInfoByPersonAndUserPhotoId(int64_t userId,
                                                                                          int64_t personId,
                                                                                          int64_t userPhotoId) const;

  // Chunked reads. Base info: Id, UserId and UserPhotoId.

  // Base info of the person's faces on the photos.
  hubmodel::Result<std::vector<entity::Face>> BatchListBaseInfoByPersonIdAndUserPhotoId(
      int64_t personId, std::span<const int64_t> userPhotoIds) const;
  // Base info of the photos' faces bound to nobody.
  hubmodel::Result<std::vector<entity::Face>> BatchListLonelyFacesBaseByUserPhotoId(
      std::span<const int64_t> userPhotoIds) const;
  // Base info and PersonId of the photos' bound faces.
  hubmodel::Result<std::vector<entity::Face>> BatchListUnLonelyFacesBaseByUserPhotoId(
      std::span<const int64_t> userPhotoIds) const;
  // Ids of the photos' faces.
  hubmodel::Result<std::vector<int64_t>> GetFaceIdsByUserPhotoId(std::span<const int64_t> userPhotoIds) const;
  // The user photo of each face among the ids (repeats possible).
  hubmodel::Result<std::vector<int64_t>> ListUserPhotoIdsByIDs(std::span<const int64_t> faceIds) const;
  // The user photo of each face of the persons (repeats possible).
  hubmodel::Result<std::vector<int64_t>> BatchListUserPhotoByPersonIds(std::span<const int64_t> personIds) const;
  // The persons bound to faces of the photos, 0 when a photo has an unbound
  // face; distinct within a fragment only.
  hubmodel::Result<std::vector<int64_t>> ListRelatedPersonIdsByUserPhotoIds(
      std::span<const int64_t> userPhotoIds) const;

  // Changes.

  // Writes RelativeBbox of the faces that exist and nothing else of them (a
  // rotated photo); a face whose id names no row is inserted whole. Statements
  // of at most 500 rows; a face with id 0 is an error and nothing is written.
  hubmodel::Status BatchUpdateFacesBBox(std::span<entity::Face> faces) const;
  // Binds the faces to the person with that source (chunked).
  hubmodel::Status BatchBindingPerson(std::span<const int64_t> faceIds, int64_t personId, int64_t source) const;
  // Binds the faces to the person, source unchanged (chunked).
  hubmodel::Status BatchUpdatePersonByFaceIds(int64_t personId, std::span<const int64_t> faceIds) const;
  // Unbinds those of the faces bound to the person, source user (chunked).
  hubmodel::Status BatchUnbindByPersonIdAndFaceIds(int64_t personId, std::span<const int64_t> faceIds) const;
  // Unbinds the person's faces on the photos, source user (chunked).
  hubmodel::Status BatchUnbindByPersonIdAndUserPhotoIds(int64_t personId,
                                                        std::span<const int64_t> userPhotoIds) const;
  // Moves the faces of `fromPersonId` on the photos to `toPersonId`, source
  // user; other persons' faces on those photos stay (chunked).
  hubmodel::Status BatchTransferByPersonIdAndUserPhotoIds(int64_t fromPersonId, int64_t toPersonId,
                                                          std::span<const int64_t> userPhotoIds) const;
  // Binds every face of the persons to `targetPersonId`, source unchanged
  // (one statement).
  hubmodel::Status MergeFacePerson(int64_t targetPersonId, std::span<const int64_t> personIds) const;
  // Unbinds every face of the persons, source user.
  hubmodel::Status UnBindFacePersonByPersonIds(std::span<const int64_t> personIds) const;
  // Unbinds every face of the user, source clustering: as if never clustered.
  hubmodel::Status CleanUpFacePersonByUserId(int64_t userId) const;
  // Deletes the faces (one statement).
  hubmodel::Status BatchDelByIds(std::span<const int64_t> faceIds) const;
  // Deletes the photos' faces (chunked, 500).
  hubmodel::Status BatchDeleteFaceByUserPhotoID(std::span<const int64_t> userPhotoIds) const;
  // Deletes every face of the user.
  hubmodel::Status BatchDelByUserId(int64_t userId) const;
};

inline constexpr FaceStore faceDao{};

}  // namespace dao
