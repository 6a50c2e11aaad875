// The file manager's copy and move tasks against photo.db from the schema
// scripts, the bus simulator's access rules (alice, uid 1000, reaches every
// folder; bob, uid 1001, only his homes) and the test's private volumes.
// Workers are held back by taking their user's file-operation lock, so every
// interleaving here is made, not waited for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/locks/locks.h"
#include "core/mq/events/photo_change.h"
#include "core/media_platform.h"
#include "core/service/file_task_service.h"
#include "core/storage/dao/file_task.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "hubdb/common.h"
#include "hubdb/errors.h"
#include "services/photo_fixture.h"
#include "support/wait_until.h"

namespace file_task_service_test {
namespace {

namespace fs = std::filesystem;
using service::fileTask;
using service::FileOperate;

// Two identities run through these tests: this uid is what folder access is judged by, while the
// user id below is what task and user photo rows are stored under. CopyFiles, MoveFiles and
// CancelTask take the user id first; buildFileOperateList takes the uid first.
constexpr uint32_t kAlice = 1000;
constexpr uint32_t kBob = 1001;
constexpr int64_t kAliceUser = 1;
constexpr int64_t kBobUser = 2;

// An error without a business code gives -1, so it can't pass for one of the expected codes such
// as 400 or 4023.
int CodeOf(const hubmodel::Error& err) {
  const auto* biz = err.Biz();
  return biz ? biz->Code : -1;
}

// Success counts as 0. A refusal check written as EXPECT_EQ(4020, CodeOf(id)) therefore fails both
// when the request was accepted and when it failed for some other kind of reason.
template <class T>
int CodeOf(const hubmodel::Result<T>& r) {
  return r ? 0 : CodeOf(r.error());
}

// Fixture with one small tree: an album of three files and an empty folder, which makes five items
// with the album itself. The counts of 5 further down rest on it, so adding a file here changes
// those tests.
class FileTaskServiceTest : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    // create_directories makes the parents as well, so the first entry creates src and album along
    // with the empty folder.
    for (const char* dir : {"/vol1/1000/src/album/empty", "/vol1/1000/dst", "/vol1/1001/home", "/vol2/1000"}) {
      fs::create_directories(dir);
    }
    // The content of each file is its own name, which lets a test check a copy by comparing its
    // bytes with its name.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) File(std::string("/vol1/1000/src/album/") + name, name);
  }
  void TearDown() override {
    // Workers may still be running when a test body ends, for example after it has just released a
    // user's lock. They have to finish before the folders and the base fixture's state go away
    // under them.
    fileTask.WaitWorkersForTest();
    // With an error code the removal doesn't throw, and a folder that was never made, such as
    // /vol2/1001 in many tests, is no failure.
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol2/1000", "/vol2/1001"}) fs::remove_all(dir, ec);
    PhotoLifecycleTest::TearDown();
  }

  // The ASSERT inside ends only this helper, not the test that called it; the failure is still
  // recorded.
  static void File(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(exiftest::WriteBytes(path, bytes)) << path;
  }
  // Builds a request that names items by their folder and names. Ids stays empty and Overwrite
  // keeps its default unless the test sets them afterwards.
  static req::CopyFilesReq Folder(const std::string& from, std::vector<std::string> names, const std::string& to) {
    req::CopyFilesReq r;
    r.PathFrom = from;
    r.DirNames = std::move(names);
    r.PathTo = to;
    return r;
  }
  // A missing row is recorded as a failure and replaced by an empty one, so the caller can go on
  // reading fields. Used inside a WaitUntil condition, it would record that failure on every poll.
  static entity::FileTask Task(int64_t id) {
    auto row = dao::fileTask.GetFileTaskById(id);
    EXPECT_TRUE(row) << "no task " << id;
    return row.value_or(entity::FileTask{});
  }
  // A started copy of alice's album into dst.
  int64_t CopyAlbum(int64_t userId = kAliceUser, uint32_t uid = kAlice) {
    // The id comes back once the task is started, not once it is done. User and uid can differ:
    // passing bob's user id with alice's uid gives a row owned by bob whose file access is
    // alice's.
    auto id = fileTask.CopyFiles(userId, uid, Folder("/vol1/1000/src", {"album"}, "/vol1/1000/dst"));
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }
  // Ordering by id gives the items in the order they were logged, so a test can match them by
  // index with what it caused.
  std::vector<entity::ErrItemLog> ErrItems(int64_t taskId) const {
    std::vector<entity::ErrItemLog> rows;
    hubdb::QueryRowsWithClient(*photo_, rows, "SELECT * FROM err_item_log WHERE task_id = ? ORDER BY id", taskId);
    return rows;
  }
};

// Requests refused before any task exists: no row, no file touched.
TEST_F(FileTaskServiceTest, RefusedRequestsCreateNoTask) {
  // The folder exists, so the cases that aim at album/inner are refused for lying below the album
  // and not for a missing target.
  fs::create_directories("/vol1/1000/src/album/inner");
  fs::create_directories("/vol1/1001/stuff");
  // By its text the link lies in bob's home, but it leads into alice's dst. The 4023 expected for
  // it means access is judged by where the target really is.
  fs::create_directory_symlink("/vol1/1000/dst", "/vol1/1001/home/into-alice");
  struct Case {
    const char* what;
    bool move;
    uint32_t uid;
    req::CopyFilesReq req;
    int code;
  };
  // This request has no folder names at all, so the -1 is the one thing wrong with it.
  req::CopyFilesReq negativeId;
  negativeId.Ids = {-1};
  negativeId.PathTo = "/vol1/1000/dst";
  // Expected codes: 4020 for a target equal to the source folder, 4022 for a target at or below
  // the item itself, 400 for a malformed request, 4023 for missing access. The folder x in the
  // uncleaned path doesn't exist, so src/x/../album/inner has to be reduced as text to
  // src/album/inner. The NUL name passes its length, 6 bytes for a, l, NUL, b, u, m, because a
  // plain C string would end after "al".
  const Case cases[] = {
      {"same folder", false, kAlice, Folder("/vol1/1000/src", {"album"}, "/vol1/1000/src"), 4020},
      {"same folder once cleaned", true, kAlice, Folder("/vol1/1000/src/", {"album"}, "/vol1/1000//src/."), 4020},
      {"move into itself", true, kAlice, Folder("/vol1/1000/src", {"album"}, "/vol1/1000/src/album"), 4022},
      {"move below itself", true, kAlice, Folder("/vol1/1000/src", {"album"}, "/vol1/1000/src/album/inner"), 4022},
      {"copy below itself, uncleaned", false, kAlice,
       Folder("/vol1/1000/src", {"album"}, "/vol1/1000/src/x/../album/inner"), 4022},
      {"name climbing out", false, kBob, Folder("/vol1/1001/home", {"../1001"}, "/vol1/1001/home"), 400},
      {"name into another home", false, kAlice, Folder("/vol1/1000/src", {"../../1001"}, "/vol1/1000/dst"), 400},
      {"dot", false, kAlice, Folder("/vol1/1000/src", {"."}, "/vol1/1000/dst"), 400},
      {"empty name", false, kAlice, Folder("/vol1/1000/src", {""}, "/vol1/1000/dst"), 400},
      {"two components", false, kAlice, Folder("/vol1/1000/src", {"album/empty"}, "/vol1/1000/dst"), 400},
      {"NUL in a name", false, kAlice, Folder("/vol1/1000/src", {std::string("al\0bum", 6)}, "/vol1/1000/dst"), 400},
      {"names without a source", false, kAlice, Folder("", {"album"}, "/vol1/1000/dst"), 400},
      {"relative target", false, kAlice, Folder("/vol1/1000/src", {"album"}, "vol1/1000/dst"), 400},
      {"target off the volumes", false, kAlice, Folder("/vol1/1000/src", {"album"}, "/etc"), 400},
      {"negative id", false, kAlice, negativeId, 400},
      {"bob reads alice's folder", false, kBob, Folder("/vol1/1000/src", {"album"}, "/vol1/1001/home"), 4023},
      {"bob writes alice's folder", false, kBob, Folder("/vol1/1001", {"home"}, "/vol1/1000/dst"), 4023},
      {"bob writes through a link", false, kBob, Folder("/vol1/1001", {"stuff"}, "/vol1/1001/home/into-alice"),
       4023},
      {"bob moves alice's folder", true, kBob, Folder("/vol1/1000/src", {"album"}, "/vol1/1001/home"), 4023},
  };
  for (const Case& c : cases) {
    // The user id is alice's in every case and only the uid changes, so a 4023 comes from the
    // access rules of the uid.
    auto id = c.move ? fileTask.MoveFiles(kAliceUser, c.uid, c.req) : fileTask.CopyFiles(kAliceUser, c.uid, c.req);
    EXPECT_EQ(c.code, CodeOf(id)) << c.what;
  }
  // Checked once after the loop: a single accepted case would leave a row or a folder behind here.
  EXPECT_EQ(0, Count("file_task"));
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/album"));
  EXPECT_FALSE(fs::exists("/vol1/1001/home/album"));
}

// A sibling whose name merely starts with the folder's is not "below" it.
TEST_F(FileTaskServiceTest, MoveIntoSiblingWithSharedPrefixIsAccepted) {
  // As plain text, /vol1/1000/src/albums begins with /vol1/1000/src/album. A check without the
  // separator would refuse this move with 4022.
  fs::create_directories("/vol1/1000/src/albums");
  auto id = fileTask.MoveFiles(kAliceUser, kAlice, Folder("/vol1/1000/src", {"album"}, "/vol1/1000/src/albums"));
  ASSERT_TRUE(id) << id.error().Text();
  // MoveFiles returns while the worker may still be busy, so the folders are looked at only after
  // this wait.
  fileTask.WaitWorkersForTest();
  EXPECT_TRUE(fs::exists("/vol1/1000/src/albums/album/a.txt"));
  EXPECT_FALSE(fs::exists("/vol1/1000/src/album"));
}

// Ids that aren't the caller's are dropped instead of failing one by one. When nothing is left the
// call returns 404, but the task row made before that stays behind, already finished and with no
// files.
TEST_F(FileTaskServiceTest, IdsOfAnotherUserOnlyLeaveAFinishedEmptyTask) {
  auto photo = InsertPhoto("/vol1/1001/home/p.jpg", "photo", "", 0);
  entity::UserPhoto up;
  up.UserId = kBobUser;
  up.PhotoId = photo.Id;
  dao::UserPhotoDao.Create({}, up);
  req::CopyFilesReq r;
  // The first id is real but belongs to bob, and the second was never inserted; both end the same
  // way.
  r.Ids = {up.Id, 999999};
  r.PathTo = "/vol1/1000/dst";
  auto id = fileTask.CopyFiles(kAliceUser, kAlice, r);
  ASSERT_FALSE(id);
  ASSERT_NE(nullptr, id.error().Biz());
  EXPECT_EQ(404, id.error().Biz()->Code);
  EXPECT_EQ("找不到文件", id.error().Biz()->Message);
  // Read through the dao, because the failed call returned no id to look the row up by.
  auto rows = dao::fileTask.GetFileTaskList(kAliceUser);
  ASSERT_TRUE(rows);
  ASSERT_EQ(1u, rows->size());
  EXPECT_EQ(dao::kFileTaskFinished, (*rows)[0].Status);
  EXPECT_EQ(0u, (*rows)[0].FileCount);
  EXPECT_EQ("/vol1/1000/dst", (*rows)[0].TargetDir);
  EXPECT_EQ("cp", (*rows)[0].Action);
}

// Checks the planning step alone: buildFileOperateList is called directly, without a task row or a
// worker, so nothing is moved.
TEST_F(FileTaskServiceTest, OperationListOfFilesLiveVideosAndFolders) {
  // A link in the folder is one item of its own: never entered.
  fs::create_directory_symlink("/vol1/1001/home", "/vol1/1000/src/album/zlink");
  // Had the link been followed, this file would turn up in the list as album/zlink/secret.txt.
  File("/vol1/1001/home/secret.txt", "bob's");
  auto still = InsertPhoto("/vol1/1000/src/IMG_1.HEIC", "photo", "id-1", 1);
  auto video = InsertPhoto("/vol1/1000/src/IMG_1.MOV", "video", "id-1", 2);
  auto other = InsertPhoto("/vol1/1000/src/other.jpg", "photo", "", 0);
  entity::UserPhoto live;
  live.UserId = kAliceUser;
  live.PhotoId = still.Id;
  live.LiveVideoId = video.Id;
  dao::UserPhotoDao.Create({}, live);
  entity::UserPhoto plain;
  plain.UserId = kAliceUser;
  plain.PhotoId = other.Id;
  dao::UserPhotoDao.Create({}, plain);
  // Bob's entry points to the same photo as alice's plain one. If entries weren't filtered by
  // their owner, other.jpg would be listed twice.
  entity::UserPhoto bobs;
  bobs.UserId = kBobUser;
  bobs.PhotoId = other.Id;
  dao::UserPhotoDao.Create({}, bobs);

  req::CopyFilesReq r = Folder("/vol1/1000/src", {"album"}, "/vol1/1000/dst");
  // The live entry was created first but is asked for last, and the expected list follows the
  // order of the request.
  r.Ids = {plain.Id, bobs.Id, live.Id};
  r.Overwrite = "skip";
  auto ops = fileTask.buildFileOperateList(kAlice, kAliceUser, r, "mv");
  // Items found by walking a folder carry photo id 0. The target folder is the same for every
  // item; the place below it travels in the name, as in "album/a.txt".
  auto op = [](int64_t photoId, const std::string& from, const std::string& name, bool dir) {
    return FileOperate{kAlice, photoId, kAliceUser, from, "/vol1/1000/dst", name, dir, "mv", "skip"};
  };
  // Requested ids come first, and the live entry becomes two operations, still and video. Then
  // come the album's items in name order, and the album itself last, so its own operation runs
  // after those of its contents.
  const std::vector<FileOperate> want = {
      op(other.Id, "/vol1/1000/src", "other.jpg", false),
      op(still.Id, "/vol1/1000/src", "IMG_1.HEIC", false),
      op(video.Id, "/vol1/1000/src", "IMG_1.MOV", false),
      op(0, "/vol1/1000/src", "album/a.txt", false),
      op(0, "/vol1/1000/src", "album/b.txt", false),
      op(0, "/vol1/1000/src", "album/c.txt", false),
      op(0, "/vol1/1000/src", "album/empty", true),
      op(0, "/vol1/1000/src", "album/zlink", false),
      op(0, "/vol1/1000/src", "album", true),
  };
  EXPECT_EQ(want, ops);
}

// The five are a.txt, b.txt, c.txt, the empty folder and the album's own operation, which comes
// last.
TEST_F(FileTaskServiceTest, FolderOfThreeFilesAndAnEmptyFolderIsFiveOperations) {
  auto id = CopyAlbum();
  fileTask.WaitWorkersForTest();
  auto row = Task(id);
  EXPECT_EQ(5u, row.FileCount);
  // DoneCount reaches FileCount only if the folder operations are counted like those of files.
  EXPECT_EQ(5u, row.DoneCount);
  EXPECT_EQ(dao::kFileTaskFinished, row.Status);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(name, exiftest::ReadBytes(std::string("/vol1/1000/dst/album/") + name));
  }
  EXPECT_TRUE(fs::is_directory("/vol1/1000/dst/album/empty"));
  EXPECT_TRUE(ErrItems(id).empty());
}

// An item refused on its own is not copied by its folder's operation, and
// what the items' operations copied is not copied again.
TEST_F(FileTaskServiceTest, FolderOperationBringsNoRefusedItemAlong) {
  // The simulator is replaced by one that refuses uid 1000 reading b.txt and nothing else in the
  // album. The platform is then connected again, to the new simulator.
  sim_.reset();
  sim_ = std::make_unique<testproc::BusSim>(
      testproc::BusSim::Config("access:\n  - {uid: 1000, path: /vol1/1000/src/album/b.txt, deny: [read]}\n"));
  sim_->Start();
  exiftest::ConnectPlatform();
  req::CopyFilesReq r = Folder("/vol1/1000/src", {"album"}, "/vol1/1000/dst");
  r.Overwrite = "overwrite";
  auto id = fileTask.CopyFiles(kAliceUser, kAlice, r);
  ASSERT_TRUE(id) << id.error().Text();
  fileTask.WaitWorkersForTest();
  // One refused item doesn't fail the task: it still ends as finished, and the refusal is found in
  // err_item_log.
  EXPECT_EQ(dao::kFileTaskFinished, Task(*id).Status);
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/album/b.txt"));
  EXPECT_EQ("a.txt", exiftest::ReadBytes("/vol1/1000/dst/album/a.txt"));
  auto items = ErrItems(*id);
  // Exactly one item: the album's own operation, which comes after b.txt's, must not log the same
  // file a second time.
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ("/vol1/1000/src/album/b.txt", items[0].FilePath);
  EXPECT_EQ("不存在或无权限", items[0].ErrMsg);
}

// Moving a photo by one user's entry changes the shared photo row, so every user who has that
// photo has to hear of it.
TEST_F(FileTaskServiceTest, MovedPhotoKeepsItsRecordAndTellsEveryUserWithSourceThree) {
  File("/vol1/1000/src/p.jpg", "picture");
  auto photo = InsertPhoto("/vol1/1000/src/p.jpg", "photo", "", 0);
  std::vector<int64_t> userPhotos;
  for (int64_t user : {kAliceUser, kBobUser}) {
    entity::UserPhoto up;
    up.UserId = user;
    up.PhotoId = photo.Id;
    dao::UserPhotoDao.Create({}, up);
    userPhotos.push_back(up.Id);
  }
  req::CopyFilesReq r;
  // Only alice's entry is requested, yet messages for both users' entries are expected below.
  r.Ids = {userPhotos[0]};
  r.PathTo = "/vol2/1000";
  // The move waits for the photo's lock inside its file step, with both its
  // paths in work.
  auto photoLock = locks::PhotoLock(photo.Id);
  // Held by the test so that the worker stops in the middle of the move, at a point where its
  // paths can be looked at.
  photoLock.Lock();
  auto id = fileTask.MoveFiles(kAliceUser, kAlice, r);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(testproc::WaitUntil([] {
    return fileTask.IsSelfRunningTask("/vol1/1000/src/p.jpg") && fileTask.IsSelfRunningTask("/vol2/1000/p.jpg");
  }));
  // Only the two file paths are in work, not the folder that receives the file.
  EXPECT_FALSE(fileTask.IsSelfRunningTask("/vol2/1000"));
  // Must come before the wait for the workers, since the move can't go on without this lock.
  photoLock.UnLock();
  fileTask.WaitWorkersForTest();
  EXPECT_FALSE(fileTask.IsSelfRunningTask("/vol1/1000/src/p.jpg"));
  EXPECT_FALSE(fileTask.IsSelfRunningTask("/vol2/1000/p.jpg"));
  EXPECT_TRUE(ErrItems(*id).empty());
  EXPECT_EQ("picture", exiftest::ReadBytes("/vol2/1000/p.jpg"));
  EXPECT_FALSE(fs::exists("/vol1/1000/src/p.jpg"));
  // Looked up by the old id: the row is kept and its path changed, not replaced by a new photo.
  const auto row = Row(photo.Id);
  EXPECT_EQ("/vol2/1000/p.jpg", row.FilePath);
  EXPECT_EQ("/vol2/1000", row.FileDir);
  auto sent = rec_->WaitFor(2);
  ASSERT_EQ(2u, sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(events::PhotoChangeEventType::kUserPhotoUpdated, sent[i].EventType);
    EXPECT_EQ(photo.Id, sent[i].PhotoId);
    EXPECT_EQ(events::kSourceFileManagerMove, sent[i].OperationSource);
  }
  // Compared as sets, so the order in which the two users are told doesn't matter.
  EXPECT_EQ((std::set<int64_t>{userPhotos[0], userPhotos[1]}),
            (std::set<int64_t>{sent[0].UserPhotoId, sent[1].UserPhotoId}));
}

// The copy is indexed once its path lock is released: one photo row, one
// user photo for each user whose library folder holds it.
TEST_F(FileTaskServiceTest, CopiedPictureBecomesAPhotoOfEveryLibraryHoldingIt) {
  fs::create_directories("/vol1/1000/src/pics");
  // A real JPEG is needed here, because the copy is to be indexed as a picture, unlike the text
  // files of the album.
  fs::copy_file(Jpeg("x.jpg"), "/vol1/1000/src/pics/x.jpg");
  // Bob has two library folders that hold the copy, /vol1/1000 and /vol1/1000/dst, and must still
  // end up with one user photo.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
      "INSERT INTO user_folder (user_id, folder_path, status) VALUES (1, '/vol1/1000/dst', 1), "
      "(2, '/vol1/1000', 1), (2, '/vol1/1000/dst', 1)"));
  auto id = fileTask.CopyFiles(kAliceUser, kAlice, Folder("/vol1/1000/src", {"pics"}, "/vol1/1000/dst"));
  ASSERT_TRUE(id) << id.error().Text();
  fileTask.WaitWorkersForTest();
  EXPECT_TRUE(ErrItems(*id).empty());
  auto photo = dao::SelectPhotoByPath("/vol1/1000/dst/pics/x.jpg");
  ASSERT_TRUE(photo.has_value());
  // The source picture has no row of its own, so the only photo is the copy.
  EXPECT_EQ(1, Count("photo"));
  std::map<int64_t, std::string> sources;
  for (const auto& up : UserPhotos()) {
    EXPECT_EQ(photo->Id, up.PhotoId);
    // emplace reports false when the user is already in the map, which catches a second entry for
    // the same user.
    EXPECT_TRUE(sources.emplace(up.UserId, up.Source).second) << "two user photos of user " << up.UserId;
  }
  EXPECT_EQ((std::map<int64_t, std::string>{{kAliceUser, "monitor"}, {kBobUser, "monitor"}}), sources);
}

// A move takes its two path locks in byte order, whatever its direction, so
// opposite moves of two users never hold one lock each: waiting for the
// target's lock (the smaller key), the move from q to p holds no lock of its
// source yet.
TEST_F(FileTaskServiceTest, MoveTakesItsPathLocksInByteOrder) {
  // The paths differ first at p and q, and p is the smaller byte, so the target's lock comes first
  // although the file leaves q.
  File("/vol1/1000/q/dir/x.txt", "x");
  fs::create_directories("/vol1/1000/p");
  const std::string target = "/vol1/1000/p/dir/x.txt";
  auto held = locks::FileNameLock(target);
  held.Lock();
  auto id = fileTask.MoveFiles(kAliceUser, kAlice, Folder("/vol1/1000/q", {"dir"}, "/vol1/1000/p"));
  ASSERT_TRUE(id) << id.error().Text();
  // A count of 2 is this test's hold plus the worker waiting for the same key, so the worker is
  // known to have arrived.
  ASSERT_TRUE(testproc::WaitUntil([&] { return locks::RefCountForTest("file:" + target) == 2; }));
  // 0 means the source key is neither held nor waited for by anyone.
  EXPECT_EQ(0, locks::RefCountForTest("file:/vol1/1000/q/dir/x.txt"));
  EXPECT_FALSE(fileTask.IsSelfRunningTask("/vol1/1000/q/dir/x.txt"));
  held.UnLock();
  fileTask.WaitWorkersForTest();
  EXPECT_EQ("x", exiftest::ReadBytes(target));
  EXPECT_EQ(dao::kFileTaskFinished, Task(*id).Status);
}

TEST_F(FileTaskServiceTest, TasksOfOneUserRunOneAfterAnotherOfTwoUsersSideBySide) {
  fs::create_directories("/vol1/1001/src/bobs");
  File("/vol1/1001/src/bobs/x.txt", "x");
  // Stands in for a running task of alice's: both her tasks queue up behind it, while bob's lock
  // has another key.
  auto held = locks::UserFileOperateLock(kAliceUser);
  held.Lock();
  auto first = CopyAlbum();
  auto second = fileTask.CopyFiles(kAliceUser, kAlice, Folder("/vol1/1000/src", {"album"}, "/vol2/1000"));
  ASSERT_TRUE(second) << second.error().Text();
  auto bobs = fileTask.CopyFiles(kBobUser, kBob, Folder("/vol1/1001/src", {"bobs"}, "/vol1/1001/home"));
  ASSERT_TRUE(bobs) << bobs.error().Text();
  // Bob's task runs while alice's wait for her lock.
  ASSERT_TRUE(testproc::WaitUntil([&] { return Task(*bobs).Status == dao::kFileTaskFinished; }));
  EXPECT_EQ("x", exiftest::ReadBytes("/vol1/1001/home/bobs/x.txt"));
  for (int64_t id : {first, *second}) {
    // Running is stored before the worker gets the user's lock, so a waiting task already shows it
    // with no operation done.
    EXPECT_EQ(dao::kFileTaskRunning, Task(id).Status);
  }
  auto list = fileTask.GetTaskList(kAliceUser);
  ASSERT_TRUE(list);
  ASSERT_EQ(2u, list->size());
  for (const auto& view : *list) EXPECT_EQ(0u, view.DoneCount);
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/album"));
  EXPECT_FALSE(fs::exists("/vol2/1000/album"));
  held.UnLock();
  fileTask.WaitWorkersForTest();
  EXPECT_EQ(dao::kFileTaskFinished, Task(first).Status);
  EXPECT_EQ(dao::kFileTaskFinished, Task(*second).Status);
}

// A cancel and an operation both ready when the worker starts: the cancel
// wins, no operation runs, and the status stays cancelled.
TEST_F(FileTaskServiceTest, CancelReadyBeforeTheFirstOperationWins) {
  // With the lock held, the worker can't begin, so the cancel is surely in place before the first
  // operation.
  auto held = locks::UserFileOperateLock(kAliceUser);
  held.Lock();
  auto id = CopyAlbum();
  ASSERT_TRUE(fileTask.CancelTask(kAliceUser, kAlice, id));
  // The cancelled status is stored by CancelTask itself; the worker is still blocked at this
  // point.
  EXPECT_EQ(dao::kFileTaskCancelled, Task(id).Status);
  held.UnLock();
  fileTask.WaitWorkersForTest();
  auto row = Task(id);
  EXPECT_EQ(dao::kFileTaskCancelled, row.Status);
  // Zero operations done, not just fewer than five, shows the cancel was noticed before the first
  // one.
  EXPECT_EQ(0u, row.DoneCount);
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/album"));
  // A cancelled task stays live until it is deleted.
  EXPECT_TRUE(fileTask.IsLiveForTest(id));
}

TEST_F(FileTaskServiceTest, CancelRules) {
  auto done = CopyAlbum();
  fileTask.WaitWorkersForTest();
  ASSERT_EQ(dao::kFileTaskFinished, Task(done).Status);
  // Another user's task: refused, unchanged.
  EXPECT_EQ(4023, CodeOf(fileTask.CancelTask(kBobUser, kBob, done).error()));
  EXPECT_EQ(dao::kFileTaskFinished, Task(done).Status);
  // An unknown id is the read's error, no business error.
  auto unknown = fileTask.CancelTask(kAliceUser, kAlice, 424242);
  ASSERT_FALSE(unknown);
  // The error keeps its identity as the database's "record not found", so a caller can tell it
  // from the 4023 refusal.
  EXPECT_TRUE(unknown.error().Is(hubdb::ErrRecordNotFound()));
  // A done task becomes cancelled.
  ASSERT_TRUE(fileTask.CancelTask(kAliceUser, kAlice, done));
  EXPECT_EQ(dao::kFileTaskCancelled, Task(done).Status);
}

TEST_F(FileTaskServiceTest, DeletingARunningTaskStopsItAndRemovesItsRows) {
  auto held = locks::UserFileOperateLock(kAliceUser);
  held.Lock();
  auto id = CopyAlbum();
  // The blocked worker has logged nothing yet, so an item is added by hand to have something for
  // the delete to remove.
  entity::ErrItemLog item;
  item.TaskId = id;
  item.FilePath = "/vol1/1000/src/album/a.txt";
  ASSERT_TRUE(dao::fileTask.AddErrorItem(item));
  const int64_t ids[] = {id};
  ASSERT_TRUE(fileTask.DeleteTasks(kAliceUser, kAlice, ids));
  // The task leaves the live set at once, while its worker still waits for the lock.
  EXPECT_FALSE(fileTask.IsLiveForTest(id));
  held.UnLock();
  fileTask.WaitWorkersForTest();
  // Checked after the worker ran out, so a late write that brought the row back would show.
  EXPECT_EQ(0, Count("file_task"));
  EXPECT_EQ(0, Count("err_item_log"));
  EXPECT_FALSE(fs::exists("/vol1/1000/dst/album"));
}

TEST_F(FileTaskServiceTest, DeleteStopsAtAnotherUsersTaskAfterTheEarlierOnes) {
  auto mine = CopyAlbum();
  auto bobs = CopyAlbum(kBobUser, kAlice);  // a task row of bob's
  auto later = CopyAlbum();
  fileTask.WaitWorkersForTest();
  // Ids are handled in order without undoing earlier ones: mine is deleted, bobs stops the call
  // with 4023, and later stays. The unknown 777777 is never reached, otherwise its own error could
  // come back instead.
  const int64_t ids[] = {mine, bobs, later, 777777};
  EXPECT_EQ(4023, CodeOf(fileTask.DeleteTasks(kAliceUser, kAlice, ids).error()));
  EXPECT_FALSE(dao::fileTask.GetFileTaskById(mine));
  EXPECT_TRUE(dao::fileTask.GetFileTaskById(bobs));
  EXPECT_TRUE(dao::fileTask.GetFileTaskById(later));
}

TEST_F(FileTaskServiceTest, ListShowsLiveProgressAndDropsAFinishedTask) {
  auto empty = fileTask.GetTaskList(kAliceUser);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto held = locks::UserFileOperateLock(kAliceUser);
  held.Lock();
  auto id = CopyAlbum();
  // Its first folder vanishes before the worker starts: a failed item.
  fs::remove_all("/vol1/1000/src/album/empty");
  held.UnLock();
  fileTask.WaitWorkersForTest();
  // Finishing doesn't end a task's live entry; it is still there for the list to read the failed
  // item from.
  ASSERT_TRUE(fileTask.IsLiveForTest(id));

  auto list = fileTask.GetTaskList(kAliceUser);
  ASSERT_TRUE(list);
  ASSERT_EQ(1u, list->size());
  const vo::FileTask& view = (*list)[0];
  EXPECT_EQ(id, view.Id);
  EXPECT_EQ(5u, view.FileCount);
  // A failed operation counts as done: four that worked and one that failed make 5. DoneCount
  // tells progress, not success.
  EXPECT_EQ(5u, view.DoneCount);
  EXPECT_EQ("cp", view.Action);
  EXPECT_EQ("/vol1/1000/dst", view.TargetDir);
  EXPECT_EQ(dao::kFileTaskFinished, view.Status);
  ASSERT_TRUE(view.ErrItems.has_value());
  ASSERT_EQ(1u, view.ErrItems->size());
  EXPECT_EQ("/vol1/1000/src/album/empty", (*view.ErrItems)[0].ErrFile);
  EXPECT_EQ("不存在或无权限", (*view.ErrItems)[0].ErrMsg);
  EXPECT_EQ(0, (*view.ErrItems)[0].ErrCode);
  // The row already counted every operation: the list let the task go.
  EXPECT_FALSE(fileTask.IsLiveForTest(id));
}

TEST_F(FileTaskServiceTest, ListWritesTheCounterOfALiveTask) {
  auto held = locks::UserFileOperateLock(kAliceUser);
  held.Lock();
  auto id = CopyAlbum();
  auto list = fileTask.GetTaskList(kAliceUser);
  ASSERT_TRUE(list);
  ASSERT_EQ(1u, list->size());
  EXPECT_EQ(0u, (*list)[0].DoneCount);
  // Without failures the view holds no list at all, which is different from an empty one.
  EXPECT_FALSE((*list)[0].ErrItems.has_value());
  // Still live: its row had not counted all its operations.
  EXPECT_TRUE(fileTask.IsLiveForTest(id));
  // No wait follows, because TearDown waits for the worker this sets going.
  held.UnLock();
}

// handleError is called directly on a row made by the dao, so no worker adds items of its own.
TEST_F(FileTaskServiceTest, FailedOperationsAreRecordedByErrno) {
  entity::FileTask row;
  row.UserId = kAliceUser;
  ASSERT_TRUE(dao::fileTask.CreateTask(row));
  struct Case {
    hubmodel::Error err;
    std::string msg;
  };
  // ENOENT gets the "missing or no permission" text, ENOSPC and EDQUOT the "no space" text, the
  // latter also through a wrapped error. EACCES keeps its own text, and a business error brings
  // its message. The choice rests on the errno carried by the error, not on its wording.
  const Case cases[] = {
      {fileutil::PathError("open", "/vol1/x", ENOENT), "不存在或无权限"},
      {fileutil::PathError("write", "/vol1/x", ENOSPC), "存储空间不足"},
      {hubmodel::Error::Wrap(fileutil::PathError("write", "/vol1/x", EDQUOT), "copy"), "存储空间不足"},
      {fileutil::PathError("open", "/vol1/x", EACCES), "open /vol1/x: permission denied"},
      // A text alone says nothing about the cause.
      {hubmodel::Error("no such file or directory"), "no such file or directory"},
      {hubmodel::bizerror::ErrSameDirectory, "不能复制或移动到当前目录"},
  };
  for (const Case& c : cases) ASSERT_TRUE(fileTask.handleError(row.Id, "/vol1/x", c.err));
  auto items = ErrItems(row.Id);
  // One item per case, in the same order, which is what the index in the loop relies on.
  ASSERT_EQ(std::size(cases), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(cases[i].msg, items[i].ErrMsg) << i;
    EXPECT_EQ("/vol1/x", items[i].FilePath);
    EXPECT_EQ(0, items[i].ErrCode);
  }
}

TEST_F(FileTaskServiceTest, StartUpCancelsUnfinishedTasks) {
  std::map<int64_t, int64_t> want;  // id -> status after the clean-up
  for (int64_t status : {dao::kFileTaskCreated, dao::kFileTaskRunning, dao::kFileTaskFinished,
                         dao::kFileTaskCancelled}) {
    entity::FileTask row;
    row.UserId = kAliceUser;
    row.Status = status;
    ASSERT_TRUE(dao::fileTask.CreateTask(row));
    // Only a finished task keeps its status. Created and running ones become cancelled, and a
    // cancelled one stays so.
    want[row.Id] = status == dao::kFileTaskFinished ? status : dao::kFileTaskCancelled;
  }
  fileTask.CleanUpFileTask();
  for (const auto& [id, status] : want) EXPECT_EQ(status, Task(id).Status) << id;
}

}  // namespace
}  // namespace file_task_service_test
