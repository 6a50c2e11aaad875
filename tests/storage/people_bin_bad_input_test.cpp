// Hostile input to the face, person and bin stores: empty id lists, texts
// that are SQL or LIKE syntax, snapshot texts that are no JSON at all.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/storage/dao/face.h"
#include "core/storage/dao/face_task_log.h"
#include "core/storage/dao/person.h"
#include "core/storage/dao/recycle_bin.h"
#include "core/storage/dao/repeat_photo.h"
#include "people_fixture.h"

namespace {

using dao::faceDao;
using dao::personDao;
using dao::recycleBin;

class BadInputTest : public storagetest::PeopleTest {
 protected:
  // personDao is a global object that outlives a single test, so its caches are reset after the
  // base setup to keep people from an earlier test out of the results.
  void SetUp() override {
    PeopleTest::SetUp();
    dao::internal::MakePersonCache();
    personDao.CleanupPersonListCache(0);
  }
  // Every row of every table the stores write, to see that nothing changed.
  std::string Snapshot() {
    std::string out;
    // The order by id makes two snapshots comparable, because SQL promises no row order without
    // it. Table names are joined into the text since a placeholder can stand only for a value;
    // they come from this fixed list.
    for (const char* table : {"face", "face_task_log", "person", "recycle_bin", "repeat_photo"}) {
      EXPECT_TRUE(hubdb::Client(*photo_).Query(std::string("SELECT * FROM ") + table + " ORDER BY id", {},
                                               [&](const hubdb::Row& r) {
                                                 out += table;
                                                 // Taking all columns means that a changed field
                                                 // shows up as well as an added or deleted row.
                                                 for (int i = 0; i < r.ColumnCount(); ++i) {
                                                   out += "|" + std::string(r.Text(i));
                                                 }
                                                 out += "\n";
                                                 return true;
                                               }));
    }
    return out;
  }
};

// Every operation over an id list, given none: nothing found, nothing
// changed, no error.
TEST_F(BadInputTest, EmptyIdListsMatchNothing) {
  // The tables get a face, a person, a bin entry and a repeat entry, so an operation that read an
  // empty list as "no filter" would find or change something.
  auto shot = AddShot();
  int64_t person = AddPerson("Ann");
  int64_t face = AddFace(shot.userPhotoId, person);
  ASSERT_TRUE(personDao.UpdatePersonPostFace(person, face));
  entity::RecycleBin entry;
  entry.UserId = kUser;
  entry.UserPhotoId = shot.userPhotoId;
  entry.PhotoId = shot.photoId;
  std::vector<entity::RecycleBin> one{entry};
  ASSERT_TRUE(recycleBin.AddItems(one));
  entity::RepeatPhoto dup;
  dup.UserId = kUser;
  dup.UserPhotoId = shot.userPhotoId;
  std::vector<entity::RepeatPhoto> dups{dup};
  dao::RepeatPhotoDao.CreateInBatch(dups);
  // Taken after all the seeding, since every case below is compared with it.
  const std::string before = Snapshot();
  const std::vector<int64_t> none;

  // Each returns the number of rows it found, or -1 on an error.
  auto size = [](const auto& r) -> int64_t { return r ? static_cast<int64_t>(r->size()) : -1; };
  // Success counts as 0, the same number as an empty result, so one expectation serves both kinds
  // of operation. It says nothing about changed rows; the snapshot covers that.
  auto done = [](const hubmodel::Status& st) -> int64_t { return st ? 0 : -1; };
  // The names serve only as failure messages. The lambdas capture by reference, so they must run
  // while the ids and helpers above are still in scope.
  const std::vector<std::pair<std::string, std::function<int64_t()>>> cases = {
      {"ListFaceByIDs", [&] { return size(faceDao.ListFaceByIDs(none)); }},
      {"MapFacePersonByUserPhotoIds", [&] { return size(faceDao.MapFacePersonByUserPhotoIds(none)); }},
      {"BatchListBaseInfoByPersonIdAndUserPhotoId",
       [&] { return size(faceDao.BatchListBaseInfoByPersonIdAndUserPhotoId(person, none)); }},
      {"BatchListLonelyFacesBaseByUserPhotoId", [&] { return size(faceDao.BatchListLonelyFacesBaseByUserPhotoId(none)); }},
      {"BatchListUnLonelyFacesBaseByUserPhotoId",
       [&] { return size(faceDao.BatchListUnLonelyFacesBaseByUserPhotoId(none)); }},
      {"GetFaceIdsByUserPhotoId", [&] { return size(faceDao.GetFaceIdsByUserPhotoId(none)); }},
      {"ListUserPhotoIdsByIDs", [&] { return size(faceDao.ListUserPhotoIdsByIDs(none)); }},
      {"BatchListUserPhotoByPersonIds", [&] { return size(faceDao.BatchListUserPhotoByPersonIds(none)); }},
      {"ListRelatedPersonIdsByUserPhotoIds", [&] { return size(faceDao.ListRelatedPersonIdsByUserPhotoIds(none)); }},
      {"BatchBindingPerson", [&] { return done(faceDao.BatchBindingPerson(none, person, 1)); }},
      {"BatchUpdatePersonByFaceIds", [&] { return done(faceDao.BatchUpdatePersonByFaceIds(person, none)); }},
      {"BatchUnbindByPersonIdAndFaceIds", [&] { return done(faceDao.BatchUnbindByPersonIdAndFaceIds(person, none)); }},
      {"BatchUnbindByPersonIdAndUserPhotoIds",
       [&] { return done(faceDao.BatchUnbindByPersonIdAndUserPhotoIds(person, none)); }},
      {"BatchTransferByPersonIdAndUserPhotoIds",
       [&] { return done(faceDao.BatchTransferByPersonIdAndUserPhotoIds(person, person + 1, none)); }},
      {"MergeFacePerson", [&] { return done(faceDao.MergeFacePerson(person + 1, none)); }},
      {"UnBindFacePersonByPersonIds", [&] { return done(faceDao.UnBindFacePersonByPersonIds(none)); }},
      {"BatchDelByIds", [&] { return done(faceDao.BatchDelByIds(none)); }},
      {"BatchDeleteFaceByUserPhotoID", [&] { return done(faceDao.BatchDeleteFaceByUserPhotoID(none)); }},
      {"BatchUpdateFacesBBox", [&] { return done(faceDao.BatchUpdateFacesBBox({})); }},
      {"BatchCreateFace", [&] { return done(faceDao.BatchCreateFace({})); }},
      {"BatchDeleteFaceTaskLogsByUserPhotoID",
       [&] { return done(dao::faceTaskLogDao.BatchDeleteFaceTaskLogsByUserPhotoID(none)); }},
      {"person ListByIDs", [&] { return size(personDao.ListByIDs(none)); }},
      {"BatchUpdatePersonStatus", [&] { return done(personDao.BatchUpdatePersonStatus(none, 1)); }},
      {"BatchDeletePerson", [&] { return done(personDao.BatchDeletePerson(none)); }},
      {"ListIdsByUserIdAndPosterFaceIds", [&] { return size(personDao.ListIdsByUserIdAndPosterFaceIds(kUser, none)); }},
      {"MapByIDs", [&] { return size(personDao.MapByIDs(none)); }},
      {"FindInvalidPosterFacePersonByPersonIds",
       [&] { return size(personDao.FindInvalidPosterFacePersonByPersonIds(none)); }},
      {"ListPersonDetailByIds", [&] { return size(personDao.ListPersonDetailByIds(none)); }},
      {"AddItems", [&] { return done(recycleBin.AddItems({})); }},
      {"bin ListByIds", [&] { return size(recycleBin.ListByIds(none)); }},
      {"ListByPhotoOrLiveIds", [&] { return size(recycleBin.ListByPhotoOrLiveIds(none)); }},
      {"bin DeleteByUserPhotoIds", [&] { return done(recycleBin.DeleteByUserPhotoIds(none)); }},
      {"DeleteByUserAndPhotoIds", [&] { return done(recycleBin.DeleteByUserAndPhotoIds(kUser, none)); }},
      {"ListByUserIdGroupIds",
       [&] { return static_cast<int64_t>(dao::RepeatPhotoDao.ListByUserIdGroupIds(kUser, none).size()); }},
      {"ListByUserPhotoIds", [&] { return static_cast<int64_t>(dao::RepeatPhotoDao.ListByUserPhotoIds(none).size()); }},
      {"repeat DeleteByUserPhotoIds",
       [&] {
         // This call's outcome is not inspected, so the case returns a fixed 0 and relies on the
         // snapshot comparison.
         dao::RepeatPhotoDao.DeleteByUserPhotoIds(none);
         return int64_t{0};
       }},
      {"CreateInBatch",
       [&] {
         dao::RepeatPhotoDao.CreateInBatch({});
         return int64_t{0};
       }},
  };
  for (const auto& [name, run] : cases) {
    EXPECT_EQ(run(), 0) << name;
    // The reference snapshot is never renewed, so after one operation changes a row the later
    // cases report a difference too; the first name reported is the one to look at.
    EXPECT_EQ(Snapshot(), before) << name;
  }
}

TEST_F(BadInputTest, PersonTextsAreBound) {
  // The names hold quotes, a statement separator, both LIKE wildcards, a backslash, a non-ASCII
  // letter and nothing at all. They must stay distinct, and the empty one must stay last, because
  // an expectation below leaves it out with names.end() - 1.
  const std::vector<std::string> names = {"O'Brien", "x\"; DROP TABLE person; --", "100%", "a_b", "\\", "Zoë", ""};
  // Everyone starts as "seed" and is renamed afterwards, so the special texts pass through
  // UpdatePersonName as well as through the lookups.
  for (size_t i = 0; i < names.size(); ++i) AddPerson("seed");
  std::vector<int64_t> ids;
  // Sorted ids let ids[i] belong to names[i] in all the loops that follow.
  hubdb::QueryRowsWithClient(*photo_, ids, "SELECT id FROM person ORDER BY id");
  for (size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(personDao.UpdatePersonName(ids[i], names[i]));
  for (size_t i = 0; i < names.size(); ++i) {
    auto got = personDao.GetPersonByID(ids[i]);
    // Two things are checked before the name is read: that the query succeeded and that it found a
    // person.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Name, names[i]);
    auto exact = personDao.ListByUserIdAndName(kUser, names[i]);
    ASSERT_TRUE(exact) << names[i];
    // An exact lookup gives % and _ no special meaning, and the empty name finds only the person
    // with the empty name, not everyone.
    ASSERT_EQ(exact->size(), 1u) << names[i];
    EXPECT_EQ((*exact)[0].ID, ids[i]);
  }
  // Pasted into a statement, this text would end the value and delete every person. The count at
  // the end of the test would then show it.
  ASSERT_TRUE(personDao.UpdatePersonBirthday(ids[0], "'); DELETE FROM person; --"));

  struct Fuzzy {
    std::string text;
    std::set<std::string> found;
  };
  // The search text may match anywhere in a name and its wildcards stay active. "0%" finds "100%"
  // because that is the only name with a 0, while "_" needs at least one character and so misses
  // the empty name.
  const std::vector<Fuzzy> fuzzy = {
      {"'B", {"O'Brien"}},
      {"DROP TABLE", {"x\"; DROP TABLE person; --"}},
      {"0%", {"100%"}},
      {"%", {names.begin(), names.end()}},      // a wildcard: every name
      {"a_b", {"a_b"}},                         // "_" takes one character, here "_" itself
      {"_", {names.begin(), names.end() - 1}},  // every name of one character or more
      {"zo", {"Zoë"}},                          // ASCII letters in either case
  };
  for (const auto& c : fuzzy) {
    auto got = personDao.FuzzyListByUserIdAndName(kUser, c.text);
    ASSERT_TRUE(got) << c.text;
    // A set is enough here because the seeded names are all different, and the search's row order
    // is not part of the check.
    std::set<std::string> names_found;
    for (const auto& p : *got) names_found.insert(p.Name);
    EXPECT_EQ(names_found, c.found) << c.text;
  }
  // All seven people must still be there, so neither the DROP nor the DELETE text was run as SQL.
  EXPECT_EQ(Count("SELECT count(*) FROM person"), static_cast<int64_t>(names.size()));
}

TEST_F(BadInputTest, RecoverInfoIsKeptByteForByte) {
  // The text with the zero byte gets its length of 10 explicitly, because a string built from the
  // bare literal would stop after "nul". The last entry checks that 100000 characters are not cut
  // short.
  const std::vector<std::string> texts = {
      "",
      "not json at all",
      R"({"userPhoto":{"Id":1},"albumInfos":[)",
      "'); DROP TABLE recycle_bin; --",
      std::string("nul\0inside", 10),
      "\xff\xfe\x80 invalid UTF-8",
      "\\\"escaped\\\"",
      std::string(100000, 'x'),
  };
  std::vector<entity::RecycleBin> items;
  for (size_t i = 0; i < texts.size(); ++i) {
    entity::RecycleBin e;
    e.UserId = kUser;
    // User photo ids run from 1 to 8 and photo ids from 100 to 107, so no two entries share either
    // number.
    e.UserPhotoId = static_cast<int64_t>(i + 1);
    e.PhotoId = static_cast<int64_t>(i + 100);
    e.RecoverInfo = texts[i];
    items.push_back(e);
  }
  // All texts go in with one call, so a single one that was refused or cut the statement short
  // would also show in the row count below.
  ASSERT_TRUE(recycleBin.AddItems(items));
  auto rows = recycleBin.ListByUser(kUser);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Lookups count from 1, in the order in which the items were added.
    auto got = recycleBin.SelectById(static_cast<int64_t>(i + 1));
    ASSERT_TRUE(got && *got) << i;
    // Comparing std::string values covers the length and every byte, including those after the
    // embedded zero, which a C string comparison would miss.
    EXPECT_EQ((*got)->RecoverInfo, texts[i]) << i;
  }
}

}  // namespace
