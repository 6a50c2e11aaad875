// The face store and the face-detection log against photo.db made by the
// real schema scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "core/storage/dao/face.h"
#include "core/storage/dao/face_task_log.h"
#include "core/storage/dao/person.h"
#include "hubdb/errors.h"
#include "people_fixture.h"

namespace {

using dao::faceDao;
using dao::faceTaskLogDao;
using entity::Face;
using storagetest::StatementTrace;

// Adds one query helper to the shared people fixture. The tests create shots, persons and faces
// through that fixture, call the face store, and then look at the rows directly.
class FaceStoreTest : public storagetest::PeopleTest {
 protected:
  // Reads the bindings past the store, straight from the table; ordering by id makes the result
  // comparable with a fixed list.
  std::vector<int64_t> PersonIdsOf(int64_t userPhotoId) {
    std::vector<int64_t> out;
    hubdb::QueryRowsWithClient(*photo_, out, "SELECT person_id FROM face WHERE user_photo_id = ? ORDER BY id",
                               userPhotoId);
    return out;
  }
};

// For comparisons where the order of the faces does not matter. Repeated ids collapse here, so
// tests that care about the number of rows check the size as well.
std::set<int64_t> IdsOf(const std::vector<Face>& faces) {
  std::set<int64_t> out;
  for (const auto& f : faces) out.insert(f.Id);
  return out;
}

// Covers the face list of one photo, which includes faces without a usable person, and the
// narrower list for one person on that photo.
TEST_F(FaceStoreTest, UnboundFacesComeFirstWithPersonZeroAndTheRelativeBox) {
  auto shot = AddShot();
  int64_t ann = AddPerson("Ann");
  // The bound face is inserted first, so finding it last below cannot be a result of insertion
  // order.
  int64_t bound = AddFace(shot.userPhotoId, ann);
  int64_t lonely = AddFace(shot.userPhotoId, 0);
  int64_t gonePerson = AddFace(shot.userPhotoId, 999);  // bound to a person deleted since

  auto rows = faceDao.ListFacePersonInfoByUserPhotoId(shot.userPhotoId);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  // The order between the two unbound faces is left open, so they are compared as a set.
  std::set<int64_t> first{(*rows)[0].FaceID, (*rows)[1].FaceID};
  EXPECT_EQ(first, (std::set<int64_t>{lonely, gonePerson}));
  for (int i : {0, 1}) {
    // Person 999 has no row, and its face must be reported like an unbound one, with 0 and an
    // empty name instead of the stored 999.
    EXPECT_EQ((*rows)[i].PersonID, 0);
    EXPECT_EQ((*rows)[i].Name, "");
  }
  EXPECT_EQ((*rows)[2].FaceID, bound);
  EXPECT_EQ((*rows)[2].PersonID, ann);
  EXPECT_EQ((*rows)[2].Name, "Ann");
  // This is the relative box; the fixture's faces also carry the absolute box 10,20,30,40, which
  // must not appear here.
  EXPECT_EQ((*rows)[2].Bbox, "0.1,0.2,0.3,0.4");
  EXPECT_EQ((*rows)[2].UserID, kUser);

  auto mine = faceDao.ListFacePersonInfoByPersonAndUserPhotoId(kUser, ann, shot.userPhotoId);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].FaceID, bound);
  EXPECT_EQ((*mine)[0].PersonID, ann);
  EXPECT_EQ((*mine)[0].Bbox, "0.1,0.2,0.3,0.4");
  // The same person and photo asked for by another user give an empty list, not an error.
  auto other = faceDao.ListFacePersonInfoByPersonAndUserPhotoId(kUser + 1, ann, shot.userPhotoId);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

// Three photos of one person tell the cases apart: one still there, one removed with a recycle-bin
// entry, one removed without.
TEST_F(FaceStoreTest, ValidFacesLeaveOutRemovedPhotosAndTheBinVariantFindsTheBinnedOnes) {
  int64_t bob = AddPerson("Bob");
  auto kept = AddShot();
  auto binned = AddShot();
  auto deleted = AddShot();
  int64_t onKept = AddFace(kept.userPhotoId, bob);
  int64_t onBinned = AddFace(binned.userPhotoId, bob);
  AddFace(deleted.userPhotoId, bob);
  AddFace(kept.userPhotoId, AddPerson("Other"));
  DropUserPhoto(binned.userPhotoId);
  DropUserPhoto(deleted.userPhotoId);
  // This row is the sole difference between the binned photo and the deleted one, so it alone
  // decides whether the bin variant finds the face.
  entity::RecycleBin entry;
  entry.UserId = kUser;
  entry.UserPhotoId = binned.userPhotoId;
  entry.PhotoId = binned.photoId;
  ASSERT_TRUE(hubdb::Insert(*photo_, entry));

  auto valid = faceDao.ListFaceValidPersonByPersonId(bob);
  ASSERT_TRUE(valid);
  // Leaves out the faces of both removed photos and also the face of the other person on the kept
  // photo.
  EXPECT_EQ(IdsOf(*valid), std::set<int64_t>{onKept});
  auto inBin = faceDao.ListFaceValidPersonByPersonIdInRecycleBin(bob);
  ASSERT_TRUE(inBin);
  EXPECT_EQ(IdsOf(*inBin), std::set<int64_t>{onBinned});
  // Reading by id applies the same filter: the binned photo's face is asked for by its id and
  // still left out.
  auto byIds = faceDao.ListFaceByIDs(std::vector<int64_t>{onKept, onBinned});
  ASSERT_TRUE(byIds);
  EXPECT_EQ(IdsOf(*byIds), std::set<int64_t>{onKept});
  auto ups = faceDao.ListUserPhotoByPersonId(bob);
  ASSERT_TRUE(ups);
  EXPECT_EQ(ups->size(), 3u);  // one per face, photos or not
}

// One call carries an id that exists and one that does not, so both paths of the write are checked
// together.
TEST_F(FaceStoreTest, BoxUpdateWritesOnlyTheRelativeBoxAndInsertsUnknownIdsWhole) {
  auto shot = AddShot();
  int64_t person = AddPerson("Cy");
  int64_t id = AddFace(shot.userPhotoId, person, dao::kFaceSourceUser);
  std::vector<Face> faces(2);
  faces[0].Id = id;
  // These values differ from the stored row on purpose; the checks below show that an existing row
  // takes none of them except the relative box.
  faces[0].UserPhotoId = shot.userPhotoId + 100;
  faces[0].UserId = kUser + 1;
  faces[0].Bbox = "1,1,1,1";
  faces[0].RelativeBbox = "0.5,0.5,0.6,0.6";
  faces[1] = faces[0];
  // No face has this id yet, so this entry must be inserted, under exactly the id given.
  faces[1].Id = id + 50;
  faces[1].PersonId = person;
  faces[1].Source = dao::kFaceSourceUser;
  ASSERT_TRUE(faceDao.BatchUpdateFacesBBox(faces));

  Face old = FaceRow(id);
  EXPECT_EQ(old.RelativeBbox, "0.5,0.5,0.6,0.6");
  // The absolute box, the person, the source, the photo and the user all keep their stored values,
  // although the passed record differs in several of them.
  EXPECT_EQ(old.Bbox, "10,20,30,40");
  EXPECT_EQ(old.PersonId, person);
  EXPECT_EQ(old.Source, dao::kFaceSourceUser);
  EXPECT_EQ(old.UserPhotoId, shot.userPhotoId);
  EXPECT_EQ(old.UserId, kUser);
  Face added = FaceRow(id + 50);
  EXPECT_EQ(added.Bbox, "1,1,1,1");
  EXPECT_EQ(added.RelativeBbox, "0.5,0.5,0.6,0.6");
  EXPECT_EQ(added.PersonId, person);
  EXPECT_EQ(added.UserPhotoId, shot.userPhotoId + 100);
}

// Walks the same three faces through the store's binding calls in sequence, so each step starts
// from the state the previous one left. What differs between the calls is which faces they pick
// and whether they write the source.
TEST_F(FaceStoreTest, BindingsWriteTheirSources) {
  auto a = AddShot();
  auto b = AddShot();
  int64_t from = AddPerson("From");
  int64_t to = AddPerson("To");
  int64_t other = AddPerson("Other");
  // fa and oa share photo a but have different persons, while fa and fb share a person but are on
  // different photos, so a filter that ignores one of the two conditions moves the wrong face.
  int64_t fa = AddFace(a.userPhotoId, from);
  int64_t fb = AddFace(b.userPhotoId, from);
  int64_t oa = AddFace(a.userPhotoId, other);

  // A transfer moves only the source person's faces on those photos.
  ASSERT_TRUE(faceDao.BatchTransferByPersonIdAndUserPhotoIds(from, to, std::vector<int64_t>{a.userPhotoId}));
  EXPECT_EQ(FaceRow(fa).PersonId, to);
  EXPECT_EQ(FaceRow(fa).Source, dao::kFaceSourceUser);
  EXPECT_EQ(FaceRow(oa).PersonId, other);
  EXPECT_EQ(FaceRow(oa).Source, dao::kFaceSourceCluster);
  EXPECT_EQ(FaceRow(fb).PersonId, from);

  // This call takes the source as an argument, whereas the next one changes the person and leaves
  // the source as it was.
  ASSERT_TRUE(faceDao.BatchBindingPerson(std::vector<int64_t>{fb}, other, dao::kFaceSourceCluster));
  EXPECT_EQ(FaceRow(fb).PersonId, other);
  ASSERT_TRUE(faceDao.BatchUpdatePersonByFaceIds(from, std::vector<int64_t>{fb}));
  EXPECT_EQ(FaceRow(fb).PersonId, from);
  EXPECT_EQ(FaceRow(fb).Source, dao::kFaceSourceCluster);  // untouched

  // Unbinding by person and face id leaves another person's face alone.
  ASSERT_TRUE(faceDao.BatchUnbindByPersonIdAndFaceIds(from, std::vector<int64_t>{fb, oa}));
  // Unbinding sets the person to 0 and marks the source as the user's, although the face had the
  // clustering source before.
  EXPECT_EQ(FaceRow(fb).PersonId, 0);
  EXPECT_EQ(FaceRow(fb).Source, dao::kFaceSourceUser);
  EXPECT_EQ(FaceRow(oa).PersonId, other);

  // Merging moves the faces to the target person without touching the source, so oa still shows
  // the clustering source.
  ASSERT_TRUE(faceDao.MergeFacePerson(to, std::vector<int64_t>{other}));
  EXPECT_EQ(FaceRow(oa).PersonId, to);
  EXPECT_EQ(FaceRow(oa).Source, dao::kFaceSourceCluster);
  // Person To has no face on photo b, since fb was unbound above, so this call must change
  // nothing; in particular fa on photo a keeps its person.
  ASSERT_TRUE(faceDao.BatchUnbindByPersonIdAndUserPhotoIds(to, std::vector<int64_t>{b.userPhotoId}));
  EXPECT_EQ(FaceRow(fa).PersonId, to);  // on photo a
  ASSERT_TRUE(faceDao.UnBindFacePersonByPersonIds(std::vector<int64_t>{to}));
  // Both faces on photo a, fa and oa, belonged to To by now, so both end up unbound.
  EXPECT_EQ(PersonIdsOf(a.userPhotoId), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(FaceRow(fa).Source, dao::kFaceSourceUser);

  // A reset of the user's people writes the clustering source.
  int64_t elsewhere = AddFace(AddShot("photo", kUser + 1).userPhotoId, other, dao::kFaceSourceUser, kUser + 1);
  // Puts the user source and a person back on two faces first, so the reset below has something to
  // change.
  ASSERT_TRUE(faceDao.BatchBindingPerson(std::vector<int64_t>{fa, fb}, from, dao::kFaceSourceUser));
  ASSERT_TRUE(faceDao.CleanUpFacePersonByUserId(kUser));
  for (int64_t id : {fa, fb, oa}) {
    EXPECT_EQ(FaceRow(id).PersonId, 0);
    EXPECT_EQ(FaceRow(id).Source, dao::kFaceSourceCluster);
  }
  // This face is bound to a person of the test but owned by another user, which shows that the
  // reset selects by the face's user.
  EXPECT_EQ(FaceRow(elsewhere).PersonId, other);
}

// A missing id is reported as a specific error that callers can test for, not as an empty face.
TEST_F(FaceStoreTest, MissingFaceIsRecordNotFound) {
  auto got = faceDao.GetFaceByID(12345);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(hubdb::ErrRecordNotFound()));
  int64_t id = AddFace(AddShot().userPhotoId, 0);
  auto found = faceDao.GetFaceByID(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Bbox, "10,20,30,40");
}

// A photo without faces gets no entry in the map, so callers must look a photo up before reading
// its faces.
TEST_F(FaceStoreTest, MapByPhotoKeysOnlyPhotosWithFacesAndRunsNothingForNoIds) {
  auto a = AddShot();
  auto bare = AddShot();
  int64_t f1 = AddFace(a.userPhotoId, 0);
  int64_t f2 = AddFace(a.userPhotoId, AddPerson("P"));
  {
    // The block limits the trace to the empty call. An IN list built from no ids would match
    // nothing, so no statement is expected at all.
    StatementTrace trace(*photo_);
    auto none = faceDao.MapFacePersonByUserPhotoIds({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(trace.Statements().empty());
  }
  auto map = faceDao.MapFacePersonByUserPhotoIds(std::vector<int64_t>{a.userPhotoId, bare.userPhotoId});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 1u);
  // Fatal, because at() below would throw for a missing key.
  ASSERT_TRUE(map->count(a.userPhotoId));
  EXPECT_EQ(IdsOf(map->at(a.userPhotoId)), (std::set<int64_t>{f1, f2}));
}

// Uses enough photos to need two fragments, and checks that the merged results lose and repeat
// nothing.
TEST_F(FaceStoreTest, ChunkedReadsSplitTheirFacesByBinding) {
  auto ups = UserPhotoIdsOf(AddShots(1600));
  int64_t p1 = AddPerson("P1");
  int64_t p2 = AddPerson("P2");
  std::vector<Face> faces;
  for (size_t i = 0; i < ups.size(); ++i) {
    Face f;
    f.UserPhotoId = ups[i];
    f.UserId = kUser;
    // Gives every third face no person and splits the rest between two. For indexes 0 to 1599 that
    // makes 534 unbound faces, 533 for P1 and 533 for P2.
    f.PersonId = i % 3 == 0 ? 0 : (i % 3 == 1 ? p1 : p2);
    faces.push_back(f);
  }
  // The batch insert writes the new ids back into the vector, which the loop below confirms for
  // each face.
  ASSERT_TRUE(faceDao.BatchCreateFace(faces));
  for (const auto& f : faces) ASSERT_GT(f.Id, 0);

  // Started after the inserts, so it records only the reads.
  StatementTrace trace(*photo_);
  auto lonely = faceDao.BatchListLonelyFacesBaseByUserPhotoId(ups);
  auto bound = faceDao.BatchListUnLonelyFacesBaseByUserPhotoId(ups);
  ASSERT_TRUE(lonely);
  ASSERT_TRUE(bound);
  EXPECT_EQ(lonely->size(), 534u);
  // 533 for P1 plus 533 for P2; together with the 534 unbound faces this accounts for all 1600.
  EXPECT_EQ(bound->size(), 1066u);
  EXPECT_EQ(trace.Starting("SELECT id,user_id,user_photo_id FROM face").size(), 2u);  // two fragments of 800
  for (const auto& f : *bound) EXPECT_GT(f.PersonId, 0);
  for (const auto& f : *lonely) EXPECT_EQ(f.UserId, kUser);

  auto ofP1 = faceDao.BatchListBaseInfoByPersonIdAndUserPhotoId(p1, ups);
  ASSERT_TRUE(ofP1);
  EXPECT_EQ(ofP1->size(), 533u);
  auto ids = faceDao.GetFaceIdsByUserPhotoId(ups);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1600u);
  auto back = faceDao.ListUserPhotoIdsByIDs(*ids);
  ASSERT_TRUE(back);
  // Sets, because only the membership matters: the way from photos to face ids and back must
  // arrive at the same photos.
  EXPECT_EQ(std::set<int64_t>(back->begin(), back->end()), std::set<int64_t>(ups.begin(), ups.end()));
  auto ofPersons = faceDao.BatchListUserPhotoByPersonIds(std::vector<int64_t>{p1, p2});
  ASSERT_TRUE(ofPersons);
  EXPECT_EQ(ofPersons->size(), 1066u);
  auto related = faceDao.ListRelatedPersonIdsByUserPhotoIds(ups);
  ASSERT_TRUE(related);
  // Distinct per fragment: each of the two fragments names 0, p1 and p2.
  EXPECT_EQ(related->size(), 6u);
  // Duplicates across fragments are left for the caller to remove, and 0 stands for the unbound
  // faces.
  EXPECT_EQ(std::set<int64_t>(related->begin(), related->end()), (std::set<int64_t>{0, p1, p2}));
}

// With 1201 ids, fixed pieces of 400 would leave a last statement with a single id; here the extra
// id goes into the first fragment instead.
TEST_F(FaceStoreTest, DeleteByUserPhotoRunsFragmentsOf401And400And400) {
  auto ups = UserPhotoIdsOf(AddShots(1201));
  AddLonelyFaces(ups);
  StatementTrace trace(*photo_);
  ASSERT_TRUE(faceDao.BatchDeleteFaceByUserPhotoID(ups));
  auto deletes = trace.Starting("DELETE FROM face");
  // Fatal, since the following lines index the three statements.
  ASSERT_EQ(deletes.size(), 3u);
  EXPECT_EQ(StatementTrace::InListSize(deletes[0]), 401);
  EXPECT_EQ(StatementTrace::InListSize(deletes[1]), 400);
  EXPECT_EQ(StatementTrace::InListSize(deletes[2]), 400);
  EXPECT_EQ(Count("SELECT count(*) FROM face"), 0);
}

// Deletes one face by id and then the rest by user, and checks that another user's face survives
// both.
TEST_F(FaceStoreTest, DeletesByIdAndByUser) {
  auto shot = AddShot();
  int64_t a = AddFace(shot.userPhotoId, 0);
  int64_t b = AddFace(shot.userPhotoId, 0);
  int64_t theirs = AddFace(AddShot("photo", kUser + 1).userPhotoId, 0, 0, kUser + 1);
  ASSERT_TRUE(faceDao.BatchDelByIds(std::vector<int64_t>{a}));
  // Of the three faces, b and the other user's remain.
  EXPECT_EQ(Count("SELECT count(*) FROM face"), 2);
  ASSERT_TRUE(faceDao.BatchDelByUserId(kUser));
  EXPECT_FALSE(faceDao.GetFaceByID(b));
  EXPECT_TRUE(faceDao.GetFaceByID(theirs));
  auto listed = faceDao.ListFacesByUserPhotoId(shot.userPhotoId);
  // A photo whose faces are gone gives a successful, empty list.
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// Has two parts that use separate log rows: first the range read, then the count and the deletes
// after the log has been emptied.
TEST_F(FaceStoreTest, TaskLogRangeIncludesBothBoundsAndCountSkipsVanishedPhotos) {
  auto shots = AddShots(3);
  // 10 and 20 are the bounds themselves, while 9 and 21 lie just outside, so an off-by-one at
  // either end shows.
  for (int64_t up : {int64_t{9}, int64_t{10}, int64_t{15}, int64_t{20}, int64_t{21}}) {
    entity::FaceTaskLog log;
    log.UserId = kUser;
    log.UserPhotoId = up;
    ASSERT_TRUE(faceTaskLogDao.CreateFaceTaskLog(log));
    EXPECT_GT(log.Id, 0);
  }
  auto range = faceTaskLogDao.ListUserPhotoIdsByRange(kUser, 10, 20);
  ASSERT_TRUE(range);
  EXPECT_EQ(std::set<int64_t>(range->begin(), range->end()), (std::set<int64_t>{10, 15, 20}));
  auto otherUser = faceTaskLogDao.ListUserPhotoIdsByRange(kUser + 1, 0, 100);
  ASSERT_TRUE(otherUser);
  EXPECT_TRUE(otherUser->empty());

  // Log rows of photos 1..3 exist; of those, only photo 1 and 2 are logged.
  ASSERT_TRUE(faceTaskLogDao.DeleteFaceTaskLogsByUserUserID(kUser));
  for (const auto& s : shots) {
    entity::FaceTaskLog log;
    log.UserId = kUser;
    log.UserPhotoId = s.userPhotoId;
    ASSERT_TRUE(faceTaskLogDao.CreateFaceTaskLog(log));
  }
  DropUserPhoto(shots[2].userPhotoId);
  auto n = faceTaskLogDao.CountByUserId(kUser);
  ASSERT_TRUE(n);
  // Three rows are logged, but one refers to a photo that was just dropped, so the count is 2
  // while the table still holds 3.
  EXPECT_EQ(*n, 2);
  ASSERT_TRUE(faceTaskLogDao.DeleteFaceTaskLogsByUserPhotoID(shots[0].userPhotoId));
  ASSERT_TRUE(faceTaskLogDao.BatchDeleteFaceTaskLogsByUserPhotoID(std::vector<int64_t>{shots[1].userPhotoId}));
  EXPECT_EQ(Count("SELECT count(*) FROM face_task_log"), 1);  // the vanished photo's row
}

// A failed fragment of a chunked write reaches the caller, and the fragments
// after it still run.
TEST_F(FaceStoreTest, ChunkedWritesReportAFailedFragment) {
  // Each of the three writes gets a failure aimed at one row, and the rows left afterwards show
  // which fragments took effect.
  auto ups = UserPhotoIdsOf(AddShots(1600));
  auto faces = AddLonelyFaces(ups);
  // The second fragment of 800 holds the 1000th face.
  FailOn("face", "UPDATE", "id", faces[999]);
  auto bind = faceDao.BatchBindingPerson(faces, 5, dao::kFaceSourceCluster);
  ASSERT_FALSE(bind);
  EXPECT_NE(bind.error().Text().find("injected"), std::string::npos);
  // The face at index 0 is in the first fragment, which stays written: fragments are not rolled
  // back together.
  EXPECT_EQ(FaceRow(faces[0]).PersonId, 5);
  EXPECT_EQ(FaceRow(faces[1599]).PersonId, 0);  // its statement failed whole

  // Index 200 falls in the first fragment of 400, so the faces removed afterwards prove that later
  // fragments still run.
  FailOn("face", "DELETE", "id", faces[200]);
  auto del = faceDao.BatchDeleteFaceByUserPhotoID(ups);
  ASSERT_FALSE(del);
  EXPECT_NE(del.error().Text().find("injected"), std::string::npos);
  // Four fragments of 400: the first failed, the other three went.
  EXPECT_EQ(Count("SELECT count(*) FROM face"), 400);

  // Index 1500 lies in the last fragment, 1200 to 1599, so the first three succeed and 400 log
  // rows stay.
  FailOn("face_task_log", "DELETE", "user_photo_id", ups[1500]);
  std::vector<entity::FaceTaskLog> logged(ups.size());
  for (size_t i = 0; i < ups.size(); ++i) {
    logged[i].UserId = kUser;
    logged[i].UserPhotoId = ups[i];
  }
  // Inserted in batches of 500, a size unrelated to the fragments that the delete uses.
  ASSERT_TRUE(hubdb::InsertBatch(*photo_, std::span<entity::FaceTaskLog>(logged), 500));
  auto logs = faceTaskLogDao.BatchDeleteFaceTaskLogsByUserPhotoID(ups);
  ASSERT_FALSE(logs);
  EXPECT_EQ(Count("SELECT count(*) FROM face_task_log"), 400);
}

}  // namespace

// The statements of the user-wide and per-photo reads and writes, as the
// stores bind them, search their tables by index.
TEST_F(FaceStoreTest, HotStatementsSearchByIndex) {
  // Fifty photos keep the chunked read within a single fragment, which the statement count below
  // depends on. After the update the fifty faces are spread over 25 person values, and ANALYZE
  // gives the planner statistics on that spread.
  auto ups = UserPhotoIdsOf(AddShots(50));
  AddLonelyFaces(ups);
  int64_t person = AddPerson("P");
  // Faces spread over persons, as a library's are, before the statistics.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("UPDATE face SET person_id = id % 25; ANALYZE;"));
  std::vector<std::string> ran;
  {
    // Collects the statements as the stores issue them; the results are discarded, as only the SQL
    // matters. The deletes aim at another user, so this user's rows stay. The block ends the trace
    // before the EXPLAIN queries run.
    StatementTrace trace(*photo_);
    (void)faceDao.ListFacePersonInfoByUserPhotoId(ups[0]);
    (void)faceDao.BatchListUnLonelyFacesBaseByUserPhotoId(ups);
    (void)faceDao.ListFaceValidPersonByPersonId(person);
    (void)faceDao.CleanUpFacePersonByUserId(kUser);
    (void)faceDao.BatchDelByUserId(kUser + 1);
    (void)faceTaskLogDao.ListUserPhotoIdsByRange(kUser, 10, 20);
    (void)faceTaskLogDao.CountByUserId(kUser);
    (void)faceTaskLogDao.DeleteFaceTaskLogsByUserUserID(kUser + 1);
    (void)dao::personDao.ListPersonWithStat(kUser, 0, true);
    (void)dao::personDao.CleanPersonByUser(kUser + 1);
    ran = trace.Statements();
  }
  // Ten calls, one statement each. Another number means that a call was split or ran nothing, and
  // the plans below would then cover something else.
  ASSERT_EQ(ran.size(), 10u);
  for (const auto& sql : ran) {
    std::string plan;
    // EXPLAIN QUERY PLAN describes the plan without running the statement, so the deletes have no
    // effect here. The readable text is in the last column of each row, and the lines are joined
    // with a newline after each.
    ASSERT_TRUE(hubdb::Client(*photo_).Query("EXPLAIN QUERY PLAN " + sql, {}, [&](const hubdb::Row& r) {
      plan += std::string(r.Text(r.ColumnCount() - 1)) + "\n";
      return true;
    })) << sql;
    // The plan names a table by its alias where the query gives one, so f and ps are looked for
    // beside the full names.
    for (const char* table : {"face", "f", "face_task_log", "person", "ps"}) {
      // The newline in the searched text ends the name, so that f does not match a line about
      // face, and a plain scan of the whole table is what it finds.
      EXPECT_EQ(plan.find("SCAN " + std::string(table) + "\n"), std::string::npos) << sql << "\n" << plan;
    }
  }
}
