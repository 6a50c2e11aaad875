// The person store, its counts and its cached person list, against photo.db
// made by the real schema scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "core/storage/dao/person.h"
#include "core/storage/dao/person_cache.h"
#include "hubtime/clock.h"
#include "people_fixture.h"

namespace {

using dao::personDao;
using storagetest::StatementTrace;

// Keeps the list's order and any empty names, so a comparison with its result also checks the
// sorting.
std::vector<std::string> Names(const std::vector<bo::Person>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Name);
  return out;
}

// Drops order and duplicates, for queries whose row order the tests leave open.
std::set<std::string> NameSet(const std::vector<entity::Person>& list) {
  std::set<std::string> out;
  for (const auto& p : list) out.insert(p.Name);
  return out;
}

// personDao and its list cache outlive a single test, and every test reads as the same kUser. The
// fixture therefore empties the cache on both sides of a test; otherwise a list built over one
// database could be served over the next.
class PersonStoreTest : public storagetest::PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    dao::internal::MakePersonCache();
    personDao.CleanupPersonListCache(0);
    // Gives the cache a test clock, so that a list ages when a test calls AdvanceForTest.
    hubtime::SetNowForTest(std::chrono::system_clock::now());
  }
  void TearDown() override {
    personDao.CleanupPersonListCache(0);
    hubtime::SetNowForTest(std::nullopt);
    PeopleTest::TearDown();
  }

  // A person with faces on `n` photos of its own.
  int64_t PersonWithPhotos(const std::string& name, int n, int64_t status = 0) {
    int64_t id = AddPerson(name, status);
    // One face per photo, so the person's total equals n.
    for (const auto& s : AddShots(n)) AddFace(s.userPhotoId, id);
    return id;
  }

  std::vector<std::string> Cached(int64_t count, bool includeHidden) {
    // A failed read is recorded as a test failure and yields an empty list, so the caller's
    // comparison still runs. On success the first dereference opens the result and the second the
    // shared list.
    auto list = personDao.ListPersonWithStatInCache(kUser, count, includeHidden);
    EXPECT_TRUE(list) << list.error().Text();
    return list ? Names(**list) : std::vector<std::string>{};
  }
};

TEST_F(PersonStoreTest, CountsDistinctPhotosAndVideosOfExistingUserPhotos) {
  int64_t ann = AddPerson("Ann");
  auto photo = AddShot("photo");
  auto video = AddShot("video");
  auto gone = AddShot("photo");
  AddFace(photo.userPhotoId, ann);
  AddFace(photo.userPhotoId, ann);  // two faces on one photo count once
  AddFace(video.userPhotoId, ann);
  AddFace(gone.userPhotoId, ann);
  // Ann now has had four faces on three shots. The doubled face counts once and the dropped shot
  // not at all, which leaves 1 photo + 1 video = 2.
  DropUserPhoto(gone.userPhotoId);
  int64_t nobody = AddPerson("Nobody");

  auto detail = personDao.SelectPersonDetailById(ann);
  ASSERT_TRUE(detail);
  ASSERT_TRUE(*detail);
  EXPECT_EQ((*detail)->PhotoCount, 1);
  EXPECT_EQ((*detail)->VideoCount, 1);
  EXPECT_EQ((*detail)->Total, 2);
  EXPECT_EQ((*detail)->UserId, kUser);
  EXPECT_EQ((*detail)->Name, "Ann");

  // A person without faces still yields a row, with zero counts. An unknown id is no error either:
  // the read succeeds and the inner value is empty.
  auto empty = personDao.SelectPersonDetailById(nobody);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(*empty);
  EXPECT_EQ((*empty)->Total, 0);
  EXPECT_EQ((*empty)->PhotoCount, 0);
  EXPECT_EQ((*empty)->VideoCount, 0);
  auto missing = personDao.SelectPersonDetailById(99999);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto both = personDao.ListPersonDetailByIds(std::vector<int64_t>{ann, nobody});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
  auto named = personDao.ListByUserIdAndName(kUser, "Ann");
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].Total, 2);
  EXPECT_EQ((*named)[0].UserId, 0);  // not a detail read
}

TEST_F(PersonStoreTest, StatisticsListFiltersHiddenAndLimits) {
  PersonWithPhotos("A", 1);
  // Status 1 marks the person hidden.
  PersonWithPhotos("B", 1, 1);
  PersonWithPhotos("C", 1);
  AddPerson("Theirs", 0, kUser + 1);
  // A count of 0 means no limit. The other user's person must stay out even when hidden ones are
  // included.
  auto all = personDao.ListPersonWithStat(kUser, 0, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"A", "B", "C"}));
  auto shown = personDao.ListPersonWithStat(kUser, 0, false);
  ASSERT_TRUE(shown);
  EXPECT_EQ(Names(*shown), (std::vector<std::string>{"A", "C"}));
  auto one = personDao.ListPersonWithStat(kUser, 1, false);
  ASSERT_TRUE(one);
  EXPECT_EQ(Names(*one), (std::vector<std::string>{"A"}));
}

TEST_F(PersonStoreTest, CachedListPutsNamedFirstThenLargestTotalStably) {
  PersonWithPhotos("Bob", 3);
  // Nine photos are the largest total here, yet having no name puts this person behind Bob and Ann
  // with three each.
  PersonWithPhotos("", 9);
  // Ties with Bob at 3 and stays behind him, which shows that equal totals are not sorted by name.
  PersonWithPhotos("Ann", 3);
  EXPECT_EQ(Cached(0, true), (std::vector<std::string>{"Bob", "Ann", ""}));

  PersonWithPhotos("Cy", 5);
  // Without this drop the next read would get the list built above, which has no Cy in it.
  personDao.CleanupPersonListCache(kUser);
  EXPECT_EQ(Cached(0, true), (std::vector<std::string>{"Cy", "Bob", "Ann", ""}));
}

TEST_F(PersonStoreTest, CachedReadSkipsHiddenBeforeCountingAndHandsOutTheCachedListWhole) {
  PersonWithPhotos("Big", 5, 1);
  PersonWithPhotos("Mid", 4);
  // Status 2 is hidden as well, not just status 1.
  PersonWithPhotos("Hid", 3, 2);
  PersonWithPhotos("Low", 2);
  PersonWithPhotos("Least", 1);
  // Big and Hid are skipped before the count applies. Cutting to two first would keep Big and Mid,
  // and filtering after that would leave Mid alone.
  EXPECT_EQ(Cached(2, false), (std::vector<std::string>{"Mid", "Low"}));
  EXPECT_EQ(Cached(2, true), (std::vector<std::string>{"Big", "Mid"}));
  EXPECT_EQ(Cached(0, false), (std::vector<std::string>{"Mid", "Low", "Least"}));

  auto first = personDao.ListPersonWithStatInCache(kUser, 0, true);
  auto second = personDao.ListPersonWithStatInCache(kUser, 0, true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());  // the cached list itself, not a copy
  // A shortened result has to be a list of its own, because the cached one is shared with other
  // readers and must stay whole.
  auto cut = personDao.ListPersonWithStatInCache(kUser, 1, true);
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->get(), first->get());
}

TEST_F(PersonStoreTest, BetweenBuildsARenameIsStaleButAHiddenPersonIsFilteredOut) {
  int64_t ann = PersonWithPhotos("Ann", 1);
  int64_t bob = PersonWithPhotos("Bob", 2);
  // Started before the first read so that its build is counted. Being a local, the trace unhooks
  // itself before TearDown runs.
  StatementTrace trace(*photo_);
  EXPECT_EQ(Cached(0, false), (std::vector<std::string>{"Bob", "Ann"}));
  ASSERT_TRUE(personDao.UpdatePersonName(ann, ""));  // unnamed now: would go last
  ASSERT_TRUE(personDao.UpdatePersonName(bob, "Robert"));
  EXPECT_EQ(Cached(0, false), (std::vector<std::string>{"Bob", "Ann"}));
  EXPECT_EQ(trace.Starting("SELECT ps.id").size(), 1u);  // one build

  ASSERT_TRUE(personDao.BatchUpdatePersonStatus(std::vector<int64_t>{bob}, 1));
  // Bob is gone, and Ann's empty name shows at last: unlike the read after the renames, the read
  // after a status change carries the current names.
  EXPECT_EQ(Cached(0, false), (std::vector<std::string>{""}));
  EXPECT_EQ(Cached(0, true), (std::vector<std::string>{"Robert", ""}));

  // A store replaces what a reader built before it.
  ASSERT_TRUE(personDao.UpdatePersonName(ann, "Zoe"));
  // A rename alone would leave the old name in the list; storing it anew brings in Zoe. Both are
  // named now, so Robert's 2 photos go before Zoe's 1.
  ASSERT_TRUE(personDao.SetPersonListCache(kUser));
  EXPECT_EQ(Cached(0, true), (std::vector<std::string>{"Robert", "Zoe"}));
}

TEST_F(PersonStoreTest, CacheExpiresAfterThirtyMinutesAndCleanupOfZeroDropsEveryUser) {
  PersonWithPhotos("Ann", 1);
  AddPerson("Zed", 0, kUser + 1);
  StatementTrace trace(*photo_);
  // Counts builds by the opening words of the list query; a read served from the cache adds none.
  auto builds = [&] { return trace.Starting("SELECT ps.id").size(); };
  Cached(0, true);
  ASSERT_TRUE(personDao.ListPersonWithStatInCache(kUser + 1, 0, true));
  // Each user has a separate list, hence two builds.
  EXPECT_EQ(builds(), 2u);
  hubtime::AdvanceForTest(std::chrono::minutes(29));
  Cached(0, true);
  EXPECT_EQ(builds(), 2u);
  // 29 + 1 minutes reach the limit exactly, and the list is already expired there. The read at 29
  // minutes did not extend its life.
  hubtime::AdvanceForTest(std::chrono::minutes(1));
  Cached(0, true);
  EXPECT_EQ(builds(), 3u);

  personDao.CleanupPersonListCache(kUser + 1);
  Cached(0, true);
  EXPECT_EQ(builds(), 3u);  // another user's drop leaves this one
  personDao.CleanupPersonListCache(0);
  Cached(0, true);
  ASSERT_TRUE(personDao.ListPersonWithStatInCache(kUser + 1, 0, true));
  // Both users' reads had to build again: 3 + 2 = 5.
  EXPECT_EQ(builds(), 5u);

  // Storing builds at once, making 6, and the read after it is served from that list.
  ASSERT_TRUE(personDao.SetPersonListCache(kUser));
  EXPECT_EQ(builds(), 6u);
  Cached(0, true);
  EXPECT_EQ(builds(), 6u);
}

TEST_F(PersonStoreTest, AFailedBuildCachesNothing) {
  PersonWithPhotos("Ann", 1);
  // With the face table renamed away, the query that counts photos fails.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("ALTER TABLE face RENAME TO face_away;"));
  auto failed = personDao.ListPersonWithStatInCache(kUser, 0, true);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(personDao.SetPersonListCache(kUser));
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("ALTER TABLE face_away RENAME TO face;"));
  // Changes the name by plain SQL, past personDao, so the read below finds Annie only if it builds
  // afresh and the failed attempts left no list behind.
  ASSERT_TRUE(hubdb::Run(*photo_, "UPDATE person SET name = 'Annie'"));
  EXPECT_EQ(Cached(0, true), (std::vector<std::string>{"Annie"}));
}

TEST_F(PersonStoreTest, InvalidPostersIncludeACoverOfZero) {
  auto shot = AddShot();
  auto binned = AddShot();
  int64_t good = AddPerson("Good");
  // Never given a cover face, so it stands for the cover of zero.
  int64_t zero = AddPerson("Zero");
  int64_t stolen = AddPerson("Stolen");
  int64_t removed = AddPerson("Removed");
  int64_t thief = AddPerson("Thief");
  int64_t goodFace = AddFace(shot.userPhotoId, good);
  ASSERT_TRUE(personDao.UpdatePersonPostFace(good, goodFace));
  // The cover is a face that belongs to Thief, not to Stolen.
  ASSERT_TRUE(personDao.UpdatePersonPostFace(stolen, AddFace(shot.userPhotoId, thief)));
  // The cover is the person's own face, but its user photo is dropped next.
  ASSERT_TRUE(personDao.UpdatePersonPostFace(removed, AddFace(binned.userPhotoId, removed)));
  DropUserPhoto(binned.userPhotoId);
  // Thief has no cover either, but is not among the ids asked for and so must not appear.
  auto invalid = personDao.FindInvalidPosterFacePersonByPersonIds(std::vector<int64_t>{good, zero, stolen, removed});
  ASSERT_TRUE(invalid);
  EXPECT_EQ(NameSet(*invalid), (std::set<std::string>{"Zero", "Stolen", "Removed"}));

  // Thief is found without a cover, while Zero and Removed, with no face on a remaining user
  // photo, are left out.
  auto mapped = personDao.MapByIDs(std::vector<int64_t>{good, zero, removed, thief});
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->size(), 2u);
  EXPECT_TRUE(mapped->count(good));
  EXPECT_TRUE(mapped->count(thief));
  auto posters = personDao.ListIdsByUserIdAndPosterFaceIds(kUser, std::vector<int64_t>{goodFace});
  ASSERT_TRUE(posters);
  EXPECT_EQ(*posters, std::vector<int64_t>{good});
}

TEST_F(PersonStoreTest, RowsAndFuzzyNames) {
  entity::Person p;
  p.UserId = kUser;
  p.Name = "Ann";
  ASSERT_TRUE(personDao.CreatePerson(p));
  // CreatePerson writes the new row's id back into p, and the calls below rely on it.
  ASSERT_GT(p.Id, 0);
  AddPerson("Lynn");
  AddPerson("Bob");
  AddPerson("Anna", 0, kUser + 1);
  // Anna contains "nn" too but belongs to the other user.
  auto nn = personDao.FuzzyListByUserIdAndName(kUser, "nn");
  ASSERT_TRUE(nn);
  EXPECT_EQ(NameSet(*nn), (std::set<std::string>{"Ann", "Lynn"}));

  ASSERT_TRUE(personDao.UpdatePersonBirthday(p.Id, "2020-02-29"));
  auto got = personDao.GetPersonByID(p.Id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Birthday, "2020-02-29");
  auto none = personDao.GetPersonByID(p.Id + 1000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto listed = personDao.ListByIDs(std::vector<int64_t>{p.Id});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);

  ASSERT_TRUE(personDao.BatchDeletePerson(std::vector<int64_t>{p.Id}));
  // Reading a deleted id succeeds with an empty value, as for an id that never existed.
  EXPECT_FALSE(*personDao.GetPersonByID(p.Id));
  // Removes Lynn and Bob, the rows this user still has, and leaves Anna.
  ASSERT_TRUE(personDao.CleanPersonByUser(kUser));
  EXPECT_EQ(Count("SELECT count(*) FROM person"), 1);  // the other user's
}

}  // namespace
