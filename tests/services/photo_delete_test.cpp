// Taking photos out of the library against photo.db, the thumbnail chain,
// the bus simulator's access rules (alice, uid 1000, may write every folder;
// bob, uid 1001, only his home) and the test's private /vol1: what each of
// the three removals takes, the order of its locks, and the user's permanent
// removal of entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/locks/locks.h"
#include "core/manager/user_manager.h"
#include "core/service/photo_delete.h"
#include "core/service/photo_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_photo.h"
#include "hubdb/common.h"
#include "services/photo_fixture.h"
#include "support/wait_until.h"

namespace photo_delete_test {
namespace {

namespace fs = std::filesystem;
using events::PhotoChangeEventType;
using events::PhotoChangeMsg;

// Library user ids, not system uids: they match the order in which SetUp creates the rows, uid
// 1000 first and uid 1001 second.
constexpr int64_t kAlice = 1;
constexpr int64_t kBob = 2;
constexpr PhotoChangeEventType kDeleted = PhotoChangeEventType::kUserPhotoDeleted;
const std::vector<std::string> kSizes = {"m", "s", "xs", "xxs"};

// Sets up two library users and offers helpers that build photos, entries and their links, then
// tell what a removal left behind.
class PhotoDeleteTest : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    // The user manager is one instance shared by all tests, so it is reset before the new users
    // are created and again in TearDown.
    manager::UserManager::Instance().ResetForTest();
    for (uint32_t uid : {1000u, 1001u}) {
      entity::User user;
      user.NasUid = uid;
      ASSERT_TRUE(dao::UserDao.Create({}, user));
    }
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all("/vol1/1000", ec);
    manager::UserManager::Instance().ResetForTest();
    PhotoLifecycleTest::TearDown();
  }

  // A picture at `path` with its row and thumbnails.
  entity::Photo Indexed(const std::string& path) {
    PutJpeg(path);
    hubmodel::Result<entity::Photo> p = service::PhotoService::Instance().Save(path);
    EXPECT_TRUE(p) << p.error().Text();
    service::PhotoService::Instance().GenerateThumbnail(p->Id);
    // The row is read again after the thumbnails were made, so callers compare against what the
    // database holds now.
    return Row(p->Id);
  }
  // A row for a file with these bytes (no picture needed).
  entity::Photo Stored(const std::string& path, const std::string& category, const std::string& identifier) {
    Put(path, "bytes");
    return InsertPhoto(path, category, identifier, identifier.empty() ? 0 : 1);
  }
  // The entry's album and tag links, and a tag of its user on nothing else.
  void Linked(const entity::UserPhoto& up) const {
    const std::string id = std::to_string(up.Id);
    // The tag id is derived from the entry id, so every entry gets its own tag: entry 2 owns tag
    // 102, named t102. LinksOf uses the same sum to find it.
    const std::string tag = std::to_string(100 + up.Id);
    // Adds four rows for the entry, one in each table, which is why LinksOf gives 4 while nothing
    // has been removed.
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
        "INSERT INTO album_user_photo (album_id, user_photo_id) VALUES (7, " + id + ");"
        "INSERT INTO user_tag (id, user_id, name) VALUES (" + tag + ", " + std::to_string(up.UserId) + ", 't" + tag +
        "');"
        "INSERT INTO user_photo_tag (user_photo_id, tag_id) VALUES (" + id + ", " + tag + ");"
        "INSERT INTO face_task_log (user_photo_id, user_id) VALUES (" + id + ", " + std::to_string(up.UserId) + ");"));
  }
  int64_t LinksOf(const entity::UserPhoto& up) const {
    const std::string id = std::to_string(up.Id);
    // Adds up the four tables, so 0 means every link is gone, the tag that no other entry used
    // included.
    return Int("SELECT (SELECT count(*) FROM album_user_photo WHERE user_photo_id = " + id +
               ") + (SELECT count(*) FROM user_photo_tag WHERE user_photo_id = " + id +
               ") + (SELECT count(*) FROM face_task_log WHERE user_photo_id = " + id +
               ") + (SELECT count(*) FROM user_tag WHERE id = " + std::to_string(100 + up.Id) + ")");
  }
  bool Exists(const entity::UserPhoto& up) const { return dao::UserPhotoDao.SelectById(up.Id).has_value(); }
  bool Exists(const entity::Photo& p) const { return dao::PhotoDao.SelectById(p.Id).has_value(); }
  bool HasThumbs(const entity::Photo& p) const {
    for (const std::string& size : kSizes) {
      // One missing size is enough for false, so a false result does not prove that all thumbnails
      // were removed.
      if (!fs::exists(Thumb(p.UUID, size))) return false;
    }
    return true;
  }
  // The index counts recorded messages of every type, not only deletions, so callers take it from
  // the size of the full list.
  std::vector<PhotoChangeMsg> Deleted(size_t from = 0) const {
    std::vector<PhotoChangeMsg> out;
    std::vector<PhotoChangeMsg> all = rec_->Settled();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].EventType == kDeleted) out.push_back(all[i]);
    }
    return out;
  }
  static PhotoChangeMsg Msg(const entity::UserPhoto& up, int64_t photoId) {
    // A deletion names the entry's owner, who need not be the user that asked for the removal.
    return {kDeleted, up.UserId, photoId, up.Id, 0};
  }

  // Uses the same shared instances as the helpers, so it sees the users and entries created
  // through them.
  service::PhotoDeleteService deleter_{service::UserPhotoService::Instance(), manager::UserManager::Instance()};
};

TEST_F(PhotoDeleteTest, AUserWhoMayNotWriteTheFileLosesOnlyTheirOwnEntry) {
  struct Case {
    const char* name;
    int64_t userId;
    uint32_t nasUid;
    bool writes;
  };
  for (const Case& c : {Case{"bob may not write alice's file", kBob, 1001, false},
                        Case{"alice may write it", kAlice, 1000, true}}) {
    SCOPED_TRACE(c.name);
    // The caller's id is part of the file name, so each case works on its own photo.
    const entity::Photo photo = Indexed("/vol1/1000/Pics/" + std::to_string(c.userId) + ".jpg");
    ASSERT_TRUE(HasThumbs(photo));
    const entity::UserPhoto alices = NewEntry(kAlice, photo.Id);
    const entity::UserPhoto bobs = NewEntry(kBob, photo.Id);
    Linked(alices);
    Linked(bobs);
    // The checks are written for the caller and the other user, so one body serves both cases.
    const entity::UserPhoto& callers = c.userId == kAlice ? alices : bobs;
    const entity::UserPhoto& others = c.userId == kAlice ? bobs : alices;
    // Taken just before the removal, so the second case does not count the first one's deletions.
    const size_t before = rec_->Settled().size();

    deleter_.deletePhoto(c.userId, c.nasUid, false, photo);

    EXPECT_FALSE(Exists(callers));
    EXPECT_EQ(LinksOf(callers), 0);
    // Write access decides how far the removal goes: with it the other user's entry, the file, the
    // thumbnails and the row all go, without it all of them stay.
    EXPECT_EQ(Exists(others), !c.writes);
    // Without write access the other entry keeps all four rows that Linked added.
    EXPECT_EQ(LinksOf(others), c.writes ? 0 : 4);
    EXPECT_EQ(fs::exists(photo.FilePath), !c.writes);
    EXPECT_EQ(HasThumbs(photo), !c.writes);
    EXPECT_EQ(Exists(photo), !c.writes);
    std::vector<PhotoChangeMsg> expected = {Msg(callers, photo.Id)};
    // With write access every owner is told, in the order the entries were created.
    if (c.writes) expected = {Msg(alices, photo.Id), Msg(bobs, photo.Id)};
    EXPECT_EQ(Deleted(before), expected);
  }
}

TEST_F(PhotoDeleteTest, ALivePhotoGoesStillFirstThenItsVideoWithTheEntriesShowingIt) {
  // All three files share one identifier, so they belong to the same live photo: two stills and
  // one video.
  const entity::Photo still = Stored("/vol1/1000/Live/IMG_1.heic", "photo", "L-1");
  const entity::Photo video = Stored("/vol1/1000/Live/IMG_1.mov", "video", "L-1");
  const entity::Photo otherStill = Stored("/vol1/1000/Live/IMG_1b.heic", "photo", "L-1");
  const entity::UserPhoto alices = NewEntry(kAlice, still.Id, video.Id);
  // Bob's entry shows the same video with a different still, so it depends on the video but not on
  // the still that is removed first.
  const entity::UserPhoto bobs = NewEntry(kBob, otherStill.Id, video.Id);

  // The flag is false for the still and true for the video below. It decides whether entries are
  // found by their photo or by their live video.
  deleter_.deletePhoto(kAlice, 1000, false, still);
  EXPECT_FALSE(Exists(alices));
  EXPECT_FALSE(Exists(still));
  EXPECT_FALSE(fs::exists(still.FilePath));
  EXPECT_TRUE(Exists(video));
  EXPECT_TRUE(Exists(bobs)) << "the still's call leaves the entries that only show the video";

  deleter_.deletePhoto(kAlice, 1000, true, video);
  EXPECT_FALSE(Exists(bobs));
  EXPECT_FALSE(Exists(video));
  EXPECT_FALSE(fs::exists(video.FilePath));
  // Removing the video takes bob's entry but not the still it pointed to, whose row stays.
  EXPECT_TRUE(Exists(otherStill));
  // Bob's message carries the id of his own still, not the id of the video whose removal caused
  // it.
  EXPECT_EQ(Deleted(), (std::vector<PhotoChangeMsg>{Msg(alices, still.Id), Msg(bobs, otherStill.Id)}));
  // Every lock taken on the way was given back and its table entry removed.
  EXPECT_EQ(locks::TableSizeForTest(), 0u);
}

// A removal blocked on the photo's lock holds no live-photo lock yet: the
// order every other road takes them in.
TEST_F(PhotoDeleteTest, EveryRemovalTakesThePhotoLockBeforeTheLivePhotoLock) {
  struct Case {
    const char* name;
    std::function<void(const entity::Photo&)> remove;
  };
  // The three removals share the same two locks, so each is run through the same check.
  const std::vector<Case> cases = {
      {"deletePhoto", [this](const entity::Photo& p) { deleter_.deletePhoto(kAlice, 1000, false, p); }},
      {"systemDeletePhoto", [this](const entity::Photo& p) { deleter_.systemDeletePhoto(false, p); }},
      {"deletePhotoDBByPath", [this](const entity::Photo& p) { deleter_.deletePhotoDBByPath(p.FilePath); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh identifier per case keeps the lock counts of one removal apart from those of the
    // next.
    const std::string identifier = "order-" + std::to_string(++n);
    const entity::Photo photo = Stored("/vol1/1000/Order/" + identifier + ".heic", "photo", identifier);
    const std::string photoKey = "photo:" + std::to_string(photo.Id);
    // Held in an optional, so the lock can be released in the middle of the test.
    std::optional<locks::Guard> held(locks::PhotoLock(photo.Id));
    std::thread remover([&] { c.remove(photo); });
    // The test's handle and the remover's waiting one.
    ASSERT_TRUE(testproc::WaitUntil([&] { return locks::RefCountForTest(photoKey) == 2; }));
    {
      locks::Lock live = locks::LivePhotoLock(identifier);
      // The try succeeds only if the remover does not hold this lock. A removal that took it first
      // would make it fail.
      EXPECT_TRUE(live.TryLock()) << "the live-photo lock was taken before the photo lock";
      // Released at once, because the remover needs this lock as soon as it gets past the photo
      // lock.
      live.UnLock();
    }
    // Has to come before the join, since the remover cannot finish while the test holds the photo
    // lock.
    held.reset();
    remover.join();
    EXPECT_FALSE(Exists(photo));
    // Both counts return to 0, so neither the test nor the remover leaves a handle behind.
    EXPECT_EQ(locks::RefCountForTest(photoKey), 0);
    EXPECT_EQ(locks::RefCountForTest("contentIdentifier:" + identifier), 0);
  }
}

TEST_F(PhotoDeleteTest, TheSystemRemovalTakesEveryUsersEntriesAndTheFile) {
  struct Case {
    const char* name;
    std::vector<int64_t> users;
  };
  // The case without users shows that the file, thumbnails and row are removed even when there is
  // no entry to start from.
  for (const Case& c : {Case{"a photo no user has", {}}, Case{"a photo of two users", {kAlice, kBob}}}) {
    SCOPED_TRACE(c.name);
    const entity::Photo photo = Indexed("/vol1/1000/Sys/" + std::to_string(c.users.size()) + ".jpg");
    std::vector<PhotoChangeMsg> expected;
    std::vector<entity::UserPhoto> entries;
    for (int64_t user : c.users) {
      entries.push_back(NewEntry(user, photo.Id));
      Linked(entries.back());
      expected.push_back(Msg(entries.back(), photo.Id));
    }
    const size_t before = rec_->Settled().size();

    // No user id is passed, so no one's write access limits this removal.
    deleter_.systemDeletePhoto(false, photo);

    for (const entity::UserPhoto& up : entries) {
      EXPECT_FALSE(Exists(up));
      EXPECT_EQ(LinksOf(up), 0);
    }
    EXPECT_FALSE(fs::exists(photo.FilePath));
    EXPECT_FALSE(HasThumbs(photo));
    EXPECT_FALSE(Exists(photo));
    // One deletion per entry, in creation order, and for the photo without users no message at
    // all.
    EXPECT_EQ(Deleted(before), expected);
  }
}

TEST_F(PhotoDeleteTest, TheRecordOfAReplacedFileGoesAndTheFileStays) {
  const entity::Photo photo = Indexed("/vol1/1000/Moved/a.jpg");
  const entity::Photo other = Indexed("/vol1/1000/Moved/b.jpg");
  const entity::UserPhoto alices = NewEntry(kAlice, photo.Id);
  const entity::UserPhoto bobs = NewEntry(kBob, photo.Id);
  // Both bin rows belong to the same user, so the later check shows that they are removed by photo
  // and not by user.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
      "INSERT INTO recycle_bin (user_id, user_photo_id, photo_id) VALUES (1, 90, " + std::to_string(photo.Id) +
      "), (1, 91, " + std::to_string(other.Id) + ");"));

  // A path without a row is not an error and must leave all three tables as they were.
  deleter_.deletePhotoDBByPath("/vol1/1000/Moved/none.jpg");
  EXPECT_EQ(Count("photo"), 2);
  EXPECT_EQ(Count("user_photo"), 2);
  EXPECT_EQ(Count("recycle_bin"), 2);

  deleter_.deletePhotoDBByPath(photo.FilePath);
  // This removal clears only the records and the thumbnails. The file at that path must survive.
  EXPECT_TRUE(fs::exists(photo.FilePath));
  EXPECT_FALSE(HasThumbs(photo));
  EXPECT_FALSE(Exists(photo));
  EXPECT_FALSE(Exists(alices));
  EXPECT_FALSE(Exists(bobs));
  EXPECT_EQ(Int("SELECT count(*) FROM recycle_bin WHERE photo_id = " + std::to_string(photo.Id)), 0);
  // The other photo's bin row is the one left.
  EXPECT_EQ(Count("recycle_bin"), 1);
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(HasThumbs(other));
  EXPECT_EQ(Deleted(), (std::vector<PhotoChangeMsg>{Msg(alices, photo.Id), Msg(bobs, photo.Id)}));
}

TEST_F(PhotoDeleteTest, BatchRemoveRefusesOthersAndASingleUnknownIdAndChangesNothing) {
  const entity::Photo photo = Indexed("/vol1/1000/Batch/a.jpg");
  const entity::UserPhoto alices = NewEntry(kAlice, photo.Id);
  const entity::UserPhoto bobs = NewEntry(kBob, photo.Id);
  // An entry of a library user whose row is gone.
  const entity::UserPhoto orphans = NewEntry(3, photo.Id);
  struct Case {
    const char* name;
    int64_t userId;
    std::vector<int64_t> ids;
    int code;  // 0: success
    const char* message;
  };
  // One foreign id refuses the whole batch, the caller's own entry included. An unknown id counts
  // as not found only when it is the single id given: two unknown ids succeed.
  const std::vector<Case> cases = {
      {"another user's entry", kAlice, {bobs.Id}, 403, "forbidden"},
      {"own and another's", kAlice, {alices.Id, bobs.Id}, 403, "forbidden"},
      {"one unknown id", kAlice, {99999}, 404, "not found"},
      {"several unknown ids", kAlice, {99998, 99999}, 0, ""},
      {"a user without a row", 3, {orphans.Id}, 4035, "nas user not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hubmodel::Status st = deleter_.BatchRemove(c.userId, c.ids);
    if (c.code == 0) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      // Stops the test here if the error has no business part, because the next lines read through
      // this pointer.
      ASSERT_NE(st.error().Biz(), nullptr) << st.error().Text();
      EXPECT_EQ(st.error().Biz()->Code, c.code);
      EXPECT_EQ(st.error().Biz()->Message, c.message);
    }
    // Checked after every case, so a refused batch that had already removed something would be
    // caught at once.
    EXPECT_TRUE(Exists(orphans));
    EXPECT_TRUE(Exists(alices));
    EXPECT_TRUE(Exists(bobs));
    EXPECT_TRUE(Exists(photo));
    EXPECT_TRUE(fs::exists(photo.FilePath));
  }
  // No case may announce a deletion, not even the one that succeeds with unknown ids.
  EXPECT_TRUE(Deleted().empty());
}

TEST_F(PhotoDeleteTest, BatchRemoveDeletesThePhotosAndLiveVideosOfTheEntriesForGood) {
  const entity::Photo still = Stored("/vol1/1000/Batch/IMG_2.heic", "photo", "B-2");
  const entity::Photo video = Stored("/vol1/1000/Batch/IMG_2.mov", "video", "B-2");
  const entity::Photo plain = Indexed("/vol1/1000/Batch/c.jpg");
  // The live pair has one entry, the plain photo has two, and only alice's is named in the batch.
  const entity::UserPhoto pair = NewEntry(kAlice, still.Id, video.Id);
  const entity::UserPhoto single = NewEntry(kAlice, plain.Id);
  const entity::UserPhoto bobsPlain = NewEntry(kBob, plain.Id);
  Linked(single);

  // The unknown id is accepted because it is not alone. It has nothing to remove but still gets
  // its own message.
  const std::vector<int64_t> ids = {pair.Id, single.Id, 99999};
  ASSERT_TRUE(deleter_.BatchRemove(kAlice, ids));
  for (const entity::Photo& p : {still, video, plain}) {
    SCOPED_TRACE(p.FilePath);
    EXPECT_FALSE(Exists(p));
    EXPECT_FALSE(fs::exists(p.FilePath));
  }
  EXPECT_FALSE(Exists(pair));
  EXPECT_FALSE(Exists(single));
  EXPECT_FALSE(Exists(bobsPlain)) << "alice may write the file: every user's entry goes";
  EXPECT_EQ(LinksOf(single), 0);
  // deletePhoto's messages, then one more per id given.
  std::vector<PhotoChangeMsg> sent = Deleted();
  // These messages carry photo id 0 and follow the order of the ids given, the unknown one
  // included.
  const std::vector<PhotoChangeMsg> tail = {
      {kDeleted, kAlice, 0, pair.Id, 0}, {kDeleted, kAlice, 0, single.Id, 0}, {kDeleted, kAlice, 0, 99999, 0}};
  // Three entries removed plus three ids given makes six. Stopping on a mismatch also protects the
  // iterator arithmetic below.
  ASSERT_EQ(sent.size(), 3u + tail.size());
  EXPECT_EQ(std::vector<PhotoChangeMsg>(sent.begin() + 3, sent.end()), tail);
  // Compared as a set, because the order in which the photos are removed is not part of the check.
  // Three distinct pairs also rule out a repeated message.
  const std::set<std::pair<int64_t, int64_t>> first = {{kAlice, pair.Id}, {kAlice, single.Id}, {kBob, bobsPlain.Id}};
  std::set<std::pair<int64_t, int64_t>> got;
  for (size_t i = 0; i < 3; ++i) got.insert({sent[i].UserId, sent[i].UserPhotoId});
  EXPECT_EQ(got, first);
}

}  // namespace
}  // namespace photo_delete_test
