// Library folders against the bus simulator's access rules, photo.db from
// the schema scripts and real directories on the test's private /vol1 and
// /vol2: adding (with merging and the default folder), listing, a device's
// backup folder, removal and the folder-change signal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/user_task_storager.h"
#include "core/locks/locks.h"
#include "core/media_platform.h"
#include "core/mq/events/photo_change.h"
#include "core/service/photo_dirs.h"
#include "core/service/photo_service.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_folder_service.h"
#include "core/service/user_photo_service.h"
#include "core/storage/dao/clock.h"
#include "core/storage/dao/user_folder.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubtime/clock.h"
#include "services/photo_fixture.h"

namespace user_folder_service_test {
namespace {

namespace fs = std::filesystem;
using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using service::AddFolderResult;
using service::FolderChangeChan;
using testproc::BusSim;
using namespace std::string_literals;

// Two numbers stand for one person: the library id 7 goes into the rows of photo.db, the uid 1000
// into the platform's access checks. The service methods take both, and in differing order with
// the test helpers, so mixing them up compiles.
constexpr int64_t kUser = 7;      // alice's library user
constexpr uint32_t kAlice = 1000;  // administrator: may reach every existing path
constexpr int64_t kBobUser = 8;
constexpr uint32_t kBob = 1001;

// What bob may not do; everything else in his own space he may.
const std::string kAccess =
    "access:\n"
    "  - {uid: 1001, path: /vol1/1001/ro, deny: [write]}\n"
    "  - {uid: 1001, path: /vol1/1001/secret, deny: [read, write]}\n"
    "  - {uid: 1001, path: /vol2/1001, deny: [write]}\n";

int CodeOf(const hubmodel::Status& st) {
  if (st) return 0;
  const auto* biz = st.error().Biz();
  return biz ? biz->Code : -1;
}

// Gives 0 for a path that cannot be read, so a missing folder fails a comparison with 0700 or
// 0755. Links are followed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(FolderChangeSignalTest, EachPostIsTakenOnceAndCloseReleasesEveryone) {
  service::FolderChangeSignal signal;
  // Nobody reads yet: posting must not wait.
  signal.Post();
  signal.Post();
  signal.Post();
  // Posts are counted and not folded into one: three posts allow three takes.
  EXPECT_EQ(3u, signal.PendingForTest());
  EXPECT_TRUE(signal.Take());
  EXPECT_TRUE(signal.Take());
  EXPECT_EQ(1u, signal.PendingForTest());
  EXPECT_TRUE(signal.Take());
  EXPECT_EQ(0u, signal.PendingForTest());

  // A reader waiting with nothing posted gets the next post, and only it.
  std::vector<bool> got;
  // `got` is written by this thread alone and read only after the join, so it needs no lock.
  std::thread reader([&] {
    got.push_back(signal.Take());
    got.push_back(signal.Take());
  });
  // The loop that follows waits until the post has been taken. Without it Close could come first
  // and the first Take might already return false; with it the reader is at its second Take, or on
  // the way there, when the signal closes.
  signal.Post();
  while (signal.PendingForTest() != 0) std::this_thread::yield();
  signal.Close();
  reader.join();
  EXPECT_EQ((std::vector<bool>{true, false}), got);
  signal.Post();
  // The post made after closing must not be handed over, so false means "closed" and not merely
  // "nothing there".
  EXPECT_FALSE(signal.Take()) << "a closed signal hands nothing over";
}

class UserFolderServiceTest : public phototest::PhotoLifecycleTest {
 protected:
  void SetUp() override {
    PhotoLifecycleTest::SetUp();
    hubconfig::SetForTest("app.storage.default-vol", "vol1");
    // The directories are real because adding a folder looks at the disk. /vol2/1000 and
    // /vol2/1001 have no Photos inside, which the tests of a missing default folder need.
    for (const char* dir : {"/vol1/1000/Trips/2024", "/vol1/1000/Photos", "/vol1/1001/Photos", "/vol1/1001/ro",
                            "/vol1/1001/secret", "/vol2/1000", "/vol2/1001"}) {
      fs::create_directories(dir);
    }
    Platform();
    folders_ = std::make_unique<service::UserFolderService>(service::PhotoService::Instance(),
                                                            service::UserPhotoService::Instance(), panel_);
    // Makes the folder scans known to the task panel under their own type, with the service's own
    // task store behind it.
    panel_.registerTaskSrv(common::kTaskTypeFolderScan, folders_->ScanTasks());
  }
  void TearDown() override {
    // The service goes before the directories it may scan are removed. The clock is set free again
    // because one test moves it, and the setting would otherwise reach the tests that follow.
    folders_.reset();
    hubtime::SetNowForTest(std::nullopt);
    std::error_code ec;
    for (const char* dir : {"/vol1/1000", "/vol1/1001", "/vol2/1000", "/vol2/1001"}) fs::remove_all(dir, ec);
    PhotoLifecycleTest::TearDown();
  }

  // The simulator with bob's access rules and `faults` ("  - {...}\n" each).
  void Platform(const std::string& faults = "") {
    // Bob's rules are present in each configuration, so a test that adds faults keeps them. The
    // "faults:" key is written only when entries follow it. The old simulator is gone before the
    // new one is built.
    sim_.reset();
    sim_ = std::make_unique<BusSim>(BusSim::Config(kAccess + (faults.empty() ? "" : "faults:\n" + faults)));
    sim_->Start();
    exiftest::ConnectPlatform();
  }

  void Sql(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql; }
  // last_insert_rowid() speaks of the latest insert on the same connection, so it has to be asked
  // directly after the insert.
  int64_t Insert(const std::string& sql) {
    Sql(sql);
    return Scalar("SELECT last_insert_rowid()");
  }
  // The -1 remains when no row comes back, which keeps that case apart from a count of 0.
  int64_t Scalar(const std::string& sql) {
    int64_t n = -1;
    hubdb::QueryOneWithClient(*photo_, n, sql);
    return n;
  }
  std::vector<std::string> Texts(const std::string& sql) {
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(*photo_, rows, sql);
    return rows;
  }
  std::vector<int64_t> Ids(const std::string& sql) {
    std::vector<int64_t> rows;
    hubdb::QueryRowsWithClient(*photo_, rows, sql);
    return rows;
  }

  // Writes the row behind the service's back: no access check, no merging, no signal and no cached
  // default. The directory need not exist. Status 1 is a folder at rest; the tests pass 0 for one
  // that still counts as being scanned.
  int64_t Folder(int64_t user, const std::string& path, bool isDefault = false, int64_t status = 1) {
    return Insert("INSERT INTO user_folder (user_id, folder_path, is_default, status) VALUES (" +
                  std::to_string(user) + ", '" + path + "', " + (isDefault ? "1" : "0") + ", " +
                  std::to_string(status) + ")");
  }
  // "user:path:is_default" of every folder, by id.
  std::vector<std::string> Folders() {
    return Texts("SELECT user_id || ':' || folder_path || ':' || is_default FROM user_folder ORDER BY id");
  }
  int64_t PhotoAt(const std::string& path, const std::string& category = "photo") {
    return InsertPhoto(path, category, "", 0).Id;
  }
  int64_t UserPhoto(int64_t user, int64_t photoId) {
    return Insert("INSERT INTO user_photo (user_id, photo_id) VALUES (" + std::to_string(user) + ", " +
                  std::to_string(photoId) + ")");
  }
  // The signal is shared by the whole process and nobody takes from it here, so posts from earlier
  // steps stay in the count. Tests read it beforehand and compare the difference.
  static size_t Pending() { return FolderChangeChan().PendingForTest(); }

  service::TaskPanelService panel_;
  std::unique_ptr<service::UserFolderService> folders_;
};

TEST_F(UserFolderServiceTest, AddingStoresTheCleanedPathAndSignalsTheChange) {
  fs::create_directories("/vol1/1000/Trips2");
  struct Case {
    std::string given;
    std::string stored;
  };
  const Case cases[] = {
      {"vol1/1000/Trips", "/vol1/1000/Trips"},
      {"/vol1//1000/./Trips2/", "/vol1/1000/Trips2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const size_t before = Pending();
    // Taken just before the call, as a lower bound for the row's creation time. The two stamps of
    // a new row must be equal, which asks for one reading of the clock for both.
    const int64_t start = dao::currentTime();
    AddFolderResult added = folders_->AddUserFolder(kAlice, kUser, c.given, false);
    ASSERT_TRUE(added.status) << added.status.error().Text();
    EXPECT_GT(added.folderId, 0);
    // No value is different from an empty list: a plain new row gives no value, while a path that
    // already has a row gives an empty list, as the test of repeats shows.
    EXPECT_FALSE(added.mergedFolders.has_value()) << "nothing was merged";
    auto row = dao::UserFolderDao.SelectById(added.folderId);
    ASSERT_TRUE(row);
    EXPECT_EQ(c.stored, row->FolderPath);
    EXPECT_EQ(kUser, row->UserId);
    EXPECT_FALSE(row->IsDefault);
    EXPECT_GE(row->CreatedAt, start);
    EXPECT_EQ(row->CreatedAt, row->UpdatedAt);
    EXPECT_EQ(before + 1, Pending());
  }
}

TEST_F(UserFolderServiceTest, RefusedAddsWriteNothing) {
  fs::create_directories("/vol1/1001/x");
  struct Case {
    int64_t user;
    uint32_t uid;
    std::string path;
    bool isDefault;
    int code;
  };
  // Cleaning comes before the checks. "/vol1/1000/../1001/x" becomes /vol1/1001/x and is refused
  // as bob's with 403, while "/vol1/1000/../../../x" climbs above the root and is no valid path,
  // 4001. Alice being administrator does not open bob's space to her. A missing folder is 4006
  // unless it has the default form and is asked for as the default.
  const Case cases[] = {
      {kUser, kAlice, "/vol1/1000/Missing", false, 4006},
      {kUser, kAlice, "/vol2/1000/Pictures", true, 4006},  // missing, and not of the default form
      {kUser, kAlice, "/vol2/1000/Photos", false, 4006},   // the default form, but no default asked for
      {kUser, kAlice, "/vol1/1000/" + std::string(5000, 'a'), false, 4006},
      {kUser, kAlice, "/vol1/1000/../1001/x", false, 403},  // bob's folder after all
      {kUser, kAlice, "/vol1/1001/Photos", false, 403},
      {kUser, kAlice, "/vol1/1000/../../../x", false, 4001},
      {kUser, kAlice, "/vol1/1000/a\0b"s, false, 4001},
      {kBobUser, kBob, "/vol1/1000/Trips", false, 403},
      {kBobUser, kBob, "/vol1/1001/secret", false, 403},  // may not read it
      {kBobUser, kBob, "/vol1/1001/ro", true, 403},       // a default needs write access
      {kBobUser, kBob, "/vol2/1001/Photos", true, 403},   // may not write the parent to make it
  };
  const size_t before = Pending();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    AddFolderResult added = folders_->AddUserFolder(c.uid, c.user, c.path, c.isDefault);
    EXPECT_EQ(c.code, CodeOf(added.status));
    EXPECT_EQ(0, added.folderId);
  }
  // The counts are taken once after all cases, so a single row or signal left by one refusal is
  // enough to fail. The paths below are those a request could have created before being refused.
  EXPECT_EQ(0, Count("user_folder"));
  EXPECT_EQ(before, Pending());
  for (const char* made : {"/vol2/1000/Pictures", "/vol2/1000/Photos", "/vol2/1001/Photos"}) {
    EXPECT_FALSE(fs::exists(made)) << made;
  }
  // Reading is enough for a folder that is not the default.
  EXPECT_TRUE(folders_->AddUserFolder(kBob, kBobUser, "/vol1/1001/ro", false).status);
}

TEST_F(UserFolderServiceTest, AMissingDefaultFolderIsMadePrivateAndBecomesTheDefault) {
  // A default that already exists, so that the add has to move the flag and not just set it.
  const int64_t old = Folder(kUser, "/vol1/1000/Photos", true);
  AddFolderResult added = folders_->AddUserFolder(kAlice, kUser, "/vol2/1000/Photos", true);
  ASSERT_TRUE(added.status) << added.status.error().Text();
  // The folder itself is closed to others, while its Temporary subfolder has 0755; the parent's
  // 0700 still keeps others from reaching it.
  EXPECT_EQ(0700u, ModeOf("/vol2/1000/Photos"));
  EXPECT_EQ(0755u, ModeOf("/vol2/1000/Photos/Temporary"));
  EXPECT_EQ(added.folderId, dao::UserFolderDao.GetDefaultFolder(kUser).Id);
  EXPECT_NE(old, added.folderId);
  // One user has one default: the old row loses its flag in the same add and otherwise stays.
  EXPECT_EQ((std::vector<std::string>{"7:/vol1/1000/Photos:0", "7:/vol2/1000/Photos:1"}), Folders());
  // The cached default has to follow the row, or readers of the cache would go on using
  // /vol1/1000/Photos.
  EXPECT_EQ(std::optional<std::string>("/vol2/1000/Photos"), service::GetDefaultFolderCache(kUser));
}

TEST_F(UserFolderServiceTest, AddingAFolderMergesTheFoldersInsideItButNeverTheDefault) {
  Folder(kUser, "/vol1/1000/Photos", true);
  Folder(kUser, "/vol1/1000/A");
  Folder(9, "/vol1/1000/B");  // another user's
  fs::create_directories("/vol1/1000/Photos2");
  // Photos2 does not lie inside Photos.
  AddFolderResult sibling = folders_->AddUserFolder(kAlice, kUser, "/vol1/1000/Photos2", false);
  ASSERT_TRUE(sibling.status) << sibling.status.error().Text();
  EXPECT_GT(sibling.folderId, 0);

  // /vol1/1000 covers four stored folders. A and Photos2 lose their rows and are reported as
  // merged, the default Photos keeps its own, and B belongs to user 9 and is left alone.
  AddFolderResult home = folders_->AddUserFolder(kAlice, kUser, "/vol1/1000", false);
  ASSERT_TRUE(home.status) << home.status.error().Text();
  EXPECT_EQ((std::vector<std::string>{"/vol1/1000/A", "/vol1/1000/Photos2"}), home.mergedFolders);
  EXPECT_EQ((std::vector<std::string>{"7:/vol1/1000/Photos:1", "9:/vol1/1000/B:0", "7:/vol1/1000:0"}), Folders());

  // A folder inside one already added: no row, answered as a repeat, and
  // the change is still signalled.
  const size_t before = Pending();
  AddFolderResult nested = folders_->AddUserFolder(kAlice, kUser, "/vol1/1000/Trips/2024", false);
  EXPECT_EQ(4009, CodeOf(nested.status));
  EXPECT_EQ(0, nested.folderId);
  // Three rows as before the call: the refusal for Trips/2024 neither adds a row nor merges one.
  EXPECT_EQ(3, Count("user_folder"));
  EXPECT_EQ(before + 1, Pending());
}

TEST_F(UserFolderServiceTest, AnExistingFolderIsARepeatUnlessItIsToBecomeTheDefault) {
  const int64_t photos = Folder(kUser, "/vol1/1000/Photos", true);
  const int64_t trips = Folder(kUser, "/vol1/1000/Trips");
  // The trailing "/" is cleaned away before the comparison, so this is the stored /vol1/1000/Trips
  // and not a new folder.
  AddFolderResult again = folders_->AddUserFolder(kAlice, kUser, "/vol1/1000/Trips/", false);
  EXPECT_EQ(4009, CodeOf(again.status));
  EXPECT_EQ(std::optional<std::vector<std::string>>(std::vector<std::string>{}), again.mergedFolders);

  // The same path with the default flag is no repeat but a change: the existing row keeps its id
  // and takes over the flag, photos loses it, and the Temporary subfolder and the cache follow.
  AddFolderResult asDefault = folders_->AddUserFolder(kAlice, kUser, "/vol1/1000/Trips", true);
  ASSERT_TRUE(asDefault.status) << asDefault.status.error().Text();
  EXPECT_EQ(trips, asDefault.folderId);
  EXPECT_EQ(std::optional<std::vector<std::string>>(std::vector<std::string>{}), asDefault.mergedFolders);
  EXPECT_EQ(trips, dao::UserFolderDao.GetDefaultFolder(kUser).Id);
  EXPECT_FALSE(dao::UserFolderDao.SelectById(photos)->IsDefault);
  EXPECT_TRUE(fs::is_directory("/vol1/1000/Trips/Temporary"));
  EXPECT_EQ(std::optional<std::string>("/vol1/1000/Trips"), service::GetDefaultFolderCache(kUser));

  // A default inside another folder gets its own row.
  AddFolderResult inner = folders_->AddUserFolder(kAlice, kUser, "/vol1/1000/Trips/2024", true);
  ASSERT_TRUE(inner.status) << inner.status.error().Text();
  EXPECT_GT(inner.folderId, 0);
  EXPECT_EQ(inner.folderId, dao::UserFolderDao.GetDefaultFolder(kUser).Id);
}

TEST_F(UserFolderServiceTest, TheListCountsEachFoldersPhotosAndTheDefaultsQuota) {
  const int64_t def = Folder(kBobUser, "/vol1/1001/Photos", true);
  const int64_t trips = Folder(kBobUser, "/vol1/1001/Trips");
  const int64_t year = Folder(kBobUser, "/vol1/1001/Trips/2024");
  const int64_t sibling = Folder(kBobUser, "/vol1/1001/TripsX");
  for (auto [path, category] : std::vector<std::pair<std::string, std::string>>{
           {"/vol1/1001/Photos/a.heic", "photo"},
           {"/vol1/1001/Trips/b.heic", "photo"},
           {"/vol1/1001/Trips/2024/c.heic", "photo"},
           {"/vol1/1001/Trips/2024/d.mov", "video"},
           {"/vol1/1001/TripsX/e.heic", "photo"},
       }) {
    // PhotoAt makes the shared photo row and UserPhoto ties it to a user. The list counts the
    // ties, so both are needed.
    UserPhoto(kBobUser, PhotoAt(path, category));
  }
  // Another user's photo in bob's folder is not his.
  UserPhoto(kUser, PhotoAt("/vol1/1001/Trips/f.heic"));

  auto views = folders_->GetFolderList(kBobUser, kBob, 0, false);
  ASSERT_EQ(4u, views.size());
  struct Want {
    int64_t id;
    int64_t photos, videos;
  };
  // Trips counts what lies below it at any depth: b and c make 2 photos, d 1 video. The nested
  // 2024 counts c and d again for itself. TripsX is a sibling despite the common text, and f, tied
  // to another user, is counted nowhere.
  const Want wants[] = {{def, 1, 0}, {trips, 2, 1}, {year, 1, 1}, {sibling, 1, 0}};
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(views[i].folderPath);
    EXPECT_EQ(wants[i].id, views[i].folderId);
    EXPECT_EQ(wants[i].photos, views[i].photoCount);
    EXPECT_EQ(wants[i].videos, views[i].videoCount);
    EXPECT_EQ(1, views[i].status);
  }
  EXPECT_TRUE(views[0].isDefault);
  EXPECT_TRUE(views[0].hasWriteAccess.hasWriteAccess);
  EXPECT_GT(views[0].hasWriteAccess.quotaMax, 0);
  EXPECT_LE(views[0].hasWriteAccess.quotaMax, 1048576);
  // Only the default folder is asked for its access and quota; the others keep the empty value
  // even though bob may write there.
  for (size_t i = 1; i < views.size(); ++i) EXPECT_EQ(vo::FolderAccessInfo{}, views[i].hasWriteAccess);

  // A quota that cannot be read leaves the default's access empty.
  hubtime::AdvanceForTest(std::chrono::hours(1));  // past the kept answer
  Platform("  - {service: com.vesk.filestor, method: getUserQuota, action: fail, errno: 5, errmsg: busy}\n");
  // The failed quota costs only the default's access information. All four folders and their
  // counts are still returned, and the error goes to the log.
  auto failed = folders_->GetFolderList(kBobUser, kBob, 0, false);
  ASSERT_EQ(4u, failed.size());
  EXPECT_EQ(vo::FolderAccessInfo{}, failed[0].hasWriteAccess);
  EXPECT_EQ(2, failed[1].photoCount);
  EXPECT_NE(ErrorLog().find("GetPathAccessWithCache nasUid:1001,Path /vol1/1001/Photos,err:"), std::string::npos)
      << ErrorLog();
}

TEST_F(UserFolderServiceTest, OrderByTwoSortsTheLastComponentsNaturally) {
  Folder(kUser, "/vol1/1000/img9");
  Folder(kUser, "/vol2/1000/x/img10");
  Folder(kUser, "/vol1/1000/img1");
  struct Case {
    int orderBy;
    bool desc;
    std::vector<std::string> names;
  };
  // Natural order compares runs of digits as numbers, so img9 comes before img10, which plain text
  // order would turn round. Only the last component counts: img10 lies on volume 2 under x. With 0
  // and 1 the rows come in the order they were added, and `desc` changes nothing for 1 here.
  const Case cases[] = {
      {0, false, {"img9", "img10", "img1"}},
      {1, true, {"img9", "img10", "img1"}},
      {2, false, {"img1", "img9", "img10"}},
      {2, true, {"img10", "img9", "img1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.orderBy) + (c.desc ? " desc" : ""));
    std::vector<std::string> names;
    for (const auto& v : folders_->GetFolderList(kUser, kAlice, c.orderBy, c.desc)) {
      names.push_back(fs::path(v.folderPath).filename());
    }
    EXPECT_EQ(c.names, names);
  }
}

TEST_F(UserFolderServiceTest, TheViewGroupsFoldersByWhereTheyLie) {
  Folder(kUser, "/vol1/1000/b10");
  Folder(kUser, "/vol00/usb/DCIM");
  Folder(kUser, "/vol01/team/x");
  Folder(kUser, "/vol2/1000/b9", true);
  Folder(kUser, "/vol00x");
  Folder(kUser, "/vol1/1000/a");
  // Besides collecting the paths, this checks each entry: the view leaves photo counts at 0 and
  // access empty, even for b9, which is the default and would have its quota in GetFolderList.
  auto paths = [](const std::vector<vo::UserFolder>& group) {
    std::vector<std::string> out;
    for (const auto& v : group) {
      out.push_back(v.folderPath);
      EXPECT_EQ(0, v.photoCount);
      EXPECT_EQ(vo::FolderAccessInfo{}, v.hasWriteAccess);
    }
    return out;
  };
  vo::UserFoldersView view = folders_->GetFolderListView(kUser, kAlice);
  // The first component decides the group: exactly vol00 is a removable drive, exactly vol01 a
  // share of others, and the rest is the user's own, /vol00x included. Within the group the last
  // components are in natural order: a, b9, b10, vol00x.
  EXPECT_EQ((std::vector<std::string>{"/vol1/1000/a", "/vol2/1000/b9", "/vol1/1000/b10", "/vol00x"}),
            paths(view.myFile));
  EXPECT_EQ((std::vector<std::string>{"/vol01/team/x"}), paths(view.otherShared));
  EXPECT_EQ((std::vector<std::string>{"/vol00/usb/DCIM"}), paths(view.removables));
  // A user without folders gets an empty view and no error.
  EXPECT_EQ(vo::UserFoldersView{}, folders_->GetFolderListView(99, kAlice));
}

TEST_F(UserFolderServiceTest, RemovalDetachesOnlyTheUsersPhotosThatNoOtherFolderCovers) {
  Folder(kUser, "/vol1/1000/Photos", true);
  const int64_t trips = Folder(kUser, "/vol1/1000/Trips");
  // This folder lies inside the one to be removed and keeps its row, so what is below it stays
  // covered. Bob's row for the same path must not be mistaken for the user's.
  Folder(kUser, "/vol1/1000/Trips/keep");
  Folder(kBobUser, "/vol1/1000/Trips");
  std::ofstream("/vol1/1000/Trips/a.jpg") << "picture";
  // After the removal a and b have no folder of the user left, k is still covered by Trips/keep,
  // and x was never inside, since TripsX is another component. v has no user photo and appears
  // only in recycle_bin.
  const int64_t a = PhotoAt("/vol1/1000/Trips/a.jpg");
  const int64_t b = PhotoAt("/vol1/1000/Trips/sub/b.heic");
  const int64_t k = PhotoAt("/vol1/1000/Trips/keep/k.heic");
  const int64_t x = PhotoAt("/vol1/1000/TripsX/x.heic");
  const int64_t v = PhotoAt("/vol1/1000/Trips/v.mov", "video");  // only in the bin
  const int64_t upA = UserPhoto(kUser, a), upB = UserPhoto(kUser, b), upK = UserPhoto(kUser, k);
  const int64_t upX = UserPhoto(kUser, x), bobA = UserPhoto(kBobUser, a);
  const std::string ids = "(" + std::to_string(upA) + "," + std::to_string(upB) + "," + std::to_string(upK) + "," +
                          std::to_string(bobA) + ")";
  // Tags, album members, face logs and bin entries hang on the user photos. Of the bin entries
  // only 100 should go: 101 lies under keep, 102 is bob's and 103 is under TripsX. t1 is used by
  // upA alone, t2 by upK and t3 by bob's photo.
  Sql("INSERT INTO user_tag (id, user_id, name) VALUES (1, 7, 't1'), (2, 7, 't2'), (3, 8, 't3');"
      "INSERT INTO user_photo_tag (user_photo_id, tag_id) VALUES (" + std::to_string(upA) + ", 1), (" +
      std::to_string(upK) + ", 2), (" + std::to_string(bobA) + ", 3);"
      "INSERT INTO album_user_photo (album_id, user_photo_id) VALUES (1, " + std::to_string(upA) + "), (1, " +
      std::to_string(upK) + "), (2, " + std::to_string(bobA) + ");"
      "INSERT INTO face_task_log (user_id, user_photo_id) SELECT user_id, id FROM user_photo WHERE id IN " + ids +
      ";"
      "INSERT INTO recycle_bin (user_id, user_photo_id, photo_id) VALUES (7, 100, " + std::to_string(v) +
      "), (7, 101, " + std::to_string(k) + "), (8, 102, " + std::to_string(v) + "), (7, 103, " + std::to_string(x) +
      ");"
      "INSERT INTO user_album (id, name, user_id) VALUES (1, 'a', 7);"
      "INSERT INTO album_condition (album_id, add_user_id, related_folder_path) VALUES (1, 7, '/vol1/1000/Trips/');");
  rec_->Settled();
  const size_t before = Pending();

  ASSERT_TRUE(folders_->RemoveUserFolder(kUser, trips));

  EXPECT_EQ((std::vector<std::string>{"7:/vol1/1000/Photos:1", "7:/vol1/1000/Trips/keep:0", "8:/vol1/1000/Trips:0"}),
            Folders());
  // upA and upB are gone, while bob keeps his own tie to photo a: a shared photo is detached from
  // one user at a time. The tables below must agree with this list row by row.
  EXPECT_EQ((std::vector<int64_t>{upK, upX, bobA}), Ids("SELECT id FROM user_photo ORDER BY id"));
  EXPECT_EQ((std::vector<int64_t>{upK, bobA}), Ids("SELECT user_photo_id FROM album_user_photo ORDER BY id"));
  EXPECT_EQ((std::vector<int64_t>{upK, bobA}), Ids("SELECT user_photo_id FROM user_photo_tag ORDER BY id"));
  EXPECT_EQ((std::vector<int64_t>{upK, bobA}), Ids("SELECT user_photo_id FROM face_task_log ORDER BY id"));
  EXPECT_EQ((std::vector<int64_t>{101, 102, 103}), Ids("SELECT user_photo_id FROM recycle_bin ORDER BY id"));
  EXPECT_EQ((std::vector<int64_t>{2, 3}), Ids("SELECT id FROM user_tag ORDER BY id")) << "t1 is on no photo now";
  // The album's condition named the removed folder and goes with it.
  EXPECT_EQ(0, Count("album_condition"));
  // Removal detaches and does not delete: all five photo rows and the picture on disk are still
  // there.
  EXPECT_EQ(5, Count("photo"));
  EXPECT_TRUE(fs::exists("/vol1/1000/Trips/a.jpg"));
  EXPECT_EQ(before + 1, Pending());

  auto msgs = rec_->WaitFor(2);
  // The order in which the two deletions are announced is not fixed, so they are sorted by user
  // photo before comparing. There is one message for each detached photo and none for the bin
  // entry.
  std::sort(msgs.begin(), msgs.end(), [](const auto& l, const auto& r) { return l.UserPhotoId < r.UserPhotoId; });
  EXPECT_EQ((std::vector<PhotoChangeMsg>{{PhotoChangeEventType::kUserPhotoDeleted, kUser, 0, upA, 0},
                                         {PhotoChangeEventType::kUserPhotoDeleted, kUser, 0, upB, 0}}),
            msgs);
}

TEST_F(UserFolderServiceTest, RemovalRefusesWhatItMustNotTouch) {
  const int64_t def = Folder(kUser, "/vol1/1000/Photos", true);
  const int64_t bobs = Folder(kBobUser, "/vol1/1001/Photos");
  const int64_t scanning = Folder(kUser, "/vol1/1000/Trips", false, 0);
  const int64_t up = UserPhoto(kUser, PhotoAt("/vol1/1000/Trips/a.heic"));
  struct Case {
    int64_t folder;
    int code;  // -1: an error that is no business error
  };
  // The default cannot be removed, nor can another user's folder. The third row has status 0
  // without a task that could finish it, and that is an error without a business code. An id that
  // does not exist counts as already removed and succeeds.
  const Case cases[] = {{def, 4010}, {bobs, 403}, {scanning, -1}, {987654, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(c.code, CodeOf(folders_->RemoveUserFolder(kUser, c.folder)));
  }
  EXPECT_EQ(3, Count("user_folder"));
  EXPECT_EQ((std::vector<int64_t>{up}), Ids("SELECT id FROM user_photo"));

  // A folder inside another of the user's goes alone: its photos stay.
  dao::UserFolderDao.UpdateStatus(kUser, scanning, 1);
  const int64_t year = Folder(kUser, "/vol1/1000/Trips/2024");
  const int64_t inYear = UserPhoto(kUser, PhotoAt("/vol1/1000/Trips/2024/b.heic"));
  ASSERT_TRUE(folders_->RemoveUserFolder(kUser, year));
  EXPECT_FALSE(dao::UserFolderDao.SelectById(year));
  // b.heic lies in the removed 2024 but also in Trips, which the user still has, so its tie must
  // stay.
  EXPECT_EQ((std::vector<int64_t>{up, inYear}), Ids("SELECT id FROM user_photo ORDER BY id"));
}

TEST_F(UserFolderServiceTest, RemovalCancelsTheFoldersScanAndWaitsForItsLastWrite) {
  const int64_t trips = Folder(kUser, "/vol1/1000/Trips", false, 0);
  // A scan task bears its folder's path as its name. That is how removal finds the right one among
  // the user's tasks; the second task is there to show that it stops no other.
  auto scan = bo::NewUserTask("/vol1/1000/Trips", true);
  auto other = bo::NewUserTask("/vol1/1000/Other", true);
  folders_->ScanTasks()->Add(kUser, scan);
  folders_->ScanTasks()->Add(kUser, other);
  std::latch holding(1);
  // As a scan does: the folder's lock for the whole run, done on
  // cancellation, then the final state, then the lock released.
  std::thread worker([&] {
    // Declared first in the thread, so it is released last, after the final status has been
    // written. A removal that waits for this lock then sees the finished state.
    locks::Guard g(locks::UserFolderLock(trips));
    holding.count_down();
    std::mutex mu;
    std::unique_lock lock(mu);
    std::condition_variable_any cv;
    // The predicate is always false, so only a stop request on the task's token ends this wait.
    // The mutex is private to the thread and exists because the wait needs one.
    cv.wait(lock, scan->Ctx, [] { return false; });
    scan->HandleError(std::optional<hubmodel::Error>(bo::ErrManualCancel));
    // Must happen before the lock is released: the row started with status 0, and a removal that
    // still found that value would be refused, as the test above shows.
    dao::UserFolderDao.UpdateStatus(kUser, trips, dao::kFolderScanFinished);
  });
  // Removal starts only when the worker holds the folder's lock; otherwise it could take the lock
  // first and have nothing to wait for.
  holding.wait();
  auto st = folders_->RemoveUserFolder(kUser, trips);
  // Joined before any ASSERT on the result, because an early return would destroy a thread that is
  // still joinable, and that ends the process.
  worker.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(scan->Canceled());
  EXPECT_FALSE(other->Ctx.stop_requested()) << "another folder's scan goes on";
  EXPECT_EQ(0, Count("user_folder"));
  // No thread works on this task, so the test finishes it by hand instead of leaving it open.
  other->UpgradeAsDone();
}

TEST_F(UserFolderServiceTest, ABackupFolderBecomesTheDefaultOfAUserWithoutOne) {
  // The user has a folder but no default, which is the state in which a backup folder is promoted.
  Folder(kUser, "/vol1/1000");
  Sql("INSERT INTO device (user_id, device_id, device_name) VALUES (7, 'dev1', 'Pixel'), (7, 'dev2', 'Tab');");
  for (const char* dir : {"/vol1/1000/Backup", "/vol1/1000/Cam"}) fs::create_directories(dir);
  // Reads the path from the table and not from a cache; "none" means that the device has no row at
  // all.
  auto backupOf = [&](const std::string& device) {
    auto rows = Texts("SELECT backup_path FROM device WHERE device_id = '" + device + "'");
    return rows.empty() ? "none" : rows[0];
  };

  // Inside /vol1/1000, yet it needs a row of its own to be the default.
  AddFolderResult first = folders_->SetDeviceBackupFolder(kAlice, kUser, "/vol1/1000/Backup", "dev1");
  ASSERT_TRUE(first.status) << first.status.error().Text();
  EXPECT_GT(first.folderId, 0);
  EXPECT_EQ(first.folderId, dao::UserFolderDao.GetDefaultFolder(kUser).Id);
  EXPECT_EQ(0755u, ModeOf("/vol1/1000/Backup/Temporary"));
  EXPECT_EQ("/vol1/1000/Backup", backupOf("dev1"));
  // The device's cached temporary folder is the Temporary inside the backup path, not the path
  // itself, so both caches have to be set by the one call.
  EXPECT_EQ(std::optional<std::string>("/vol1/1000/Backup/Temporary"), service::GetDeviceTmpFolderCache(kUser, "dev1"));
  EXPECT_EQ(std::optional<std::string>("/vol1/1000/Backup"), service::GetDefaultFolderCache(kUser));

  // An existing folder is kept (id 0), the device still moves to it.
  AddFolderResult again = folders_->SetDeviceBackupFolder(kAlice, kUser, "/vol1/1000/Backup", "dev2");
  ASSERT_TRUE(again.status) << again.status.error().Text();
  // An id of 0 with a good status says that no row was added. Callers must look at the status and
  // not at the id to tell success.
  EXPECT_EQ(0, again.folderId);
  EXPECT_EQ("/vol1/1000/Backup", backupOf("dev2"));

  // With a default already, a folder inside another one gets no row.
  AddFolderResult inner = folders_->SetDeviceBackupFolder(kAlice, kUser, "/vol1/1000/Cam", "dev2");
  ASSERT_TRUE(inner.status) << inner.status.error().Text();
  EXPECT_EQ(0, inner.folderId);
  EXPECT_EQ("/vol1/1000/Cam", backupOf("dev2"));
  // The device has moved to Cam, but the default stays with Backup: only a user without a default
  // gets one this way.
  EXPECT_EQ(first.folderId, dao::UserFolderDao.GetDefaultFolder(kUser).Id);
  EXPECT_EQ((std::vector<std::string>{"7:/vol1/1000:0", "7:/vol1/1000/Backup:1"}), Folders());

  // No write access: nothing is made or changed.
  EXPECT_EQ(403, CodeOf(folders_->SetDeviceBackupFolder(kBob, kBobUser, "/vol1/1001/ro", "dev3").status));
  // The Temporary subfolder is made only after the write check, so a refused request leaves no
  // trace on disk.
  EXPECT_FALSE(fs::exists("/vol1/1001/ro/Temporary"));
  EXPECT_EQ(2, Count("user_folder"));
}

TEST_F(UserFolderServiceTest, EveryFolderPathOfEveryUserIsWatched) {
  // Without any folder the answer is an empty list. Later the paths of both users come together in
  // the order the rows were added, defaults and others alike.
  EXPECT_EQ(std::vector<std::string>{}, folders_->GetAllFolderPath());
  Folder(kUser, "/vol1/1000/Trips");
  Folder(kBobUser, "/vol1/1001/Photos", true);
  Folder(kUser, "/vol1/1000/Photos", true);
  EXPECT_EQ((std::vector<std::string>{"/vol1/1000/Trips", "/vol1/1001/Photos", "/vol1/1000/Photos"}),
            folders_->GetAllFolderPath());
}

TEST_F(UserFolderServiceTest, AnAddedFolderIsScannedUnderItsOwnPath) {
  fs::copy_file(Jpeg("a.jpg"), "/vol1/1000/Trips/a.jpg");
  AddFolderResult added = folders_->AddUserFolder(kAlice, kUser, "/vol1/1000/Trips", false);
  ASSERT_TRUE(added.status) << added.status.error().Text();
  // A folder inside it is scanned again under no row, and refused.
  EXPECT_EQ(4009, CodeOf(folders_->AddUserFolder(kAlice, kUser, "/vol1/1000/Trips/2024", false).status));
  auto tasks = folders_->ScanTasks()->List(kUser);
  ASSERT_TRUE(tasks);
  std::vector<std::string> names;
  for (const auto& task : *tasks) {
    // Each task is waited for before its error is read, and so the scans are also over before the
    // status and photo rows are checked.
    task->WaitForDone();
    EXPECT_FALSE(task->Err()) << task->Err()->Text();
    names.push_back(task->Name);
  }
  EXPECT_EQ((std::vector<std::string>{"/vol1/1000/Trips", "/vol1/1000/Trips/2024"}), names);
  // The scan writes its end into the folder's row; a row left at the scanning status could not be
  // removed later.
  EXPECT_EQ(dao::kFolderScanFinished, dao::UserFolderDao.SelectById(added.folderId)->Status);
  EXPECT_EQ(1, Count("user_folder"));
  // The picture reaches the user through one tie marked with the source "folder".
  EXPECT_EQ((std::vector<std::string>{"7:/vol1/1000/Trips/a.jpg:folder"}),
            Texts("SELECT up.user_id || ':' || p.file_path || ':' || up.source FROM user_photo up "
                  "JOIN photo p ON p.id = up.photo_id"));
}

}  // namespace
}  // namespace user_folder_service_test
