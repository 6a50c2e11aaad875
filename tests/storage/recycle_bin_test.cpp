// The recycle-bin and duplicate-group stores against photo.db made by the
// real schema scripts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/storage/dao/recycle_bin.h"
#include "core/storage/dao/repeat_photo.h"
#include "people_fixture.h"

namespace {

using dao::recycleBin;
using dao::RepeatPhotoDao;
using entity::RecycleBin;
using entity::RepeatPhoto;
using storagetest::StatementTrace;

// Fixture for the bin store, which reports most failures through its return value. Tests write
// entries with Bin, then shift their deletion times with DeletedAgo.
class RecycleBinTest : public storagetest::PeopleTest {
 protected:
  // Builds an entry without storing it. Id and DeleteAt stay unset, since AddItems fills them in.
  // Entry(11, 21) carries the RecoverInfo {"userPhoto":{"Id":11}}.
  RecycleBin Entry(int64_t userPhotoId, int64_t photoId, int64_t liveVideoId = 0, int64_t user = kUser) {
    RecycleBin e;
    e.UserId = user;
    e.UserPhotoId = userPhotoId;
    e.PhotoId = photoId;
    e.LiveVideoId = liveVideoId;
    e.RecoverInfo = R"({"userPhoto":{"Id":)" + std::to_string(userPhotoId) + "}}";
    return e;
  }
  // Stores one entry and returns its row id, which AddItems writes back into the vector's element.
  int64_t Bin(RecycleBin e) {
    std::vector<RecycleBin> one{std::move(e)};
    EXPECT_TRUE(recycleBin.AddItems(one));
    return one[0].Id;
  }
  // Moves the entry's deletion time `seconds` into the past of the
  // database's clock.
  void DeletedAgo(int64_t id, int64_t seconds) {
    // Taking "now" from SQLite keeps the ages in step with the store's own stamps.
    ASSERT_TRUE(hubdb::Run(*photo_, "UPDATE recycle_bin SET delete_at = strftime('%s','now') - ? WHERE id = ?",
                           seconds, id));
  }
  static std::vector<int64_t> UserPhotoIds(const std::vector<RecycleBin>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.UserPhotoId);
    return out;
  }
};

TEST_F(RecycleBinTest, AnEntryIsFoundThroughEitherPhotoOfALivePhoto) {
  auto still = AddShot();
  auto video = AddShot("video");
  Bin(Entry(still.userPhotoId, still.photoId, video.photoId));
  for (int64_t photo : {still.photoId, video.photoId}) {
    auto in = recycleBin.IsTrashPhoto(photo);
    ASSERT_TRUE(in);
    EXPECT_TRUE(*in) << photo;
  }
  // An id that no entry names is a successful answer of false, not an error, so the result and its
  // value are checked apart.
  auto out = recycleBin.IsTrashPhoto(still.photoId + 100);
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);

  // Both ways at once: the entry comes twice.
  auto both = recycleBin.ListByPhotoOrLiveIds(std::vector<int64_t>{still.photoId, video.photoId});
  ASSERT_TRUE(both);
  EXPECT_EQ(UserPhotoIds(*both), (std::vector<int64_t>{still.userPhotoId, still.userPhotoId}));
}

TEST_F(RecycleBinTest, AddingAnExistingIdOverwritesItAndStampsSeconds) {
  int64_t id = Bin(Entry(11, 21, 31));
  ASSERT_GT(id, 0);
  // Without this ageing, a stamp left over from the first insert would still pass the DeleteAt
  // check below.
  DeletedAgo(id, 1000);
  RecycleBin again = Entry(12, 22, 0, kUser + 1);
  again.Id = id;
  again.RecoverInfo = "{}";
  // One batch mixes an entry with a known id, which must replace its row, and one without, which
  // must get a new id.
  std::vector<RecycleBin> both{again, Entry(13, 23)};
  ASSERT_TRUE(recycleBin.AddItems(both));
  EXPECT_EQ(both[0].Id, id);
  EXPECT_GT(both[1].Id, id);

  EXPECT_EQ(Count("SELECT count(*) FROM recycle_bin"), 2);
  auto got = recycleBin.SelectById(12);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Id, id);
  EXPECT_EQ((*got)->UserId, kUser + 1);
  EXPECT_EQ((*got)->PhotoId, 22);
  EXPECT_EQ((*got)->LiveVideoId, 0);
  EXPECT_EQ((*got)->RecoverInfo, "{}");
  // Ten digits means Unix seconds; milliseconds would have thirteen.
  EXPECT_EQ(std::to_string((*got)->DeleteAt).size(), 10u);
  EXPECT_GE((*got)->DeleteAt, Count("SELECT strftime('%s','now')") - 5);  // binned again now
  // User photo 11 was on the overwritten row, so the lookup succeeds but holds no entry.
  auto old = recycleBin.SelectById(11);
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);
}

TEST_F(RecycleBinTest, AddItemsWritesBatchesOfOneHundred) {
  std::vector<RecycleBin> items;
  for (int i = 0; i < 250; ++i) items.push_back(Entry(1000 + i, 2000 + i));
  StatementTrace trace(*photo_);
  ASSERT_TRUE(recycleBin.AddItems(items));
  // 250 entries make statements of 100, 100 and 50 rows.
  EXPECT_EQ(trace.Starting("INSERT INTO recycle_bin").size(), 3u);
  EXPECT_EQ(Count("SELECT count(DISTINCT id) FROM recycle_bin"), 250);
}

TEST_F(RecycleBinTest, ListWithoutAPeriodPagesEverythingNewestFirst) {
  int64_t a = Bin(Entry(1, 1));
  int64_t b = Bin(Entry(2, 2));
  int64_t c = Bin(Entry(3, 3));
  Bin(Entry(4, 4, 0, kUser + 1));
  // The ages put the entries in the order 2, 3, 1, which matches neither rising nor falling ids,
  // so sorting by id would be noticed.
  DeletedAgo(a, 300);
  DeletedAgo(b, 100);
  DeletedAgo(c, 200);
  int64_t now = Count("SELECT strftime('%s','now')");

  auto all = recycleBin.List(kUser, 0, now - 150, 0, 10);  // start 0: the end is ignored
  ASSERT_TRUE(all);
  EXPECT_EQ(UserPhotoIds(*all), (std::vector<int64_t>{2, 3, 1}));
  // Skips the newest entry and takes one: of 2, 3, 1 that is 3.
  auto page = recycleBin.List(kUser, 0, 0, 1, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(UserPhotoIds(*page), (std::vector<int64_t>{3}));
  // Only the age of 200 s lies between 250 and 150 s ago.
  auto period = recycleBin.List(kUser, now - 250, now - 150, 0, 10);
  ASSERT_TRUE(period);
  EXPECT_EQ(UserPhotoIds(*period), (std::vector<int64_t>{3}));
  auto ids = recycleBin.GetIds(kUser, now - 1000, now);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<int64_t>{2, 3, 1}));
  // Everything deleted before the limit, newest first: ages 200 and 300 qualify, age 100 does not.
  auto expired = recycleBin.ListExpireUserPhotoIdsTrash(kUser, now - 150, 0, 10);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, (std::vector<int64_t>{3, 1}));
  auto byUser = recycleBin.ListByUser(kUser);
  ASSERT_TRUE(byUser);
  EXPECT_EQ(byUser->size(), 3u);
}

TEST_F(RecycleBinTest, DeleteByPhotoIdRemovesTheStillOnly) {
  auto video = AddShot("video");
  // Here the video is only the live part of photo 50, so this entry must survive. The next two
  // hold it as their PhotoId and go, whichever user owns them.
  Bin(Entry(1, 50, video.photoId));
  Bin(Entry(2, video.photoId));
  Bin(Entry(3, video.photoId, 0, kUser + 1));
  ASSERT_TRUE(recycleBin.DeleteByPhotoId(video.photoId));
  auto left = recycleBin.ListByUser(kUser);
  ASSERT_TRUE(left);
  EXPECT_EQ(UserPhotoIds(*left), std::vector<int64_t>{1});
  EXPECT_EQ(Count("SELECT count(*) FROM recycle_bin"), 1);
}

TEST_F(RecycleBinTest, TimelineAgesByTheDatabaseClockAndVideosAreTold) {
  auto photo = AddShot("photo");
  auto video = AddShot("video");
  int64_t a = Bin(Entry(photo.userPhotoId, photo.photoId));
  int64_t b = Bin(Entry(video.userPhotoId, video.photoId));
  // There is no photo row behind 99. The entry still counts in the timeline and the full id list,
  // but cannot be told as a video.
  Bin(Entry(99, 99));
  // 25 hours is 90000 s, one whole day of 86400 s and a bit, so this entry lands in day 1. The
  // other two are under a day old and make up the 2 in day 0.
  DeletedAgo(a, 25 * 3600);
  DeletedAgo(b, 60);
  auto days = recycleBin.StatTimelineByUserId(kUser);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0], (bo::RecycleBinTimelineStat{0, 2}));
  EXPECT_EQ(days[1], (bo::RecycleBinTimelineStat{1, 1}));
  EXPECT_EQ(recycleBin.ListAllVideoUserPhotoIdByUserId(kUser), std::vector<int64_t>{video.userPhotoId});
  auto all = recycleBin.ListAllUserPhotoIdByUserId(kUser);
  EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()), (std::set<int64_t>{photo.userPhotoId, video.userPhotoId, 99}));
}

TEST_F(RecycleBinTest, RaisingReadsThrowTheDatabaseError) {
  // With the table gone every statement on it fails. The first three calls throw, while the rest
  // return a failed result; EXPECT_FALSE looks at that result, not at a value inside it.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("DROP TABLE recycle_bin;"));
  EXPECT_THROW(recycleBin.StatTimelineByUserId(kUser), hubmodel::Error);
  EXPECT_THROW(recycleBin.ListAllUserPhotoIdByUserId(kUser), hubmodel::Error);
  EXPECT_THROW(recycleBin.ListAllVideoUserPhotoIdByUserId(kUser), hubmodel::Error);
  EXPECT_FALSE(recycleBin.List(kUser, 0, 0, 0, 10));
  EXPECT_FALSE(recycleBin.SelectById(1));
  EXPECT_FALSE(recycleBin.IsTrashPhoto(1));
  EXPECT_FALSE(recycleBin.DeleteByUserPhotoIds(std::vector<int64_t>{1}));
}

TEST_F(RecycleBinTest, ChunkedBinDeletesReportAFailedFragment) {
  std::vector<RecycleBin> items;
  std::vector<int64_t> ups, photos;
  // 1201 ids split into three nearly equal fragments: 1 to 401, 402 to 801 and 802 to 1201.
  for (int i = 1; i <= 1201; ++i) {
    items.push_back(Entry(i, 10000 + i));
    ups.push_back(i);
    photos.push_back(10000 + i);
  }
  ASSERT_TRUE(recycleBin.AddItems(items));
  auto listed = recycleBin.ListByIds(ups);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1201u);

  // The trigger rejects the delete of user photo 600, which undoes its whole statement, so 402 to
  // 801 all stay.
  FailOn("recycle_bin", "DELETE", "user_photo_id", 600);  // in the second fragment of 400
  {
    StatementTrace trace(*photo_);
    auto st = recycleBin.DeleteByUserPhotoIds(ups);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("injected"), std::string::npos);
    EXPECT_EQ(trace.Starting("DELETE FROM recycle_bin").size(), 3u);  // the third still ran
  }
  EXPECT_EQ(Count("SELECT count(*) FROM recycle_bin"), 400);
  EXPECT_EQ(Count("SELECT min(user_photo_id) FROM recycle_bin"), 402);

  // The user's own entries only; a failed fragment is reported.
  Bin(Entry(5000, 10500, 0, kUser + 1));
  // The other user's entry shares photo 10500 with this user's entry 500, so a delete that ignored
  // the user would take it too.
  auto failed = recycleBin.DeleteByUserAndPhotoIds(kUser, photos);
  ASSERT_FALSE(failed);
  // The 400 entries of the failing fragment plus the other user's one.
  EXPECT_EQ(Count("SELECT count(*) FROM recycle_bin"), 401);  // all left lie in the failing fragment
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("DROP TRIGGER fail_recycle_bin_DELETE;"));
  // The same call goes through once the trigger is dropped, so a failed delete can simply be
  // repeated.
  ASSERT_TRUE(recycleBin.DeleteByUserAndPhotoIds(kUser, photos));
  EXPECT_EQ(Count("SELECT count(*) FROM recycle_bin WHERE user_id = " + std::to_string(kUser)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM recycle_bin"), 1);
}

// Fixture for the duplicate-group store, whose calls throw hubmodel::Error rather than return a
// status.
class RepeatPhotoTest : public storagetest::PeopleTest {
 protected:
  // Stores one row per member and marks the one equal to `keep` with Keeped 1. A failed write
  // throws out of here, so there is no result to check.
  void Group(int64_t group, std::vector<int64_t> userPhotoIds, int64_t keep, int64_t user = kUser) {
    std::vector<RepeatPhoto> rows;
    for (int64_t up : userPhotoIds) {
      RepeatPhoto r;
      r.UserId = user;
      r.GroupId = group;
      r.UserPhotoId = up;
      r.Keeped = up == keep ? 1 : 0;
      rows.push_back(r);
    }
    RepeatPhotoDao.CreateInBatch(rows);
  }
};

TEST_F(RepeatPhotoTest, GroupsRememberTheMemberToKeep) {
  Group(1, {10, 11, 12}, 11);
  Group(2, {20, 21}, 20);
  // Group ids are counted per user: this second group 1 must not show up in kUser's lists and
  // counts.
  Group(1, {30}, 30, kUser + 1);
  auto groups = RepeatPhotoDao.ListUserGroupIds(kUser);
  EXPECT_EQ(std::set<int64_t>(groups.begin(), groups.end()), (std::set<int64_t>{1, 2}));
  EXPECT_EQ(RepeatPhotoDao.ListByUserId(kUser).size(), 5u);
  EXPECT_EQ(RepeatPhotoDao.CountByUserIdGroupId(kUser, 1), 3);
  EXPECT_EQ(RepeatPhotoDao.ListByUserIdGroupId(kUser, 2).size(), 2u);
  EXPECT_EQ(RepeatPhotoDao.ListByUserIdGroupIds(kUser, std::vector<int64_t>{1, 2}).size(), 5u);
  auto kept = RepeatPhotoDao.SelectByUserIdGroupIdKeeped(kUser, 1, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->UserPhotoId, 11);

  // The update touches a single member, so moving the mark takes two calls. Clearing 11 first
  // leaves 12 as the only kept row for the next select.
  RepeatPhotoDao.UpdateKeepedByUserPhotoId(11, 0);
  RepeatPhotoDao.UpdateKeepedByUserPhotoId(12, 1);
  EXPECT_EQ(RepeatPhotoDao.SelectByUserIdGroupIdKeeped(kUser, 1, 1)->UserPhotoId, 12);
  auto one = RepeatPhotoDao.SelectByUserPhotoId(12);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->UserId, kUser);
  EXPECT_EQ(one->GroupId, 1);
  EXPECT_EQ(one->Keeped, 1);
  EXPECT_FALSE(RepeatPhotoDao.SelectByUserPhotoId(99));
  // The two ids belong to different users; this lookup does not filter by user.
  auto rows = RepeatPhotoDao.ListByUserPhotoIds(std::vector<int64_t>{12, 30});
  ASSERT_EQ(rows.size(), 2u);

  RepeatPhotoDao.DeleteByUserIdGroupId(kUser, 2);
  EXPECT_EQ(RepeatPhotoDao.CountByUserIdGroupId(kUser, 2), 0);
  RepeatPhotoDao.DeleteByUserId(kUser);
  EXPECT_TRUE(RepeatPhotoDao.ListByUserId(kUser).empty());
  EXPECT_EQ(RepeatPhotoDao.ListByUserId(kUser + 1).size(), 1u);
}

TEST_F(RepeatPhotoTest, DeleteBySlicesOf600StopsAtTheFirstFailingSlice) {
  std::vector<int64_t> ups;
  // One more than two full slices, so the last statement carries a single id.
  for (int i = 1; i <= 1201; ++i) ups.push_back(i);
  Group(1, ups, 1);
  {
    StatementTrace trace(*photo_);
    RepeatPhotoDao.DeleteByUserPhotoIds(ups);
    auto deletes = trace.Starting("DELETE FROM repeat_photo");
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_EQ(StatementTrace::InListSize(deletes[0]), 600);
    EXPECT_EQ(StatementTrace::InListSize(deletes[1]), 600);
    EXPECT_EQ(StatementTrace::InListSize(deletes[2]), 1);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM repeat_photo"), 0);

  Group(1, ups, 1);
  // User photo 700 falls in the second slice, 601 to 1200.
  FailOn("repeat_photo", "DELETE", "user_photo_id", 700);
  StatementTrace trace(*photo_);
  try {
    RepeatPhotoDao.DeleteByUserPhotoIds(ups);
    // Without this, a call that raised nothing would skip the catch block and its check.
    ADD_FAILURE() << "no error raised";
  } catch (const hubmodel::Error& e) {
    EXPECT_NE(e.Text().find("injected"), std::string::npos);
  }
  EXPECT_EQ(trace.Starting("DELETE FROM repeat_photo").size(), 2u);  // the third slice never ran
  // The first slice stays deleted although the call threw: 1 to 600 are gone, and 601 to 1201 make
  // the 601 rows left. A caller that catches the error must expect a partial delete.
  EXPECT_EQ(Count("SELECT min(user_photo_id) FROM repeat_photo"), 601);
  EXPECT_EQ(Count("SELECT count(*) FROM repeat_photo"), 601);
}

TEST_F(RepeatPhotoTest, WritesAndReadsRaiseTheDatabaseError) {
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("DROP TABLE repeat_photo;"));
  // One default row gives CreateInBatch something to write, so that it reaches the dropped table.
  std::vector<RepeatPhoto> rows(1);
  EXPECT_THROW(RepeatPhotoDao.CreateInBatch(rows), hubmodel::Error);
  EXPECT_THROW(RepeatPhotoDao.ListByUserId(kUser), hubmodel::Error);
  EXPECT_THROW(RepeatPhotoDao.SelectByUserPhotoId(1), hubmodel::Error);
  EXPECT_THROW(RepeatPhotoDao.CountByUserIdGroupId(kUser, 1), hubmodel::Error);
  EXPECT_THROW(RepeatPhotoDao.UpdateKeepedByUserPhotoId(1, 1), hubmodel::Error);
  EXPECT_THROW(RepeatPhotoDao.DeleteByUserIdGroupId(kUser, 1), hubmodel::Error);
  EXPECT_THROW(RepeatPhotoDao.DeleteByUserId(kUser), hubmodel::Error);
  EXPECT_THROW(RepeatPhotoDao.DeleteByUserPhotoIds(std::vector<int64_t>{1}), hubmodel::Error);
}

}  // namespace
