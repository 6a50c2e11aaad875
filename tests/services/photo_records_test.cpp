// The records of the file manager's copies against photo.db, the ExifTool
// pool, the thumbnail chain, the bus simulator's access rules (alice reaches
// every folder, bob only his home) and the test's private /vol1 and /vol2: a
// copied file for every user whose library folder holds it, a copied folder
// for its user, and the removal of the records of files that went away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/service/photo_records.h"
#include "core/service/photo_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubdb/common.h"
#include "services/photo_fixture.h"
#include "support/wait_until.h"

namespace photo_records_test {
namespace {

namespace fs = std::filesystem;
using events::PhotoChangeEventType;
using events::PhotoChangeMsg;

constexpr int64_t kAlice = 1;  // platform uid 1000, reaches every folder
constexpr int64_t kBob = 2;    // platform uid 1001, his home only
constexpr int64_t kCarol = 3;  // platform uid 1002
// The thumbnail sizes that must all exist, or all be missing, for one photo.
const std::vector<std::string> kSizes = {"m", "s", "xs", "xxs"};
// Created for each test and removed after it, together with whatever the test put below them.
const std::vector<std::string> kHomes = {"/vol1/1000", "/vol1/1001", "/vol2/1001"};

class PhotoRecordsTest : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    // The user constants above are row ids. They hold because the users are created in this order
    // in a fresh table.
    for (uint32_t uid : {1000u, 1001u, 1002u}) {
      entity::User user;
      user.NasUid = uid;
      ASSERT_TRUE(dao::UserDao.Create({}, user));
    }
    for (const std::string& dir : kHomes) fs::create_directories(dir);
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so the base class still gets to clean up after
    // a failed removal.
    std::error_code ec;
    for (const std::string& dir : kHomes) fs::remove_all(dir, ec);
    PhotoLifecycleTest::TearDown();
  }

  // The messages of `type` settled since `from` messages were seen.
  std::vector<PhotoChangeMsg> Sent(PhotoChangeEventType type, size_t from = 0) const {
    std::vector<PhotoChangeMsg> out;
    std::vector<PhotoChangeMsg> all = rec_->Settled();
    // `from` counts messages of all types, so a caller takes it from Settled().size() and not from
    // an earlier Sent().
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].EventType == type) out.push_back(all[i]);
    }
    return out;
  }
  // The user's entries by user id; the photo of `path` must exist.
  std::map<int64_t, entity::UserPhoto> EntriesOf(const std::string& path) const {
    std::map<int64_t, entity::UserPhoto> out;
    std::optional<entity::Photo> p = dao::PhotoDao.SelectByFilePath(path);
    EXPECT_TRUE(p.has_value()) << path;
    if (!p) return out;
    for (const entity::UserPhoto& up : dao::UserPhotoDao.ListByPhotoId(p->Id)) {
      // Each entry is read again by user and photo, and value() throws if that lookup finds
      // nothing. A user holds one place in the map.
      out[up.UserId] = dao::UserPhotoDao.SelectByUserIdPhotoId(up.UserId, p->Id).value();
    }
    return out;
  }
  void ExpectThumbnails(const entity::Photo& p, bool made) const {
    // HasThumbnail is 1 when thumbnails were made and -1 when they were not. The column and the
    // files must agree for all four sizes.
    EXPECT_EQ(Row(p.Id).HasThumbnail, made ? 1 : -1) << p.FilePath;
    for (const std::string& size : kSizes) EXPECT_EQ(fs::exists(Thumb(p.UUID, size)), made) << size;
  }
  // The copied folder walked for the user with that platform uid; the
  // step's status.
  hubmodel::Status Scan(int64_t userId, uint32_t nasUid, const std::string& dir) const {
    return records_.findNewPhotoByScanDir({}, userId, nasUid, dir);
  }

  service::PhotoRecords records_{service::PhotoService::Instance(), service::UserPhotoService::Instance()};
};

TEST_F(PhotoRecordsTest, ACopiedFileGetsOneRowAndAnEntryForEachUserWhoseFolderHoldsIt) {
  // Alice holds the path through two folders, bob through one; carol's
  // folder only shares the beginning of a name.
  AddFolder(kAlice, "/vol1/1001");
  AddFolder(kBob, "/vol1/1001/Pics");
  AddFolder(kAlice, "/vol1/1001/Pics");
  AddFolder(kCarol, "/vol1/1001/Pi");
  // A fixed time is set on the files, so the date expected in the entries can be worked out
  // beforehand in the storage format.
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1578000000));
  const std::string dated = sdatetime::FromTime(std::chrono::time_point_cast<std::chrono::milliseconds>(when)).Content;

  struct Case {
    const char* name;
    std::string path;
    bool picture;
    std::set<int64_t> users;
    int code;  // of the error, 0 for success
  };
  // Alice has two folders over a.jpg and must still get one entry. Carol's "/vol1/1001/Pi" is a
  // prefix of the path as text but not a parent folder of it, so she gets none.
  const std::vector<Case> cases = {
      {"in two users' folders", "/vol1/1001/Pics/a.jpg", true, {kAlice, kBob}, 0},
      {"outside every folder", "/vol1/media/b.jpg", true, {}, 0},
      {"a text file", "/vol1/1001/Pics/notes.txt", false, {}, 4012},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.picture ? PutJpeg(c.path) : Put(c.path, "plain text");
    fs::last_write_time(c.path, std::chrono::file_clock::from_sys(when));
    // Taken before the copy is handled, so the messages of earlier cases are not counted in this
    // one.
    const size_t before = rec_->Settled().size();

    hubmodel::Status st = records_.newPhotoByPath(c.path, false);
    if (c.code != 0) {
      ASSERT_FALSE(st);
      ASSERT_NE(st.error().Biz(), nullptr) << st.error().Text();
      EXPECT_EQ(st.error().Biz()->Code, c.code);
      // A file that is not a picture is refused with its business code and leaves neither a photo
      // row nor a message.
      EXPECT_FALSE(dao::PhotoDao.SelectByFilePath(c.path).has_value());
      EXPECT_TRUE(Sent(PhotoChangeEventType::kUserPhotoCreated, before).empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    const entity::Photo photo = dao::PhotoDao.SelectByFilePath(c.path).value();
    // A photo outside every folder still gets its row but no thumbnails. They are made only when
    // at least one user has the file.
    ExpectThumbnails(photo, !c.users.empty());
    std::map<int64_t, entity::UserPhoto> entries = EntriesOf(c.path);
    std::set<int64_t> users;
    // A multiset, because the same pair is expected twice and a set would hide a missing message.
    // For a.jpg two users give four messages, for b.jpg there are none.
    std::multiset<std::pair<int64_t, int64_t>> expected;
    for (const auto& [userId, up] : entries) {
      users.insert(userId);
      EXPECT_EQ(up.Source, "monitor");
      EXPECT_EQ(up.IsCollect, 0);
      EXPECT_EQ(up.DateTime, dated);
      // The creation's own message and the one of the copy.
      expected.insert({userId, up.Id});
      expected.insert({userId, up.Id});
    }
    EXPECT_EQ(users, c.users);
    std::multiset<std::pair<int64_t, int64_t>> created;
    for (const PhotoChangeMsg& m : Sent(PhotoChangeEventType::kUserPhotoCreated, before)) {
      EXPECT_EQ(m.PhotoId, photo.Id);
      created.insert({m.UserId, m.UserPhotoId});
    }
    EXPECT_EQ(created, expected);
  }
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{"/vol1/1001/Pics/a.jpg", "/vol1/media/b.jpg"}));
}

TEST_F(PhotoRecordsTest, ACopyOverAnIndexedFileRebuildsItsRecordOnlyWithOverwrite) {
  AddFolder(kBob, "/vol1/1001/Pics");
  const std::string path = PutJpeg("/vol1/1001/Pics/a.jpg");
  ASSERT_TRUE(records_.newPhotoByPath(path, false));
  const entity::Photo first = dao::PhotoDao.SelectByFilePath(path).value();
  const entity::UserPhoto firstEntry = EntriesOf(path).at(kBob);

  // The same path now holds a picture of another size, so the width tells later which content the
  // record was built from.
  PutJpeg(path, 80, 60);
  // Without overwrite the existing record is returned as it is, although the file below it has
  // changed.
  hubmodel::Result<entity::Photo> kept = records_.savePhoto(path, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Id, first.Id);
  EXPECT_EQ(kept->UUID, first.UUID);

  ASSERT_TRUE(records_.newPhotoByPath(path, true));
  // Photo ids may be used again; the uuid is new.
  const entity::Photo second = dao::PhotoDao.SelectByFilePath(path).value();
  EXPECT_NE(second.UUID, first.UUID);
  EXPECT_EQ(second.Width, 80);
  // Thumbnails are stored under the uuid, so those of the replaced record would be left behind
  // unless the rebuild removes them.
  for (const std::string& size : kSizes) EXPECT_FALSE(fs::exists(Thumb(first.UUID, size))) << size;
  ExpectThumbnails(second, true);
  // The entry is replaced along with the photo: the old entry id must be gone, and bob has a new
  // entry for the same path.
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(firstEntry.Id).has_value());
  EXPECT_EQ(EntriesOf(path).at(kBob).Source, "monitor");
  // The replaced record's messages go out in the background.
  ASSERT_TRUE(testproc::WaitUntil([&] { return !Sent(PhotoChangeEventType::kUserPhotoDeleted).empty(); }));
  const std::vector<PhotoChangeMsg> deleted = Sent(PhotoChangeEventType::kUserPhotoDeleted);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].UserPhotoId, firstEntry.Id);
  // One row in each table shows that the record was replaced and not added beside the old one.
  EXPECT_EQ(Count("photo"), 1);
  EXPECT_EQ(Count("user_photo"), 1);
}

TEST_F(PhotoRecordsTest, AVanishedCopyFailsAndTakesTheRecordsAtItsPathWithIt) {
  const std::string path = "/vol1/1001/Pics/gone.jpg";
  // The rows are inserted without files on disk, which is the state left when a copy disappears
  // before it is handled.
  const entity::Photo gone = InsertPhoto(path, "photo", "", 0);
  // This path starts with the whole of the vanished one, so a removal by prefix would wrongly take
  // it as well.
  const entity::Photo sibling = InsertPhoto("/vol1/1001/Pics/gone.jpgx", "photo", "", 0);
  const entity::UserPhoto entry = NewEntry(kBob, gone.Id);
  NewEntry(kBob, sibling.Id);

  hubmodel::Status st = records_.newPhotoByPath(path, false);
  ASSERT_FALSE(st);
  // The records are removed, and the caller still gets the original "does not exist" error.
  EXPECT_TRUE(fileutil::IsNotExist(st.error())) << st.error().Text();
  EXPECT_EQ(PhotoPaths(), std::vector<std::string>{sibling.FilePath});
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(entry.Id).has_value());
  EXPECT_EQ(Sent(PhotoChangeEventType::kUserPhotoDeleted),
            (std::vector<PhotoChangeMsg>{{PhotoChangeEventType::kUserPhotoDeleted, kBob, gone.Id, entry.Id, 0}}));
}

TEST_F(PhotoRecordsTest, ACopiedPhotoLibraryIndexesItsOriginalsWithTheirFavouritesAndNoneOfItsResources) {
  const std::string root = "/vol1/1001/Copied";
  const std::string lib = root + "/Trip.photoslibrary";
  PutJpeg(root + "/a.jpg");
  // A real picture, so it is the place inside the library that keeps it out of the index and not
  // its content.
  PutJpeg(lib + "/resources/derivatives/r.jpg");
  PutJpeg(lib + "/originals/A/IMG_1.jpg");
  PutJpeg(lib + "/originals/A/IMG_2.jpg");
  fs::create_directories(lib + "/database");
  // Needs the sqlite3 program on the machine. The table has just the columns needed to tie a
  // favourite to a file: directory A and name IMG_1.jpg stand for originals/A/IMG_1.jpg.
  ASSERT_EQ(0, std::system(("sqlite3 '" + lib + "/database/Photos.sqlite' \"CREATE TABLE ZASSET (Z_PK INTEGER "
                            "PRIMARY KEY, ZFAVORITE INTEGER, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR); INSERT INTO "
                            "ZASSET VALUES (1, 1, 'A', 'IMG_1.jpg'), (2, 0, 'A', 'IMG_2.jpg');\"")
                               .c_str()));

  ASSERT_TRUE(Scan(kBob, 1001, root));
  // The library's paths come first because a capital T sorts before a small a.
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{lib + "/originals/A/IMG_1.jpg", lib + "/originals/A/IMG_2.jpg",
                                                    root + "/a.jpg"}));
  const std::map<std::string, int64_t> favourite = {
      {root + "/a.jpg", 0}, {lib + "/originals/A/IMG_1.jpg", 1}, {lib + "/originals/A/IMG_2.jpg", 0}};
  for (const auto& [path, isCollect] : favourite) {
    SCOPED_TRACE(path);
    std::map<int64_t, entity::UserPhoto> entries = EntriesOf(path);
    ASSERT_EQ(entries.size(), 1u);
    // Entries from a walked folder have the source "folder", while a single copied file gives
    // "monitor".
    EXPECT_EQ(entries.at(kBob).Source, "folder");
    EXPECT_EQ(entries.at(kBob).IsCollect, isCollect);
    ExpectThumbnails(dao::PhotoDao.SelectByFilePath(path).value(), true);
  }
  EXPECT_EQ(Sent(PhotoChangeEventType::kUserPhotoCreated).size(), 6u) << "the creation's and the copy's, per file";
}

// The records below the copied folder of files it no longer holds go with
// every row on them; neighbours whose names a pattern would take stay.
TEST_F(PhotoRecordsTest, StaleRecordsUnderACopiedFolderGoWithTheirLinksAndNothingElseDoes) {
  // The underscore is chosen because in SQL LIKE it matches any one character. A pattern "T_1/%"
  // would also take Tx1/s.jpg, and a bare prefix "T_1" would take T_10/s.jpg.
  const std::string root = "/vol1/1001/T_1";
  const std::string keep = PutJpeg(root + "/keep.jpg");
  const entity::Photo gone = InsertPhoto(root + "/gone.jpg", "photo", "", 0);
  const entity::Photo goneVideo = InsertPhoto(root + "/sub/gone.mov", "video", "", 0);
  const entity::Photo outside = InsertPhoto("/vol1/media/still.heic", "photo", "", 0);
  for (const char* p : {"/vol1/1001/T_10/s.jpg", "/vol1/1001/Tx1/s.jpg"}) InsertPhoto(p, "photo", "", 0);
  const entity::UserPhoto aliceGone = NewEntry(kAlice, gone.Id);
  const entity::UserPhoto bobGone = NewEntry(kBob, gone.Id);
  // The video has no entry of its own, only the still outside showing it.
  const entity::UserPhoto paired = NewEntry(kAlice, outside.Id, goneVideo.Id);
  const std::string a = std::to_string(aliceGone.Id);
  // Hangs an album link, a tag link and a face task on alice's entry, so that a row left behind in
  // any of these tables is noticed.
  Sql("INSERT INTO album_user_photo (album_id, user_photo_id) VALUES (7, " + a + ");"
      "INSERT INTO user_tag (id, user_id, name) VALUES (3, 1, 'sea');"
      "INSERT INTO user_photo_tag (user_photo_id, tag_id) VALUES (" + a + ", 3);"
      "INSERT INTO face_task_log (user_photo_id, user_id) VALUES (" + a + ", 1);");

  // The walk is made for bob, but the vanished file's record goes as a whole, so alice's entry for
  // it must go too.
  ASSERT_TRUE(Scan(kBob, 1001, root));
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{keep, "/vol1/1001/T_10/s.jpg", "/vol1/1001/Tx1/s.jpg",
                                                    "/vol1/media/still.heic"}));
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(aliceGone.Id).has_value());
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(bobGone.Id).has_value());
  // The still keeps its entry and only loses the link to the removed video, which is set back to
  // 0.
  EXPECT_EQ(dao::UserPhotoDao.SelectById(paired.Id)->LiveVideoId, 0);
  EXPECT_EQ(Int("SELECT count(*) FROM album_user_photo"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM user_photo_tag"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM face_task_log"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM user_tag"), 1) << "the removal drops no tag";
  std::set<std::pair<int64_t, int64_t>> deleted;
  for (const PhotoChangeMsg& m : Sent(PhotoChangeEventType::kUserPhotoDeleted)) {
    // Only entries produce messages. The video had none, so both messages are about the photo that
    // went away.
    EXPECT_EQ(m.PhotoId, gone.Id);
    deleted.insert({m.UserId, m.UserPhotoId});
  }
  EXPECT_EQ(deleted, (std::set<std::pair<int64_t, int64_t>>{{kAlice, aliceGone.Id}, {kBob, bobGone.Id}}));
}

TEST_F(PhotoRecordsTest, WhatTheWalkDidNotSeeKeepsItsRecordsAndAFailedWalkRemovesNothing) {
  struct Case {
    const char* name;
    std::string root;
    std::function<void(const std::string&)> make;
    // Whether Scan is expected to succeed. It also decides the stale record: that may be removed
    // only after a walk that reached its end.
    bool walks;
    std::string undo = "";  // SQL that puts the database back
  };
  const std::vector<Case> cases = {
      {"a folder that is not there", "/vol1/1001/Absent", [](const std::string&) {}, false},
      {"an entry that cannot be examined", "/vol1/1001/Looped",
       [](const std::string& root) {
         fs::create_directories(root);
         // The link points to itself and cannot be resolved. The walk passes over it and goes on,
         // but knows nothing about what lies below.
         fs::create_symlink("loop", root + "/loop");
       },
       true},
      // The entries cannot be read: handling the file fails as a whole.
      {"a failure while handling a file", "/vol1/1001/Broken",
       [this](const std::string& root) {
         PutJpeg(root + "/a.jpg");
         Sql("ALTER TABLE user_photo RENAME TO user_photo_away");
       },
       false, "ALTER TABLE user_photo_away RENAME TO user_photo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither record has a file. The first lies below the entry that cannot be examined, the
    // second directly in the folder, so a finished walk may remove the second and must keep the
    // first.
    const entity::Photo old = InsertPhoto(c.root + "/loop/old.jpg", "photo", "", 0);
    const entity::Photo stale = InsertPhoto(c.root + "/stale.jpg", "photo", "", 0);
    c.make(c.root);
    hubmodel::Status st = Scan(kBob, 1001, c.root);
    // The table gets its name back before anything is checked, since the checks and the following
    // cases need a whole database.
    if (!c.undo.empty()) Sql(c.undo);
    EXPECT_EQ(static_cast<bool>(st), c.walks) << (st ? "" : st.error().Text());
    EXPECT_TRUE(dao::PhotoDao.SelectById(old.Id).has_value());
    EXPECT_EQ(dao::PhotoDao.SelectById(stale.Id).has_value(), !c.walks);
  }
  const std::string log = ErrorLog();
  // The log holds the quotes in escaped form, hence the backslashes here. "fila path" has to match
  // the logged text letter for letter, and user 2 is bob.
  for (const std::string& line :
       {std::string("Error Readlink path \\\"/vol1/1001/Absent\\\": lstat /vol1/1001/Absent: no such file"),
        std::string("filepath.Walk is fail err:stat /vol1/1001/Absent: no such file or directory userId:2"),
        std::string("scan folder error: "), std::string("fila path: /vol1/1001/Broken/a.jpg")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(PhotoRecordsTest, ALinkIntoAnotherUsersFolderIsIndexedOnlyForWhoMayReadIt) {
  const std::string root = "/vol1/1001/Copy";
  PutJpeg(root + "/own.jpg");
  PutJpeg(root + "/sub/s.jpg");
  PutJpeg("/vol1/1000/Private/p1.jpg");
  // One link leads to a folder of alice and one to a single file of hers. The third stays inside
  // bob's own folder and must be followed.
  fs::create_symlink("/vol1/1000/Private", root + "/peek");
  fs::create_symlink("/vol1/1000/Private/p1.jpg", root + "/p1.jpg");
  fs::create_symlink(root + "/sub/s.jpg", root + "/inner.jpg");
  // No such file exists in alice's folder. Bob's walk cannot know that, because it is turned away
  // at the link, so the record has to stay.
  InsertPhoto(root + "/peek/old.jpg", "photo", "", 0);

  ASSERT_TRUE(Scan(kBob, 1001, root));
  // Linked files are recorded under the link's path and not the target's, so inner.jpg and
  // sub/s.jpg are two records of one file.
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{root + "/inner.jpg", root + "/own.jpg", root + "/peek/old.jpg",
                                                    root + "/sub/s.jpg"}))
      << "nothing of alice's folder is indexed for bob, and the record below the refused link stays";

  // The same folder walked as alice: both links now open, which adds p1.jpg and peek/p1.jpg, and
  // old.jpg is found to be missing.
  ASSERT_TRUE(Scan(kAlice, 1000, root));
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{root + "/inner.jpg", root + "/own.jpg", root + "/p1.jpg",
                                                    root + "/peek/p1.jpg", root + "/sub/s.jpg"}))
      << "alice may read her folder; the old record she walked past goes";
}

TEST_F(PhotoRecordsTest, AFolderGivenThroughALinkKeepsItsPathWithOnlyTheLeadingPartReplaced) {
  const std::string real = "/vol2/1001/Real";
  PutJpeg(real + "/a.jpg");
  // The real folder's path occurs twice here. Replacing both would give
  // "/vol1/1001/Lnk/vol1/1001/Lnk/b.jpg"; with just the leading one replaced it is
  // "/vol1/1001/Lnk/vol2/1001/Real/b.jpg".
  PutJpeg(real + real + "/b.jpg");
  fs::create_symlink(real, "/vol1/1001/Lnk");
  const std::vector<std::string> expected = {"/vol1/1001/Lnk/a.jpg", "/vol1/1001/Lnk" + real + "/b.jpg"};

  ASSERT_TRUE(Scan(kBob, 1001, "/vol1/1001/Lnk"));
  EXPECT_EQ(PhotoPaths(), expected);
  ASSERT_TRUE(Scan(kBob, 1001, "/vol1/1001/Lnk"));
  EXPECT_EQ(PhotoPaths(), expected) << "a second walk meets the same records and removes none";
  // Two files and one user: the second walk adds no further entries either.
  EXPECT_EQ(Count("user_photo"), 2);
}

TEST_F(PhotoRecordsTest, RemovalByIdsAndByFolderTakesWholeComponentsAndSkipsNothingOfALiveVideo) {
  const entity::Photo a = InsertPhoto("/vol1/1001/D/a.jpg", "photo", "", 0);
  const entity::Photo below = InsertPhoto("/vol1/1001/D/x/b.jpg", "photo", "", 0);
  const entity::Photo sibling = InsertPhoto("/vol1/1001/Dx/c.jpg", "photo", "", 0);
  const entity::Photo video = InsertPhoto("/vol1/1001/V/v.mov", "video", "", 0);
  const entity::Photo still = InsertPhoto("/vol1/1001/S/s.heic", "photo", "", 0);
  const entity::UserPhoto aEntry = NewEntry(kBob, a.Id);
  // The third argument links the video to the still's entry as its live video. The video gets no
  // entry of its own.
  const entity::UserPhoto stillEntry = NewEntry(kBob, still.Id, video.Id);

  // Given without a closing slash. Everything below D goes at any depth, while "/vol1/1001/Dx" is
  // a different folder and stays.
  records_.deleteByPhotoDir("/vol1/1001/D");
  EXPECT_FALSE(dao::PhotoDao.SelectById(a.Id).has_value());
  EXPECT_FALSE(dao::PhotoDao.SelectById(below.Id).has_value());
  EXPECT_TRUE(dao::PhotoDao.SelectById(sibling.Id).has_value());
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(aEntry.Id).has_value());

  const int64_t ids[] = {video.Id};
  records_.deleteByPhotoIds(ids);
  EXPECT_FALSE(dao::PhotoDao.SelectById(video.Id).has_value());
  EXPECT_EQ(dao::UserPhotoDao.SelectById(stillEntry.Id)->LiveVideoId, 0)
      << "a video without entries of its own still loses the links to it";
  // Of the three removed photos only a.jpg had an entry, so there is one message. Clearing the
  // still's video link does not count as a deletion.
  EXPECT_EQ(Sent(PhotoChangeEventType::kUserPhotoDeleted),
            (std::vector<PhotoChangeMsg>{{PhotoChangeEventType::kUserPhotoDeleted, kBob, a.Id, aEntry.Id, 0}}));
}

}  // namespace
}  // namespace photo_records_test
