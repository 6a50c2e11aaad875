// Folder scans against photo.db, the ExifTool pool, the thumbnail chain with
// the simulated image service, the bus simulator's access rules and the
// test's private /vol1 and /vol2: what a scan makes of a folder, what a
// rescan costs, what it removes and keeps, its states, cancellation and the
// pool of four.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/data_paths.h"
#include "core/common/user_task_storager.h"
#include "core/locks/locks.h"
#include "core/media_platform.h"
#include "core/service/photo_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_folder_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/context.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/sdatetime/sdatetime.h"
#include "hubdb/common.h"
#include "services/photo_fixture.h"
#include "support/bus_sim.h"
#include "support/child_process.h"
#include "support/wait_until.h"

namespace folder_scan_test {
namespace {

namespace fs = std::filesystem;
using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using service::PhotoService;
using service::UserFolderService;

// Row ids in photo.db, not platform uids. They hold because SetUp creates the user rows in the
// order 1000, 1001, so a changed order there would swap the two users in the tests.
constexpr int64_t kAlice = 1;  // platform uid 1000, an administrator
constexpr int64_t kBob = 2;    // platform uid 1001
// The key under which SetUp registers the scan tasks with the panel. Cancel has to be called with
// the same key to find them.
constexpr const char* kType = "folder-scan";
const std::vector<std::string> kSizes = {"m", "s", "xs", "xxs"};

// The files opened below some folders (their sub-folders included) from its
// making on: every read of a media file opens it, stat and listings do not.
// Polls `done` until it holds or a generous limit passes.
bool Eventually(const std::function<bool()>& done) { return testproc::WaitUntil(done, std::chrono::seconds(30)); }

// inotify does not descend into sub-directories, so the constructor gives each directory it finds
// a watch of its own. A directory made after construction is not watched, which is why the tests
// build their tree first.
class OpenWatch {
 public:
  // Without IN_NONBLOCK the read loop in Opened would hang once the queued events are used up.
  explicit OpenWatch(const std::vector<std::string>& roots) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::string& root : roots) {
      Add(root);
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_directory()) Add(e.path());
      }
    }
  }
  // Closing the inotify descriptor drops its watches too, so none is removed by hand.
  ~OpenWatch() { close(fd_); }
  // The files opened so far.
  std::vector<std::string> Opened() {
    // The kernel writes whole inotify_event records into this buffer, and the loop reads them in
    // place through a cast pointer, hence the alignment.
    alignas(inotify_event) char buf[65536];
    // An empty queue makes the non-blocking read return -1, which ends the loop. One read may
    // deliver many events.
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // An event with no name concerns the watched directory itself, and IN_ISDIR marks a
        // sub-directory being listed. Both come from walking the tree and say nothing about file
        // contents, so they are left out.
        if (e->len > 0 && (e->mask & IN_ISDIR) == 0) opened_.push_back(dirs_[e->wd] + "/" + e->name);
        // Records vary in length: a fixed header of 16 bytes, then len bytes of name padded with
        // nulls. For a.jpg the name takes 16 bytes, so the next record starts 32 bytes further on.
        p += sizeof(inotify_event) + e->len;
      }
    }
    // The list grows over the life of the object, so a second call returns the earlier files again
    // along with the new ones.
    return opened_;
  }

 private:
  // An event carries a watch descriptor and a bare file name. This map turns the descriptor back
  // into the directory, so that Opened can return full paths.
  void Add(const std::string& dir) { dirs_[inotify_add_watch(fd_, dir.c_str(), IN_OPEN)] = dir; }
  int fd_;
  std::map<int, std::string> dirs_;
  std::vector<std::string> opened_;
};

// The calling thread without the capabilities that let root read what its
// modes forbid, until the end of the scope.
class WithoutDacOverride {
 public:
  // Clears the two bits in the effective set and leaves the permitted set alone, which is what
  // allows the destructor to raise them again. Both capabilities have numbers below 32, so they
  // lie in the first of the two 32-bit words that version 3 of the interface uses.
  WithoutDacOverride() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // A refused capset leaves the thread as privileged as before, and a permission test would then
    // prove nothing. Callers therefore check ok() first.
    ok_ = syscall(SYS_capset, &header_, dropped) == 0;
  }
  // Has to run on the thread that ran the constructor, since capabilities belong to a thread and
  // the header names the calling one.
  ~WithoutDacOverride() { syscall(SYS_capset, &header_, saved_); }
  bool ok() const { return ok_; }

 private:
  // Process id 0 in the header means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
};

// Fixture that joins a real UserFolderService to a task panel, two users and their folders on
// disk. Tests put files or bare photo rows in place, add a folder row, ask for a scan, and then
// compare photo.db, the recorded change messages, the simulator's log and the task's counters.
class FolderScanTest : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the user rows below need its database.
    PhotoLifecycleTest::SetUp();
    for (uint32_t uid : {1000u, 1001u}) {
      entity::User user;
      user.NasUid = uid;
      ASSERT_TRUE(dao::UserDao.Create({}, user));
    }
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol2/1001", "/vol2/media"}) fs::create_directories(dir);
    // The first call of Folders, so the service is built here. Without this registration
    // panel_.Cancel could not reach the scan tasks.
    panel_.registerTaskSrv(kType, Folders().ScanTasks());
  }
  void TearDown() override {
    // The service goes before the folders are deleted and before the base fixture is torn down,
    // because it works on both.
    service_.reset();
    // With an error code remove_all does not throw, so one folder that cannot be removed does not
    // keep the base TearDown from running.
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol2/1001", "/vol2/media"}) fs::remove_all(dir, ec);
    PhotoLifecycleTest::TearDown();
  }

  // Builds the service on first use and returns the same instance until TearDown resets it. Tasks,
  // Scan and the panel registration thus work on one task list.
  UserFolderService& Folders() {
    if (!service_) {
      service_ =
          std::make_unique<UserFolderService>(PhotoService::Instance(), service::UserPhotoService::Instance(), panel_);
    }
    return *service_;
  }

  // Restarts the bus simulator with access rules ("  - {...}\n" each).
  void StartWithAccess(const std::string& rules) {
    // The old simulator is destroyed before the new one is made, so two never run side by side.
    // The platform connection is then made afresh, against the new one.
    sim_.reset();
    sim_ = std::make_unique<testproc::BusSim>(testproc::BusSim::Config("access:\n" + rules));
    sim_->Start();
    exiftest::ConnectPlatform();
  }

  // A missing folder row makes value() throw, which fails the test instead of yielding some
  // default status.
  int64_t State(int64_t folderId) const { return dao::UserFolderDao.SelectById(folderId).value().Status; }

  std::vector<common::UserTaskPtr> Tasks(int64_t userId) { return Folders().ScanTasks()->List(userId).value(); }
  // Asks for a scan and waits until its task is done.
  common::UserTaskPtr Scan(int64_t userId, int64_t folderId) {
    // A granted request means that the scan has a task, not that it is over, so the wait is on the
    // task. Taking the last one in the list assumes that no other request for this user runs at
    // the same time.
    auto st = Folders().ScanUserFolder(userId, folderId);
    EXPECT_TRUE(st) << st.error().Text();
    common::UserTaskPtr task = Tasks(userId).back();
    task->WaitForDone();
    return task;
  }

  std::optional<entity::Photo> PhotoAt(const std::string& path) const { return dao::PhotoDao.SelectByFilePath(path); }
  size_t Messages(PhotoChangeEventType type) const {
    size_t n = 0;
    // Adds 1 for a message of the wanted type and 0 otherwise. The count covers the whole test so
    // far, not just the latest scan.
    for (const PhotoChangeMsg& m : rec_->Settled()) n += m.EventType == type;
    return n;
  }

  // The user's entry of a scanned file: one row with has_thumbnail 1, its
  // four thumbnails, an entry with source "folder".
  void ExpectIndexed(int64_t userId, const std::string& path, int64_t isCollect = 0) {
    SCOPED_TRACE(path);
    std::optional<entity::Photo> photo = PhotoAt(path);
    // A failed ASSERT leaves this helper but not the calling test. It guards the reads of the row
    // below, while the caller goes on to its next file.
    ASSERT_TRUE(photo.has_value());
    EXPECT_EQ(photo->HasThumbnail, 1);
    for (const std::string& size : kSizes) EXPECT_TRUE(fs::exists(Thumb(photo->UUID, size))) << size;
    auto up = dao::UserPhotoDao.SelectByUserIdPhotoId(userId, photo->Id);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->Source, "folder");
    EXPECT_EQ(up->IsCollect, isCollect);
  }

  service::TaskPanelService panel_;
  std::unique_ptr<UserFolderService> service_;
};

// The first scan must index five files, and the second must leave row count, messages and image
// service calls where they were. It also covers a Photos library, whose originals are indexed with
// their favourite marks while its derivatives are not.
TEST_F(FolderScanTest, EverySupportedFileBecomesAPhotoAndAnUnchangedRescanCostsNothing) {
  // Not the path of the favourites tests: the favourites are cached process-wide.
  const std::string root = "/vol1/1000/Holidays";
  const std::string lib = root + "/Some.photoslibrary";
  PutJpeg(root + "/a.jpg", 640, 480);
  Put(root + "/sub/b.png", exiftest::ReadBytes(work_.PngAlpha("b.png")));
  Put(root + "/sub/c.mp4", exiftest::ReadBytes(work_.Mp4("c.mp4", 1)));
  Put(root + "/a.txt", "plain text");
  // The name says picture and the content does not. The file is counted by its extension first and
  // taken off the total once it has been examined, so it ends up neither a success nor a failure.
  Put(root + "/text.jpg", "plain text under a picture's name");
  PutJpeg(lib + "/resources/derivatives/r.jpg");
  PutJpeg(lib + "/originals/A/IMG_1.jpg");
  PutJpeg(lib + "/originals/A/IMG_2.jpg");
  fs::create_directories(lib + "/database");
  // A minimal library database made with the sqlite3 tool. ZDIRECTORY and ZFILENAME together name
  // a file below originals, so the first row marks A/IMG_1.jpg as a favourite and the second
  // leaves A/IMG_2.jpg unmarked. The checks on IsCollect further down expect exactly 1 and 0.
  ASSERT_EQ(0, std::system(("sqlite3 '" + lib +
                            "/database/Photos.sqlite' \"CREATE TABLE ZASSET (Z_PK INTEGER "
                            "PRIMARY KEY, ZFAVORITE INTEGER, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR); INSERT INTO "
                            "ZASSET VALUES (1, 1, 'A', 'IMG_1.jpg'), (2, 0, 'A', 'IMG_2.jpg');\"")
                               .c_str()));
  const int64_t id = AddFolder(kAlice, root);

  common::UserTaskPtr task = Scan(kAlice, id);
  EXPECT_EQ(task->Name, root);
  EXPECT_TRUE(task->Done());
  EXPECT_FALSE(task->Err().has_value()) << task->Err()->Text();
  EXPECT_FALSE(task->Canceled());
  EXPECT_EQ(task->State(), "");
  // Six counted (text.jpg among them), text.jpg then unsupported; a.txt and
  // Photos.sqlite were never counted and take nothing off.
  EXPECT_EQ(task->Total.load(), 5);
  EXPECT_EQ(task->SuccessCount.load(), 5);
  EXPECT_EQ(task->FailCount.load(), 0);
  EXPECT_EQ(State(id), dao::kFolderScanFinished);
  for (const char* file : {"/a.jpg", "/sub/b.png", "/sub/c.mp4"}) ExpectIndexed(kAlice, root + file);
  ExpectIndexed(kAlice, lib + "/originals/A/IMG_1.jpg", 1);
  ExpectIndexed(kAlice, lib + "/originals/A/IMG_2.jpg", 0);
  EXPECT_EQ(PhotoPaths().size(), 5u) << "a.txt, text.jpg and the library's resources get no row";
  EXPECT_EQ(Messages(PhotoChangeEventType::kUserPhotoCreated), 5u);

  // Baselines taken after the first scan, so that whatever is added later belongs to the rescan.
  const size_t imageCalls = testproc::CountOf(sim_->Log(), "call com.vesk.imagesrv");
  const size_t messages = rec_->Settled().size();
  // Made between the two scans: the tree is complete by now, and the first scan's own reads are
  // not recorded.
  OpenWatch watch({root});
  task = Scan(kAlice, id);
  EXPECT_EQ(task->SuccessCount.load(), 5);
  EXPECT_EQ(State(id), dao::kFolderScanFinished);
  // Only a file without a row (text.jpg) is looked at again.
  for (const std::string& f : watch.Opened()) {
    // The library's database may be read again for the favourites, so files in its directory are
    // let through.
    EXPECT_TRUE(f == root + "/text.jpg" || f.find("/database/") != std::string::npos) << f << " opened again";
  }
  EXPECT_EQ(testproc::CountOf(sim_->Log(), "call com.vesk.imagesrv"), imageCalls);
  EXPECT_EQ(rec_->Settled().size(), messages);
  EXPECT_EQ(PhotoPaths().size(), 5u);
}

// Between two scans one file is deleted, one is added in a new sub-directory and one gets another
// modification time. Each must lead to its own change in the database, with one deletion and one
// creation message between them.
TEST_F(FolderScanTest, ARescanFollowsDeletedNewAndTouchedFiles) {
  const std::string root = "/vol1/1000/Days";
  const std::string gone = PutJpeg(root + "/a.jpg");
  const std::string touched = PutJpeg(root + "/b.jpg");
  const int64_t id = AddFolder(kAlice, root);
  Scan(kAlice, id);
  // Row and entry are copied now, because the rescan deletes them and their ids are still needed
  // for the expected message.
  const entity::Photo goneRow = PhotoAt(gone).value();
  const entity::UserPhoto goneEntry = dao::UserPhotoDao.SelectByUserIdPhotoId(kAlice, goneRow.Id).value();
  const int64_t touchedId = PhotoAt(touched)->Id;

  fs::remove(gone);
  const std::string added = PutJpeg(root + "/new/c.jpg");
  // Stands for 2020-01-02 21:20:00 UTC. File times use a clock with an epoch of its own, so the
  // value is converted before it is set.
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1578000000));
  fs::last_write_time(touched, std::chrono::file_clock::from_sys(when));
  const size_t before = rec_->Settled().size();
  common::UserTaskPtr task = Scan(kAlice, id);
  EXPECT_FALSE(task->Err().has_value());

  EXPECT_FALSE(PhotoAt(gone).has_value());
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(goneEntry.Id).has_value());
  ExpectIndexed(kAlice, added);
  // Looked up by the id from before the rescan, which shows that the row was updated in place and
  // not deleted and created again.
  EXPECT_EQ(Row(touchedId).ModTime, 1578000000);
  EXPECT_EQ(dao::UserPhotoDao.SelectByUserIdPhotoId(kAlice, touchedId)->DateTime,
            sdatetime::FromTime(std::chrono::time_point_cast<std::chrono::milliseconds>(when)).Content);
  std::vector<PhotoChangeMsg> sent = rec_->Settled();
  // Drops the messages of the first scan, which would otherwise count as creations here.
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
  const std::vector<PhotoChangeMsg> deleted = {
      {PhotoChangeEventType::kUserPhotoDeleted, kAlice, goneRow.Id, goneEntry.Id, 0}};
  // Sorted by type so that messages of other kinds do not disturb the exact comparison.
  std::vector<PhotoChangeMsg> deletes, creates;
  for (const PhotoChangeMsg& m : sent) {
    if (m.EventType == PhotoChangeEventType::kUserPhotoDeleted) deletes.push_back(m);
    if (m.EventType == PhotoChangeEventType::kUserPhotoCreated) creates.push_back(m);
  }
  EXPECT_EQ(deletes, deleted);
  // One creation for c.jpg alone: the touched file must not be announced as new.
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].PhotoId, PhotoAt(added)->Id);
}

// The removal at the end of a complete scan: what vanished goes with every
// row that points at it, dependants first; what lies in the recycle bin,
// below a place the walk could not examine, or in a sibling folder whose name
// a pattern would match, stays.
TEST_F(FolderScanTest, VanishedFilesLoseTheirRowsAndEverythingOnThemAndNothingElseGoes) {
  // The underscore matters. In a LIKE pattern it matches any one character, so R_1/% would also
  // take Rx1/s.jpg, and a bare comparison with the text R_1 would also take R_10/s.jpg.
  const std::string root = "/vol1/1000/R_1";
  const std::string keep = PutJpeg(root + "/keep.jpg");
  const std::string trash = PutJpeg(root + "/trash.jpg");
  // A link to itself cannot be resolved, so stat fails on it. The walk then cannot tell whether
  // x.jpg below it still exists, and its row has to stay.
  fs::create_symlink("loop", root + "/loop");
  auto trashRow = PhotoService::Instance().Save(trash);
  ASSERT_TRUE(trashRow);
  // Rows without files, as if the files had been indexed earlier and deleted since. The video and
  // cut.jpg get no entry of their own, so they must vanish without a message.
  entity::Photo gone = InsertPhoto(root + "/gone.jpg", "photo", "", 0);
  entity::Photo goneVideo = InsertPhoto(root + "/sub/gone.mov", "video", "", 0);
  InsertPhoto(root + "/cut.jpg", "photo", "", 0);
  entity::Photo binned = InsertPhoto(root + "/binned.jpg", "photo", "", 0);
  InsertPhoto(root + "/loop/x.jpg", "photo", "", 0);
  // Lies outside the scanned folder, so its row stays although there is no file. It serves as the
  // still picture of a live photo whose video half vanishes.
  entity::Photo outside = InsertPhoto("/vol1/media/still.heic", "photo", "", 0);
  // Siblings that a LIKE pattern or a bare text prefix would take.
  for (const char* p : {"/vol1/1000/Rx1/s.jpg", "/vol1/1000/R_10/s.jpg"}) InsertPhoto(p, "photo", "", 0);
  // Creates an entry and returns it with the id that the insert filled in. A video id of 0 means
  // that no live video is attached.
  auto entry = [](int64_t userId, int64_t photoId, int64_t video) {
    entity::UserPhoto up;
    up.UserId = userId;
    up.PhotoId = photoId;
    up.LiveVideoId = video;
    up.DateTime = "2024:01:01 00:00:00";
    dao::UserPhotoDao.Create({}, up);
    return up;
  };
  const entity::UserPhoto aliceGone = entry(kAlice, gone.Id, 0);
  const entity::UserPhoto bobGone = entry(kBob, gone.Id, 0);
  // The entry belongs to a photo that stays and merely points at the vanished video. It must
  // survive with LiveVideoId set back to 0.
  const entity::UserPhoto paired = entry(kAlice, outside.Id, goneVideo.Id);
  const entity::UserPhoto binnedEntry = entry(kAlice, binned.Id, 0);
  const std::string a = std::to_string(aliceGone.Id);
  // Hangs an album place, a tag and a face log row on the entry that will go, then puts two photos
  // in the recycle bin. binned.jpg is there through Alice's entry, trash.jpg through its photo id
  // alone with user 2 and entry 0.
  Sql("INSERT INTO album_user_photo (album_id, user_photo_id) VALUES (7, " + a +
      ");"
      "INSERT INTO user_photo_tag (user_photo_id, tag_id) VALUES (" +
      a +
      ", 3);"
      "INSERT INTO face_task_log (user_photo_id, user_id) VALUES (" +
      a +
      ", 1);"
      "INSERT INTO recycle_bin (user_id, user_photo_id, photo_id) VALUES (1, " +
      std::to_string(binnedEntry.Id) + ", " + std::to_string(binned.Id) +
      ");"
      "INSERT INTO recycle_bin (user_id, user_photo_id, photo_id) VALUES (2, 0, " +
      std::to_string(trashRow->Id) + ");");
  const int64_t id = AddFolder(kAlice, root);

  common::UserTaskPtr task = Scan(kAlice, id);
  EXPECT_FALSE(task->Err().has_value()) << task->Err()->Text();
  EXPECT_EQ(State(id), dao::kFolderScanFinished);
  EXPECT_EQ(task->Total.load(), 1) << "the photo in the recycle bin is not counted";
  EXPECT_EQ(task->SuccessCount.load(), 1);
  EXPECT_FALSE(dao::UserPhotoDao.SelectByUserIdPhotoId(kAlice, trashRow->Id).has_value());

  std::vector<std::string> expected = {"/vol1/1000/R_10/s.jpg", root + "/binned.jpg", root + "/keep.jpg",
                                       root + "/loop/x.jpg",    root + "/trash.jpg",  "/vol1/1000/Rx1/s.jpg",
                                       "/vol1/media/still.heic"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(PhotoPaths(), expected);
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(aliceGone.Id).has_value());
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(bobGone.Id).has_value());
  EXPECT_EQ(dao::UserPhotoDao.SelectById(paired.Id)->LiveVideoId, 0);
  EXPECT_TRUE(dao::UserPhotoDao.SelectById(binnedEntry.Id).has_value());
  EXPECT_EQ(Int("SELECT count(*) FROM album_user_photo"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM user_photo_tag"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM face_task_log"), 0);
  // Catches an entry left behind by a photo row that was deleted.
  EXPECT_EQ(Int("SELECT count(*) FROM user_photo WHERE photo_id NOT IN (SELECT id FROM photo)"), 0);

  // A set, because the order in which the two users are told is not part of the check. A message
  // about any photo other than gone.jpg fails in the loop.
  std::set<std::pair<int64_t, int64_t>> deleted;
  for (const PhotoChangeMsg& m : rec_->Settled()) {
    if (m.EventType != PhotoChangeEventType::kUserPhotoDeleted) continue;
    EXPECT_EQ(m.PhotoId, gone.Id);
    deleted.insert({m.UserId, m.UserPhotoId});
  }
  EXPECT_EQ(deleted, (std::set<std::pair<int64_t, int64_t>>{{kAlice, aliceGone.Id}, {kBob, bobGone.Id}}));
  // The quotes around the path are searched for with a backslash before them, as they stand in the
  // log text.
  EXPECT_NE(ErrorLog().find("Error accessing path \\\"" + root + "/loop\\\": stat " + root + "/loop: "),
            std::string::npos)
      << ErrorLog();
}

// Sets up what an interrupted scan leaves behind: a.jpg saved with its thumbnails, b.jpg saved
// without them, and no user entry for either. The next scan has to complete both without a second
// photo row.
TEST_F(FolderScanTest, AScanCutOffByAKillIsFinishedFromTheSavedRows) {
  const std::string root = "/vol1/1000/Cut";
  const std::string done = PutJpeg(root + "/a.jpg");
  const std::string pending = PutJpeg(root + "/b.jpg");
  auto a = PhotoService::Instance().Save(done);
  ASSERT_TRUE(a);
  PhotoService::Instance().GenerateThumbnail(a->Id);
  ASSERT_EQ(Row(a->Id).HasThumbnail, 1);
  ASSERT_TRUE(PhotoService::Instance().Save(pending));
  // Starts from the failed state, which a new request accepts. A folder marked as running would be
  // refused.
  const int64_t id = AddFolder(kAlice, root, dao::kFolderScanFailed);

  OpenWatch watch({root});
  common::UserTaskPtr task = Scan(kAlice, id);
  EXPECT_FALSE(task->Err().has_value());
  for (const std::string& f : watch.Opened()) EXPECT_NE(f, done) << "a saved, finished file is not read again";
  ExpectIndexed(kAlice, done);
  ExpectIndexed(kAlice, pending);
  EXPECT_EQ(Count("photo"), 2);
  EXPECT_EQ(Count("user_photo"), 2);
}

// The photos must be recorded below the link, as the folder is registered, and not below
// /vol2/media. Were the paths to differ between two scans, the second would take the first one's
// rows for vanished files.
TEST_F(FolderScanTest, AFolderThatIsALinkKeepsItsOwnPathInTheRecords) {
  PutJpeg("/vol2/media/m1.jpg");
  PutJpeg("/vol2/media/sub/m2.jpg");
  fs::create_symlink("/vol2/media", "/vol1/1000/Linked");
  const int64_t id = AddFolder(kAlice, "/vol1/1000/Linked");
  common::UserTaskPtr task = Scan(kAlice, id);
  EXPECT_FALSE(task->Err().has_value());
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{"/vol1/1000/Linked/m1.jpg", "/vol1/1000/Linked/sub/m2.jpg"}));
  // A second scan meets the same records and removes none.
  Scan(kAlice, id);
  EXPECT_EQ(PhotoPaths().size(), 2u);
  ExpectIndexed(kAlice, "/vol1/1000/Linked/sub/m2.jpg");
}

// Bob's folder holds links into Alice's home and one into his own folder on another volume. The
// links are followed or refused by the right to read their target, whatever the place of the link
// itself.
TEST_F(FolderScanTest, LinksLeadOnlyWhereTheUserMayReadAndRefusedPartsAreKept) {
  const std::string root = "/vol1/1001/Pics";
  PutJpeg(root + "/own.jpg");
  PutJpeg("/vol1/1000/Private/p1.jpg");
  PutJpeg("/vol2/1001/Shared/s.jpg");
  fs::create_symlink("/vol1/1000/Private", root + "/peek");
  fs::create_symlink("/vol1/1000/Private", root + "/peek2");
  fs::create_symlink("/vol1/1000/Private/p1.jpg", root + "/p1.jpg");
  fs::create_symlink("/vol2/1001/Shared", root + "/mine");
  // A row below a refused link with no file behind it. Since the scan did not look there, it may
  // not conclude that the photo is gone.
  InsertPhoto(root + "/peek/old.jpg", "photo", "", 0);
  const int64_t id = AddFolder(kBob, root);

  common::UserTaskPtr task = Scan(kBob, id);
  EXPECT_FALSE(task->Err().has_value());
  EXPECT_EQ(PhotoPaths(), (std::vector<std::string>{root + "/mine/s.jpg", root + "/own.jpg", root + "/peek/old.jpg"}))
      << "nothing of the other user's folder is indexed, and its old record is kept";
  ExpectIndexed(kBob, root + "/mine/s.jpg");
  const std::string log = sim_->Log();
  // The closing quote is part of the search text, so the question about Private/p1.jpg is not
  // counted as one about the directory.
  EXPECT_EQ(testproc::CountOf(log, "\"/vol1/1000/Private\""), 1u) << "asked once for the directory both links reach";
  EXPECT_EQ(testproc::CountOf(log, "\"/vol1/1000/Private/p1.jpg\""), 1u);
  EXPECT_EQ(testproc::CountOf(log, "\"/vol2/1001/Shared\""), 1u);
}

// Scans a whole volume for Bob, with reading allowed on /vol1 and denied on two paths below it.
// The expected result shows the denial of the deeper path winning over the grant above it.
TEST_F(FolderScanTest, AVolumeScannedByAUserWhoMayNotReadOtherHomesIndexesOnlyTheirOwn) {
  StartWithAccess(
      "  - {uid: 1001, path: /vol1, allow: [read]}\n"
      "  - {uid: 1001, path: /vol1/1000, deny: [read]}\n"
      "  - {uid: 1001, path: /vol1/data, deny: [read]}\n");
  PutJpeg("/vol1/1000/x.jpg");
  PutJpeg("/vol1/1001/y.jpg");
  const int64_t id = AddFolder(kBob, "/vol1");
  common::UserTaskPtr task = Scan(kBob, id);
  EXPECT_FALSE(task->Err().has_value()) << task->Err()->Text();
  EXPECT_EQ(PhotoPaths(), std::vector<std::string>{"/vol1/1001/y.jpg"});
  EXPECT_EQ(task->Total.load(), 1) << "refused homes are not counted either";
  EXPECT_EQ(testproc::CountOf(sim_->Log(), "\"/vol1/1001\""), 0u) << "the user's own home needs no question";
}

// Calls WalkVisitFolder directly and not through a request, so each row starts out as running, the
// state a scan works in. Every case has to end as failed with an error on the task.
TEST_F(FolderScanTest, AFolderThatCannotBeWalkedEndsFailedAndRemovesNothing) {
  struct Case {
    const char* name;
    std::string folder;
    std::function<void(const std::string&)> make;
    std::function<void(const hubmodel::Error&)> check;
    // Set where the case depends on file modes, which a root process would otherwise read past.
    bool dropDacOverride = false;
  };
  // Builds a check for business error 4006 with the given text. The null test comes first because
  // Biz() gives nothing for errors of another kind.
  auto is4006 = [](const std::string& message) {
    return [message](const hubmodel::Error& err) {
      ASSERT_NE(err.Biz(), nullptr) << err.Text();
      EXPECT_EQ(err.Biz()->Code, 4006);
      EXPECT_EQ(err.Biz()->Message, message);
    };
  };
  const std::vector<Case> cases = {
      {"deleted directory", "/vol1/1000/Gone", [](const std::string&) {}, is4006("文件夹不存在")},
      {"link to nothing", "/vol1/1000/Dangling",
       [](const std::string& f) { fs::create_symlink("/vol1/1000/nowhere", f); }, is4006("文件夹不存在")},
      {"unreadable sub-directory", "/vol1/1000/Locked",
       [this](const std::string& f) {
         PutJpeg(f + "/a.jpg");
         fs::create_directories(f + "/closed");
         fs::permissions(f + "/closed", fs::perms::none);
       },
       [](const hubmodel::Error& err) {
         EXPECT_NE(err.Text().find("permission denied"), std::string::npos) << err.Text();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(c.folder);
    // There is no file behind this row, so a complete scan would delete it. Its survival shows
    // that a failed walk skips the removal.
    const entity::Photo kept = InsertPhoto(c.folder + "/old.jpg", "photo", "", 0);
    const int64_t id = AddFolder(kAlice, c.folder, dao::kFolderScanRunning);
    common::UserTaskPtr task = bo::NewUserTask(c.folder, true);
    {
      // Capabilities are per thread: the scan runs here, on this one.
      std::optional<WithoutDacOverride> dropped;
      if (c.dropDacOverride) {
        // The optional lives in this inner block, so the capabilities are back before the checks
        // and before the next case builds its files.
        dropped.emplace();
        ASSERT_TRUE(dropped->ok());
      }
      Folders().WalkVisitFolder({}, kAlice, id, c.folder, task);
    }
    ASSERT_TRUE(task->Done());
    ASSERT_TRUE(task->Err().has_value());
    c.check(*task->Err());
    EXPECT_EQ(State(id), dao::kFolderScanFailed);
    EXPECT_TRUE(PhotoAt(kept.FilePath).has_value());
  }
  EXPECT_NE(ErrorLog().find("Error Readlink path \\\"/vol1/1000/Gone\\\": lstat /vol1/1000/Gone: no such file"),
            std::string::npos)
      << ErrorLog();
  // Not even Locked/a.jpg has an entry, although the file itself is readable and its name sorts
  // before closed.
  EXPECT_EQ(Count("user_photo"), 0);
}

// Three refusals: an id without a row, a folder of another user, and one whose scan is marked as
// running. A refused request must leave the status as it was and add no task.
TEST_F(FolderScanTest, ScanRequestsAreRefusedForUnknownForeignAndRunningFolders) {
  const int64_t running = AddFolder(kAlice, "/vol1/1000", dao::kFolderScanRunning);
  const int64_t alices = AddFolder(kAlice, "/vol1/1000/Own");
  struct Case {
    int64_t userId;
    int64_t folderId;
    int code;
    const char* message;
  };
  for (const Case& c : {Case{kAlice, 999, 404, "not found"}, Case{kBob, alices, 403, "forbidden"},
                        Case{kAlice, running, 4008, "文件夹在扫描中 请勿重复扫描"}}) {
    SCOPED_TRACE(c.code);
    auto st = Folders().ScanUserFolder(c.userId, c.folderId);
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().Biz(), nullptr);
    EXPECT_EQ(st.error().Biz()->Code, c.code);
    EXPECT_EQ(st.error().Biz()->Message, c.message);
  }
  EXPECT_EQ(State(running), dao::kFolderScanRunning);
  EXPECT_EQ(State(alices), dao::kFolderScanFinished);
  EXPECT_TRUE(Tasks(kAlice).empty());
  EXPECT_TRUE(Tasks(kBob).empty());
}

// One of Alice's folders can be scanned and one is marked as running, while Bob's must not be
// touched. The refusal of one folder does not make the call as a whole fail.
TEST_F(FolderScanTest, ScanAllAsksForEveryFolderOfTheUserAndLogsTheRefusals) {
  PutJpeg("/vol1/1000/One/a.jpg");
  PutJpeg("/vol1/1001/Bobs/b.jpg");
  const int64_t one = AddFolder(kAlice, "/vol1/1000/One");
  AddFolder(kBob, "/vol1/1001/Bobs");
  const int64_t running = AddFolder(kAlice, "/vol1/1000/Running", dao::kFolderScanRunning);
  ASSERT_TRUE(Folders().ScanAllUserFolder(kAlice));
  const std::string refused = "ScanAllUserFolder f.ScanUserFolder is fail err:文件夹在扫描中 请勿重复扫描";
  // The refusal is not returned to the caller, so the log is the place to see it. The test waits
  // for it before counting tasks.
  ASSERT_TRUE(Eventually([&] { return ErrorLog().find(refused) != std::string::npos; }));
  ASSERT_EQ(Tasks(kAlice).size(), 1u);
  Tasks(kAlice)[0]->WaitForDone();
  EXPECT_EQ(Tasks(kAlice)[0]->Name, "/vol1/1000/One");
  EXPECT_EQ(State(one), dao::kFolderScanFinished);
  EXPECT_EQ(State(running), dao::kFolderScanRunning);
  EXPECT_TRUE(Tasks(kBob).empty());
  EXPECT_EQ(PhotoPaths(), std::vector<std::string>{"/vol1/1000/One/a.jpg"});
}

// Scans held at one file each by the test holding that file's lock.
class HeldScans {
 public:
  void Hold(const std::string& path) {
    // The same lock that a scan takes for this file, so the scan stops there until ReleaseAll.
    locks_.push_back(locks::FileNameLock(path));
    locks_.back().Lock();
  }
  void ReleaseAll() {
    for (auto& l : locks_) l.UnLock();
    // Emptying the list keeps the destructor from unlocking a second time after an explicit
    // release.
    locks_.clear();
  }
  // Also runs when a failed ASSERT leaves the test early, so that no scan stays blocked on a held
  // file.
  ~HeldScans() { ReleaseAll(); }

 private:
  std::vector<locks::Lock> locks_;
};

// Six requests compete for four places while each scan is stuck on its one file. Four calls must
// return, and the other two must block inside ScanUserFolder with their tasks already listed as
// preparing.
TEST_F(FolderScanTest, SixScansAtOnceRunFourAndTheOtherRequestsWaitHoldingNothing) {
  HeldScans held;
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    const std::string folder = "/vol1/1000/S" + std::to_string(i);
    held.Hold(PutJpeg(folder + "/a.jpg"));
    ids.push_back(AddFolder(kAlice, folder));
  }
  std::atomic<int> returned{0};
  std::vector<std::thread> requests;
  for (int64_t id : ids) {
    // The id is captured by value, since the loop variable changes while the thread runs. The rest
    // outlives the threads and is taken by reference.
    requests.emplace_back([&, id] {
      EXPECT_TRUE(Folders().ScanUserFolder(kAlice, id));
      ++returned;
    });
  }
  auto inState = [&](const std::string& state) {
    int n = 0;
    for (const auto& t : Tasks(kAlice)) n += t->State() == state;
    return n;
  };
  // Tasks, states and returned calls change independently of each other, so the three conditions
  // have to hold in the same poll.
  ASSERT_TRUE(Eventually([&] { return Tasks(kAlice).size() == 6 && inState("scanning") == 4 && returned == 4; }));
  EXPECT_EQ(inState("preparing"), 2);
  // The waiting requests hold neither the photo.db connection nor a folder's lock.
  EXPECT_TRUE(dao::InOwnTx([&](hubdb::Client& client) {
    return hubdb::Run(client, "UPDATE user_folder SET updated_at = 1 WHERE id = ?", ids[0]);
  }));
  // A task knows its folder by path, the lock by id. The map leads from one to the other.
  std::map<std::string, int64_t> idOf;
  for (int64_t id : ids) idOf[dao::UserFolderDao.SelectById(id)->FolderPath] = id;
  for (const auto& t : Tasks(kAlice)) {
    if (t->State() != "preparing") continue;
    locks::Lock folderLock = locks::UserFolderLock(idOf.at(t->Name));
    ASSERT_TRUE(folderLock.TryLock()) << t->Name;
    folderLock.UnLock();
  }
  // Checked again after the steps above, to show that neither waiting request slipped through in
  // the meantime.
  EXPECT_EQ(returned.load(), 4);

  // The release has to come before the joins: the two blocked requests return when a running scan
  // gives up its place.
  held.ReleaseAll();
  for (auto& r : requests) r.join();
  for (const auto& t : Tasks(kAlice)) {
    t->WaitForDone();
    EXPECT_FALSE(t->Err().has_value());
    EXPECT_EQ(t->SuccessCount.load(), 1);
  }
  for (int64_t id : ids) EXPECT_EQ(State(id), dao::kFolderScanFinished);
  EXPECT_EQ(Count("photo"), 6);
  EXPECT_EQ(Count("user_photo"), 6);
}

// The scan is stopped at the third of five files. What it had finished stays, what lay ahead is
// not indexed, and the removal at the end is skipped.
TEST_F(FolderScanTest, CancellingARunningScanKeepsWhatItHasNotVisited) {
  const std::string root = "/vol1/1000/C";
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}) PutJpeg(root + "/" + name);
  const entity::Photo vanished = InsertPhoto(root + "/zz_gone.jpg", "photo", "", 0);
  HeldScans held;
  held.Hold(root + "/c.jpg");
  const int64_t id = AddFolder(kAlice, root);
  ASSERT_TRUE(Folders().ScanUserFolder(kAlice, id));
  common::UserTaskPtr task = Tasks(kAlice).back();
  // Two successes mean that a.jpg and b.jpg are through and the scan stands at the lock on c.jpg.
  ASSERT_TRUE(Eventually([&] { return task->SuccessCount == 2; }));
  // Cancel waits for the running scan, which itself waits for the held file. Called on this
  // thread, it would block the release below.
  std::thread cancel([&] { EXPECT_TRUE(panel_.Cancel(kAlice, kType, task->Id)); });
  // The stop request must have arrived before the lock is freed, otherwise the scan could go on to
  // d.jpg and e.jpg.
  ASSERT_TRUE(Eventually([&] { return task->Ctx.stop_requested(); }));
  held.ReleaseAll();
  cancel.join();

  EXPECT_TRUE(task->Done());
  EXPECT_TRUE(task->Canceled());
  EXPECT_FALSE(task->Err().has_value());
  EXPECT_EQ(State(id), dao::kFolderScanFinished);
  // Nothing is asserted about c.jpg, the file the scan was working on when the stop arrived.
  EXPECT_TRUE(PhotoAt(root + "/b.jpg").has_value());
  EXPECT_FALSE(PhotoAt(root + "/d.jpg").has_value());
  EXPECT_FALSE(PhotoAt(root + "/e.jpg").has_value());
  EXPECT_TRUE(PhotoAt(vanished.FilePath).has_value()) << "a cancelled scan removes nothing";
  EXPECT_NE(InfoLog().find("visit canceled for folderId: " + std::to_string(id)), std::string::npos);
}

// Four held scans fill the pool, so the fifth has a task but no worker. Cancelling it must succeed
// at once, and its folder must never be scanned, not even when places become free.
TEST_F(FolderScanTest, ACancelledQueuedOrNotYetStartedScanEndsAtOnce) {
  HeldScans held;
  for (int i = 0; i < 4; ++i) {
    const std::string folder = "/vol1/1000/Q" + std::to_string(i);
    held.Hold(PutJpeg(folder + "/a.jpg"));
    ASSERT_TRUE(Folders().ScanUserFolder(kAlice, AddFolder(kAlice, folder)));
  }
  PutJpeg("/vol1/1000/Q4/a.jpg");
  const int64_t queued = AddFolder(kAlice, "/vol1/1000/Q4");
  // On a thread of its own, because the request blocks while the pool is full.
  std::thread request([&] { EXPECT_TRUE(Folders().ScanUserFolder(kAlice, queued)); });
  ASSERT_TRUE(Eventually([&] { return Tasks(kAlice).size() == 5; }));
  common::UserTaskPtr task = Tasks(kAlice).back();
  EXPECT_EQ(task->State(), "preparing");
  std::atomic<bool> cancelled{false};
  // Runs apart from the test thread with a flag to poll, so a cancel that did wait for a worker
  // would show up as a failed check.
  std::thread cancel([&] {
    EXPECT_TRUE(panel_.Cancel(kAlice, kType, task->Id));
    cancelled = true;
  });
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); })) << "the cancel waits for no worker";
  EXPECT_TRUE(task->Canceled());
  // Checked while the four files are still held, so the status was settled without a worker.
  EXPECT_EQ(State(queued), dao::kFolderScanFinished);
  held.ReleaseAll();
  cancel.join();
  request.join();
  for (const auto& t : Tasks(kAlice)) t->WaitForDone();
  // By now the four scans are over and places were free, yet the cancelled scan did not start
  // late.
  EXPECT_FALSE(PhotoAt("/vol1/1000/Q4/a.jpg").has_value());
  EXPECT_EQ(Count("photo"), 4);

  // A scan whose context is already done when it starts does not count.
  const int64_t early = AddFolder(kAlice, "/vol1/1000/Q4", dao::kFolderScanRunning);
  common::UserTaskPtr fresh = bo::NewUserTask("/vol1/1000/Q4", true);
  std::stop_source stop;
  stop.request_stop();
  // Runs on this thread with a stop already requested. A Total of 0 afterwards shows that it ended
  // before counting the one file there.
  Folders().WalkVisitFolder(stop.get_token(), kAlice, early, "/vol1/1000/Q4", fresh);
  EXPECT_TRUE(fresh->Done());
  EXPECT_TRUE(fresh->Canceled());
  EXPECT_EQ(fresh->Total.load(), 0);
  EXPECT_EQ(State(early), dao::kFolderScanFinished);
  EXPECT_FALSE(PhotoAt("/vol1/1000/Q4/a.jpg").has_value());
}

// Two scans have finished their first file and are held at the second. StopAllFolderScan must ask
// both to stop and return after both have ended.
TEST_F(FolderScanTest, StopAllFolderScanCancelsTheRunningScansAndWaitsForThem) {
  HeldScans held;
  std::vector<int64_t> ids;
  for (const char* folder : {"/vol1/1000/T0", "/vol1/1000/T1"}) {
    PutJpeg(std::string(folder) + "/a.jpg");
    held.Hold(PutJpeg(std::string(folder) + "/b.jpg"));
    PutJpeg(std::string(folder) + "/c.jpg");
    ids.push_back(AddFolder(kAlice, folder));
    ASSERT_TRUE(Folders().ScanUserFolder(kAlice, ids.back()));
  }
  std::vector<common::UserTaskPtr> tasks = Tasks(kAlice);
  ASSERT_TRUE(Eventually([&] { return tasks[0]->SuccessCount == 1 && tasks[1]->SuccessCount == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    Folders().StopAllFolderScan();
    stopped = true;
  });
  // Both requests must be in before the files are released, or a scan could run to its end without
  // being cancelled.
  ASSERT_TRUE(Eventually([&] { return tasks[0]->Ctx.stop_requested() && tasks[1]->Ctx.stop_requested(); }));
  // Neither scan can end while its b.jpg is locked, so a stop that had returned by now would not
  // have waited.
  EXPECT_FALSE(stopped.load()) << "the stop waits for the scans";
  held.ReleaseAll();
  stop.join();
  for (size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_TRUE(tasks[i]->Done());
    EXPECT_TRUE(tasks[i]->Canceled());
    EXPECT_EQ(State(ids[i]), dao::kFolderScanFinished);
  }
  const std::string log = InfoLog();
  // Makes sure the first text was found, so that the comparison of positions below starts from a
  // real one.
  ASSERT_NE(log.find("StopAllFolderScan waiting"), std::string::npos);
  EXPECT_LT(log.find("StopAllFolderScan waiting"), log.find("StopAllFolderScan done"));
}

}  // namespace
}  // namespace folder_scan_test
