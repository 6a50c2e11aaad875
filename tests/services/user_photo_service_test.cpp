// UserPhotoService: a user's entry for a photo, live-photo pairing and the
// removal of one half of a pair, against photo.db and a recording change
// stream. Pairing rows are inserted directly; one case goes through real
// files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mq/events/photo_change.h"
#include "core/service/photo_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/recycle_bin.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/entity/recycle_bin.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "services/photo_fixture.h"

namespace user_photo_service_test {
namespace {

using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using service::UserPhotoService;

// Owner that Add uses by default. The case about another user's still takes kUser + 1, so the two
// ids never meet in one entry.
constexpr int64_t kUser = 7;
// Both halves of a pair lie in this one folder. A video with the same identifier in another folder
// is not joined to the still.
const std::string kDir = "/vol1/lib/live";

// The photo argument is the half that was just added, while up is the entry it ended in. For a
// pair, two messages therefore carry different photo ids and the same entry id.
PhotoChangeMsg Created(int64_t user, int64_t photo, int64_t up) {
  return {PhotoChangeEventType::kUserPhotoCreated, user, photo, up, 0};
}
// The source stays 0 for a change caused by a removal. An extra file for a half that is already
// paired is reported with kSourceDuplicateLivePart.
PhotoChangeMsg Updated(int64_t user, int64_t photo, int64_t up, int64_t source = 0) {
  return {PhotoChangeEventType::kUserPhotoUpdated, user, photo, up, source};
}
PhotoChangeMsg Deleted(int64_t user, int64_t photo, int64_t up) {
  return {PhotoChangeEventType::kUserPhotoDeleted, user, photo, up, 0};
}

// One entry in the compact form the cases compare.
struct Entry {
  // liveVideoId is 0 while no video is joined. isLive is a kind and not a flag: a joined pair with
  // motion 0 gives 1, one with motion 5 gives 5.
  int64_t photoId, liveVideoId, isLive;
  bool operator==(const Entry&) const = default;
};
// GoogleTest finds this through argument-dependent lookup, so it must stay in Entry's namespace.
// Without it a failed comparison would print the raw bytes of the entry.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{photo " << e.photoId << ", video " << e.liveVideoId << ", live " << e.isLive << "}";
}

class UserPhotoServiceTest : public phototest::PhotoLifecycleTest {
 protected:
  UserPhotoService& users() { return UserPhotoService::Instance(); }
  // Differs from each date the cases give a photo, so a row holding this value must have taken the
  // fallback. The dereference requires the string to parse.
  sdatetime::StrDateTime Fallback() { return *sdatetime::Of("2020:02:03 04:05:06"); }

  // The returned entry need not be new: when the photo joins or duplicates a half the user already
  // has, its Id is that of the earlier entry. A failed Create is recorded and yields a default
  // entity, so the test continues with an Id that matches no real row.
  entity::UserPhoto Add(const entity::Photo& p, int64_t user = kUser) {
    auto up = users().Create({}, user, p, Fallback(), "folder", false);
    EXPECT_TRUE(up) << up.error().Text();
    return up.value_or(entity::UserPhoto{});
  }
  // Keeps the order in which UserPhotos returns the rows. The vector comparison also checks the
  // number of entries, so a leftover second row fails a pair case.
  std::vector<Entry> Entries() {
    std::vector<Entry> out;
    for (const auto& up : UserPhotos()) out.push_back({up.PhotoId, up.LiveVideoId, up.IsLive});
    return out;
  }
  // Shares the default identifier "K" with Video, which is what makes the two candidates for
  // pairing. Size and date matter when a removed still needs a successor.
  entity::Photo Still(const std::string& name, const std::string& id = "K", int64_t size = 100,
                      const std::string& date = "") {
    return InsertPhoto(kDir + "/" + name, "photo", id, 0, size, date);
  }
  entity::Photo Video(const std::string& name, const std::string& id = "K") {
    return InsertPhoto(kDir + "/" + name, "video", id, 0);
  }
};

TEST_F(UserPhotoServiceTest, AnEntryTakesThePhotosDateOrTheFallbackAndIsAnnounced) {
  entity::Photo dated = InsertPhoto("/vol1/lib/a.heic", "photo", "", 0, 100, "2023:07:08 09:10:11");
  entity::Photo undated = InsertPhoto("/vol1/lib/b.heic", "photo", "", 0, 100, "not a date");
  entity::Photo empty = InsertPhoto("/vol1/lib/c.heic", "photo", "", 0);
  // The date is emptied in the stored row and in the local copy below, so Create meets an empty
  // date whichever of the two it reads.
  dao::PhotoColumns noDate{{"date_time", hubdb::ToArg(std::string())}};
  ASSERT_TRUE(dao::PhotoDao.UpdateByIdSelective(empty.Id, noDate));
  empty.DateTime.clear();
  auto a = users().Create({}, kUser, dated, Fallback(), "monitor", true);
  auto b = users().Create({}, kUser, undated, Fallback(), "upload", false);
  auto c = users().Create({}, kUser, empty, Fallback(), "folder", false);
  ASSERT_TRUE(a && b && c);
  auto rows = UserPhotos();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].DateTime, "2023:07:08 09:10:11");
  // Packs the split date into one number: 2023 * 10000 + 7 * 100 + 8 = 20230708. The parts must
  // agree with the DateTime string, whether it came from the photo or the fallback.
  EXPECT_EQ(rows[0].Year * 10000 + rows[0].Month * 100 + rows[0].Day, 20230708);
  EXPECT_EQ(rows[0].Source, "monitor");
  EXPECT_EQ(rows[0].IsCollect, 1);
  EXPECT_EQ(rows[1].DateTime, "2020:02:03 04:05:06");
  EXPECT_EQ(rows[1].Year * 10000 + rows[1].Month * 100 + rows[1].Day, 20200203);
  EXPECT_EQ(rows[1].Source, "upload");
  EXPECT_EQ(rows[1].IsCollect, 0);
  EXPECT_EQ(rows[2].DateTime, "2020:02:03 04:05:06");

  // Repeats the first call with another source and collect flag. It succeeds with the existing
  // entry's Id, leaving three rows and three messages.
  auto again = users().Create({}, kUser, dated, Fallback(), "folder", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Id, a->Id);
  EXPECT_EQ(Count("user_photo"), 3);
  EXPECT_EQ(rec_->Settled(), (std::vector<PhotoChangeMsg>{Created(kUser, dated.Id, a->Id),
                                                          Created(kUser, undated.Id, b->Id),
                                                          Created(kUser, empty.Id, c->Id)}))
      << "an entry the user has already is not announced again";
}

TEST_F(UserPhotoServiceTest, MotionKindsDecideIsLive) {
  struct Case {
    int64_t motion;
    int64_t isLive;
  };
  // These photos stand alone. Motions 2, 3 and 4 are copied to IsLive, while 0 and 5 give 0; 5
  // shows up as live once a video is joined.
  for (Case c : {Case{0, 0}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{5, 0}}) {
    entity::Photo p = InsertPhoto("/vol1/lib/m" + std::to_string(c.motion) + ".jpg", "photo", "", c.motion);
    EXPECT_EQ(Add(p).IsLive, c.isLive) << "motion " << c.motion;
  }
}

TEST_F(UserPhotoServiceTest, StillThenVideoBecomeOneEntry) {
  entity::Photo s = Still("IMG_1.HEIC");
  entity::Photo v = Video("IMG_1.MOV");
  entity::UserPhoto first = Add(s);
  entity::UserPhoto joined = Add(v);
  EXPECT_EQ(joined.Id, first.Id);
  EXPECT_EQ(joined.PhotoId, s.Id);
  EXPECT_EQ(joined.LiveVideoId, v.Id);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{s.Id, v.Id, 1}}));
  // Joining the video is announced as a creation too, with the video's photo id and the still's
  // entry id.
  EXPECT_EQ(rec_->Settled(),
            (std::vector<PhotoChangeMsg>{Created(kUser, s.Id, first.Id), Created(kUser, v.Id, first.Id)}));
}

TEST_F(UserPhotoServiceTest, VideoThenStillRewriteTheVideosEntry) {
  entity::Photo v = Video("IMG_1.MOV");
  entity::Photo s = Still("IMG_1.HEIC");
  entity::UserPhoto first = Add(v);
  entity::UserPhoto joined = Add(s);
  EXPECT_EQ(joined.Id, first.Id);
  // The entry began with the video in PhotoId. Joining moves the video's id to LiveVideoId and
  // puts the still in PhotoId under the same entry Id, so the result does not depend on the order
  // of arrival.
  EXPECT_EQ(Entries(), (std::vector<Entry>{{s.Id, v.Id, 1}}));
  EXPECT_EQ(rec_->Settled(),
            (std::vector<PhotoChangeMsg>{Created(kUser, v.Id, first.Id), Created(kUser, s.Id, first.Id)}));
}

TEST_F(UserPhotoServiceTest, ASecondFileForAPairedHalfGetsNoEntry) {
  entity::Photo s = Still("IMG_1.HEIC");
  entity::Photo v = Video("IMG_1.MOV");
  entity::UserPhoto pair = Add(s);
  Add(v);
  // The braced list inserts both extra photo rows before the loop starts, so the second still and
  // second video both exist when the first of them is added.
  for (const entity::Photo& second : {Still("IMG_1 (1).HEIC"), Video("IMG_1 (1).MOV")}) {
    SCOPED_TRACE(second.FileName);
    entity::UserPhoto got = Add(second);
    EXPECT_EQ(got.Id, pair.Id);
    EXPECT_EQ(got.PhotoId, s.Id);
  }
  EXPECT_EQ(Entries(), (std::vector<Entry>{{s.Id, v.Id, 1}}));
  auto msgs = rec_->Settled();
  ASSERT_EQ(msgs.size(), 4u);
  // Both messages name the still the entry shows, not the file that was added, even when that file
  // is the second video.
  EXPECT_EQ(msgs[2], Updated(kUser, s.Id, pair.Id, events::kSourceDuplicateLivePart));
  EXPECT_EQ(msgs[3], Updated(kUser, s.Id, pair.Id, events::kSourceDuplicateLivePart));
}

TEST_F(UserPhotoServiceTest, CandidatesThatDoNotQualifyAreNotPaired) {
  struct Case {
    const char* name;
    std::string videoPath;
    int64_t videoMotion;
    bool binStill;
    // Zero means the still belongs to kUser.
    int64_t otherUser;
  };
  const std::vector<Case> cases = {
      {"another folder", "/vol1/lib/other/IMG_1.MOV", 0, false, 0},
      {"another motion kind", kDir + "/IMG_1.MOV", 5, false, 0},
      {"still in the recycle bin", kDir + "/IMG_1.MOV", 0, true, 0},
      {"another user's still", kDir + "/IMG_1.MOV", 0, false, kUser + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty tables. Otherwise an earlier still with the same identifier
    // could pair with this video, and the count of 2 would not hold.
    ASSERT_TRUE(hubdb::Run(*photo_, "DELETE FROM user_photo"));
    ASSERT_TRUE(hubdb::Run(*photo_, "DELETE FROM photo"));
    ASSERT_TRUE(hubdb::Run(*photo_, "DELETE FROM recycle_bin"));
    entity::Photo s = Still("IMG_1.HEIC");
    entity::UserPhoto still = Add(s, c.otherUser ? c.otherUser : kUser);
    if (c.binStill) {
      entity::RecycleBin item;
      item.UserId = kUser;
      // Deliberately not the still's entry id, so the bin row is tied to the still through its
      // user and PhotoId alone.
      item.UserPhotoId = still.Id + 1000;
      item.PhotoId = s.Id;
      item.RecoverInfo = "{}";
      ASSERT_TRUE(dao::recycleBin.AddItems(std::span(&item, 1)));
    }
    entity::Photo v = InsertPhoto(c.videoPath, "video", "K", c.videoMotion);
    entity::UserPhoto video = Add(v);
    EXPECT_NE(video.Id, still.Id);
    EXPECT_EQ(video.PhotoId, v.Id);
    EXPECT_EQ(video.LiveVideoId, 0);
    EXPECT_EQ(Count("user_photo"), 2);
  }
}

TEST_F(UserPhotoServiceTest, AMarkerPairBecomesLiveOnlyWhenJoined) {
  entity::Photo s = InsertPhoto(kDir + "/t.jpg", "photo", "PAIR-7", 5);
  entity::Photo v = InsertPhoto(kDir + "/t.mp4", "video", "PAIR-7", 5);
  EXPECT_EQ(Add(s).IsLive, 0);
  // The same photo kind gave IsLive 0 a line earlier; the value 5 appears when the second half
  // completes the pair.
  EXPECT_EQ(Add(v).IsLive, 5);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{s.Id, v.Id, 5}}));
}

TEST_F(UserPhotoServiceTest, RealStillAndMovieArePairedByTheirIdentifier) {
  service::PhotoService& photos = service::PhotoService::Instance();
  auto s = photos.Save(Write("live/IMG_9.HEIC", exiftest::ReadBytes(work_.LiveStill("s.heic", "REAL-9"))));
  auto v = photos.Save(Write("live/IMG_9.MOV", exiftest::ReadBytes(work_.LiveMovie("m.mov", "REAL-9"))));
  ASSERT_TRUE(s && v);
  // The identifiers must have been read from the files before pairing can work, so a metadata
  // failure stops here instead of looking like a pairing failure.
  ASSERT_EQ(s->ContentIdentifier, "REAL-9");
  ASSERT_EQ(v->ContentIdentifier, "REAL-9");
  Add(*v);
  Add(*s);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{s->Id, v->Id, 1}}));
}

// Removal of one half of a pair (cleanInvalidPhoto's road for a row with an
// identifier).
TEST_F(UserPhotoServiceTest, RemovingTheStillOfAPairRevertsItToTheVideo) {
  entity::Photo s = Still("IMG_1.HEIC");
  entity::Photo v = Video("IMG_1.MOV");
  entity::UserPhoto pair = Add(s);
  Add(v);
  rec_->Settled();
  users().handleLivePhotoDelete({}, s);
  // The video moves from LiveVideoId back to PhotoId and IsLive falls to 0, so the user keeps a
  // plain video entry.
  EXPECT_EQ(Entries(), (std::vector<Entry>{{v.Id, 0, 0}}));
  EXPECT_FALSE(dao::PhotoDao.SelectById(s.Id));
  auto msgs = rec_->Settled();
  ASSERT_EQ(msgs.size(), 3u);
  // Settled keeps earlier messages, so index 2 follows the two creations. The update names the
  // removed still, although the entry now shows the video.
  EXPECT_EQ(msgs[2], Updated(kUser, s.Id, pair.Id));
}

TEST_F(UserPhotoServiceTest, RemovingTheVideoOfAPairKeepsTheStill) {
  entity::Photo s = InsertPhoto(kDir + "/t.jpg", "photo", "K", 5);
  entity::Photo v = InsertPhoto(kDir + "/t.mp4", "video", "K", 5);
  entity::UserPhoto pair = Add(s);
  Add(v);
  rec_->Settled();
  users().handleLivePhotoDelete({}, v);
  // LiveVideoId is cleared but IsLive stays 5, unlike a still of this kind that was never paired,
  // which has 0.
  EXPECT_EQ(Entries(), (std::vector<Entry>{{s.Id, 0, 5}}));
  EXPECT_FALSE(dao::PhotoDao.SelectById(v.Id));
  auto msgs = rec_->Settled();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2], Updated(kUser, s.Id, pair.Id));
}

TEST_F(UserPhotoServiceTest, RemovingTheStillHandsThePairToTheSmallestThenNewestOther) {
  entity::Photo s = Still("IMG_1.HEIC", "K", 100);
  entity::Photo v = Video("IMG_1.MOV");
  entity::UserPhoto pair = Add(s);
  Add(v);
  Still("IMG_1 big.HEIC", "K", 500);
  Still("IMG_1 old.HEIC", "K", 200, "2020:01:01 00:00:00");
  // Candidates are 500, 200 and 200 bytes. The smaller size rules out the first, then the 2024
  // date beats 2020. None of them is passed to Add, so they have photo rows but no entries or
  // messages.
  entity::Photo newer = Still("IMG_1 new.HEIC", "K", 200, "2024:01:01 00:00:00");
  rec_->Settled();
  users().handleLivePhotoDelete({}, s);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{newer.Id, v.Id, 1}}));
  EXPECT_FALSE(dao::PhotoDao.SelectById(s.Id));
  auto msgs = rec_->Settled();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2], Updated(kUser, s.Id, pair.Id));
}

TEST_F(UserPhotoServiceTest, RemovingAnUnpairedHalfDeletesItsEntryOrHandsItOver) {
  // Alone: the entry goes and is announced deleted.
  entity::Photo alone = Still("A.HEIC", "A");
  entity::UserPhoto up = Add(alone);
  rec_->Settled();
  users().handleLivePhotoDelete({}, alone);
  EXPECT_EQ(Count("user_photo"), 0);
  EXPECT_FALSE(dao::PhotoDao.SelectById(alone.Id));
  EXPECT_EQ(rec_->Settled().back(), Deleted(kUser, alone.Id, up.Id));

  // With another still of the pair: the entry shows that one instead of a
  // deleted row.
  entity::Photo first = Still("B.HEIC", "B");
  entity::UserPhoto kept = Add(first);
  entity::Photo second = Still("B (1).HEIC", "B", 300);
  // A second still joins the existing entry even though no video is present yet.
  EXPECT_EQ(Add(second).Id, kept.Id);
  users().handleLivePhotoDelete({}, first);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{second.Id, 0, 0}}));
}

TEST_F(UserPhotoServiceTest, AStaleHalfBlockingAnInsertIsRemovedAsHalfOfAPair) {
  entity::Photo s = Still("IMG_1.HEIC");
  entity::Photo v = Video("IMG_1.MOV");
  Add(s);
  Add(v);
  // Reaches the same outcome as calling handleLivePhotoDelete directly: the pair's entry survives
  // as the video and the still's photo row is gone.
  service::PhotoService::Instance().cleanInvalidPhoto(s);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{v.Id, 0, 0}}));
  EXPECT_FALSE(dao::PhotoDao.SelectById(s.Id));
}

TEST_F(UserPhotoServiceTest, AnExistingPhotoIsPairedAndTheDuplicateEntryMerged) {
  entity::Photo s = Still("IMG_1.HEIC");
  entity::Photo v = Video("IMG_1.MOV");
  // Entries made before the two were known to belong together.
  entity::UserPhoto still, video;
  still.PhotoId = s.Id;
  still.UserId = kUser;
  still.Description = "beach";
  still.IsCollect = 1;
  video.PhotoId = v.Id;
  video.UserId = kUser;
  video.Description = "sunset";
  // Writing through the DAO bypasses the service's pairing, which leaves two separate entries for
  // the halves. Create also fills in the Id that is compared below.
  dao::UserPhotoDao.Create({}, still);
  dao::UserPhotoDao.Create({}, video);
  users().handleNewLivePhotoByExistPhotoId({}, s.Id);
  auto rows = UserPhotos();
  ASSERT_EQ(rows.size(), 1u);
  // The call names the still, yet the video's entry survives and takes over the still as its
  // PhotoId.
  EXPECT_EQ(rows[0].Id, video.Id);
  EXPECT_EQ((Entry{rows[0].PhotoId, rows[0].LiveVideoId, rows[0].IsLive}), (Entry{s.Id, v.Id, 1}));
  EXPECT_EQ(rows[0].IsCollect, 1);
  // The surviving entry's text comes first, then a newline and the text of the entry merged into
  // it. The collect mark was set on the still's entry alone and carries over.
  EXPECT_EQ(rows[0].Description, "sunset\nbeach");
  // An id without a photo row leaves the entries as they are.
  users().handleNewLivePhotoByExistPhotoId({}, 999999);
  EXPECT_EQ(Count("user_photo"), 1);
}

}  // namespace
}  // namespace user_photo_service_test
