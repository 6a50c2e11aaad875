// The file manager's rename, delete and download keys against photo.db from
// the schema scripts, the bus simulator's access rules (alice, uid 1000,
// reaches every folder; bob, uid 1001, only his home) and the test's private
// volumes.
#include "core/service/file_manage_service.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/locks/locks.h"
#include "core/manager/user_manager.h"
#include "core/mq/events/photo_change.h"
#include "core/service/file_task_service.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user.h"
#include "core/storage/dao/user_folder.h"
#include "core/storage/dao/user_photo.h"
#include "hubtime/clock.h"
#include "services/photo_fixture.h"
#include "support/wait_until.h"

namespace file_manage_service_test {
namespace {

namespace fs = std::filesystem;
using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using service::fileManage;
using service::fileTask;
using namespace std::chrono_literals;

// These uids feed the access checks, while the two ids below name rows of the user table. Ids 1
// and 2 hold only as long as SetUp creates alice before bob.
constexpr uint32_t kAlice = 1000;
constexpr uint32_t kBob = 1001;
constexpr int64_t kAliceUser = 1;
constexpr int64_t kBobUser = 2;

// An error that carries no business code becomes -1, which no case table expects, so such a
// failure shows up as a mismatch instead of passing for a refusal.
int CodeOf(const hubmodel::Error& err) {
  const auto* biz = err.Biz();
  return biz ? biz->Code : -1;
}
// Success maps to 0, so a table or a single comparison can hold accepted and refused calls side by
// side.
template <class T>
int CodeOf(const hubmodel::Result<T>& r) {
  return r ? 0 : CodeOf(r.error());
}

// Id keeps its default here: a rename is taken as a folder rename through OldDirName, with Path as
// the parent folder.
req::RenameReq RenameFolder(const std::string& path, const std::string& oldName, const std::string& newName) {
  req::RenameReq r;
  r.Path = path;
  r.OldDirName = oldName;
  r.NewName = newName;
  return r;
}
// OldDirName stays empty, so the user photo id alone names the file. Path must still be that
// file's own folder, as one of the refused cases checks.
req::RenameReq RenamePhoto(int64_t id, const std::string& path, const std::string& newName) {
  req::RenameReq r;
  r.Id = id;
  r.Path = path;
  r.NewName = newName;
  return r;
}

class FileManageServiceTest : public phototest::PhotoLifecycleTest {
 protected:
  // The base class goes first because the user rows need its database. The user manager is a
  // process-wide instance, so it is reset here and again in TearDown to keep one test's users out
  // of the next.
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    manager::UserManager::Instance().ResetForTest();
    for (uint32_t uid : {kAlice, kBob}) {
      entity::User user;
      user.NasUid = uid;
      ASSERT_TRUE(dao::UserDao.Create({}, user));
    }
    for (const char* dir : {"/vol1/1000/lib", "/vol1/1001/home"}) fs::create_directories(dir);
  }
  void TearDown() override {
    // The error_code overload keeps a folder that is absent or cannot be removed from throwing, so
    // the resets after the loop still run.
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol1/shared"}) fs::remove_all(dir, ec);
    manager::UserManager::Instance().ResetForTest();
    PhotoLifecycleTest::TearDown();
  }

  // A file with a photo row and a user photo of `userId`.
  entity::UserPhoto Held(int64_t userId, const std::string& path, int64_t* photoId = nullptr) {
    // The content spells out the path the file was created at. After a rename or a refused one,
    // reading it back tells which original file now sits at a path.
    Put(path, "bytes of " + path);
    entity::Photo p = InsertPhoto(path, "photo", "", 0);
    if (photoId != nullptr) *photoId = p.Id;
    return NewEntry(userId, p.Id);
  }
  static std::string Read(const std::string& path) { return exiftest::ReadBytes(path); }
  // The updated messages among what the photo consumer handled.
  std::vector<PhotoChangeMsg> Updated(const std::vector<PhotoChangeMsg>& all) const {
    // Other event types also reach the consumer, since fixtures and renames may cause them;
    // counting only the updated ones keeps the expectations about renames exact.
    std::vector<PhotoChangeMsg> out;
    for (const auto& m : all) {
      if (m.EventType == PhotoChangeEventType::kUserPhotoUpdated) out.push_back(m);
    }
    return out;
  }
};

// ---- Rename ----

TEST_F(FileManageServiceTest, RefusedRenamesChangeNothing) {
  // All cases run against this one tree: two photos of alice, one of bob, a folder to rename and a
  // folder whose name is taken. A rename that slipped through would show in the state compared
  // after the loop.
  int64_t photoId = 0;
  auto up = Held(kAliceUser, "/vol1/1000/lib/a.jpg", &photoId);
  Held(kAliceUser, "/vol1/1000/lib/b.jpg");
  auto bobs = Held(kBobUser, "/vol1/1001/home/c.jpg");
  fs::create_directories("/vol1/1000/lib/sub");
  fs::create_directories("/vol1/1000/lib/taken");
  struct Case {
    const char* what;
    uint32_t uid;
    int64_t userId;
    req::RenameReq req;
    int code;
  };
  // The codes separate the reasons: 4020 for a name in use, 4021 for an unacceptable name, 4023
  // for a folder the uid may not change, 400 for a request that does not fit together, 403 and 404
  // for the photo itself. The NUL name needs its explicit length of 6, or the string would end
  // after the x. The long name is 252 + 4 = 256 bytes, one more than the 255 a Linux file name may
  // have.
  const Case cases[] = {
      {"sibling's name", kAlice, kAliceUser, RenamePhoto(up.Id, "/vol1/1000/lib", "b.jpg"), 4020},
      {"folder to a taken name", kAlice, kAliceUser, RenameFolder("/vol1/1000/lib", "sub", "taken"), 4020},
      {"folder onto a file", kAlice, kAliceUser, RenameFolder("/vol1/1000/lib", "sub", "a.jpg"), 4020},
      {"a file named as the folder", kAlice, kAliceUser, RenameFolder("/vol1/1000/lib", "a.jpg", "x.jpg"), 400},
      {"id 0 without a folder", kAlice, kAliceUser, RenamePhoto(0, "/vol1/1000/lib", "x.jpg"), 400},
      {"negative id", kAlice, kAliceUser, RenamePhoto(-3, "/vol1/1000/lib", "x.jpg"), 400},
      {"climbing name", kAlice, kAliceUser, RenamePhoto(up.Id, "/vol1/1000/lib", "../x.jpg"), 4021},
      {"name with a slash", kAlice, kAliceUser, RenamePhoto(up.Id, "/vol1/1000/lib", "sub/x.jpg"), 4021},
      {"dot", kAlice, kAliceUser, RenamePhoto(up.Id, "/vol1/1000/lib", "."), 4021},
      {"dot dot", kAlice, kAliceUser, RenameFolder("/vol1/1000/lib", "sub", ".."), 4021},
      {"empty", kAlice, kAliceUser, RenamePhoto(up.Id, "/vol1/1000/lib", ""), 4021},
      {"NUL", kAlice, kAliceUser, RenamePhoto(up.Id, "/vol1/1000/lib", std::string("x\0.jpg", 6)), 4021},
      {"256 bytes", kAlice, kAliceUser, RenamePhoto(up.Id, "/vol1/1000/lib", std::string(252, 'n') + ".jpg"), 4021},
      {"climbing old folder", kAlice, kAliceUser, RenameFolder("/vol1/1000/lib", "..", "x"), 4021},
      {"relative path", kAlice, kAliceUser, RenameFolder("vol1/1000/lib", "sub", "x"), 400},
      {"path off the volumes", kAlice, kAliceUser, RenameFolder("/etc", "ssh", "x"), 400},
      {"path other than the file's folder", kAlice, kAliceUser, RenamePhoto(up.Id, "/vol1/1000", "x.jpg"), 400},
      {"another user's photo", kAlice, kAliceUser, RenamePhoto(bobs.Id, "/vol1/1001/home", "x.jpg"), 403},
      {"missing photo", kAlice, kAliceUser, RenamePhoto(987654, "/vol1/1000/lib", "x.jpg"), 404},
      {"bob renames alice's folder", kBob, kBobUser, RenameFolder("/vol1/1000/lib", "sub", "x"), 4023},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the label tells
  // which one failed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, CodeOf(fileManage.RenameFile(c.userId, c.uid, c.req))) << c.what;
  }
  // Since b.jpg still holds the bytes written for b.jpg, the attempt to give a.jpg that name did
  // not overwrite it.
  EXPECT_EQ("bytes of /vol1/1000/lib/a.jpg", Read("/vol1/1000/lib/a.jpg"));
  EXPECT_EQ("bytes of /vol1/1000/lib/b.jpg", Read("/vol1/1000/lib/b.jpg"));
  EXPECT_TRUE(fs::is_directory("/vol1/1000/lib/sub"));
  EXPECT_EQ((std::vector<std::string>{"/vol1/1000/lib/a.jpg", "/vol1/1000/lib/b.jpg", "/vol1/1001/home/c.jpg"}),
            PhotoPaths());
  // A directory iterator gives entries in no fixed order, hence the set. Comparing the whole
  // listing also catches a leftover file that no single exists check would look for.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("/vol1/1000/lib")) names.insert(e.path().filename().string());
  EXPECT_EQ((std::set<std::string>{"a.jpg", "b.jpg", "sub", "taken"}), names);
  EXPECT_EQ("/vol1/1000/lib/a.jpg", Row(photoId).FilePath);
}

TEST_F(FileManageServiceTest, RenameToItsOwnNameChangesNothing) {
  int64_t photoId = 0;
  auto up = Held(kAliceUser, "/vol1/1000/lib/a.jpg", &photoId);
  // The path would read the same even if the row had been written again, so the update stamp is
  // compared as well.
  const int64_t stamp = Row(photoId).UpdatedAt;
  // The trailing slash is deliberate input: the folder must still match the photo's, and the
  // returned path must not contain a double slash.
  auto r = fileManage.RenameFile(kAliceUser, kAlice, RenamePhoto(up.Id, "/vol1/1000/lib/", "a.jpg"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ("/vol1/1000/lib/a.jpg", *r);
  EXPECT_EQ(stamp, Row(photoId).UpdatedAt);
  // Nothing was handed to the background pool, so nothing can come later.
  EXPECT_TRUE(Updated(rec_->Settled()).empty());
}

TEST_F(FileManageServiceTest, FileRenameMovesTheFileAndItsRecordAndTellsEveryHolder) {
  int64_t photoId = 0;
  auto alices = Held(kAliceUser, "/vol1/1000/lib/a.jpg", &photoId);
  // One photo row now has two holders. The rename is alice's, but bob's entry points at the same
  // file and has to be announced too.
  auto bobs = NewEntry(kBobUser, photoId);
  auto r = fileManage.RenameFile(kAliceUser, kAlice, RenamePhoto(alices.Id, "/vol1/1000/lib", "renamed.jpg"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ("/vol1/1000/lib/renamed.jpg", *r);
  EXPECT_FALSE(fs::exists("/vol1/1000/lib/a.jpg"));
  // The old path inside the bytes shows that the original file was moved and not written anew.
  EXPECT_EQ("bytes of /vol1/1000/lib/a.jpg", Read("/vol1/1000/lib/renamed.jpg"));
  // Path, folder and name are separate columns, so a rename has to keep all three in step.
  const entity::Photo row = Row(photoId);
  EXPECT_EQ("/vol1/1000/lib/renamed.jpg", row.FilePath);
  EXPECT_EQ("/vol1/1000/lib", row.FileDir);
  EXPECT_EQ("renamed.jpg", row.FileName);
  // The messages arrive after RenameFile has returned, so the test waits for two, one for each
  // holder.
  auto msgs = Updated(rec_->WaitFor(2));
  // Collecting pairs in a set leaves the order of the holders open while still tying each user to
  // their own entry.
  std::set<std::pair<int64_t, int64_t>> got;
  for (const auto& m : msgs) {
    EXPECT_EQ(events::kSourceFileRename, m.OperationSource);
    EXPECT_EQ(photoId, m.PhotoId);
    got.insert({m.UserId, m.UserPhotoId});
  }
  EXPECT_EQ((std::set<std::pair<int64_t, int64_t>>{{kAliceUser, alices.Id}, {kBobUser, bobs.Id}}), got);
  // Both paths must be released once the rename is over; a path left in work would make the
  // file-monitor listener pass over later, genuine changes to it.
  EXPECT_FALSE(fileTask.IsSelfRunningTask("/vol1/1000/lib/a.jpg"));
  EXPECT_FALSE(fileTask.IsSelfRunningTask("/vol1/1000/lib/renamed.jpg"));
}

// Only the leading folder moves, on whole components: an inner folder of
// the same name and a sibling that merely starts with the name stay.
TEST_F(FileManageServiceTest, FolderRenameMovesRecordsLibraryFoldersDevicesAndAlbumConditions) {
  // Two photos lie below the folder to be renamed and two in siblings whose names begin with the
  // same letter. The deep one has a second component called a, which must survive.
  int64_t inner = 0, deep = 0, outside = 0, underscore = 0;
  Held(kAliceUser, "/vol1/1000/lib/a/x.jpg", &inner);
  Held(kAliceUser, "/vol1/1000/lib/a/x/a/y.jpg", &deep);
  Held(kAliceUser, "/vol1/1000/lib/ab/z.jpg", &outside);
  Held(kAliceUser, "/vol1/1000/lib/a_b/w.jpg", &underscore);
  const int64_t folder = AddFolder(kAliceUser, "/vol1/1000/lib/a");
  const int64_t below = AddFolder(kAliceUser, "/vol1/1000/lib/a/x");
  const int64_t sibling = AddFolder(kAliceUser, "/vol1/1000/lib/ab");
  // Device paths are stored without a trailing slash and album conditions with one, so the prefix
  // has to be replaced correctly in both forms. Each table also gets a sibling row that must stay
  // as it is.
  Sql("INSERT INTO device (user_id, device_id, backup_path) VALUES (1, 'phone', '/vol1/1000/lib/a/phone'),"
      " (1, 'tablet', '/vol1/1000/lib/ab/tablet');"
      "INSERT INTO album_condition (album_id, related_folder_path) VALUES (5, '/vol1/1000/lib/a/'),"
      " (6, '/vol1/1000/lib/a/x/'), (7, '/vol1/1000/lib/a_b/');");

  auto r = fileManage.RenameFile(kAliceUser, kAlice, RenameFolder("/vol1/1000/lib", "a", "b"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ("/vol1/1000/lib/b", *r);
  EXPECT_FALSE(fs::exists("/vol1/1000/lib/a"));
  EXPECT_TRUE(fs::exists("/vol1/1000/lib/b/x/a/y.jpg"));

  // Only the prefix /vol1/1000/lib/a is exchanged: a/x/a/y.jpg becomes b/x/a/y.jpg. Replacing each
  // component a would give b/x/b/y.jpg, and matching without the component boundary would turn ab
  // into bb.
  EXPECT_EQ("/vol1/1000/lib/b/x.jpg", Row(inner).FilePath);
  EXPECT_EQ("/vol1/1000/lib/b/x/a/y.jpg", Row(deep).FilePath);
  EXPECT_EQ("/vol1/1000/lib/b/x/a", Row(deep).FileDir);
  EXPECT_EQ("/vol1/1000/lib/ab/z.jpg", Row(outside).FilePath);
  EXPECT_EQ("/vol1/1000/lib/a_b/w.jpg", Row(underscore).FilePath);
  // A missing row yields an empty path, so the comparison fails with a readable message instead of
  // the lookup being dereferenced.
  auto folderPath = [&](int64_t id) {
    return dao::UserFolderDao.SelectById(id).value_or(entity::UserFolder{}).FolderPath;
  };
  EXPECT_EQ("/vol1/1000/lib/b", folderPath(folder));
  EXPECT_EQ("/vol1/1000/lib/b/x", folderPath(below));
  EXPECT_EQ("/vol1/1000/lib/ab", folderPath(sibling));
  // Id and path are matched in one query, so a count of 1 means that the very row of this device
  // carries the expected path.
  EXPECT_EQ(1, Int("SELECT count(*) FROM device WHERE device_id = 'phone' AND backup_path = '/vol1/1000/lib/b/phone'"));
  EXPECT_EQ(1,
            Int("SELECT count(*) FROM device WHERE device_id = 'tablet' AND backup_path = '/vol1/1000/lib/ab/tablet'"));
  EXPECT_EQ(
      1, Int("SELECT count(*) FROM album_condition WHERE album_id = 5 AND related_folder_path = '/vol1/1000/lib/b/'"));
  EXPECT_EQ(
      1,
      Int("SELECT count(*) FROM album_condition WHERE album_id = 6 AND related_folder_path = '/vol1/1000/lib/b/x/'"));
  EXPECT_EQ(
      1,
      Int("SELECT count(*) FROM album_condition WHERE album_id = 7 AND related_folder_path = '/vol1/1000/lib/a_b/'"));

  // Two photos moved and each has one holder, so two messages are due. The photos in the siblings
  // must not be among them.
  auto msgs = Updated(rec_->WaitFor(2));
  std::set<int64_t> photos;
  for (const auto& m : msgs) {
    EXPECT_EQ(events::kSourceFolderRename, m.OperationSource);
    photos.insert(m.PhotoId);
  }
  EXPECT_EQ((std::set<int64_t>{inner, deep}), photos);
}

// While the rename works, both its paths are in work, so the file-monitor
// listener passes over its events; a stale record at the new path (which
// did not exist) goes before the old one takes its place. The rename is held
// on the stale photo's lock.
TEST_F(FileManageServiceTest, RenameHoldsItsPathsInWorkAndReplacesAStaleRecord) {
  int64_t photoId = 0;
  auto up = Held(kAliceUser, "/vol1/1000/lib/a.jpg", &photoId);
  // A row without a file on disk: the name n.jpg is free in the folder, yet the table already has
  // a photo at that path.
  const entity::Photo stale = InsertPhoto("/vol1/1000/lib/n.jpg", "photo", "", 0);
  auto staleUp = NewEntry(kBobUser, stale.Id);
  // The optional stays empty until the call has returned, which tells a missing result from an
  // error. The renamer writes it and this thread reads it only after the join.
  std::optional<hubmodel::Result<std::string>> result;
  std::thread renamer;
  {
    // To delete the stale record the renamer needs this lock, so it cannot finish while the guard
    // lives. That gives the checks below a moment in which the rename is certainly still under
    // way.
    locks::Guard held(locks::PhotoLock(stale.Id));
    renamer = std::thread(
        [&] { result = fileManage.RenameFile(kAliceUser, kAlice, RenamePhoto(up.Id, "/vol1/1000/lib", "n.jpg")); });
    ASSERT_TRUE(testproc::WaitUntil([] { return fileTask.IsSelfRunningTask("/vol1/1000/lib/n.jpg"); }));
    EXPECT_TRUE(fileTask.IsSelfRunningTask("/vol1/1000/lib/a.jpg"));
  }
  // The join stands outside the guard's scope on purpose. Inside it, this thread would wait for
  // the renamer while the renamer waited for the lock.
  renamer.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().Text() : "no result");
  EXPECT_FALSE(fileTask.IsSelfRunningTask("/vol1/1000/lib/a.jpg"));
  EXPECT_FALSE(fileTask.IsSelfRunningTask("/vol1/1000/lib/n.jpg"));
  // The stale photo goes together with bob's entry for it, and the renamed photo keeps its own id
  // at the new path.
  EXPECT_FALSE(dao::PhotoDao.SelectById(stale.Id));
  EXPECT_FALSE(dao::UserPhotoDao.SelectById(staleUp.Id));
  EXPECT_EQ("/vol1/1000/lib/n.jpg", Row(photoId).FilePath);
}

// ---- Delete ----

TEST_F(FileManageServiceTest, RefusedDeletesDeleteNothing) {
  auto alices = Held(kAliceUser, "/vol1/1000/lib/a.jpg");
  auto bobs = Held(kBobUser, "/vol1/1001/home/b.jpg");
  Held(kAliceUser, "/vol1/1000/lib/sub/c.jpg");
  struct Case {
    const char* what;
    uint32_t uid;
    int64_t userId;
    req::DeleteFilesReq req;
    int code;
  };
  // Several requests pair a valid id or folder with a bad part, so they also show that nothing is
  // removed before the whole request has been judged. In the last one the name would lead from
  // /vol1/1001/home to /vol1/1000/lib; it is turned down as a name with 400, not by the access
  // check with 4023.
  const Case cases[] = {
      {"dot", kAlice, kAliceUser, {{}, {"."}, "/vol1/1000/lib"}, 400},
      {"empty name", kAlice, kAliceUser, {{}, {"sub", ""}, "/vol1/1000/lib"}, 400},
      {"dot dot", kAlice, kAliceUser, {{}, {".."}, "/vol1/1000/lib"}, 400},
      {"two components", kAlice, kAliceUser, {{}, {"sub/c.jpg"}, "/vol1/1000/lib"}, 400},
      {"NUL", kAlice, kAliceUser, {{}, {std::string("su\0b", 4)}, "/vol1/1000/lib"}, 400},
      {"relative path", kAlice, kAliceUser, {{alices.Id}, {"sub"}, "vol1/1000/lib"}, 400},
      {"another user's id", kAlice, kAliceUser, {{alices.Id, bobs.Id}, {"sub"}, "/vol1/1000/lib"}, 403},
      {"single missing id", kAlice, kAliceUser, {{987654}, {"sub"}, "/vol1/1000/lib"}, 404},
      {"bob deletes alice's folder", kBob, kBobUser, {{}, {"sub"}, "/vol1/1000/lib"}, 4023},
      {"bob's path, alice's folder", kBob, kBobUser, {{}, {"../../1000/lib"}, "/vol1/1001/home"}, 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, CodeOf(fileManage.DeleteFiles(c.userId, c.uid, c.req))) << c.what;
  }
  for (const char* f : {"/vol1/1000/lib/a.jpg", "/vol1/1001/home/b.jpg", "/vol1/1000/lib/sub/c.jpg"}) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  // Three files were set up, each with one photo row and one user photo, so both counts must still
  // be 3.
  EXPECT_EQ(3u, PhotoPaths().size());
  EXPECT_EQ(3, Count("user_photo"));
}

// Folders go from disk with their records; links inside them, and a folder
// named that is a link, are removed themselves and what they name stays.
TEST_F(FileManageServiceTest, DeleteRemovesFilesAndFoldersWithTheirRecordsWithoutFollowingLinks) {
  auto single = Held(kAliceUser, "/vol1/1000/lib/a.jpg");
  auto kept = Held(kAliceUser, "/vol1/1000/lib/keep.jpg");
  Held(kAliceUser, "/vol1/1000/lib/sub/c.jpg");
  // Bob's photo lies in alice's folder. Deleting the folder removes the file for both, so his
  // records have to go as well.
  Held(kBobUser, "/vol1/1000/lib/sub/deep/d.jpg");
  Put("/vol1/1000/outside/o.txt", "outside");
  // The links cover three positions: a folder link deep inside the tree, a file link inside it,
  // and a folder link named directly in the request. All lead to the outside folder, whose file
  // must outlive them.
  fs::create_directory_symlink("/vol1/1000/outside", "/vol1/1000/lib/sub/deep/link");
  fs::create_symlink("/vol1/1000/outside/o.txt", "/vol1/1000/lib/sub/file-link");
  fs::create_directory_symlink("/vol1/1000/outside", "/vol1/1000/lib/folder-link");

  // The folder sub is listed twice; the repeat must not turn into an error because the first
  // mention has already removed it.
  req::DeleteFilesReq r{{single.Id}, {"sub", "folder-link", "sub"}, "/vol1/1000/lib"};
  auto st = fileManage.DeleteFiles(kAliceUser, kAlice, r);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(fs::exists("/vol1/1000/lib/a.jpg"));
  EXPECT_FALSE(fs::exists("/vol1/1000/lib/sub"));
  // This asks about the link itself. An exists check would follow it and answer for the target
  // instead.
  EXPECT_FALSE(fs::is_symlink("/vol1/1000/lib/folder-link"));
  EXPECT_EQ("outside", Read("/vol1/1000/outside/o.txt"));
  EXPECT_TRUE(fs::exists("/vol1/1000/lib/keep.jpg"));
  // One photo and one user photo remain, both for keep.jpg, so the rows below sub are gone whoever
  // held them.
  EXPECT_EQ(std::vector<std::string>{"/vol1/1000/lib/keep.jpg"}, PhotoPaths());
  EXPECT_EQ(1, Count("user_photo"));
  EXPECT_TRUE(dao::UserPhotoDao.SelectById(kept.Id));
}

// A folder that cannot be removed keeps its records and its failure is
// reported; the others are deleted all the same.
TEST_F(FileManageServiceTest, BatchDeleteDirsJoinsTheFailures) {
  Held(kAliceUser, "/vol1/1000/lib/gone/g.jpg");
  // A mount point cannot be removed (EBUSY), whoever asks.
  fs::create_directories("/vol1/1000/lib/busy");
  ASSERT_EQ(0, ::mount("tmpfs", "/vol1/1000/lib/busy", "tmpfs", 0, nullptr)) << std::strerror(errno);
  // The destructor also runs when an ASSERT leaves the test early, and before TearDown, whose
  // remove_all could not remove a mount point. MNT_DETACH takes the mount out of the tree even if
  // something still uses it.
  struct Unmount {
    ~Unmount() { ::umount2("/vol1/1000/lib/busy", MNT_DETACH); }
  } unmount;
  // The row needs no file: the test only asks whether records below a folder that stays on disk
  // are kept.
  InsertPhoto("/vol1/1000/lib/busy/p.jpg", "photo", "", 0);
  std::vector<service::JudgedPath> dirs;
  // BatchDeleteDirs takes paths that have already been judged, so each is first checked for
  // alice's write access. The folder that succeeds comes first and the one that fails second.
  for (const char* dir : {"/vol1/1000/lib/gone", "/vol1/1000/lib/busy"}) {
    auto judged = service::JudgedPath::Judge(kAlice, dir, service::hasFileWriteAccess,
                                             service::JudgedPath::Last::kEntry);
    ASSERT_TRUE(judged) << dir << " " << judged.error().Text();
    dirs.push_back(std::move(*judged));
  }
  auto st = fileManage.BatchDeleteDirs(dirs);
  ASSERT_FALSE(st);
  // Finding the text at position 0 means the message begins with it; what follows the colon is the
  // system's reason and is left open.
  EXPECT_EQ(0u, st.error().Text().find("failed to delete directory /vol1/1000/lib/busy: ")) << st.error().Text();
  EXPECT_EQ(std::string::npos, st.error().Text().find("gone")) << st.error().Text();
  EXPECT_FALSE(fs::exists("/vol1/1000/lib/gone"));
  EXPECT_EQ(std::vector<std::string>{"/vol1/1000/lib/busy/p.jpg"}, PhotoPaths());
}

// ---- Download keys ----

// User photos 3, 4 and 5 are user 7's, 6 is user 8's; nothing else exists.
std::vector<int64_t> OwnIds(int64_t userId, std::span<const int64_t> ids) {
  // The result keeps the order and the repeats of its input: user 7 asking for 5, 999, 3, 6, 3, -1
  // gets 5, 3, 3. Sorting and dropping duplicates, where a test expects them, is therefore the
  // work of DownloadKeys.
  const std::map<int64_t, int64_t> owner = {{3, 7}, {4, 7}, {5, 7}, {6, 8}};
  std::vector<int64_t> own;
  for (int64_t id : ids) {
    if (auto it = owner.find(id); it != owner.end() && it->second == userId) own.push_back(id);
  }
  return own;
}

class DownloadKeysTest : public testing::Test {
 protected:
  // With the clock pinned, keys age only when a test advances it. TearDown hands the real clock
  // back, since the setting would otherwise reach into later tests.
  void SetUp() override { hubtime::SetNowForTest(std::chrono::system_clock::now()); }
  void TearDown() override { hubtime::SetNowForTest(std::nullopt); }
  // Two ids make this a batch. The foreign user id and the trailing slash are there to be replaced
  // when the key is issued.
  static req::DownloadFilesReq Request() {
    req::DownloadFilesReq r;
    r.UserId = 99;  // whatever the body said
    r.Ids = {3, 4};
    r.DirList = {"album"};
    r.Path = "/vol1/1000/lib/";
    r.DownType = "compress";
    return r;
  }
  // A request of `names` folders whose names are 100 bytes each.
  static req::DownloadFilesReq Folders(int names) {
    // The index in front makes the names distinct and adds one to four bytes to each, so 1,000
    // names come to 102,890 bytes.
    req::DownloadFilesReq r;
    r.Path = "/vol1/1000";
    for (int i = 0; i < names; ++i) r.DirList.push_back(std::to_string(i) + std::string(100, 'n'));
    return r;
  }
  service::DownloadKeys keys_{{}, OwnIds};
};

TEST_F(DownloadKeysTest, AKeyIsTheRequestersAndServesOneDownload) {
  auto key = keys_.Issue(7, Request());
  ASSERT_TRUE(key) << key.error().Text();
  // The pattern is a version 4 UUID in lower-case hex, followed by a dash and the id of the user
  // the key was issued to.
  EXPECT_TRUE(
      std::regex_match(*key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-7")))
      << *key;
  // A wrong user is refused without using up the key, or the owner's Take that follows would fail.
  EXPECT_EQ(403, CodeOf(keys_.Take(*key, 8)));
  auto taken = keys_.Take(*key, 7);
  ASSERT_TRUE(taken) << taken.error().Text();
  // The false says that this is not a single-file download. The user id comes from the Issue call,
  // not from the request body.
  service::IssuedDownload want{Request(), false};
  want.Req.UserId = 7;
  want.Req.Path = "/vol1/1000/lib";
  EXPECT_EQ(want, *taken);
  // A spent key answers just like one that never existed. The last garbage value below has the
  // right shape for user 7 but was not issued.
  EXPECT_EQ(400, CodeOf(keys_.Take(*key, 7)));
  for (const char* garbage : {"", "x", "../../etc", "00000000-0000-4000-8000-000000000000-7"}) {
    EXPECT_EQ(400, CodeOf(keys_.Take(garbage, 7))) << garbage;
  }
  EXPECT_EQ(0u, keys_.CountForTest());
  EXPECT_EQ(0u, keys_.BytesForTest());
}

TEST_F(DownloadKeysTest, AKeyKeepsOnlyWhatItsDownloadUses) {
  struct Case {
    const char* what;
    std::vector<int64_t> ids;
    std::vector<std::string> dirs;
    std::string path;
    std::string downType;
    service::IssuedDownload want;
  };
  // The number of ids requested decides the kind, before any are filtered out: 4, 6 and 1 << 30
  // shrink to 4 alone and remain a batch, while a lone id makes a single file and drops the
  // folders. The path is kept only with folders and loses surplus slashes, and a download type
  // other than compress is stored as empty.
  const Case cases[] = {
      {"a batch keeps the requester's own ids, each once",
       {5, 999, 3, 6, 3, -1},
       {},
       "/anything",
       "compress",
       {{7, {3, 5}, {}, "", "compress"}, false}},
      {"a batch cut down to one id stays a batch", {4, 6, 1 << 30}, {}, "", "original", {{7, {4}, {}, "", ""}, false}},
      {"a batch of nothing known", {100, 200}, {"a"}, "/vol1/x/", "", {{7, {}, {"a"}, "/vol1/x", ""}, false}},
      {"one id is a single file, whoever's, folders not looked at",
       {6},
       {"a", "b"},
       "/vol1/x",
       std::string(4096, 'c'),
       {{7, {6}, {}, "", ""}, true}},
      {"one unknown id still is a single file", {12345}, {}, "", "compress", {{7, {12345}, {}, "", "compress"}, true}},
      {"folders keep their order and repeats", {}, {"b", "a", "b"}, "/vol1/1000//x", "", {{7, {}, {"b", "a", "b"}, "/vol1/1000/x", ""}, false}},
  };
  for (const Case& c : cases) {
    req::DownloadFilesReq r;
    r.Ids = c.ids;
    r.DirList = c.dirs;
    r.Path = c.path;
    r.DownType = c.downType;
    auto key = keys_.Issue(7, r);
    ASSERT_TRUE(key) << c.what;
    auto taken = keys_.Take(*key, 7);
    ASSERT_TRUE(taken) << c.what;
    EXPECT_EQ(c.want, *taken) << c.what;
  }
}

TEST_F(DownloadKeysTest, AKeyExpiresAfterFiveMinutesAndIsFreedWhenLookedUp) {
  auto early = keys_.Issue(7, Request());
  auto late = keys_.Issue(7, Request());
  ASSERT_TRUE(early && late);
  // Both keys were issued at the same pinned moment. At 299 seconds a key still works; one second
  // later, at exactly 300, it has expired.
  hubtime::AdvanceForTest(299s);
  EXPECT_EQ(0, CodeOf(keys_.Take(*early, 7)));
  EXPECT_EQ(1u, keys_.CountForTest());
  hubtime::AdvanceForTest(1s);
  // User 8 gets 400 and not 403, so expiry is judged before ownership, and even a stranger's
  // lookup frees the expired key.
  EXPECT_EQ(400, CodeOf(keys_.Take(*late, 8)));
  EXPECT_EQ(0u, keys_.CountForTest());
  EXPECT_EQ(0u, keys_.BytesForTest());
  EXPECT_EQ(400, CodeOf(keys_.Take(*late, 7)));
}

TEST_F(DownloadKeysTest, AUserHoldsAFewKeysAndLosesTheOldestFirst) {
  // The budget of 1 MiB is far more than these small requests need, so only the limit of three
  // keys per user comes into play.
  service::DownloadKeys keys({.perUser = 3, .budgetBytes = 1u << 20}, OwnIds);
  std::vector<std::string> mine;
  for (int i = 0; i < 5; ++i) {
    auto key = keys.Issue(7, Request());
    ASSERT_TRUE(key);
    mine.push_back(*key);
  }
  auto others = keys.Issue(8, Request());
  ASSERT_TRUE(others);
  // Of user 7's five keys the first two were dropped and three remain; user 8's key counts against
  // a limit of its own.
  EXPECT_EQ(4u, keys.CountForTest());
  // The user's middle key spent: the next one drops no other.
  EXPECT_EQ(0, CodeOf(keys.Take(mine[3], 7)));
  auto next = keys.Issue(7, Request());
  ASSERT_TRUE(next);
  // Keys 0 and 1 were pushed out and key 3 was spent above. Keys 2 and 4 still work, as the spent
  // key had left room for the next one.
  const std::vector<int> want = {400, 400, 0, 400, 0};
  for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(want[i], CodeOf(keys.Take(mine[i], 7))) << i;
  EXPECT_EQ(0, CodeOf(keys.Take(*next, 7)));
  EXPECT_EQ(0, CodeOf(keys.Take(*others, 8)));
  EXPECT_EQ(0u, keys.BytesForTest());
}

TEST_F(DownloadKeysTest, AllUsersShareOneBudgetAndTheOldestKeysGoFirst) {
  // 1,000 names of about 100 bytes: some 100 KB a key, so five keys fit.
  service::DownloadKeys keys({.perUser = 100, .budgetBytes = 550'000}, OwnIds);
  std::vector<std::pair<int64_t, std::string>> issued;
  for (int i = 0; i < 8; ++i) {
    // The users rotate through 7, 8 and 9, so none comes near 100 keys and only the shared budget
    // can push keys out.
    const int64_t user = 7 + i % 3;
    auto key = keys.Issue(user, Folders(1000));
    ASSERT_TRUE(key) << i;
    issued.emplace_back(user, *key);
    // Checked after each issue, since older keys have to make way for the new one within the same
    // call.
    EXPECT_LE(keys.BytesForTest(), 550'000u);
  }
  EXPECT_EQ(5u, keys.CountForTest());
  // The names alone take 622,890 bytes. Such a request is refused before any key is dropped for
  // it, which the unchanged count of 5 confirms.
  EXPECT_EQ(400, CodeOf(keys.Issue(7, Folders(6000)))) << "larger than the whole budget";
  EXPECT_EQ(5u, keys.CountForTest());
  for (size_t i = 0; i < issued.size(); ++i) {
    auto taken = keys.Take(issued[i].second, issued[i].first);
    // Five keys take at least 514,450 bytes and a sixth would exceed 550,000. So of eight issued,
    // the three oldest are gone, although they belong to three different users.
    EXPECT_EQ(i < 3 ? 400 : 0, CodeOf(taken)) << i;
    if (taken) {
      EXPECT_EQ(Folders(1000).DirList, taken->Req.DirList);
    }
  }
  EXPECT_EQ(0u, keys.BytesForTest());
}

TEST_F(DownloadKeysTest, OfConcurrentTakersOfOneKeyOneWins) {
  // A single round might happen to run the takers one after another; repeating it gives them more
  // chances to overlap.
  for (int round = 0; round < 20; ++round) {
    auto key = keys_.Issue(7, Request());
    ASSERT_TRUE(key);
    std::atomic<int> won{0}, refused{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 6; ++i) {
      // The conditional picks one of the two atomics itself, not a copy, so the increment is
      // atomic. Capturing the key by reference works because the threads are joined within the
      // round.
      takers.emplace_back([&] { (keys_.Take(*key, 7) ? won : refused)++; });
    }
    for (auto& t : takers) t.join();
    EXPECT_EQ(1, won.load());
    EXPECT_EQ(5, refused.load());
  }
}

TEST_F(DownloadKeysTest, BadNamesOrPathGetNoKey) {
  struct Case {
    const char* what;
    std::vector<std::string> dirs;
    std::string path;
  };
  const Case cases[] = {
      {"climbing name", {"../1001"}, "/vol1/1000"},
      {"dot", {"."}, "/vol1/1000"},
      {"empty", {""}, "/vol1/1000"},
      {"slash", {"a/b"}, "/vol1/1000"},
      {"NUL", {std::string("a\0b", 3)}, "/vol1/1000"},
      {"no path for folders", {"album"}, ""},
      {"relative path", {"album"}, "vol1/1000"},
  };
  for (const Case& c : cases) {
    req::DownloadFilesReq r;
    r.DirList = c.dirs;
    r.Path = c.path;
    EXPECT_EQ(400, CodeOf(keys_.Issue(7, r))) << c.what;
    // A lone id would make a single-file key that drops the folders, yet the names and the path
    // are still checked first.
    r.Ids = {3};
    EXPECT_EQ(400, CodeOf(keys_.Issue(7, r))) << c.what << ", with one id";
  }
  EXPECT_EQ(0u, keys_.CountForTest());
  // Without folders no path is needed. Neither id belongs to user 7, but a batch left with no ids
  // still gets its key.
  req::DownloadFilesReq idsOnly;
  idsOnly.Ids = {1, 2};
  EXPECT_TRUE(keys_.Issue(7, idsOnly));
}

}  // namespace
}  // namespace file_manage_service_test
