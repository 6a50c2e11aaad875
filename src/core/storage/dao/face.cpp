/*
 * Reads and changes faces and their binding to persons, on the plain photo handle and so outside
 * any transaction a Context carries. Short operations run one statement directly. Those taking
 * long id lists pass a fragment function from the unnamed namespace to the concurrency helpers,
 * which call it once per piece of the list; for reads, Settled then turns the combined outcome
 * into the returned Result. A fragment function takes the id list first and the fixed arguments
 * after it, in the order the public method hands them over.
 */
#include "core/storage/dao/face.h"

#include <string_view>
#include <utility>

#include "core/storage/dao/concurrency.h"
#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/errors.h"
#include "hubdb/mapper.h"

namespace dao {

namespace {

using entity::Face;
using Ids = std::span<const int64_t>;

// Limits both the inserts and the bounding box upserts: 1200 faces go out as 500, 500 and 200
// rows.
constexpr size_t kRowsPerInsert = 500;
// Smaller than the default fragment used by the other chunked operations, so each delete statement
// covers fewer photos.
constexpr int kDeleteFragment = 500;

// Fragment operations: one statement over one fragment of the caller's list.

template <class Row, class... A>
QueryResult<Row> FragmentRows(std::string_view sql, const A&... args) {
  return AsQueryResult(hubdb::QueryRows<Row>(PhotoClient(), sql, args...));
}

// The parameters follow the helper's order, ids first, but the placeholders want the person first,
// so the two are swapped when bound.
QueryResult<Face> batchListBaseInfoByPersonIdAndUserPhotoId(Ids userPhotoIds, const int64_t& personId) {
  return FragmentRows<Face>("SELECT id,user_id,user_photo_id FROM face WHERE person_id = ? and user_photo_id IN ?",
                            personId, userPhotoIds);
}

// A person_id of 0 means bound to nobody; the unbind statements below write that same value.
QueryResult<Face> batchListLonelyFacesBaseByUserPhotoId(Ids userPhotoIds) {
  return FragmentRows<Face>("SELECT id,user_id,user_photo_id FROM face WHERE user_photo_id IN ? and person_id = 0",
                            userPhotoIds);
}

QueryResult<Face> batchListUnLonelyFacesBaseByUserPhotoId(Ids userPhotoIds) {
  return FragmentRows<Face>(
      "SELECT id,user_id,user_photo_id,person_id FROM face WHERE user_photo_id IN ? and person_id > 0", userPhotoIds);
}

QueryResult<int64_t> getFaceIdsByUserPhotoId(Ids userPhotoIds) {
  return FragmentRows<int64_t>("SELECT id FROM face WHERE user_photo_id IN ?", userPhotoIds);
}

QueryResult<int64_t> listUserPhotoIdsByIDs(Ids faceIds) {
  return FragmentRows<int64_t>("SELECT user_photo_id FROM face WHERE id IN ?", faceIds);
}

QueryResult<int64_t> batchListUserPhotoByPersonIds(Ids personIds) {
  return FragmentRows<int64_t>("SELECT user_photo_id FROM face WHERE person_id IN ?", personIds);
}

// DISTINCT works within one statement only. With fragments of 1500, a person seen on the 1st and
// the 1501st photo of the list is returned twice.
QueryResult<int64_t> listRelatedPersonIdsByUserPhotoIds(Ids userPhotoIds) {
  return FragmentRows<int64_t>("SELECT DISTINCT person_id FROM face WHERE user_photo_id IN ?", userPhotoIds);
}

// Has no condition on the present person or source, so it also replaces a binding made by a user.
// A caller that must respect user decisions has to filter the ids first.
hubmodel::Status batchBindingPerson(Ids faceIds, const int64_t& personId, const int64_t& source) {
  return hubdb::Run(PhotoClient(), "UPDATE face SET person_id = ?, source = ? WHERE id IN ?", personId, source, faceIds);
}

hubmodel::Status batchUpdatePersonByFaceIds(Ids faceIds, const int64_t& personId) {
  return hubdb::Run(PhotoClient(), "UPDATE face SET person_id = ? WHERE id in ?", personId, faceIds);
}

// The person condition protects faces that have since been bound to someone else: they keep their
// person and source. Source user marks the removal as a user's decision, not as a face still
// waiting for clustering.
hubmodel::Status batchUnbindByPersonIdAndFaceIds(Ids faceIds, const int64_t& personId) {
  return hubdb::Run(PhotoClient(), "UPDATE face SET person_id = 0, source = ? WHERE person_id = ? and id IN ?",
                    kFaceSourceUser, personId, faceIds);
}

hubmodel::Status batchUnbindByPersonIdAndUserPhotoIds(Ids userPhotoIds, const int64_t& personId) {
  return hubdb::Run(PhotoClient(),
                    "UPDATE face SET person_id = 0, source = ? WHERE person_id = ? and user_photo_id IN ?",
                    kFaceSourceUser, personId, userPhotoIds);
}

// The new person is bound first and the old one in the condition. Moving person 3 to 8 on a photo
// with faces of 3 and 5 changes only the face of 3.
hubmodel::Status batchTransferByPersonIdAndUserPhotoIds(Ids userPhotoIds, const int64_t& fromPersonId,
                                                        const int64_t& toPersonId) {
  return hubdb::Run(PhotoClient(),
                    "UPDATE face SET person_id = ?, source = ? WHERE person_id = ? and user_photo_id IN ?",
                    toPersonId, kFaceSourceUser, fromPersonId, userPhotoIds);
}

hubmodel::Status batchDeleteFaceByUserPhotoID(Ids userPhotoIds) {
  return hubdb::Run(PhotoClient(), "DELETE FROM face WHERE user_photo_id IN ?", userPhotoIds);
}

// The faces with their persons; the callers add the condition.
constexpr std::string_view kFacePersonColumns = R"(
			f.id AS face_id,
			f.user_photo_id,
			f.relative_bbox AS bbox,
			f.user_id,
			%s,
			ps.name,
			ps.birthday,
			ps.status
		)";

// Puts the person id expression in place of "%s" and ends after the join, so the caller appends
// its WHERE clause. The LEFT JOIN keeps faces that have no person row; their person columns are
// NULL. The placeholder must stay in the column list, as replace throws when find comes back
// empty-handed.
std::string FacePersonSelect(std::string_view personColumn) {
  std::string columns(kFacePersonColumns);
  columns.replace(columns.find("%s"), 2, personColumn);
  return "SELECT " + columns + " FROM face AS f LEFT JOIN person AS ps ON f.person_id = ps.id ";
}

}  // namespace

hubmodel::Status FaceStore::BatchCreateFace(std::span<Face> faces) const {
  auto n = hubdb::InsertBatch(PhotoClient(), faces, kRowsPerInsert);
  if (!n) return hubmodel::Fail(n.error());
  return {};
}

hubmodel::Result<Face> FaceStore::GetFaceByID(int64_t faceId) const {
  // The result has two layers: the outer one carries a database error, the inner optional is empty
  // when no row matched. Both must be checked before the double dereference below.
  auto row = hubdb::QueryOne<Face>(PhotoClient(), "SELECT * FROM face WHERE id = ? ORDER BY id LIMIT 1", faceId);
  if (!row) return hubmodel::Fail(row.error());
  if (!*row) return hubmodel::Fail(hubdb::ErrRecordNotFound());
  return std::move(**row);
}

hubmodel::Result<std::vector<Face>> FaceStore::ListFacesByUserPhotoId(int64_t userPhotoId) const {
  // UserPhotoId and PersonId are not selected, so their values in these faces say nothing about
  // the row.
  return hubdb::QueryRows<Face>(PhotoClient(), "SELECT id,user_id,bbox,relative_bbox FROM face WHERE user_photo_id = ?",
                                userPhotoId);
}

hubmodel::Result<std::vector<Face>> FaceStore::ListFaceByIDs(Ids faceIds) const {
  // Selecting f.* keeps the photo's columns out of the result; user_photo has an id column too,
  // which could be mistaken for the face's.
  return hubdb::QueryRows<Face>(
      PhotoClient(), "SELECT f.* FROM face as f INNER JOIN user_photo AS up ON up.id = f.user_photo_id WHERE f.id IN ?",
      faceIds);
}

hubmodel::Result<std::vector<Face>> FaceStore::ListFaceValidPersonByPersonId(int64_t personId) const {
  return hubdb::QueryRows<Face>(
      PhotoClient(),
      "SELECT f.* FROM face as f INNER JOIN user_photo AS up ON up.id = f.user_photo_id WHERE f.person_id = ?",
      personId);
}

hubmodel::Result<std::vector<Face>> FaceStore::ListFaceValidPersonByPersonIdInRecycleBin(int64_t personId) const {
  // Joins on the bin entry's user_photo_id because the user_photo row itself is gone while the
  // photo is binned.
  return hubdb::QueryRows<Face>(
      PhotoClient(),
      "SELECT f.* FROM face as f INNER JOIN recycle_bin AS rb ON rb.user_photo_id = f.user_photo_id "
      "WHERE f.person_id = ?",
      personId);
}

hubmodel::Result<std::vector<int64_t>> FaceStore::ListUserPhotoByPersonId(int64_t personId) const {
  return hubdb::QueryRows<int64_t>(PhotoClient(), "SELECT user_photo_id FROM face WHERE person_id = ?", personId);
}

hubmodel::Result<std::map<int64_t, std::vector<Face>>> FaceStore::MapFacePersonByUserPhotoIds(
    Ids userPhotoIds) const {
  std::map<int64_t, std::vector<Face>> out;
  if (userPhotoIds.empty()) return out;
  auto rows = hubdb::QueryRows<Face>(PhotoClient(), "SELECT * FROM face WHERE user_photo_id IN ?", userPhotoIds);
  if (!rows) return hubmodel::Fail(rows.error());
  for (auto& f : *rows) out[f.UserPhotoId].push_back(std::move(f));
  return out;
}

hubmodel::Result<std::vector<bo::FacePerson>> FaceStore::ListFacePersonInfoByUserPhotoId(int64_t userPhotoId) const {
  // Takes the id from the person table, so a face bound to person 12 whose row was deleted yields
  // NULL, just like an unbound one, and NULL sorts ahead of real ids. The text is built once, on
  // the first call.
  static const std::string sql = FacePersonSelect("ps.id AS person_id") +
                                 "WHERE f.user_photo_id = ? GROUP BY f.id, ps.id ORDER BY person_id ASC";
  return hubdb::QueryRows<bo::FacePerson>(PhotoClient(), sql, userPhotoId);
}

hubmodel::Result<std::vector<bo::FacePerson>> FaceStore::ListFacePersonInfoByPersonAndUserPhotoId(
    int64_t userId, int64_t personId, int64_t userPhotoId) const {
  // Takes the id stored on the face instead, so faces still match by it when the person row is
  // gone, with empty person fields.
  static const std::string sql =
      FacePersonSelect("f.person_id") + "WHERE f.user_photo_id = ? AND f.person_Id = ? AND f.user_id = ?";
  return hubdb::QueryRows<bo::FacePerson>(PhotoClient(), sql, userPhotoId, personId, userId);
}

hubmodel::Result<std::vector<Face>> FaceStore::BatchListBaseInfoByPersonIdAndUserPhotoId(int64_t personId,
                                                                                          Ids userPhotoIds) const {
  return Settled(ConcurrencyQueryInWithArgs(batchListBaseInfoByPersonIdAndUserPhotoId, userPhotoIds,
                                            kDefaultFragmentSize, personId));
}

hubmodel::Result<std::vector<Face>> FaceStore::BatchListLonelyFacesBaseByUserPhotoId(Ids userPhotoIds) const {
  return Settled(concurrencyQueryIn(batchListLonelyFacesBaseByUserPhotoId, userPhotoIds, kDefaultFragmentSize));
}

hubmodel::Result<std::vector<Face>> FaceStore::BatchListUnLonelyFacesBaseByUserPhotoId(Ids userPhotoIds) const {
  return Settled(concurrencyQueryIn(batchListUnLonelyFacesBaseByUserPhotoId, userPhotoIds, kDefaultFragmentSize));
}

hubmodel::Result<std::vector<int64_t>> FaceStore::GetFaceIdsByUserPhotoId(Ids userPhotoIds) const {
  return Settled(concurrencyQueryIn(getFaceIdsByUserPhotoId, userPhotoIds, kDefaultFragmentSize));
}

hubmodel::Result<std::vector<int64_t>> FaceStore::ListUserPhotoIdsByIDs(Ids faceIds) const {
  return Settled(concurrencyQueryIn(listUserPhotoIdsByIDs, faceIds, kDefaultFragmentSize));
}

hubmodel::Result<std::vector<int64_t>> FaceStore::BatchListUserPhotoByPersonIds(Ids personIds) const {
  return Settled(concurrencyQueryIn(batchListUserPhotoByPersonIds, personIds, kDefaultFragmentSize));
}

hubmodel::Result<std::vector<int64_t>> FaceStore::ListRelatedPersonIdsByUserPhotoIds(Ids userPhotoIds) const {
  return Settled(concurrencyQueryIn(listRelatedPersonIdsByUserPhotoIds, userPhotoIds, kDefaultFragmentSize));
}

hubmodel::Status FaceStore::BatchUpdateFacesBBox(std::span<Face> faces) const {
  // On an existing id only relative_bbox is overwritten, but whole rows are sent for the insert
  // case. Faces loaded with a few columns would thus be inserted with gaps if their row has
  // vanished.
  auto n = hubdb::Upsert(PhotoClient(), faces, kRowsPerInsert, {"relative_bbox"});
  if (!n) return hubmodel::Fail(n.error());
  return {};
}

hubmodel::Status FaceStore::BatchBindingPerson(Ids faceIds, int64_t personId, int64_t source) const {
  // Person and source are both int64_t, so swapping them would still compile; keep the order of
  // the fragment function.
  return concurrencyExecInWithArgs(batchBindingPerson, faceIds, kDefaultFragmentSize, personId, source);
}

hubmodel::Status FaceStore::BatchUpdatePersonByFaceIds(int64_t personId, Ids faceIds) const {
  return concurrencyExecInWithArgs(batchUpdatePersonByFaceIds, faceIds, kDefaultFragmentSize, personId);
}

hubmodel::Status FaceStore::BatchUnbindByPersonIdAndFaceIds(int64_t personId, Ids faceIds) const {
  return concurrencyExecInWithArgs(batchUnbindByPersonIdAndFaceIds, faceIds, kDefaultFragmentSize, personId);
}

hubmodel::Status FaceStore::BatchUnbindByPersonIdAndUserPhotoIds(int64_t personId, Ids userPhotoIds) const {
  return concurrencyExecInWithArgs(batchUnbindByPersonIdAndUserPhotoIds, userPhotoIds, kDefaultFragmentSize,
                                   personId);
}

hubmodel::Status FaceStore::BatchTransferByPersonIdAndUserPhotoIds(int64_t fromPersonId, int64_t toPersonId,
                                                                   Ids userPhotoIds) const {
  // From comes before to, as in the fragment function. Swapped, the call would compile and move
  // the faces the wrong way.
  return concurrencyExecInWithArgs(batchTransferByPersonIdAndUserPhotoIds, userPhotoIds, kDefaultFragmentSize,
                                   fromPersonId, toPersonId);
}

hubmodel::Status FaceStore::MergeFacePerson(int64_t targetPersonId, Ids personIds) const {
  // A single statement, so either all persons are merged or none. Listing the target among the ids
  // does no harm: its faces are set to the value they already have.
  return hubdb::Run(PhotoClient(), "UPDATE face SET person_id = ? WHERE person_id in ?", targetPersonId, personIds);
}

hubmodel::Status FaceStore::UnBindFacePersonByPersonIds(Ids personIds) const {
  return hubdb::Run(PhotoClient(), "UPDATE face SET person_id = 0, source = ? WHERE person_id IN ?", kFaceSourceUser,
                    personIds);
}

hubmodel::Status FaceStore::CleanUpFacePersonByUserId(int64_t userId) const {
  // Unlike the other unbinds this writes the clustering source, which also clears the mark of
  // earlier user decisions and leaves the faces open to clustering again.
  return hubdb::Run(PhotoClient(), "UPDATE face SET person_id = 0, source = ? WHERE user_id = ?", kFaceSourceCluster,
                    userId);
}

hubmodel::Status FaceStore::BatchDelByIds(Ids faceIds) const {
  return hubdb::Run(PhotoClient(), "DELETE FROM face WHERE id IN ?", faceIds);
}

hubmodel::Status FaceStore::BatchDeleteFaceByUserPhotoID(Ids userPhotoIds) const {
  // Fragments are not undone together, so after an error some photos may have lost their faces
  // already. Repeating the call with the same ids is fine, as deleted rows simply no longer match.
  return concurrencyExecIn(batchDeleteFaceByUserPhotoID, userPhotoIds, kDeleteFragment);
}

hubmodel::Status FaceStore::BatchDelByUserId(int64_t userId) const {
  return hubdb::Run(PhotoClient(), "DELETE FROM face WHERE user_id = ?", userId);
}

}  // namespace dao
