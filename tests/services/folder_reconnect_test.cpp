// Library folders whose directory moved, against photo.db, real scans of
// files on the test's private /vol1 and the bus simulator's access rules:
// the checks of a reconnect, the similarity test, the rename with its merge
// of taken paths (and a merge that fails), and the folder rename after a
// move seen on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/user_task_storager.h"
#include "core/locks/locks.h"
#include "core/media_platform.h"
#include "core/service/photo_dirs.h"
#include "core/service/photo_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_folder_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/album_user_photo.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/recycle_bin.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_album.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "core/storage/dao/user_photo_tag.h"
#include "core/storage/dao/user_tag.h"
#include "hubdb/common.h"
#include "services/photo_fixture.h"
#include "support/bus_sim.h"

namespace folder_reconnect_test {
namespace {

namespace fs = std::filesystem;
using service::UserFolderService;
using namespace std::string_literals;

// These are row ids, and they rest on SetUp creating the user with uid 1000 before the one with
// uid 1001. Swapping that order would swap the two users in each test.
constexpr int64_t kAlice = 1;  // platform uid 1000, an administrator
constexpr int64_t kBob = 2;    // platform uid 1001
constexpr uint32_t kAliceUid = 1000;
constexpr uint32_t kBobUid = 1001;

// Folds a status into one number for EXPECT_EQ: 0 for success, the business code when the error
// carries one, and -1 for any other error, so an internal failure can't pass for an expected
// refusal such as 4050.
int CodeOf(const hubmodel::Status& st) {
  if (st) return 0;
  const auto* biz = st.error().Biz();
  return biz ? biz->Code : -1;
}

// Gives each test two users, a bus simulator with one denied directory, and a folder service whose
// scans run as background tasks. Tests that start a scan go through LastScan before they read what
// it left behind.
class FolderReconnectTest : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    for (uint32_t uid : {kAliceUid, kBobUid}) {
      entity::User user;
      user.NasUid = uid;
      ASSERT_TRUE(dao::UserDao.Create({}, user));
    }
    for (const char* dir : {"/vol1/1000", "/vol1/1001/secret"}) fs::create_directories(dir);
    // The old simulator is destroyed before its successor is built. The assignment below on its
    // own would construct the new one while the old one is still alive.
    sim_.reset();
    // This single rule is what the 403 case in TheChecksOfAReconnect rests on: bob may neither
    // read nor write his own "secret" directory.
    sim_ = std::make_unique<testproc::BusSim>(
        testproc::BusSim::Config("access:\n  - {uid: 1001, path: /vol1/1001/secret, deny: [read, write]}\n"));
    sim_->Start();
    exiftest::ConnectPlatform();
    folders_ = std::make_unique<UserFolderService>(service::PhotoService::Instance(),
                                                   service::UserPhotoService::Instance(), panel_);
    panel_.registerTaskSrv(common::kTaskTypeFolderScan, folders_->ScanTasks());
  }
  // Waits for every scan before the service goes away, since a scan still running would lose the
  // service, its files and the fixture's database under its feet. Only then are the directories
  // removed and the base class torn down.
  void TearDown() override {
    auto tasks = folders_->ScanTasks()->ListAll();
    for (const auto& task : *tasks) task->WaitForDone();
    folders_.reset();
    // With an error_code, remove_all reports a failure instead of throwing, so the base TearDown
    // still runs.
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001"}) fs::remove_all(dir, ec);
    PhotoLifecycleTest::TearDown();
  }

  // Creates the parent directories as well, so callers can name files in subfolders straight away.
  // A failed write ends only this helper and marks the test failed; the caller goes on.
  void Put(const std::string& path, const std::string& bytes) const {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(exiftest::WriteBytes(path, bytes)) << path;
  }
  // Inserts a folder row directly, without a scan and without touching the disk. It starts as
  // finished, so a later running status must come from the call under test. EXPECT is used because
  // ASSERT can't return from a function that yields a value.
  int64_t Folder(int64_t userId, const std::string& path, bool isDefault = false) {
    entity::UserFolder f;
    f.UserId = userId;
    f.FolderPath = path;
    f.IsDefault = isDefault;
    f.Status = dao::kFolderScanFinished;
    EXPECT_TRUE(dao::UserFolderDao.Create({}, f));
    return f.Id;
  }
  // value() throws when the row is missing, so a lost folder row fails the test here.
  entity::UserFolder FolderRow(int64_t id) const { return dao::UserFolderDao.SelectById(id).value(); }
  // The user's last scan, once done.
  common::UserTaskPtr LastScan(int64_t userId) {
    // Takes the newest task from the end of the user's list, so a scan must already have been
    // started for that user.
    common::UserTaskPtr task = folders_->ScanTasks()->List(userId).value().back();
    task->WaitForDone();
    return task;
  }
  // A good status from ScanUserFolder only tells that the scan was accepted; how the scan itself
  // went is known from the task's error once it is done.
  void Scan(int64_t userId, int64_t folderId) {
    ASSERT_TRUE(folders_->ScanUserFolder(userId, folderId));
    common::UserTaskPtr task = LastScan(userId);
    ASSERT_FALSE(task->Err().has_value()) << task->Err()->Text();
  }
  // Photo id by path, of the rows at or below `dir`.
  std::map<std::string, int64_t> PhotosBelow(const std::string& dir) const {
    std::map<std::string, int64_t> out;
    // Keyed by path, the result can be compared as a whole, which shows lost, added and renumbered
    // photos in one check.
    for (const entity::Photo& p : dao::PhotoDao.ListPhotoIdByDir(dir)) out[p.FilePath] = p.Id;
    return out;
  }
  // `n` photo rows "<dir>/<i>.jpg" in one statement.
  void Rows(const std::string& dir, int n) const {
    // The recursive query always yields its first row, i = 0, even for n = 0; the closing "n > 0"
    // condition drops it. For n = 3 the rows are 0.jpg, 1.jpg and 2.jpg. No files are written.
    Sql("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " + std::to_string(n) +
        ") INSERT INTO photo (file_path, file_dir, file_name) SELECT '" + dir + "/' || i || '.jpg', '" + dir +
        "', i || '.jpg' FROM k WHERE " + std::to_string(n) + " > 0");
  }
  // An album and a tag of alice's on each of the user photos.
  void AlbumAndTag(const std::vector<int64_t>& userPhotoIds) const {
    entity::UserAlbum album;
    album.Name = "Trips";
    // The album and tag ids used for the links below are the ones Create fills in, so both rows
    // must be created before the loop.
    album.UserId = kAlice;
    ASSERT_TRUE(dao::UserAlbumDao.Create(album));
    entity::UserTag tag;
    tag.UserId = kAlice;
    tag.Name = "sea";
    dao::UserTagDao.Create(tag);
    std::vector<entity::AlbumUserPhoto> members;
    std::vector<entity::UserPhotoTag> links;
    for (int64_t id : userPhotoIds) {
      members.push_back({.AlbumId = album.Id, .UserPhotoId = id});
      links.push_back({.UserPhotoId = id, .TagId = tag.Id});
    }
    dao::AlbumUserPhotoDao.BatchCreate(members);
    dao::UserPhotoTagDao.BatchInsert(links);
  }
  // Whether the user photo is still in the album and carries the tag.
  bool InAlbumAndTagged(int64_t userPhotoId) const {
    // Asks for exactly one of each, so a merge that doubled a link would fail as surely as one
    // that lost it. This fits user photos that went through AlbumAndTag once.
    return dao::AlbumUserPhotoDao.ListByUserPhotoId(userPhotoId).size() == 1 &&
           Int("SELECT count(*) FROM user_photo_tag WHERE user_photo_id = " + std::to_string(userPhotoId)) == 1;
  }

  // Declared before folders_, which is built with it, so that it is destroyed after the service.
  service::TaskPanelService panel_;
  std::unique_ptr<UserFolderService> folders_;
};

TEST_F(FolderReconnectTest, AMovedFolderOfScannedPhotosIsReconnectedOnceEightyAreFound) {
  const std::string oldDir = "/vol1/1000/Trip", newDir = "/vol1/1000/Trip 2024", aside = "/vol1/1000/aside.jpg";
  const std::string jpeg = exiftest::ReadBytes(Jpeg("seed.jpg"));
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    // Even numbers lie in the folder itself and odd ones in "sub": 1000.jpg, sub/1001.jpg,
    // 1002.jpg and so on, 100 in each. That makes the rename prove itself on nested directories
    // too.
    names.push_back((i % 2 ? "sub/" : "") + std::to_string(1000 + i) + ".jpg");
    // Every file has the same bytes, so the rows can be told apart by path and id only.
    Put(oldDir + "/" + names.back(), jpeg);
  }
  const int64_t folderId = Folder(kAlice, oldDir);
  Scan(kAlice, folderId);
  const std::map<std::string, int64_t> before = PhotosBelow(oldDir);
  ASSERT_EQ(before.size(), 200u);
  std::map<std::string, int64_t> entryOf;  // name -> alice's user photo
  for (const std::string& name : names) {
    entryOf[name] = dao::UserPhotoDao.SelectByUserIdPhotoId(kAlice, before.at(oldDir + "/" + name)).value().Id;
  }
  // 80 files stay at the new place: names[0..79]; names[79] waits aside.
  AlbumAndTag({entryOf[names[0]], entryOf[names[1]], entryOf[names[79]]});
  fs::rename(oldDir, newDir);
  // Removes names[80] to names[199], which leaves 80 files; moving names[79] aside next leaves 79,
  // one short of the limit.
  for (size_t i = 80; i < names.size(); ++i) fs::remove(newDir + "/" + names[i]);
  fs::rename(newDir + "/" + names[79], aside);

  EXPECT_EQ(4050, CodeOf(folders_->ReconnectFolder(kAlice, kAliceUid, oldDir, newDir))) << "79 of 200";
  // A refusal must leave no trace: photo paths and ids, the folder's path and its finished status
  // are all as before.
  EXPECT_EQ(PhotosBelow(oldDir), before);
  EXPECT_EQ(FolderRow(folderId).FolderPath, oldDir);
  EXPECT_EQ(FolderRow(folderId).Status, dao::kFolderScanFinished);

  fs::rename(aside, newDir + "/" + names[79]);
  // The rescan waits at this file: what the rename wrote is seen before the
  // scan removes the rows of the files that are gone.
  locks::Lock held = locks::FileNameLock(newDir + "/" + names[0]);
  // Must be held before ReconnectFolder, which starts the rescan itself. Locking afterwards would
  // let the scan delete rows before the checks below have seen them.
  held.Lock();
  ASSERT_TRUE(folders_->ReconnectFolder(kAlice, kAliceUid, oldDir, newDir));
  std::map<std::string, int64_t> renamed;
  // Keeps the part after the old directory and the id: "/vol1/1000/Trip/sub/1001.jpg" becomes
  // "/vol1/1000/Trip 2024/sub/1001.jpg". All 200 rows are expected, though only 80 files exist.
  for (const auto& [path, id] : before) renamed[newDir + path.substr(oldDir.size())] = id;
  EXPECT_EQ(PhotosBelow(newDir), renamed);
  // Checks that file_dir moved along with file_path. All 100 odd names count here, since the
  // blocked scan has not yet dropped those without a file.
  EXPECT_EQ(Int("SELECT count(*) FROM photo WHERE file_dir = '" + newDir + "/sub' AND file_path = file_dir || '/' || "
                "file_name"),
            100);
  EXPECT_TRUE(PhotosBelow(oldDir).empty());
  EXPECT_EQ(FolderRow(folderId).FolderPath, newDir);
  EXPECT_EQ(FolderRow(folderId).Status, dao::kFolderScanRunning);
  // Has to come before LastScan, which would otherwise wait forever for a scan that waits for this
  // lock.
  held.UnLock();

  common::UserTaskPtr scan = LastScan(kAlice);
  EXPECT_EQ(scan->Name, newDir);
  EXPECT_FALSE(scan->Err().has_value()) << scan->Err()->Text();
  EXPECT_EQ(FolderRow(folderId).Status, dao::kFolderScanFinished);
  const std::map<std::string, int64_t> after = PhotosBelow(newDir);
  ASSERT_EQ(after.size(), 80u);
  for (size_t i = 0; i < 80; ++i) {
    SCOPED_TRACE(names[i]);
    // Same photo id and same user photo id as before the move: the rows were renamed, not deleted
    // and scanned anew, which is why albums and tags survive.
    EXPECT_EQ(after.at(newDir + "/" + names[i]), before.at(oldDir + "/" + names[i]));
    auto up = dao::UserPhotoDao.SelectByUserIdPhotoId(kAlice, before.at(oldDir + "/" + names[i]));
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->Id, entryOf[names[i]]);
  }
  for (const std::string& kept : {names[0], names[1], names[79]}) {
    EXPECT_TRUE(InAlbumAndTagged(entryOf[kept])) << kept;
  }
  // Counts the whole table: the 120 user photos whose files are gone went with their photos, and
  // no second entries appeared.
  EXPECT_EQ(Int("SELECT count(*) FROM user_photo"), 80);
}

TEST_F(FolderReconnectTest, SimilarMeansEightyFoundOrMoreThanFourFifthsAndForceSkipsTheTest) {
  struct Case {
    int rows, present;
    bool similar;
  };
  // Either limit is enough. 80 of 1000 passes by number although it is only 8 percent; 9 of 10
  // passes by share; 8 of 10 is exactly four fifths, not more, and fails. An empty folder counts
  // as similar.
  const Case cases[] = {
      {200, 79, false}, {200, 80, true}, {10, 9, true}, {10, 8, false}, {0, 0, true}, {1000, 80, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.present) + " of " + std::to_string(c.rows));
    // Each case gets its own pair of directories, so rows and files don't add up across cases. The
    // pair with index 3, 8 of 10, is used again below.
    const std::string from = "/vol1/1000/S" + std::to_string(i), to = "/vol1/1000/T" + std::to_string(i);
    Rows(from, c.rows);
    // Empty files are enough here: presence at the new path is what counts, not content.
    for (int k = 0; k < c.present; ++k) Put(to + "/" + std::to_string(k) + ".jpg", "");
    // A sibling that only shares the name's beginning is no part of it.
    Rows(from + "x", 5);
    // Needed for the case with no files, where Put has not created the directory.
    fs::create_directories(to);
    auto similar = folders_->isSimilarFolder(from, to);
    ASSERT_TRUE(similar) << similar.error().Text();
    EXPECT_EQ(*similar, c.similar);
  }

  // 8 of 10 found: refused, unless forced.
  const std::string from = "/vol1/1000/S3", to = "/vol1/1000/T3";
  const std::string jpeg = exiftest::ReadBytes(Jpeg("seed.jpg"));
  // Real images replace the empty files, because the forced rename is followed by a real scan that
  // these eight rows have to survive.
  for (int k = 0; k < 8; ++k) Put(to + "/" + std::to_string(k) + ".jpg", jpeg);
  const std::map<std::string, int64_t> before = PhotosBelow(from);
  const int64_t folderId = Folder(kAlice, from);
  EXPECT_EQ(4050, CodeOf(folders_->ReconnectFolder(kAlice, kAliceUid, from, to)));
  EXPECT_EQ(FolderRow(folderId).FolderPath, from);
  // The same arguments that were just refused with 4050 go through here, as RenameDir doesn't ask
  // for similarity.
  ASSERT_TRUE(folders_->RenameDir(kAlice, kAliceUid, from, to));
  EXPECT_FALSE(LastScan(kAlice)->Err().has_value());
  EXPECT_EQ(FolderRow(folderId).FolderPath, to);
  EXPECT_EQ(FolderRow(folderId).Status, dao::kFolderScanFinished);
  const std::map<std::string, int64_t> after = PhotosBelow(to);
  ASSERT_EQ(after.size(), 8u) << "the two files not found are gone after the rescan";
  for (const auto& [path, id] : after) EXPECT_EQ(before.at(from + path.substr(to.size())), id) << path;
  // "S3x" begins with "S3" but is another folder, so neither the rename nor the rescan may touch
  // its five rows.
  EXPECT_EQ(PhotosBelow(from + "x").size(), 5u);
}

// The first attempt's merge breaks halfway (a photo row that cannot be
// deleted) and must leave everything as it was; the second merges.
TEST_F(FolderReconnectTest, ARenamedPathThatIsTakenIsMergedAndAFailedMergeChangesNothing) {
  // "Cam" is also the beginning of "Camera", so matching by bare prefix, without the slash, would
  // catch the rows of the new directory as well.
  const std::string oldDir = "/vol1/1000/Cam", newDir = "/vol1/1000/Camera";
  for (const char* name : {"x.jpg", "y.jpg", "z.jpg"}) Put(oldDir + "/" + name, exiftest::ReadBytes(Jpeg(name)));
  const int64_t folderId = Folder(kAlice, oldDir);
  Scan(kAlice, folderId);
  const int64_t x = PhotosBelow(oldDir).at(oldDir + "/x.jpg");
  const int64_t y = PhotosBelow(oldDir).at(oldDir + "/y.jpg");
  const int64_t z = PhotosBelow(oldDir).at(oldDir + "/z.jpg");
  const int64_t upX = dao::UserPhotoDao.SelectByUserIdPhotoId(kAlice, x).value().Id;
  AlbumAndTag({upX});
  // Already known at the new place, bob's; and a live photo of alice's
  // whose video is x.
  const int64_t taken = InsertPhoto(newDir + "/x.jpg", "photo", "", 0).Id;
  // x and z now exist at both places and must be merged, while y is free to be renamed. One call
  // thus covers both ways.
  const int64_t takenZ = InsertPhoto(newDir + "/z.jpg", "photo", "", 0).Id;
  const entity::UserPhoto bobs = NewEntry(kBob, taken);
  const entity::UserPhoto live = NewEntry(kAlice, InsertPhoto("/vol1/1000/Other/live.heic", "photo", "", 0).Id, x);
  // In alice's bin: z itself, and a live photo whose video is x.
  const int64_t upZ = dao::UserPhotoDao.SelectByUserIdPhotoId(kAlice, z).value().Id;
  const entity::UserPhoto binnedLive =
      NewEntry(kAlice, InsertPhoto("/vol1/1000/Other/binned.heic", "photo", "", 0).Id, x);
  // The first entry refers to z as its photo, the second to x only as its live video, so both
  // kinds of reference in the bin are put to the test.
  std::vector<entity::RecycleBin> bin(2);
  for (entity::RecycleBin& e : bin) e.UserId = kAlice;
  bin[0].UserPhotoId = upZ;
  bin[0].PhotoId = z;
  bin[1].UserPhotoId = binnedLive.Id;
  bin[1].PhotoId = binnedLive.PhotoId;
  bin[1].LiveVideoId = x;
  ASSERT_TRUE(dao::recycleBin.AddItems(bin));
  // Completes the binning by hand: the two entries now live in the bin alone and are no longer in
  // the library.
  Sql("DELETE FROM user_photo WHERE id IN (" + std::to_string(upZ) + ", " + std::to_string(binnedLive.Id) + ")");
  // Photo and video ids of the bin entry of a user photo.
  using Held = std::pair<int64_t, int64_t>;
  // Looks up a bin entry by user photo id. A missing entry gives (-1, -1), which equals none of
  // the expected pairs.
  auto binned = [](int64_t userPhotoId) {
    std::optional<entity::RecycleBin> e = dao::recycleBin.SelectById(userPhotoId).value();
    return e ? Held(e->PhotoId, e->LiveVideoId) : Held(-1, -1);
  };
  fs::rename(oldDir, newDir);

  // In SQLite, ABORT takes back only the failing statement and leaves earlier ones of the
  // transaction in place. What the merge changed before this delete therefore disappears only if
  // the whole transaction is rolled back.
  Sql("CREATE TRIGGER kept BEFORE DELETE ON photo WHEN old.id = " + std::to_string(x) +
      " BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  hubmodel::Status failed = folders_->RenameDir(kAlice, kAliceUid, oldDir, newDir);
  ASSERT_FALSE(failed);
  // No business code: the database error comes through as an internal failure, not as one of the
  // refusals.
  EXPECT_EQ(failed.error().Biz(), nullptr) << failed.error().Text();
  EXPECT_EQ(PhotosBelow(oldDir), (std::map<std::string, int64_t>{
                                     {oldDir + "/x.jpg", x}, {oldDir + "/y.jpg", y}, {oldDir + "/z.jpg", z}}));
  EXPECT_EQ(PhotosBelow(newDir),
            (std::map<std::string, int64_t>{{newDir + "/x.jpg", taken}, {newDir + "/z.jpg", takenZ}}));
  EXPECT_EQ(dao::UserPhotoDao.SelectById(upX)->PhotoId, x) << "the re-pointing was undone";
  EXPECT_EQ(dao::UserPhotoDao.SelectById(live.Id)->LiveVideoId, x);
  EXPECT_EQ(binned(upZ), Held(z, 0));
  EXPECT_EQ(binned(binnedLive.Id), Held(binnedLive.PhotoId, x));
  EXPECT_EQ(FolderRow(folderId).FolderPath, oldDir);
  EXPECT_EQ(FolderRow(folderId).Status, dao::kFolderScanRunning) << "left at 0 until the next start";
  // The one task is the scan made at the start of the test; a failed rename must not start
  // another.
  EXPECT_EQ(folders_->ScanTasks()->List(kAlice)->size(), 1u) << "no scan started";
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("UpdateByFileDir err: "), std::string::npos) << log;
  EXPECT_NE(log.find("MigrateAndMergeFileDir err: "), std::string::npos) << log;

  Sql("DROP TRIGGER kept");
  // Passes although the folder's status still says running and photos are already known at the new
  // path: neither stands in the way of a second attempt.
  ASSERT_TRUE(folders_->CheckReconnectDirParams(kAlice, kAliceUid, oldDir, newDir));
  // All three files are found at the new place, more than four fifths, so no forcing is needed
  // this time.
  ASSERT_TRUE(folders_->ReconnectFolder(kAlice, kAliceUid, oldDir, newDir));
  EXPECT_FALSE(LastScan(kAlice)->Err().has_value());
  // Where a path was taken, the row already there wins and the moved one is deleted; y had no
  // rival and keeps its id.
  EXPECT_EQ(PhotosBelow(newDir), (std::map<std::string, int64_t>{
                                     {newDir + "/x.jpg", taken}, {newDir + "/y.jpg", y}, {newDir + "/z.jpg", takenZ}}));
  EXPECT_TRUE(PhotosBelow(oldDir).empty());
  EXPECT_FALSE(dao::PhotoDao.SelectById(x).has_value());
  EXPECT_FALSE(dao::PhotoDao.SelectById(z).has_value());
  // Bin entries follow the merge as well. Left at the deleted ids of z and x, they would point to
  // photos that no longer exist.
  EXPECT_EQ(binned(upZ), Held(takenZ, 0));
  EXPECT_EQ(binned(binnedLive.Id), Held(binnedLive.PhotoId, taken));
  EXPECT_FALSE(dao::UserPhotoDao.SelectByUserIdPhotoId(kAlice, takenZ).has_value())
      << "the rescan saw z binned and left it out of alice's library";
  // Alice's entry keeps its own id and only changes the photo it refers to, so its album and tag
  // stay attached.
  EXPECT_EQ(dao::UserPhotoDao.SelectById(upX)->PhotoId, taken);
  EXPECT_TRUE(InAlbumAndTagged(upX));
  EXPECT_EQ(dao::UserPhotoDao.SelectById(bobs.Id)->PhotoId, taken);
  EXPECT_EQ(dao::UserPhotoDao.SelectById(live.Id)->LiveVideoId, taken);
  EXPECT_EQ(Int("SELECT count(*) FROM user_photo WHERE user_id = 1"), 3) << "x, y and the live photo";
  EXPECT_EQ(FolderRow(folderId).FolderPath, newDir);
  EXPECT_EQ(FolderRow(folderId).Status, dao::kFolderScanFinished);
}

TEST_F(FolderReconnectTest, RenameMovesTheFolderRowsOfEveryUserAtExactlyTheOldPath) {
  const std::string oldDir = "/vol1/1000/Shared", newDir = "/vol1/1000/Shared2";
  // Only the new directory exists on disk, and there are no photos at all; the folder rows alone
  // are under test.
  fs::create_directories(newDir);
  const int64_t mine = Folder(kAlice, oldDir);
  const int64_t bobs = Folder(kBob, oldDir);
  const int64_t below = Folder(kBob, oldDir + "/deep");
  ASSERT_TRUE(folders_->RenameDir(kAlice, kAliceUid, oldDir, newDir));
  EXPECT_EQ(LastScan(kAlice)->Name, newDir);
  EXPECT_EQ(FolderRow(mine).FolderPath, newDir);
  EXPECT_EQ(FolderRow(bobs).FolderPath, newDir);
  EXPECT_EQ(FolderRow(bobs).Status, dao::kFolderScanFinished) << "only the user's own folder is rescanned";
  // RenameDir moves folder rows at the old path itself, not those below it, unlike
  // batchUpdateFolderPath in the last test.
  EXPECT_EQ(FolderRow(below).FolderPath, oldDir + "/deep");
  EXPECT_EQ(4006, CodeOf(folders_->RenameDir(kAlice, kAliceUid, oldDir, newDir))) << "no folder there any more";
}

TEST_F(FolderReconnectTest, TheChecksOfAReconnect) {
  // The refused targets Keep/sub and Box/Photos exist too, so their 4009 can't come from a missing
  // directory. "Old" is not created: a folder that has moved away is the normal case.
  for (const char* dir : {"/vol1/1000/New", "/vol1/1000/Keep/sub", "/vol1/1000/Box/Photos", "/vol1/1000/Keep2",
                          "/vol1/1001/New2"}) {
    fs::create_directories(dir);
  }
  Folder(kAlice, "/vol1/1000/Old");
  Folder(kAlice, "/vol1/1000/Keep");
  // The default folder is treated in two ways: a target that contains it is allowed, but the
  // default folder itself as the target is refused.
  Folder(kAlice, "/vol1/1000/Box/Photos", true);
  Folder(kBob, "/vol1/1001/Old2");
  struct Case {
    int64_t user;
    uint32_t uid;
    std::string oldDir, newDir;
    int code;
  };
  // 4009 stands for a target that overlaps a folder of the user, 4006 for an old path where the
  // user has no folder, 4001 for a path that is not accepted, and 403 for denied access.
  // "/vol1/1000/../../x" cleans to "/x", outside /vol1. The s suffix keeps the zero byte; as a
  // plain literal the path would end at "a".
  const Case cases[] = {
      {kAlice, kAliceUid, "/vol1/1000/Old", "/vol1/1000/New", 0},
      {kAlice, kAliceUid, "/vol1/1000/x/../Old/", "vol1/1000/New", 0},  // cleaned first
      {kAlice, kAliceUid, "/vol1/1000/Old", "/vol1/1000/Keep2", 0},     // no part of Keep
      {kAlice, kAliceUid, "/vol1/1000/Old", "/vol1/1000/Box", 0},       // only the default lies inside
      {kAlice, kAliceUid, "/vol1/1000/Old", "/vol1/1000/Old", 4009},
      {kAlice, kAliceUid, "/vol1/1000/Old", "/vol1/1000/Old/sub", 4009},
      {kAlice, kAliceUid, "/vol1/1000/Old", "/vol1/1000/Keep/sub", 4009},
      {kAlice, kAliceUid, "/vol1/1000/Old", "/vol1/1000/Box/Photos", 4009},
      {kAlice, kAliceUid, "/vol1/1000/Old", "/vol1/1000", 4009},  // Keep and Old lie inside
      {kAlice, kAliceUid, "/vol1/1000/Gone", "/vol1/1000/New", 4006},
      {kAlice, kAliceUid, "/vol1/1001/Old2", "/vol1/1000/New", 4006},  // bob's folder
      {kAlice, kAliceUid, "/vol1/1000/Old", "/vol1/1000/../../x", 4001},
      {kAlice, kAliceUid, "/vol1/1000/Old", "/vol1/1000/a\0b"s, 4001},
      {kAlice, kAliceUid, "/vol1/1000/Old", "/", 4001},
      {kAlice, kAliceUid, "/vol1/1000/Old", "/etc", 4001},
      {kBob, kBobUid, "/vol1/1001/Old2", "/vol1/1001/New2", 0},
      {kBob, kBobUid, "/vol1/1001/Old2", "/vol1/1001/secret", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldDir + " -> " + c.newDir);
    // The cases share the same folder rows, so the check must change nothing, or one case would
    // spoil the next.
    EXPECT_EQ(c.code, CodeOf(folders_->CheckReconnectDirParams(c.user, c.uid, c.oldDir, c.newDir)));
  }
}

TEST_F(FolderReconnectTest, AMoveOnDiskRenamesTheFoldersAtAndBelowTheOldPathOnly) {
  const int64_t a = Folder(kAlice, "/vol1/1000/A", true);
  const int64_t bobsA = Folder(kBob, "/vol1/1000/A");
  const int64_t sub = Folder(kAlice, "/vol1/1000/A/sub");
  // Contains the old path twice. Only the leading one may change, which a plain replace of every
  // occurrence would get wrong.
  const int64_t repeat = Folder(kAlice, "/vol1/1000/A/vol1/1000/A");
  const int64_t ab = Folder(kAlice, "/vol1/1000/AB");
  // Here the old path occurs only further in, not at the start, so the row must stay as it is.
  const int64_t deeper = Folder(kAlice, "/vol1/1000/X/vol1/1000/A");
  // As a GLOB pattern in SQLite, "[A]" matches the letter A. The first call below would then move
  // the rows under A to C instead of this one.
  const int64_t glob = Folder(kAlice, "/vol1/1000/[A]/x");
  service::SetDefaultFolderCache(kAlice, "/vol1/1000/A");

  // Brackets are no pattern: "[A]" is not "A".
  folders_->batchUpdateFolderPath("/vol1/1000/[A]", "/vol1/1000/C");
  folders_->batchUpdateFolderPath("/vol1/1000/A", "/vol1/1000/B");
  const std::map<int64_t, std::string> want = {
      {a, "/vol1/1000/B"},         {bobsA, "/vol1/1000/B"},  {sub, "/vol1/1000/B/sub"},
      {repeat, "/vol1/1000/B/vol1/1000/A"}, {ab, "/vol1/1000/AB"}, {deeper, "/vol1/1000/X/vol1/1000/A"},
      {glob, "/vol1/1000/C/x"},
  };
  for (const auto& [id, path] : want) EXPECT_EQ(FolderRow(id).FolderPath, path) << id;
  // The rename reaches the rows and leaves the default mark alone. The cached default path is not
  // refreshed by it and still reads as it was set above.
  EXPECT_TRUE(FolderRow(a).IsDefault);
  EXPECT_EQ(service::GetDefaultFolderCache(kAlice), std::optional<std::string>("/vol1/1000/A"));

  // A path that does not clean changes nothing.
  folders_->batchUpdateFolderPath("/vol1/1000/B/../../../x", "/vol1/1000/D");
  // The s suffix keeps the trailing zero byte in the new path. The call before it fails on the old
  // path instead, which climbs to "/x".
  folders_->batchUpdateFolderPath("/vol1/1000/B", "/vol1/1000/D\0"s);
  EXPECT_EQ(FolderRow(a).FolderPath, "/vol1/1000/B");
}

}  // namespace
}  // namespace folder_reconnect_test
