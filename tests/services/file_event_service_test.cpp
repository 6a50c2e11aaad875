// The file-event services against photo.db, the ExifTool pool, the thumbnail
// chain with the simulated image service and real files on the test's
// private /vol1: what each path event makes of the library, the directory
// pager, the existence checks and the lock order of a re-read.
#include "core/service/file_event_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/locks/locks.h"
#include "core/media_platform.h"
#include "core/mq/events/photo_change.h"
#include "core/service/photo_dirs.h"
#include "core/service/photo_service.h"
#include "core/service/recycle_bin_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_folder_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/entity/recycle_bin.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "services/photo_fixture.h"
#include "support/bus_sim.h"
#include "support/child_process.h"
#include "support/wait_until.h"

namespace file_event_service_test {
namespace {

namespace fs = std::filesystem;
using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using service::DirPhotoScanner;
using service::FileEventService;
using service::PhotoFileEventService;

// The ids follow insertion order: they hold only because SetUp creates uid 1000 first and uid 1001
// second.
constexpr int64_t kAlice = 1;  // platform uid 1000
constexpr int64_t kBob = 2;    // platform uid 1001
// Names of the thumbnail sizes. HasThumbs wants a file for each of them, while AnyThumb is
// satisfied by one, so a false AnyThumb proves that no size was left behind.
const std::vector<std::string> kSizes = {"m", "s", "xs", "xxs"};
// Created before a test and removed with their whole content after it. A test that puts files
// outside these three trees would leave them for the next test.
const char* const kHomes[] = {"/vol1/1000", "/vol1/1001", "/vol1/shared"};

// Builds the message a test expects. The source defaults to 0, so comparing whole messages also
// checks that created and deleted messages carry source 0.
PhotoChangeMsg Msg(PhotoChangeEventType type, int64_t user, int64_t photo, int64_t up, int64_t source = 0) {
  return {type, user, photo, up, source};
}

// Polls `done` until it holds or a generous limit passes.
bool Eventually(const std::function<bool()>& done) { return testproc::WaitUntil(done, std::chrono::seconds(30)); }

// Fixture that joins the real services to two users and their directories. Tests send path events
// through events_, or call photoEvents_ directly to skip the path handling, then look at the
// tables, the thumbnails, the logs and the messages recorded since a mark.
class FileEventTest : public phototest::PhotoLifecycleTest {
 protected:
  // The base set-up comes first because the user rows need its database. The folder service must
  // exist before events_, which is built on it.
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    for (uint32_t uid : {1000u, 1001u}) {
      entity::User user;
      user.NasUid = uid;
      ASSERT_TRUE(dao::UserDao.Create({}, user));
    }
    for (const char* dir : kHomes) fs::create_directories(dir);
    folders_ = std::make_unique<service::UserFolderService>(service::PhotoService::Instance(),
                                                            service::UserPhotoService::Instance(), panel_);
    // Built on the same photoEvents_ and signal_ the tests use directly, so a folder change made
    // through events_ can be seen in signal_.
    events_ = std::make_unique<FileEventService>(photoEvents_, *folders_, signal_);
  }
  // Undoes SetUp backwards: events_ goes before the folder service it was given, and the base
  // fixture is torn down last. The error_code form of remove_all keeps a failed removal from
  // throwing here.
  void TearDown() override {
    events_.reset();
    folders_.reset();
    std::error_code ec;
    for (const char* dir : kHomes) fs::remove_all(dir, ec);
    PhotoLifecycleTest::TearDown();
  }

  // An empty optional means that no row has this path; the tests use it to tell a file never
  // brought in from one that was.
  std::optional<entity::Photo> PhotoAt(const std::string& path) const { return dao::PhotoDao.SelectByFilePath(path); }
  std::vector<entity::UserPhoto> EntriesOf(int64_t photoId) const { return dao::UserPhotoDao.ListByPhotoId(photoId); }
  static bool HasThumbs(const std::string& uuid) {
    return std::all_of(kSizes.begin(), kSizes.end(), [&](const std::string& s) { return fs::exists(Thumb(uuid, s)); });
  }
  static bool AnyThumb(const std::string& uuid) {
    return std::any_of(kSizes.begin(), kSizes.end(), [&](const std::string& s) { return fs::exists(Thumb(uuid, s)); });
  }
  // The messages sent from now on, once handled.
  size_t Mark() const { return rec_->Settled().size(); }
  // Skips the messages recorded before the mark: with 5 settled messages and a mark of 3, the last
  // 2 are returned. Capping the mark at the size gives an empty list instead of an iterator past
  // the end.
  std::vector<PhotoChangeMsg> SentSince(size_t mark) const {
    std::vector<PhotoChangeMsg> all = rec_->Settled();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }
  // Matches on type and user alone and ignores the photo, entry and source, for tests where the
  // new ids do not matter.
  static size_t CountOf(const std::vector<PhotoChangeMsg>& msgs, PhotoChangeEventType type, int64_t user) {
    return std::count_if(msgs.begin(), msgs.end(),
                         [&](const PhotoChangeMsg& m) { return m.EventType == type && m.UserId == user; });
  }
  // A file brought in by a close-write event; its row.
  entity::Photo BringIn(const std::string& path) {
    events_->OnFileCloseWrite(path);
    std::optional<entity::Photo> row = PhotoAt(path);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. On failure
    // the caller goes on with a default row and the test is already marked as failed.
    EXPECT_TRUE(row.has_value()) << path;
    return row.value_or(entity::Photo{});
  }
  void SetModTime(const std::string& path, int64_t unixSeconds) {
    // The file clock may count from another epoch than the system clock, so the Unix seconds go
    // through from_sys instead of being used as a raw count.
    fs::last_write_time(path,
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unixSeconds))));
  }
  // Adds a bin row whose recover_info is the entry serialized as JSON. The user_photo row is left
  // alone, so a test that wants the entry to live only in the bin must delete it afterwards.
  std::string Bin(int64_t userId, const entity::UserPhoto& up, int64_t liveVideoId = 0) {
    entity::RecycleBinData data;
    // The entry is wrapped in RecycleBinData before it is serialized, so the snapshot has the
    // layout of that type and not of a bare entry.
    data.UserPhoto = up;
    nlohmann::json j = data;
    std::string snapshot = j.dump();
    Sql("INSERT INTO recycle_bin (user_id, user_photo_id, photo_id, live_video_id, recover_info) VALUES (" +
        std::to_string(userId) + ", " + std::to_string(up.Id) + ", " + std::to_string(up.PhotoId) + ", " +
        std::to_string(liveVideoId) + ", '" + snapshot + "')");
    return snapshot;
  }

  // Members are destroyed in reverse order of declaration. events_ stands last, after the objects
  // it is built on, and so would go first even without the reset in TearDown.
  service::TaskPanelService panel_;
  std::unique_ptr<service::UserFolderService> folders_;
  service::FolderChangeSignal signal_;
  PhotoFileEventService photoEvents_{service::PhotoService::Instance(), service::UserPhotoService::Instance()};
  std::unique_ptr<FileEventService> events_;
};

// ---- the new-file road ----

TEST_F(FileEventTest, ANewFileInAFolderOfTwoUsersGivesOneRowTwoEntriesAndTwoCreatedMessagesEach) {
  // Both users hold the same folder, so the file is shared: one photo row, and one user photo for
  // each of them.
  AddFolder(kAlice, "/vol1/shared");
  AddFolder(kBob, "/vol1/shared");
  const std::string path = PutJpeg("/vol1/shared/a.jpg");
  // Taken after the file is written and before the event, so the count of 4 at the end covers only
  // what the event sent.
  const size_t mark = Mark();
  const entity::Photo row = BringIn(path);

  EXPECT_EQ(Count("photo"), 1);
  EXPECT_EQ(Row(row.Id).HasThumbnail, 1);
  EXPECT_TRUE(HasThumbs(row.UUID));
  std::vector<entity::UserPhoto> entries = EntriesOf(row.Id);
  ASSERT_EQ(entries.size(), 2u);
  for (const entity::UserPhoto& up : entries) {
    EXPECT_EQ(up.Source, "monitor");
    // The whole message is compared, so both copies must name this user's own entry. Two entries
    // with two copies each make the 4 messages checked below, which leaves no room for any other
    // message.
    const PhotoChangeMsg created = Msg(PhotoChangeEventType::kUserPhotoCreated, up.UserId, row.Id, up.Id);
    const std::vector<PhotoChangeMsg> sent = SentSince(mark);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), created), 2) << "user " << up.UserId;
  }
  EXPECT_EQ(SentSince(mark).size(), 4u);
}

// Table of folder set-ups and one file each; the outcome is read from the number of user photos
// and photo rows.
TEST_F(FileEventTest, WhichFoldersTakeAFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> folders;
    std::string file;
    size_t entries;  // user photos made; 0 also means no photo row
  };
  // The nested case guards against one entry per matching folder, since both folders cover the
  // file but belong to one user. In the second case "/vol1/1000/Pic" is a prefix of the path as
  // text, but "Pictures" is another directory, so a plain prefix test would wrongly take the file.
  const std::vector<Case> cases = {
      {"nested folders of one user",
       {{kAlice, "/vol1/1000/P"}, {kAlice, "/vol1/1000/P/sub"}},
       "/vol1/1000/P/sub/a.jpg",
       1},
      {"a folder name that only starts the path", {{kAlice, "/vol1/1000/Pic"}}, "/vol1/1000/Pictures/a.jpg", 0},
      {"no folder at all", {}, "/vol1/1000/Loose/a.jpg", 0},
      {"one user's folder of two", {{kAlice, "/vol1/1000/Q"}, {kBob, "/vol1/1001/Q"}}, "/vol1/1001/Q/a.jpg", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are of whole tables, and a folder left from an earlier case could take the
    // next file, so each case starts with these three tables empty.
    Sql("DELETE FROM user_folder; DELETE FROM user_photo; DELETE FROM photo;");
    for (const auto& [user, folder] : c.folders) {
      fs::create_directories(folder);
      AddFolder(user, folder);
    }
    PutJpeg(c.file);
    events_->OnFileCloseWrite(c.file);
    EXPECT_EQ(Count("user_photo"), static_cast<int64_t>(c.entries));
    EXPECT_EQ(Count("photo"), c.entries == 0 ? 0 : 1) << "a file no library holds gets no row";
  }
}

// Repeats the close-write without touching the file. The same UUID shows that the row was not
// replaced, and the empty message list shows that clients are not told of a change that did not
// happen.
TEST_F(FileEventTest, AnUnchangedFileIsNotTouchedAgain) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  const std::string path = PutJpeg("/vol1/1000/Photos/a.jpg");
  const entity::Photo row = BringIn(path);
  const size_t mark = Mark();
  events_->OnFileCloseWrite(path);
  const entity::Photo again = Row(row.Id);
  EXPECT_EQ(again.ModTime, row.ModTime);
  EXPECT_EQ(again.UUID, row.UUID);
  EXPECT_EQ(Count("user_photo"), 1);
  EXPECT_TRUE(SentSince(mark).empty());
}

TEST_F(FileEventTest, ATouchedFileMovesItsModTimeAndTheEntriesDatedByIt) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  AddFolder(kBob, "/vol1/1000/Photos");
  const std::string path = PutJpeg("/vol1/1000/Photos/a.jpg");
  // Set before the file is brought in, so that the row starts with a known time and the later
  // change is certain to be a different one.
  SetModTime(path, 1600000000);
  const entity::Photo row = BringIn(path);
  ASSERT_EQ(row.ModTime, 1600000000);
  std::vector<entity::UserPhoto> entries = EntriesOf(row.Id);
  ASSERT_EQ(entries.size(), 2u);
  // The order of the entries is not assumed: with two of them, Bob's is either the first or else
  // the second.
  const entity::UserPhoto dated = entries[0].UserId == kBob ? entries[0] : entries[1];
  // Gives Bob's entry a date that no longer equals the file's time. Written straight to the table,
  // so it sends no message of its own.
  Sql("UPDATE user_photo SET date_time = '2011:01:01 00:00:00' WHERE id = " + std::to_string(dated.Id));
  const size_t mark = Mark();

  // Only the time moves and the bytes stay the same, which is what separates this case from the
  // one with new content below.
  SetModTime(path, 1700000000);
  events_->OnFileCloseWrite(path);

  const entity::Photo after = Row(row.Id);
  EXPECT_EQ(after.ModTime, 1700000000);
  EXPECT_EQ(after.UUID, row.UUID) << "same content: same row";
  // Time is built from milliseconds, so 1700000000 seconds become 1700000000000. The int64_t keeps
  // the product from overflowing a 32-bit int.
  const std::string newDate =
      sdatetime::FromTime(sdatetime::Time{std::chrono::milliseconds(int64_t{1700000000} * 1000)}).Content;
  const entity::UserPhoto alice = dao::UserPhotoDao.SelectByUserIdPhotoId(kAlice, row.Id).value();
  EXPECT_EQ(alice.DateTime, newDate);
  EXPECT_EQ(dao::UserPhotoDao.SelectByUserIdPhotoId(kBob, row.Id)->DateTime, "2011:01:01 00:00:00")
      << "an entry with a date of its own keeps it";
  // The comparison of the full list proves two things: Alice gets exactly one message, marked with
  // its source, and Bob gets none because his entry did not change.
  EXPECT_EQ(SentSince(mark), (std::vector<PhotoChangeMsg>{Msg(PhotoChangeEventType::kUserPhotoUpdated, kAlice, row.Id,
                                                              alice.Id, events::kSourceModTimeOrMove)}));
}

// Content and not the path decides which photo a row stands for: after new bytes arrive under the
// old name, the row has a new UUID, new thumbnails and a new entry.
TEST_F(FileEventTest, NewContentRemovesTheRowAndBringsTheFileInAgain) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  const std::string path = PutJpeg("/vol1/1000/Photos/a.jpg", 64, 48);
  const entity::Photo row = BringIn(path);
  const entity::UserPhoto entry = EntriesOf(row.Id).at(0);
  const size_t mark = Mark();

  // Another picture size (96x80 after 64x48) makes sure the bytes differ. With the same content
  // the row would be kept, as the previous test shows.
  PutJpeg(path, 96, 80);
  events_->OnFileCloseWrite(path);

  const std::optional<entity::Photo> fresh = PhotoAt(path);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->UUID, row.UUID);
  EXPECT_EQ(Count("photo"), 1);
  EXPECT_TRUE(HasThumbs(fresh->UUID));
  EXPECT_FALSE(AnyThumb(row.UUID)) << "the old row's thumbnails go with it";
  const std::vector<entity::UserPhoto> entries = EntriesOf(fresh->Id);
  ASSERT_EQ(entries.size(), 1u);
  const std::vector<PhotoChangeMsg> sent = SentSince(mark);
  ASSERT_FALSE(sent.empty());
  // Order matters: the deletion of the old entry must come ahead of the two created messages for
  // the new one. The ids are those read before the change, as the old row no longer exists.
  EXPECT_EQ(sent.front(), Msg(PhotoChangeEventType::kUserPhotoDeleted, kAlice, row.Id, entry.Id));
  EXPECT_EQ(CountOf(sent, PhotoChangeEventType::kUserPhotoCreated, kAlice), 2u);
  EXPECT_NE(InfoLog().find("filehash change, file phah: " + path), std::string::npos);
}

// The result tells a caller whether anything was changed: true for a moved time, false for an
// unchanged file, an unknown id and an unreadable file.
TEST_F(FileEventTest, AReReadTellsWhetherTheRowChanged) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  const std::string path = PutJpeg("/vol1/1000/Photos/a.jpg");
  const entity::Photo row = BringIn(path);
  EXPECT_FALSE(photoEvents_.OnFileModified(row.Id)) << "unchanged";
  SetModTime(path, 1650000000);
  EXPECT_TRUE(photoEvents_.OnFileModified(row.Id)) << "touched";
  EXPECT_EQ(Row(row.Id).ModTime, 1650000000);
  // An id beyond the single row in the table, so the call finds nothing to re-read.
  EXPECT_FALSE(photoEvents_.OnFileModified(row.Id + 100)) << "no row";

  // Being unreadable is not taken as being deleted: the failure is logged with the path, the
  // result is false and the row stays.
  fs::remove(path);
  EXPECT_FALSE(photoEvents_.OnFileModified(row.Id)) << "unreadable file";
  EXPECT_NE(ErrorLog().find(" OnFileModified get file hash err, file: " + path + ", err: "), std::string::npos);
  EXPECT_EQ(Row(row.Id).Id, row.Id) << "a file that cannot be read keeps its row";

  // The rename-onto event re-reads an indexed file only; a new one is left
  // to its close-write.
  const std::string fresh = PutJpeg("/vol1/1000/Photos/b.jpg");
  // This call takes a path and goes through events_, unlike the calls above, which passed a row id
  // to photoEvents_.
  events_->OnFileModified(fresh);
  EXPECT_FALSE(PhotoAt(fresh).has_value());
}

// The photo lock is released before the path lock is taken for the re-read:
// a save that holds the path's lock and wants the old row's photo lock is
// not kept waiting.
TEST_F(FileEventTest, AReReadHoldsNoPhotoLockWhileItWaitsForThePath) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  const std::string path = PutJpeg("/vol1/1000/Photos/a.jpg", 64, 48);
  const entity::Photo row = BringIn(path);
  // New content is needed so that the re-read has to replace the row, and with it to ask for the
  // path's lock.
  PutJpeg(path, 96, 80);

  // The test thread plays the save: it holds the path's lock while the re-read runs in another
  // thread.
  auto pathLock = locks::FileNameLock(path);
  pathLock.Lock();
  // Written by the re-read thread and looked at only after the join, so it needs no lock or
  // atomic.
  bool changed = false;
  std::thread reread([&] { changed = photoEvents_.OnFileModified(row.Id); });
  // A count of 2 means one reference for this thread's lock and one for the re-read, which has
  // thus reached the path's lock and cannot pass it yet. Probing the photo lock earlier could find
  // it free merely because the re-read had not started.
  const bool waiting = Eventually([&] { return locks::RefCountForTest("file:" + path) == 2; });
  bool photoFree = false;
  if (waiting) {
    auto photoLock = locks::PhotoLock(row.Id);
    // TryLock gives its answer at once. A blocking Lock would hang the test if the re-read kept
    // the photo lock, since that thread is itself waiting for the path held here.
    photoFree = photoLock.TryLock();
    if (photoFree) photoLock.UnLock();
  }
  // Unlock and join come before the fatal assertion. ASSERT returns from the test, and leaving
  // with the thread still joinable would end the whole process; without the unlock the join would
  // never return.
  pathLock.UnLock();
  reread.join();
  ASSERT_TRUE(waiting) << "the re-read never asked for the path's lock";
  EXPECT_TRUE(photoFree) << "the photo's lock was still held";
  EXPECT_TRUE(changed);
  ASSERT_TRUE(PhotoAt(path).has_value());
  EXPECT_NE(PhotoAt(path)->UUID, row.UUID);
}

// ---- what is not handled ----

TEST_F(FileEventTest, UploadTemporaryFilesAndLibraryResourcesAreIgnored) {
  // The folder is a library folder and the JPEGs in it are real ones, so it is their place in the
  // tree that keeps them out; the text file is kept out by its kind.
  AddFolder(kAlice, "/vol1/1000/Up");
  // Makes this folder Alice's default one in the cache; the Temporary directory used by the test
  // lies directly below it.
  service::SetDefaultFolderCache(kAlice, "/vol1/1000/Up");
  const std::string temp = PutJpeg("/vol1/1000/Up/Temporary/t.jpg");
  const std::string resource = PutJpeg("/vol1/1000/Up/My.photoslibrary/resources/derivatives/r.jpg");
  const std::string text = Put("/vol1/1000/Up/notes.txt", "text");
  const std::string tempDir = "/vol1/1000/Up/Temporary/batch";
  PutJpeg(tempDir + "/b.jpg");
  events_->OnFileCloseWrite(temp);
  events_->OnFileCloseWrite(resource);
  events_->OnFileCloseWrite(text);
  // The directory event has to apply the same rule as the file events, or the walk would bring in
  // b.jpg.
  events_->OnDirMovedIn(tempDir);
  events_->OnFileMoved(temp, "/vol1/1000/Up/t.jpg");
  EXPECT_EQ(Count("photo"), 0);
  EXPECT_EQ(Count("user_photo"), 0);
}

// A photo in one user's bin stays out of the library for everybody: Bob, who never binned it, gets
// no entry either when his folder covers the file.
TEST_F(FileEventTest, AFileWhosePhotoIsInTheBinGetsNoEntry) {
  AddFolder(kAlice, "/vol1/shared");
  const std::string path = PutJpeg("/vol1/shared/a.jpg");
  const entity::Photo row = BringIn(path);
  const entity::UserPhoto entry = EntriesOf(row.Id).at(0);
  // Snapshot first, then the delete, so the entry now exists only in the bin.
  Bin(kAlice, entry);
  Sql("DELETE FROM user_photo");
  AddFolder(kBob, "/vol1/shared");
  const size_t mark = Mark();
  // Called on photoEvents_ directly with a path that already has a row, so the question is only
  // whether entries are made for it.
  photoEvents_.OnFileCreated(path);
  EXPECT_EQ(Count("user_photo"), 0);
  EXPECT_TRUE(SentSince(mark).empty());
}

// The paths are refused for their spelling and not because the files are missing: the last two
// name a.jpg, which exists in a library folder, and the third starts with that folder but leads to
// Other.
TEST_F(FileEventTest, BadPathsAreDroppedOneByOne) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  const std::string inside = PutJpeg("/vol1/1000/Photos/a.jpg");
  PutJpeg("/vol1/1000/Other/b.jpg");
  for (const std::string& bad :
       {std::string(), std::string("relative/a.jpg"), std::string("/vol1/1000/Photos/../Other/b.jpg"),
        std::string("/vol1/1000/Photos//a.jpg"), std::string("/vol1/1000/Photos/./a.jpg")}) {
    SCOPED_TRACE(bad);
    events_->OnFileCloseWrite(bad);
    events_->OnFileDeleted(bad);
    events_->OnDirDeleted(bad);
    events_->OnDirMovedIn(bad);
    // Here the bad path is the old name and the new one is good. The event is dropped as a whole,
    // so the file at the good name is not brought in.
    events_->OnFileMoved(bad, inside);
    EXPECT_EQ(Count("photo"), 0);
  }
  EXPECT_NE(InfoLog().find("file event dropped, bad path: /vol1/1000/Photos/../Other/b.jpg"), std::string::npos);
  // A good event after the bad ones is handled.
  BringIn(inside);
  EXPECT_EQ(Count("user_photo"), 1);
}

// A removal event is checked against the disk first, so a late or mistaken one cannot take the
// rows of a file that is there.
TEST_F(FileEventTest, PathsReportedGoneThatStillExistKeepTheirRows) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  const std::string path = PutJpeg("/vol1/1000/Photos/d/a.jpg");
  const entity::Photo row = BringIn(path);
  events_->OnFileDeleted(path);
  events_->OnFileMovedOut(path);
  events_->OnDirDeleted("/vol1/1000/Photos/d");
  EXPECT_EQ(Row(row.Id).Id, row.Id);
  EXPECT_EQ(Count("user_photo"), 1);
  // One drop for each of the three events above: two for the file and one for its directory.
  EXPECT_EQ(testproc::CountOf(InfoLog(), "file event dropped, path still present"), 3u);

  // The same moved-out event now removes the row and its entry, which shows that it was the file's
  // presence that held it back.
  fs::remove_all("/vol1/1000/Photos/d");
  events_->OnFileMovedOut(path);
  EXPECT_EQ(Count("photo"), 0);
  EXPECT_EQ(Count("user_photo"), 0);
}

// ---- deletion ----

TEST_F(FileEventTest, ADeletedFileTakesItsEntriesRowAndThumbnails) {
  AddFolder(kAlice, "/vol1/shared");
  AddFolder(kBob, "/vol1/shared");
  const std::string path = PutJpeg("/vol1/shared/a.jpg");
  const entity::Photo row = BringIn(path);
  std::vector<entity::UserPhoto> entries = EntriesOf(row.Id);
  ASSERT_EQ(entries.size(), 2u);
  const size_t mark = Mark();
  // The file has to go before the event is sent, since an event for a path still present is
  // dropped.
  fs::remove(path);
  events_->OnFileDeleted(path);
  EXPECT_EQ(Count("photo"), 0);
  EXPECT_EQ(Count("user_photo"), 0);
  EXPECT_FALSE(AnyThumb(row.UUID));
  std::vector<PhotoChangeMsg> expected;
  // The expected messages are built from entries read before the deletion, and the lists are
  // compared in order: one message per entry, in the order in which they were listed.
  for (const entity::UserPhoto& up : entries) {
    expected.push_back(Msg(PhotoChangeEventType::kUserPhotoDeleted, up.UserId, row.Id, up.Id));
  }
  EXPECT_EQ(SentSince(mark), expected);
}

TEST_F(FileEventTest, ADeletedFileWithoutEntriesLosesItsRowAndItsBinnedEntriesTheirBinRows) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  // Nobody's: no entry and no bin row.
  const std::string lone = PutJpeg("/vol1/1000/Photos/lone.jpg");
  const entity::Photo loneRow = BringIn(lone);
  // Clears the table while lone.jpg is its only photo, so its row stays with nobody holding it.
  // The next file then comes in with an entry of its own.
  Sql("DELETE FROM user_photo");
  // Binned: the entry lives only in the bin's snapshot.
  const std::string binned = PutJpeg("/vol1/1000/Photos/binned.jpg");
  const entity::Photo binnedRow = BringIn(binned);
  const entity::UserPhoto entry = EntriesOf(binnedRow.Id).at(0);
  // The snapshot must be taken while the entry's values are at hand; the delete after it leaves
  // the bin as the only record of this entry.
  Bin(kAlice, entry);
  Sql("DELETE FROM user_photo");
  const size_t mark = Mark();

  fs::remove(lone);
  fs::remove(binned);
  events_->OnFileDeleted(lone);
  events_->OnFileDeleted(binned);

  EXPECT_EQ(Count("photo"), 0) << "the row of a photo nobody holds goes too";
  EXPECT_EQ(Count("recycle_bin"), 0);
  EXPECT_FALSE(AnyThumb(loneRow.UUID));
  EXPECT_FALSE(AnyThumb(binnedRow.UUID));
  // Only the binned photo has a user to tell. The entry id in the message can come only from the
  // snapshot, because the user_photo row is already gone; the lone photo disappears without a
  // message.
  EXPECT_EQ(
      SentSince(mark),
      (std::vector<PhotoChangeMsg>{Msg(PhotoChangeEventType::kUserPhotoDeleted, kAlice, binnedRow.Id, entry.Id)}));

  // The next file at the lone path is a new row, not the stale one.
  PutJpeg(lone, 80, 60);
  const entity::Photo next = BringIn(lone);
  // Had the old row been left behind, this path would still be indexed, and the new file would
  // have met that row instead of starting afresh.
  EXPECT_NE(next.UUID, loneRow.UUID);
  EXPECT_EQ(Count("user_photo"), 1);
}

// If the bin's entries cannot be read, nobody can be told which of them are lost, so the removal
// stops before anything is deleted: the photo row and the bin row both stay.
TEST_F(FileEventTest, ABadSnapshotStopsTheRemoval) {
  const entity::Photo p = InsertPhoto("/vol1/1000/Photos/x.heic", "photo", "", 0);
  Sql("INSERT INTO recycle_bin (user_id, user_photo_id, photo_id, recover_info) VALUES (1, 9, " + std::to_string(p.Id) +
      ", 'not json')");
  // Takes the row id and goes past events_, so the check for a path still present plays no part.
  photoEvents_.OnFileDeleted(p.Id);
  EXPECT_EQ(Row(p.Id).Id, p.Id);
  EXPECT_EQ(Count("recycle_bin"), 1);
  EXPECT_NE(ErrorLog().find("onFileDeletedAfterLocked GetUserPhotoEntityByPhotoIds :"), std::string::npos);
}

TEST_F(FileEventTest, TheBinsKeptEntriesOfPhotos) {
  const entity::Photo still = InsertPhoto("/vol1/1000/s.heic", "photo", "L", 0);
  const entity::Photo video = InsertPhoto("/vol1/1000/s.mov", "video", "L", 0);
  const entity::Photo other = InsertPhoto("/vol1/1000/o.heic", "photo", "", 0);
  entity::UserPhoto pair;
  pair.Id = 41;
  pair.UserId = kAlice;
  pair.PhotoId = still.Id;
  pair.LiveVideoId = video.Id;
  // The video id goes into the live_video_id column as well as into the snapshot; the column lets
  // the bin row be found by the video alone.
  Bin(kAlice, pair, video.Id);

  // Both ids lead to the same bin row, the first through photo_id and the second through
  // live_video_id. The lookup must return it once, or a removal would handle the entry twice.
  const std::vector<int64_t> both = {still.Id, video.Id};
  auto kept = service::recycleBin.GetUserPhotoEntityByPhotoIds(both);
  ASSERT_TRUE(kept) << kept.error().Text();
  ASSERT_EQ(kept->size(), 1u) << "one entry matching as still and as video is one record";
  EXPECT_EQ(kept->at(0).Id, 41);
  EXPECT_EQ(kept->at(0).LiveVideoId, video.Id);
  const std::vector<int64_t> byVideo = {video.Id};
  EXPECT_EQ(service::recycleBin.GetUserPhotoEntityByPhotoIds(byVideo)->size(), 1u);

  // A photo with no bin row gives an error and not an empty list, so callers have to tell this
  // not-found error from a real failure.
  const std::vector<int64_t> none = {other.Id};
  auto missing = service::recycleBin.GetUserPhotoEntityByPhotoIds(none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(service::ErrUserPhotoNotFound()));
  ASSERT_NE(missing.error().Biz(), nullptr);
  EXPECT_EQ(missing.error().Biz()->Code, 404);
  EXPECT_EQ(missing.error().Text(), "user photo not found");
}

// ---- renames ----

TEST_F(FileEventTest, RenamesOfFiles) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  const std::string dir = "/vol1/1000/Photos/";

  // a.jpg -> b.jpg: the row follows and keeps its id.
  const entity::Photo a = BringIn(PutJpeg(dir + "a.jpg"));
  const int64_t aEntry = EntriesOf(a.Id).at(0).Id;
  size_t mark = Mark();
  // The disk is changed before the event, as with a real rename, so the handler finds the file
  // under its new name.
  fs::rename(dir + "a.jpg", dir + "b.jpg");
  events_->OnFileMoved(dir + "a.jpg", dir + "b.jpg");
  EXPECT_EQ(Row(a.Id).FilePath, dir + "b.jpg");
  EXPECT_EQ(Row(a.Id).FileName, "b.jpg");
  EXPECT_EQ(SentSince(mark), (std::vector<PhotoChangeMsg>{Msg(PhotoChangeEventType::kUserPhotoUpdated, kAlice, a.Id,
                                                              aEntry, events::kSourceModTimeOrMove)}));

  // b.jpg -> b.txt: the row follows the file to the name the library does not take.
  fs::rename(dir + "b.jpg", dir + "b.txt");
  // Dropping the event because of the .txt name would leave the row pointing at b.jpg, which no
  // longer exists.
  events_->OnFileMoved(dir + "b.jpg", dir + "b.txt");
  EXPECT_EQ(Row(a.Id).FilePath, dir + "b.txt");

  // c.txt -> c.jpg: a file without a row is brought in.
  Put(dir + "c.txt", exiftest::ReadBytes(work_.Jpeg("c.jpg")));
  fs::rename(dir + "c.txt", dir + "c.jpg");
  events_->OnFileMoved(dir + "c.txt", dir + "c.jpg");
  const std::optional<entity::Photo> c = PhotoAt(dir + "c.jpg");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(EntriesOf(c->Id).size(), 1u);

  // d.jpg onto the indexed c.jpg: c.jpg is read again (new content, new row).
  const entity::Photo d = BringIn(PutJpeg(dir + "d.jpg", 100, 90));
  // On POSIX a rename onto an existing name replaces it, so c.jpg now has the bytes of d.jpg while
  // both names still have rows.
  fs::rename(dir + "d.jpg", dir + "c.jpg");
  events_->OnFileMoved(dir + "d.jpg", dir + "c.jpg");
  const std::optional<entity::Photo> reread = PhotoAt(dir + "c.jpg");
  ASSERT_TRUE(reread.has_value());
  EXPECT_NE(reread->UUID, c->UUID);
  // The row at c.jpg was made from the moved file's bytes: its hash equals that of d.jpg, and its
  // UUID is no longer the old one.
  EXPECT_EQ(reread->FileHash, d.FileHash);
  EXPECT_FALSE(PhotoAt(dir + "d.jpg").has_value()) << "the old name's row does not outlive its file";
  // The two rows are the first photo, now at b.txt, and the new one at c.jpg; the old c.jpg row
  // and the d.jpg row are gone.
  EXPECT_EQ(Count("photo"), 2);

  // Neither name taken: nothing.
  const int64_t before = Count("photo");
  Put(dir + "n.txt", "x");
  events_->OnFileMoved(dir + "n.txt", dir + "n.doc");
  EXPECT_EQ(Count("photo"), before);
}

// The two names are treated differently: an old name with dot parts is refused, while a new name
// is first cleaned and then has to lie in a library folder.
TEST_F(FileEventTest, ASecondNameIsCleanedAndMustLieInALibrary) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  const std::string dir = "/vol1/1000/Photos/";
  const entity::Photo a = BringIn(PutJpeg(dir + "sub/a.jpg"));
  fs::rename(dir + "sub/a.jpg", dir + "b.jpg");
  // "sub/../b.jpg" is cleaned to "b.jpg" in the library folder, and the row stores the clean form.
  // Stored as sent, the path would match no later event for the file.
  events_->OnFileMoved(dir + "sub/a.jpg", dir + "sub/../b.jpg");
  EXPECT_EQ(Row(a.Id).FilePath, dir + "b.jpg");

  // Three steps up from /vol1/1000/Photos reach the root, so the cleaned name is /etc/b.jpg.
  // Checked before cleaning, it would seem to lie in the library, as it starts with its folder.
  events_->OnFileMoved(dir + "b.jpg", dir + "../../../etc/b.jpg");
  events_->OnFileMoved(dir + "b.jpg", "");
  EXPECT_EQ(Row(a.Id).FilePath, dir + "b.jpg") << "a row never follows a name outside the libraries";
  EXPECT_NE(InfoLog().find("file event dropped, path in no library folder: /etc/b.jpg"), std::string::npos);

  // A directory "moved" into itself or out of every library changes nothing.
  const int64_t folder = AddFolder(kAlice, dir + "sub");
  // The three targets fail for different reasons: the first cleans to the source itself, the
  // second lies below the source, and the third is in no library folder.
  events_->OnDirMoved(dir + "sub", dir + "sub/x/..");
  events_->OnDirMoved(dir + "sub", dir + "sub/inner");
  events_->OnDirMoved(dir + "sub", "/vol1/1001/sub");
  EXPECT_EQ(dao::UserFolderDao.SelectById(folder)->FolderPath, dir + "sub");
  // A refused move must not announce a folder change either.
  EXPECT_EQ(signal_.PendingForTest(), 0u);
}

// ---- directories ----

TEST_F(FileEventTest, TheScannerPagesAFixedRangeOfExactlyTheRowsBelow) {
  // The recursive query makes 2500 rows, p1 to p2500, in one statement; the scanner reads rows
  // only, so no files are needed. The number is no multiple of the page size, which gives a short
  // last page.
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO photo (file_path, file_dir, file_name, uuid) "
      "SELECT '/vol1/1000/a_b/p' || i || '.jpg', '/vol1/1000/a_b', 'p' || i || '.jpg', 'u' || i FROM n");
  // Three near misses of a_b: "_" stands for any one character in a LIKE pattern and so would
  // match aXb, a_bc shares the leading text, and A_B differs only in case, which LIKE in SQLite
  // ignores for ASCII letters.
  InsertPhoto("/vol1/1000/aXb/x.jpg", "photo", "", 0);
  InsertPhoto("/vol1/1000/a_bc/y.jpg", "photo", "", 0);
  InsertPhoto("/vol1/1000/A_B/z.jpg", "photo", "", 0);

  DirPhotoScanner scanner("/vol1/1000/a_b");
  std::vector<size_t> pages;
  std::vector<entity::Photo> page = scanner.next();
  // A row added below the folder after the first page lies above the range.
  InsertPhoto("/vol1/1000/a_b/late.jpg", "photo", "", 0);
  for (; !page.empty(); page = scanner.next()) {
    pages.push_back(page.size());
    for (const entity::Photo& p : page) {
      ASSERT_TRUE(p.FilePath.starts_with("/vol1/1000/a_b/p")) << p.FilePath;
      // Deleting as it goes does not disturb the paging.
      dao::PhotoDao.DeleteById(p.Id);
    }
  }
  // 1000 + 1000 + 500 makes the 2500 inserted rows, so none was skipped or returned twice, and the
  // late row is not among them.
  EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500}));
  // A scanner that has reached its end keeps answering with an empty page and does not start over.
  EXPECT_TRUE(scanner.next().empty());
  // The late row and the three near misses are all that remain, listed in byte order, where
  // capitals come before "_" and "/" before "c".
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{"/vol1/1000/A_B/z.jpg", "/vol1/1000/aXb/x.jpg",
                                                    "/vol1/1000/a_b/late.jpg", "/vol1/1000/a_bc/y.jpg"}));

  DirPhotoScanner empty("/vol1/1000/none");
  EXPECT_TRUE(empty.next().empty());
}

// One event for the top directory has to cover the deeper levels too, because no event follows for
// the files inside. The sibling aXb would be lost if "_" were read as a wildcard.
TEST_F(FileEventTest, ADeletedDirectoryTakesEveryRowBelowItAndNoSibling) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  const std::string a = BringIn(PutJpeg("/vol1/1000/Photos/a_b/one.jpg")).FilePath;
  BringIn(PutJpeg("/vol1/1000/Photos/a_b/deep/two.jpg"));
  const entity::Photo sibling = BringIn(PutJpeg("/vol1/1000/Photos/aXb/three.jpg"));
  fs::remove_all("/vol1/1000/Photos/a_b");
  events_->OnDirDeleted("/vol1/1000/Photos/a_b");
  EXPECT_EQ(PhotoPaths(), std::vector<std::string>{sibling.FilePath});
  EXPECT_EQ(Count("user_photo"), 1);
}

TEST_F(FileEventTest, AMovedDirectoryMovesRowsFoldersDevicesAndAlbumConditionsOnTheirLeadingPath) {
  const std::string oldDir = "/vol1/1000/Photos/Trip";
  const std::string newDir = "/vol1/1000/Photos/Voyage";
  AddFolder(kAlice, "/vol1/1000/Photos");
  // "Trip" now occurs twice in the nested path, so replacing every occurrence would give
  // Voyage/Voyage; only the leading directory may change.
  const int64_t nested = AddFolder(kAlice, oldDir + "/Trip");
  const entity::Photo one = BringIn(PutJpeg(oldDir + "/one.jpg"));
  const entity::Photo two = BringIn(PutJpeg(oldDir + "/Trip/two.jpg"));
  // TripX begins with the old directory's text but is not below it, so its photo, device and album
  // condition must stay as they are.
  const entity::Photo outside = BringIn(PutJpeg("/vol1/1000/Photos/TripX/three.jpg"));
  Sql("INSERT INTO device (user_id, device_id, backup_path) VALUES (1, 'd1', '" + oldDir +
      "/Trip'), (1, 'd2', "
      "'/vol1/1000/Photos/TripX')");
  // Album conditions end in a slash while device paths do not, so the rewrite has to handle a path
  // equal to the moved directory plus a slash as well as deeper ones.
  Sql("INSERT INTO album_condition (album_id, related_folder_path) VALUES (1, '" + oldDir + "/Trip/'), (2, '" + oldDir +
      "/'), (3, '/vol1/1000/Photos/TripX/')");
  const size_t mark = Mark();

  fs::rename(oldDir, newDir);
  events_->OnDirMoved(oldDir, newDir);

  EXPECT_EQ(Row(one.Id).FilePath, newDir + "/one.jpg");
  EXPECT_EQ(Row(two.Id).FilePath, newDir + "/Trip/two.jpg") << "a later occurrence of the old name stays";
  EXPECT_EQ(Row(two.Id).FileDir, newDir + "/Trip");
  EXPECT_EQ(Row(outside.Id).FilePath, "/vol1/1000/Photos/TripX/three.jpg");
  EXPECT_EQ(dao::UserFolderDao.SelectById(nested)->FolderPath, newDir + "/Trip");
  std::vector<std::string> devices, conditions;
  hubdb::QueryRowsWithClient(*photo_, devices, "SELECT backup_path FROM device ORDER BY id");
  hubdb::QueryRowsWithClient(*photo_, conditions, "SELECT related_folder_path FROM album_condition ORDER BY album_id");
  EXPECT_EQ(devices, (std::vector<std::string>{newDir + "/Trip", "/vol1/1000/Photos/TripX"}));
  EXPECT_EQ(conditions, (std::vector<std::string>{newDir + "/Trip/", newDir + "/", "/vol1/1000/Photos/TripX/"}));
  // The move touched a library folder, photos, a device and album conditions, yet listeners are
  // signalled once for the whole move.
  EXPECT_EQ(signal_.PendingForTest(), 1u) << "one folder-change signal";
  const std::vector<PhotoChangeMsg> sent = SentSince(mark);
  // One message for each of the two moved photos. The nested folder adds none, since Alice has a
  // single entry per photo, and the photo in TripX did not move.
  EXPECT_EQ(CountOf(sent, PhotoChangeEventType::kUserPhotoUpdated, kAlice), 2u);
  for (const PhotoChangeMsg& m : sent) EXPECT_EQ(m.OperationSource, events::kSourceModTimeOrMove);
}

// A moved-in directory is reported by one event only, so the handler walks the tree itself, takes
// the pictures at each depth and passes over c.txt.
TEST_F(FileEventTest, ADirectoryMovedInIsWalkedFileByFile) {
  AddFolder(kAlice, "/vol1/1000/Photos");
  const std::string dir = "/vol1/1000/Photos/In";
  PutJpeg(dir + "/a.jpg");
  PutJpeg(dir + "/sub/b.jpg");
  Put(dir + "/sub/c.txt", "text");
  events_->OnDirMovedIn(dir);
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{dir + "/a.jpg", dir + "/sub/b.jpg"}));
  EXPECT_EQ(Count("user_photo"), 2);

  // A directory that cannot be walked is logged as an error, and the call returns normally.
  events_->OnDirMovedIn("/vol1/1000/Photos/Missing");
  EXPECT_NE(ErrorLog().find("on dir moved in err, dir: /vol1/1000/Photos/Missing"), std::string::npos);
}

TEST_F(FileEventTest, LinksLeadOnlyWhereTheUserMayRead) {
  AddFolder(kBob, "/vol1/1001/Pics");
  const std::string priv = PutJpeg("/vol1/1000/Private/p.jpg");
  const std::string own = PutJpeg("/vol1/1001/Pics/own/o.jpg");
  // Both links lie in Bob's folder and lead to real JPEGs. Only the target differs: one is in
  // Alice's home, the other in his own.
  fs::create_symlink(priv, "/vol1/1001/Pics/peek.jpg");
  fs::create_symlink(own, "/vol1/1001/Pics/mine.jpg");
  // The old simulator is destroyed first. Assigning directly would build the new one while the old
  // one was still alive.
  sim_.reset();
  sim_ = std::make_unique<testproc::BusSim>(
      testproc::BusSim::Config("access:\n  - {uid: 1001, path: /vol1/1000, deny: [read]}\n"));
  sim_->Start();
  // The platform client was connected to the simulator just replaced, so it has to connect again
  // before the access rule can take effect.
  exiftest::ConnectPlatform();
  events_->OnFileCloseWrite("/vol1/1001/Pics/peek.jpg");
  events_->OnFileCloseWrite("/vol1/1001/Pics/mine.jpg");
  // The accepted photo is stored under the link's path and not under the path of its target.
  EXPECT_EQ(PhotoPaths(), std::vector<std::string>{"/vol1/1001/Pics/mine.jpg"});
  EXPECT_EQ(Count("user_photo"), 1);
}

// ---- existence checks ----

TEST_F(FileEventTest, ExistenceChecksDeleteTheRecordsOfVanishedFiles) {
  AddFolder(kAlice, "/vol1/1000/Live");
  // Only the video exists on disk. The still below is a row without a file, which is how the test
  // gets a vanished photo.
  const std::string videoPath = Put("/vol1/1000/Live/IMG_1.MOV", "movie bytes");
  const entity::Photo still = InsertPhoto("/vol1/1000/Live/IMG_1.HEIC", "photo", "L1", 0);
  const entity::Photo video = InsertPhoto(videoPath, "video", "L1", 0);
  // The shared "L1" makes the two a live pair: creating the video's entry attaches the video to
  // the still's entry, and the check of LiveVideoId confirms this before the test relies on it.
  auto pair = service::UserPhotoService::Instance().Create({}, kAlice, still, sdatetime::Now(), "folder", false);
  ASSERT_TRUE(pair);
  ASSERT_TRUE(service::UserPhotoService::Instance().Create({}, kAlice, video, sdatetime::Now(), "folder", false));
  ASSERT_EQ(dao::UserPhotoDao.SelectById(pair->Id)->LiveVideoId, video.Id);

  const std::vector<int64_t> ids = {pair->Id};
  auto count = photoEvents_.CheckUserPhotosExistsAndDelete(ids);
  ASSERT_TRUE(count) << count.error().Text();
  // Only the still is counted as deleted. The entry's other half is still on disk, so its row
  // stays and Alice keeps one entry.
  EXPECT_EQ(*count, 1);
  EXPECT_FALSE(dao::PhotoDao.SelectById(still.Id).has_value());
  EXPECT_EQ(Row(video.Id).Id, video.Id);
  ASSERT_EQ(Count("user_photo"), 1);
  EXPECT_EQ(UserPhotos().at(0).PhotoId, video.Id) << "the pair's entry now shows the video";

  // Both files of a pair gone: two deletions.
  const entity::Photo s2 = InsertPhoto("/vol1/1000/Live/IMG_2.HEIC", "photo", "L2", 0);
  const entity::Photo v2 = InsertPhoto("/vol1/1000/Live/IMG_2.MOV", "video", "L2", 0);
  auto pair2 = service::UserPhotoService::Instance().Create({}, kAlice, s2, sdatetime::Now(), "folder", false);
  ASSERT_TRUE(service::UserPhotoService::Instance().Create({}, kAlice, v2, sdatetime::Now(), "folder", false));
  // Present file: nothing.
  const entity::Photo here = BringIn(PutJpeg("/vol1/1000/Live/here.jpg"));
  // The video is not in the list; it is found through the entry that pairs it with the still. The
  // present file is there to show that the check leaves it alone.
  const std::vector<int64_t> photos = {s2.Id, here.Id};
  count = photoEvents_.CheckPhotosExistsAndDelete(photos);
  ASSERT_TRUE(count) << count.error().Text();
  // The still and its video count one each; here.jpg adds nothing.
  EXPECT_EQ(*count, 2);
  EXPECT_FALSE(dao::PhotoDao.SelectById(s2.Id).has_value());
  EXPECT_FALSE(dao::PhotoDao.SelectById(v2.Id).has_value());
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(pair2->Id).has_value());
  EXPECT_EQ(Row(here.Id).Id, here.Id);
}

// Only "does not exist" counts as proof that a file is gone. With another stat error the file may
// still be there, so the check returns the error and deletes nothing.
TEST_F(FileEventTest, AnExistenceCheckStopsAtAStatErrorOtherThanMissing) {
  // A file below a regular file: stat answers ENOTDIR, not "does not exist".
  Put("/vol1/1000/plain", "x");
  const entity::Photo odd = InsertPhoto("/vol1/1000/plain/a.heic", "photo", "", 0);
  const std::vector<int64_t> ids = {NewEntry(kAlice, odd.Id).Id};
  auto count = photoEvents_.CheckUserPhotosExistsAndDelete(ids);
  ASSERT_FALSE(count);
  // The system's own message for ENOTDIR is passed on, so the caller can see why the check
  // stopped.
  EXPECT_NE(count.error().Text().find("not a directory"), std::string::npos) << count.error().Text();
  EXPECT_EQ(Row(odd.Id).Id, odd.Id);
  EXPECT_EQ(Count("user_photo"), 1);
  // The same for a video file that cannot be examined.
  const entity::Photo still = InsertPhoto("/vol1/1000/gone.heic", "photo", "V", 0);
  // The still is plainly missing and could be deleted by itself, but its video sits below a
  // regular file and cannot be examined. The pair is judged as a whole, so the still's row is kept
  // too.
  const entity::Photo video = InsertPhoto("/vol1/1000/plain/v.mov", "video", "V", 0);
  const std::vector<int64_t> pair = {NewEntry(kAlice, still.Id, video.Id).Id};
  ASSERT_FALSE(photoEvents_.CheckUserPhotosExistsAndDelete(pair));
  EXPECT_EQ(Row(still.Id).Id, still.Id);
}

}  // namespace
}  // namespace file_event_service_test
