// Face tables on the real vector server: creation on first use, the upsert
// and its index repair, the searches against a brute-force cosine answer,
// the binding changes and the fragmented id lists.
#include "core/storage/vectordb/face_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "vectordb/vector_fixture.h"

namespace {

using pgentity::FaceVectorEntity;
using vectordb::FaceVectorDao;
using namespace vectortest;

class FaceTables : public VectorTablesTest {};

// Leaves the row id unset: the table gives it, and the tests read it back where they need it.
FaceVectorEntity Face(int64_t face_id, int64_t user_photo_id, int64_t person_id, int64_t source, Vec v) {
  FaceVectorEntity f;
  f.FaceId = face_id;
  f.UserPhotoId = user_photo_id;
  f.PersonId = person_id;
  f.Source = source;
  f.Vector = std::move(v);
  return f;
}

TEST_F(FaceTables, FirstFaceCreatesTheTableUpsertReplacesAndALostUniqueIndexIsRepaired) {
  const int64_t user = 2;
  const std::string t = "face_vector_2";
  auto vecs = Clustered(4, 512, 2, 1);
  FaceVectorEntity first = Face(10, 100, 7, 0, vecs[0]);
  FaceVectorDao.CreateInBatch(user, std::span(&first, 1));

  ASSERT_TRUE(TableExists(t));
  // Index name to definition. Looking up a missing name adds an empty definition, so the find on
  // it fails; the size check at the end then catches an index under an unexpected name.
  std::map<std::string, std::string> defs;
  for (const auto& row : Sql("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = '" + t + "'")) {
    defs[row[0].c_str()] = row[1].c_str();
  }
  EXPECT_NE(defs["face_vector_2_face_id"].find("CREATE UNIQUE INDEX face_vector_2_face_id"), std::string::npos);
  EXPECT_NE(defs["face_vector_2_person_id"].find("USING btree (person_id)"), std::string::npos);
  EXPECT_NE(defs["face_vector_2_user_photo_id"].find("USING btree (user_photo_id)"), std::string::npos);
  EXPECT_NE(defs["face_vector_2_cosine_vector"].find(
                "USING hnsw (vector vector_cosine_ops) WITH (m='5', ef_construction='10')"),
            std::string::npos)
      << defs["face_vector_2_cosine_vector"];
  EXPECT_EQ(defs.size(), 5u) << "the primary key and the four indexes";

  // The same face id again: every other column replaced, still one row.
  const int64_t id = Count("SELECT id FROM " + t);
  // Same face id with another photo, person, source and vector. The row id read just before must
  // survive, which shows that the row was updated in place and not deleted and inserted again.
  FaceVectorEntity again = Face(10, 200, 8, 1, vecs[1]);
  FaceVectorDao.CreateInBatch(user, std::span(&again, 1));
  EXPECT_EQ(Rows(t), 1);
  const int64_t ids[] = {10};
  auto stored = FaceVectorDao.ListFaceVectorsByFaceIds(user, ids);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Id, id);
  EXPECT_EQ(stored[0].UserPhotoId, 200);
  EXPECT_EQ(stored[0].PersonId, 8);
  EXPECT_EQ(Count("SELECT source FROM " + t), 1);
  EXPECT_EQ(stored[0].Vector, vecs[1]) << "a vector read back equals the one written";

  // Bad vectors: nothing of the batch is written.
  Vec nan = vecs[2], inf = vecs[2];
  nan[5] = std::numeric_limits<float>::quiet_NaN();
  inf[511] = std::numeric_limits<float>::infinity();
  // One element too many, one too few, a NaN inside, and an infinity in the last place (index 511
  // of 512), so a check that stops early would be noticed.
  const Vec bad[] = {Vec(513, 0.5f), Vec(511, 0.5f), nan, inf};
  for (const Vec& v : bad) {
    // The good face comes first: if rows were written before the whole batch was checked, face 11
    // would remain and the count below would be 2.
    std::vector<FaceVectorEntity> batch = {Face(11, 1, 0, 0, vecs[2]), Face(12, 1, 0, 0, v)};
    EXPECT_THROW(FaceVectorDao.CreateInBatch(user, batch), hubmodel::Error);
  }
  EXPECT_EQ(Rows(t), 1);

  // The unique index replaced by a plain one: repaired, and the upsert done.
  Sql("DROP INDEX face_vector_2_face_id");
  Sql("CREATE INDEX face_vector_2_face_id ON " + t + " (face_id)");
  // Face 10 exists and face 13 is new, so one batch needs both the update and the insert: 1 row
  // becomes 2. The upsert can only match on face_id while a unique index covers it, which is why
  // the plain index has to be replaced first.
  std::vector<FaceVectorEntity> batch = {Face(10, 300, 9, 0, vecs[3]), Face(13, 1, 0, 0, vecs[2])};
  FaceVectorDao.CreateInBatch(user, batch);
  EXPECT_EQ(Rows(t), 2);
  EXPECT_EQ(Count("SELECT user_photo_id FROM " + t + " WHERE face_id = 10"), 300);
  EXPECT_EQ(Count("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE c.relname = "
                  "'face_vector_2_face_id' AND i.indisunique"),
            1);

  // A repair that cannot make the index unique raises, and writes nothing.
  Sql("DROP INDEX face_vector_2_face_id");
  // A second row for face 13, possible only while the unique index is gone. With the duplicate in
  // place a unique index on face_id cannot be built.
  Sql("INSERT INTO " + t + " (face_id, user_photo_id, vector) SELECT face_id, 5, vector FROM " + t + " WHERE face_id = 13");
  FaceVectorEntity other = Face(14, 1, 0, 0, vecs[2]);
  EXPECT_THROW(FaceVectorDao.CreateInBatch(user, std::span(&other, 1)), hubmodel::Error);
  EXPECT_EQ(Count("SELECT count(*) FROM " + t + " WHERE face_id = 14"), 0);

  // Dropped by the user clean-up, made again by the next operation.
  FaceVectorDao.DeleteByUserId(user);
  EXPECT_FALSE(TableExists(t));
  // A read is enough to bring the table back: the list is empty, yet the table exists afterwards
  // with no rows.
  EXPECT_TRUE(FaceVectorDao.ListFacesByFaceIds(user, ids).empty());
  EXPECT_TRUE(TableExists(t));
  EXPECT_EQ(Rows(t), 0);
}

// All threads find no table and may try to create it together. Losing that race must not surface
// as an error, and each thread's face must still be stored.
TEST_F(FaceTables, EightThreadsMakingOneUsersFirstFaceAllSucceed) {
  const int64_t user = 3;
  auto vecs = Clustered(8, 512, 8, 2);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; ++i) {
    // The loop counter is captured by value because it changes while the threads run. Each thread
    // writes only its own element of the error list, so no lock is needed, and the exception is
    // caught here because one that leaves a thread ends the whole process.
    threads.emplace_back([&, i] {
      try {
        FaceVectorEntity f = Face(i + 1, i + 1, 0, 0, vecs[i]);
        FaceVectorDao.CreateInBatch(user, std::span(&f, 1));
      } catch (const hubmodel::Error& e) {
        errors[i] = e.Text();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(errors[i], "") << "thread " << i;
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename = 'face_vector_3'"), 1);
  EXPECT_EQ(Rows("face_vector_3"), 8);
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE tablename = 'face_vector_3'"), 5);
}

// 4,001 faces around a few centres; faces 1..19 belong to person 19 and
// 20..39 to person 20, the rest to nobody. Each case loads its own user.
class FaceSearch : public FaceTables {
 protected:
  // Inserts faces 0 to 4000 in one call. A face's id is also its index in the vector list, which
  // the tests rely on when they compute reference distances. Four faces in a row share a photo:
  // faces 0 to 3 get photo 1000, faces 4 to 7 photo 1001.
  void Load(int64_t user) {
    user_ = user;
    table_ = "face_vector_" + std::to_string(user);
    vecs_ = Clustered(4001, 512, 40, 3);
    std::vector<FaceVectorEntity> faces;
    for (int64_t i = 0; i < 4001; ++i) {
      int64_t person = i >= 1 && i <= 19 ? 19 : (i >= 20 && i <= 39 ? 20 : 0);
      faces.push_back(Face(i, 1000 + i / 4, person, 0, vecs_[i]));
    }
    FaceVectorDao.CreateInBatch(user_, faces);
  }
  int64_t user_ = 0;
  // Must give the same answer as the expression in Load, since the expected results are built from
  // it and not read from the table.
  int64_t PersonOf(int64_t face) const { return face >= 1 && face <= 19 ? 19 : (face >= 20 && face <= 39 ? 20 : 0); }
  std::vector<Vec> vecs_;
  std::string table_;
};

TEST_F(FaceSearch, SearchesEqualTheBruteForceCosineAnswer) {
  Load(4);
  const double threshold = 0.5;
  // The queries cover each kind of face: 0, 777 and 3999 belong to nobody, 5 to person 19 and 25
  // to person 20.
  for (int64_t q : {0, 5, 25, 777, 3999}) {
    SCOPED_TRACE("query face " + std::to_string(q));
    std::vector<Hit> free, person;
    for (int64_t f = 0; f < 4001; ++f) {
      if (f == q) continue;
      double d = Cosine(vecs_[q], vecs_[f]);
      if (d >= threshold) continue;
      // The plain search offers only faces without a person, so bound faces are kept out of its
      // reference list.
      if (PersonOf(f) == 0) free.push_back({f, d});
      if (PersonOf(f) == 20) person.push_back({f, d});
    }
    auto ref = [&](int64_t f) { return Cosine(vecs_[q], vecs_[f]); };
    auto want = Nearest(free, 60);
    // An HNSW scan in pgvector looks at 40 candidates by default, so a search for 60 that did not
    // raise this would come back short. The check makes sure the data can reveal it.
    ASSERT_GT(want.size(), 40u) << "enough hits that a cut at 40 would show";
    auto got = FaceVectorDao.SearchSimilarFace(user_, q, 60, threshold);
    ExpectSameRanking<vectordb::Item>(got, want, [](const vectordb::Item& i) { return i.BizId; }, ref);
    for (const auto& item : got) {
      EXPECT_NE(item.BizId, q);
      EXPECT_EQ(PersonOf(item.BizId), 0);
      EXPECT_NEAR(item.Distance, ref(item.BizId), 1e-5);
    }
    // Person 19 has 19 faces: never offered.
    auto pwant = Nearest(person, 10);
    // Cosine distance runs from 0 to 2, so a threshold of 2.0 leaves the choice to the limit and
    // to the rule on which persons are offered.
    auto pgot = FaceVectorDao.SearchSimilarPersonFace(user_, q, 10, 2.0);
    // The query face is left out of its own results, so person 20 has 19 candidates for query 25
    // and 20 for the others; the limit of 10 cuts both.
    ASSERT_EQ(pgot.size(), std::min<std::size_t>(10, q >= 20 && q <= 39 ? 19 : 20));
    for (const auto& item : pgot) {
      EXPECT_EQ(item.PersonId, 20);
      EXPECT_NEAR(item.Distance, ref(item.FaceId), 1e-5);
    }
    // The reference is built again from all of person 20's faces without a distance cut, to match
    // the wide threshold given to this search.
    std::vector<Hit> all_person;
    for (int64_t f = 20; f <= 39; ++f) {
      if (f != q) all_person.push_back({f, ref(f)});
    }
    ExpectSameRanking<vectordb::SimilarFacePersonItem>(
        pgot, Nearest(all_person, 10), [](const vectordb::SimilarFacePersonItem& i) { return i.FaceId; }, ref);
  }
  EXPECT_TRUE(FaceVectorDao.SearchSimilarFace(user_, 99999, 10, 2.0).empty()) << "an unknown face";

  // The largest pairwise distance of a set of faces.
  const std::vector<int64_t> set = {3, 50, 400, 401, 2500, 4000};
  double max = 0;
  for (int64_t a : set) {
    for (int64_t b : set) {
      if (a != b) max = std::max(max, Cosine(vecs_[a], vecs_[b]));
    }
  }
  // The margin of 1e-4 on either side keeps float rounding between the server's distance and the
  // local one from deciding the answer.
  EXPECT_EQ(FaceVectorDao.CheckMaxDistanceGreaterThanThreshold(user_, set, max - 1e-4), true);
  EXPECT_EQ(FaceVectorDao.CheckMaxDistanceGreaterThanThreshold(user_, set, max + 1e-4), false);
  const int64_t one[] = {3};
  // A threshold of -1 lies below every cosine distance, so even a single pair would give true.
  // False therefore shows that a lone face is not compared with itself.
  EXPECT_EQ(FaceVectorDao.CheckMaxDistanceGreaterThanThreshold(user_, one, -1), false) << "no pair";
  EXPECT_EQ(FaceVectorDao.CheckMaxDistanceGreaterThanThreshold(user_, {}, -1), false);
}

TEST_F(FaceSearch, IdListsRunInFragmentsAndBindingChangesReachTheirRows) {
  Load(5);
  // Face ids in descending order: each fragment's rows come back together,
  // fragment after fragment.
  std::vector<int64_t> ids(4001);
  // Filling from the back gives 4000 down to 0. The three fragments then hold 4000 to 2667, 2666
  // to 1333 and 1332 to 0, so rows sorted by face id over the whole list would fail the check.
  std::iota(ids.rbegin(), ids.rend(), 0);
  auto rows = FaceVectorDao.ListFacesByFaceIds(user_, ids);
  ASSERT_EQ(rows.size(), 4001u);
  std::size_t at = 0;
  for (std::size_t len : {1334u, 1334u, 1333u}) {
    // Compared as sets because the order of rows within one fragment is not promised; only the
    // order of the fragments is checked.
    std::set<int64_t> want(ids.begin() + at, ids.begin() + at + len), got;
    for (std::size_t i = at; i < at + len; ++i) got.insert(rows[i].FaceId);
    EXPECT_EQ(got, want) << "fragment at " << at;
    at += len;
  }
  // The plain listing leaves the vector out; the variant called next is the one that returns it.
  EXPECT_TRUE(rows[0].Vector.empty());
  EXPECT_EQ(rows[0].UserPhotoId, 1000 + rows[0].FaceId / 4);
  auto with_vectors = FaceVectorDao.ListFaceVectorsByFaceIds(user_, ids);
  ASSERT_EQ(with_vectors.size(), 4001u);
  for (const auto& f : with_vectors) ASSERT_EQ(f.Vector, vecs_[f.FaceId]);
  EXPECT_TRUE(FaceVectorDao.ListFacesByFaceIds(user_, {}).empty());

  // Clustering pages: source 0 only, by row id.
  auto page = FaceVectorDao.ListFacesByUserPhotoIdRange(user_, 0, 3);
  ASSERT_EQ(page.size(), 3u);
  auto next = FaceVectorDao.ListFacesByUserPhotoIdRange(user_, page.back().Id, 2);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_GT(next[0].Id, page.back().Id);

  auto person_of = [&](int64_t face) {
    return Count("SELECT person_id FROM " + table_ + " WHERE face_id = " + std::to_string(face));
  };
  auto source_of = [&](int64_t face) {
    return Count("SELECT source FROM " + table_ + " WHERE face_id = " + std::to_string(face));
  };
  // All 4001 faces bound at once, over three fragments.
  ASSERT_TRUE(FaceVectorDao.BindFacePerson(user_, ids, 50, 2));
  EXPECT_EQ(Count("SELECT count(*) FROM " + table_ + " WHERE person_id = 50 AND source = 2"), 4001);
  // The faces of photos 1000 to 1002 (faces 0 to 11) go to person 51.
  std::vector<int64_t> twelve(12);
  std::iota(twelve.begin(), twelve.end(), 0);
  ASSERT_TRUE(FaceVectorDao.BindFacePerson(user_, twelve, 51, 3));
  const int64_t some[] = {1, 2};
  // Unbinding clears the person and sets the source to 1, which sets these faces apart from the
  // untouched ones at source 0.
  ASSERT_TRUE(FaceVectorDao.UnBindFacePerson(user_, some));
  EXPECT_EQ(person_of(1), 0);
  EXPECT_EQ(source_of(1), 1);
  EXPECT_EQ(person_of(3), 51);
  const int64_t photos[] = {1000, 1001};  // faces 0..7
  // A face moves only if both its photo and its old person match. Faces 0 and 3 to 7 go to person
  // 60; faces 1 and 2 were unbound before and stay at 0, and face 8 belongs to photo 1002.
  ASSERT_TRUE(FaceVectorDao.BatchTransferByPersonIdAndUserPhotoIds(user_, photos, 51, 60));
  EXPECT_EQ(person_of(7), 60);
  EXPECT_EQ(source_of(7), 1);
  EXPECT_EQ(person_of(1), 0) << "not the old person's";
  EXPECT_EQ(person_of(8), 51);
  ASSERT_TRUE(FaceVectorDao.UnBindFacePersonByUserPhotoIds(user_, photos, 60));
  EXPECT_EQ(person_of(7), 0);
  const int64_t fifty_one[] = {51};
  // By now only faces 8 to 11 are left with person 51. They keep source 3 from their binding,
  // unlike the transfer, which set it to 1.
  ASSERT_TRUE(FaceVectorDao.MergeFacePerson(user_, fifty_one, 70));
  EXPECT_EQ(person_of(8), 70);
  EXPECT_EQ(source_of(8), 3) << "merging keeps the source";
  EXPECT_EQ(person_of(12), 50);
  const int64_t seventy[] = {70};
  ASSERT_TRUE(FaceVectorDao.UnBindFacePersonByPersonIds(user_, seventy));
  // Faces 0 to 11 have all been unbound by now, by one of three ways: 1 and 2 by face id, 0 and 3
  // to 7 by photo, 8 to 11 by person. The other 3989 still belong to person 50.
  EXPECT_EQ(Count("SELECT count(*) FROM " + table_ + " WHERE person_id = 0 AND source = 1"), 12);
  // The clean-up resets the source as well, so all faces return to the source 0 that the
  // clustering pages select.
  ASSERT_TRUE(FaceVectorDao.CleanUpFacePerson(user_));
  EXPECT_EQ(Count("SELECT count(*) FROM " + table_ + " WHERE person_id = 0 AND source = 0"), 4001);

  const int64_t gone[] = {1000};
  FaceVectorDao.DeleteInBatchByUserPhotoIds(user_, gone);
  // Photo 1000 holds faces 0 to 3, so 4001 rows become 3997. The empty list that follows must not
  // turn into a delete without a condition.
  EXPECT_EQ(Rows(table_), 3997);
  FaceVectorDao.DeleteInBatchByUserPhotoIds(user_, {});
  EXPECT_EQ(Rows(table_), 3997);
}

TEST_F(FaceTables, AnUnreachableServerRaisesOrReturnsAndWritesNothing) {
  // A base path the server programs are never run on.
  hubconfig::SetForTest("app.storage.data", dir_.string() + "/no such dir");
  auto vecs = Clustered(1, 512, 1, 4);
  FaceVectorEntity f = Face(1, 1, 0, 0, vecs[0]);
  const int64_t ids[] = {1};
  EXPECT_THROW(FaceVectorDao.CreateInBatch(9, std::span(&f, 1)), hubmodel::Error);
  EXPECT_THROW(FaceVectorDao.SearchSimilarFace(9, 1, 5, 1.0), hubmodel::Error);
  EXPECT_THROW((void)FaceVectorDao.BindFacePerson(9, ids, 1, 1), hubmodel::Error);
  EXPECT_THROW(vectordb::PersonVectorDao.CleanupPersonVectorByUser(9), hubmodel::Error);
  // The working path has to be back before the table is looked for, as that question goes to the
  // server too.
  hubconfig::SetForTest("app.storage.data", data_);
  EXPECT_FALSE(TableExists("face_vector_9"));

  // A server error of a binding change comes back as the error.
  Sql("CREATE TABLE face_vector_9 (id bigserial PRIMARY KEY, face_id int8 NOT NULL, user_photo_id int8 NOT NULL, "
      "person_id int8 NOT NULL default 0, vector vector(512))");
  auto st = FaceVectorDao.BindFacePerson(9, ids, 1, 1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("source"), std::string::npos) << st.error().Text();
  auto check = FaceVectorDao.CheckMaxDistanceGreaterThanThreshold(9, ids, 0.5);
  // This tests that the result holds a value and not an error. The value itself is false, since
  // one id gives no pair.
  EXPECT_TRUE(check) << "no pair: false, no error";

  // The person table of a user clean-up.
  Sql("CREATE TABLE person_vector_9 (id bigserial PRIMARY KEY)");
  vectordb::PersonVectorDao.CleanupPersonVectorByUser(9);
  EXPECT_FALSE(TableExists("person_vector_9"));
}

}  // namespace
