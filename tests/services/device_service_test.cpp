// Mobile devices, their backup folders and upload targets, the upload
// temporary-file test and the lookups of a backing-up client, against
// photo.db from the schema scripts, the bus simulator's quotas and access
// rules, and real directories on the test's private /vol1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/path_check.h"
#include "core/service/device_service.h"
#include "core/service/photo_dirs.h"
#include "core/storage/dao/clock.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "storage/storage_fixture.h"
#include "support/bus_sim.h"
#include "veskrpc/client.h"

namespace device_service_test {
namespace {

namespace fs = std::filesystem;
using service::DeviceBackupService;
using service::DeviceService;
using testproc::BusSim;

constexpr const char* kServiceIds = "com.vesk.main com.vesk.usersrv com.vesk.filestor";
// Library users of this file only: the caches are process-wide.
constexpr int64_t kUser = 31;     // alice (1000), default folder /vol1/1000/Photos
constexpr int64_t kBobUser = 32;  // bob (1001), default folder /vol1/1001/Photos
// SetUp gives this user a folder row with is_default 0, so the user has a folder but no default
// one.
constexpr int64_t kNoDefault = 33;
// The uids behind the /vol1 paths and the simulator's access rules. Database rows use the library
// ids 31 and 32, and calls that need both take them as separate arguments.
constexpr uint32_t kAlice = 1000;
constexpr uint32_t kBob = 1001;
constexpr const char* kPhotos = "/vol1/1000/Photos";

// Gives -1 for an error that carries no business error, so a comparison with an expected code
// fails instead of reading through null.
int CodeOf(const hubmodel::Error& e) {
  const auto* biz = e.Biz();
  return biz ? biz->Code : -1;
}

// Only the permission bits; 0 also stands for a path that cannot be read, which then fails a
// comparison with 0755.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Every entry below `dir`, relative to it, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(entry.path(), dir).string());
  }
  // Directory iteration has no fixed order. Sorting lets two snapshots be compared as vectors and
  // searched with binary_search.
  std::sort(out.begin(), out.end());
  return out;
}

class DeviceServiceTest : public storagetest::LibraryTest {
 protected:
  // The base fixture goes first because Sql needs its photo_ database. Settings, folders and
  // default-folder rows are all in place before Start brings up the simulator and the client.
  void SetUp() override {
    LibraryTest::SetUp();
    hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
    hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
    hubconfig::SetForTest("infra.vesk-rpc.appkey", BusSim::kAppKey);
    hubconfig::SetForTest("infra.vesk-rpc.service-ids", kServiceIds);
    hubconfig::SetForTest("app.storage.default-vol", "vol1");
    fs::create_directories(kPhotos);
    fs::create_directories("/vol1/1001/Photos");
    Sql("INSERT INTO user_folder (user_id, folder_path, is_default, status) VALUES (31, '/vol1/1000/Photos', 1, 1), "
        "(32, '/vol1/1001/Photos', 1, 1), (33, '/vol1/1000/Other', 0, 1)");
    Start();
  }
  // Undoes SetUp backwards: client, simulator, directories, then the base fixture with its
  // database.
  void TearDown() override {
    veskrpc::ResetForTest();
    sim_.reset();
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    fs::remove_all("/vol1/1001", ec);
    LibraryTest::TearDown();
  }
  // Tests call this again to switch to a simulator with other rules or faults. The client is reset
  // on both occasions before the simulator it was using goes away.
  void Start(const std::string& extra = "") {
    veskrpc::ResetForTest();
    // Ends the old simulator before the new one is built; a plain assignment would construct the
    // second while the first still lives.
    sim_.reset();
    sim_ = std::make_unique<BusSim>(BusSim::Config(extra));
    sim_->Start();
    veskrpc::defaultInit();
  }

  void Sql(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql; }
  int64_t Scalar(const std::string& sql) {
    // Stays -1 when the query yields nothing, which cannot be mistaken for a count of zero.
    int64_t n = -1;
    hubdb::QueryOneWithClient(*photo_, n, sql);
    return n;
  }
  // Returns the new row's id. SQLite keeps last_insert_rowid() per connection and changes it with
  // each insert, so it is read straight after the statement.
  int64_t Insert(const std::string& sql) {
    Sql(sql);
    return Scalar("SELECT last_insert_rowid()");
  }
  // "user:device_id:device_name:device_uniq_name:backup_path" of every device, by id.
  std::vector<std::string> Devices() {
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(*photo_, rows,
                               "SELECT user_id || ':' || device_id || ':' || device_name || ':' || device_uniq_name || "
                               "':' || backup_path FROM device ORDER BY id");
    return rows;
  }

  std::unique_ptr<BusSim> sim_;
};

// The suffix is the number of devices of that name the user already has: none gives "Pixel", one
// gives "Pixel_1", two give "Pixel_2". The folder under MobileBackup takes the suffixed name, so
// two phones of one model never share it.
TEST_F(DeviceServiceTest, ASecondDeviceOfANameGetsACountAndAFolderOfItsOwn) {
  // Taken before the call as a lower bound for CreatedAt.
  const int64_t start = dao::currentTime();
  auto first = DeviceService::RegisterDevice(kUser, "dev1", "Pixel");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_GT(first->Id, 0);
  EXPECT_EQ("Pixel", first->DeviceUniqName);
  EXPECT_EQ("/vol1/1000/Photos/MobileBackup/Pixel", first->BackupPath);
  EXPECT_GE(first->CreatedAt, start);
  EXPECT_EQ(first->CreatedAt, first->UpdatedAt);
  EXPECT_EQ(0755u, ModeOf(first->BackupPath));
  EXPECT_FALSE(fs::exists(first->BackupPath + "/Temporary")) << "registration makes no Temporary folder";
  // The cache already names the Temporary folder although it has not been made on disk yet.
  EXPECT_EQ(std::optional<std::string>("/vol1/1000/Photos/MobileBackup/Pixel/Temporary"),
            service::GetDeviceTmpFolderCache(kUser, "dev1"));

  auto second = DeviceService::RegisterDevice(kUser, "dev2", "Pixel");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ("Pixel_1", second->DeviceUniqName);
  EXPECT_EQ("/vol1/1000/Photos/MobileBackup/Pixel_1", second->BackupPath);
  EXPECT_TRUE(fs::is_directory(second->BackupPath));

  // A known device is answered as it is, whatever name it gives now.
  auto again = DeviceService::RegisterDevice(kUser, "dev1", "Renamed");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(first->Id, again->Id);
  EXPECT_EQ("Pixel", again->DeviceUniqName);

  // The count is the user's own; a third of the name counts two.
  auto bobs = DeviceService::RegisterDevice(kBobUser, "dev1", "Pixel");
  ASSERT_TRUE(bobs) << bobs.error().Text();
  auto third = DeviceService::RegisterDevice(kUser, "dev3", "Pixel");
  ASSERT_TRUE(third) << third.error().Text();
  // Four rows for five calls: the repeated dev1 added none and left its stored name alone.
  EXPECT_EQ((std::vector<std::string>{
                "31:dev1:Pixel:Pixel:/vol1/1000/Photos/MobileBackup/Pixel",
                "31:dev2:Pixel:Pixel_1:/vol1/1000/Photos/MobileBackup/Pixel_1",
                "32:dev1:Pixel:Pixel:/vol1/1001/Photos/MobileBackup/Pixel",
                "31:dev3:Pixel:Pixel_2:/vol1/1000/Photos/MobileBackup/Pixel_2",
            }),
            Devices());
}

// The refusal must leave neither a row nor a cache entry behind. GetDeviceBackupInfo registers an
// unknown device itself, so it fails with the same code.
TEST_F(DeviceServiceTest, WithoutADefaultFolderNothingIsRegistered) {
  auto device = DeviceService::RegisterDevice(kNoDefault, "dev1", "Pixel");
  ASSERT_FALSE(device);
  EXPECT_EQ(4034, CodeOf(device.error()));
  EXPECT_EQ("未设置备份路径", device.error().Biz()->Message);
  EXPECT_TRUE(Devices().empty());
  EXPECT_FALSE(service::GetDeviceTmpFolderCache(kNoDefault, "dev1"));
  auto info = DeviceService::GetDeviceBackupInfo("dev1", "Pixel", kNoDefault, kAlice);
  ASSERT_FALSE(info);
  EXPECT_EQ(4034, CodeOf(info.error()));
}

// A slash or a NUL becomes an underscore and control characters are dropped. What is left may not
// be empty, "." or "..". The dot test has to follow the dropping: ".\x01." turns into ".." and is
// refused.
TEST_F(DeviceServiceTest, HostileNamesStayOneComponentInsideTheDefaultFolder) {
  // Two bytes per character, so a name can only be cut at an even length. 300 bytes are cut to
  // 254, not 255; with "_1" added, 252 bytes are kept, as 253 would split a character.
  const std::string e300 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";  // "é": 300 bytes in all
    return s;
  }();
  struct Case {
    std::string name;
    int code;          // 0: registered
    std::string uniq;  // when registered
  };
  const Case cases[] = {
      {"../../x", 0, ".._.._x"},
      {"a/b", 0, "a_b"},
      {"\x01x", 0, "x"},
      {std::string("n\0ul", 4), 0, "n_ul"},
      {"tab\there\x7f", 0, "tabhere"},
      {e300, 0, e300.substr(0, 254)},
      // The same long name again: the count still fits one component.
      {e300, 0, e300.substr(0, 252) + "_1"},
      {"/", 0, "_"},
      {".", 400, ""},
      {"..", 400, ""},
      {"", 400, ""},
      {"\x01\x02", 400, ""},
      {".\x01.", 400, ""},
  };
  const std::string backupRoot = std::string(kPhotos) + "/MobileBackup";
  // The fixture's own folders, so that the last loop looks only at what the registrations made.
  const std::vector<std::string> treeAtStart = Tree("/vol1");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    // A new id per case, because a known device is answered from its row without a look at the
    // name.
    const std::string id = "hostile" + std::to_string(n++);
    // Rows and tree are recorded per case, so a refusal can be shown to change neither.
    const auto rowsBefore = Devices().size();
    const auto treeBefore = Tree("/vol1");
    auto device = DeviceService::RegisterDevice(kUser, id, c.name);
    if (c.code != 0) {
      ASSERT_FALSE(device);
      EXPECT_EQ(c.code, CodeOf(device.error()));
      EXPECT_EQ(rowsBefore, Devices().size());
      EXPECT_EQ(treeBefore, Tree("/vol1")) << "nothing is made";
      EXPECT_FALSE(service::GetDeviceTmpFolderCache(kUser, id));
      continue;
    }
    ASSERT_TRUE(device) << device.error().Text();
    EXPECT_EQ(c.uniq, device->DeviceUniqName);
    // 255 bytes is the usual limit for one path component on Linux.
    EXPECT_LE(device->DeviceUniqName.size(), 255u);
    EXPECT_EQ(backupRoot + "/" + c.uniq, device->BackupPath);
    EXPECT_TRUE(fs::is_directory(device->BackupPath));
  }
  // Everything made is MobileBackup or a folder directly in it.
  for (const std::string& entry : Tree("/vol1")) {
    if (std::binary_search(treeAtStart.begin(), treeAtStart.end(), entry)) continue;
    const std::string path = "/vol1/" + entry;
    // Checking the parent folder also catches a name that made nested folders, not just one that
    // left MobileBackup.
    EXPECT_TRUE(path == backupRoot || fs::path(path).parent_path() == backupRoot) << "made elsewhere: " << path;
  }
}

// Twelve threads register the same new device at once in each of five rounds. All must get the id
// of a single row, whichever thread inserted it.
TEST_F(DeviceServiceTest, ConcurrentFirstRegistrationsOfOneDeviceMakeOneRow) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "race" + std::to_string(round);
    // A latch works once, so each round has its own; it holds the threads until all twelve are
    // running.
    std::latch go(kThreads);
    std::vector<int64_t> ids(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        auto device = DeviceService::RegisterDevice(kUser, id, "Phone");
        // Each thread writes its own element and the vector is read after the joins, so no lock is
        // needed. A failed registration stores 0, which the check for a positive id rejects.
        ids[t] = device ? device->Id : 0;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(1, Scalar("SELECT count(*) FROM device WHERE device_id = '" + id + "'")) << id;
    for (int64_t got : ids) EXPECT_EQ(ids[0], got) << id;
    EXPECT_GT(ids[0], 0);
  }
  // Five devices called "Phone" were registered one round after another, and each must have its
  // own folder name.
  EXPECT_EQ(kRounds, Scalar("SELECT count(DISTINCT device_uniq_name) FROM device"));
}

// One call registers the device if needed, makes its Temporary folder and reports quota and
// access. Lacking write access is part of a successful answer, not an error.
TEST_F(DeviceServiceTest, BackupInfoMakesTheTemporaryFolderAndAnswersQuotaAndAccess) {
  // Only Bob's backup folder is denied, so the two users show both values of hasAccess.
  Start("access:\n  - {uid: 1001, path: /vol1/1001/Photos/MobileBackup, deny: [write]}\n");
  // alice has no quota: her maximum is the free space plus what she uses.
  { std::ofstream("/vol1/1000/ten.bin") << "0123456789"; }
  auto info = DeviceService::GetDeviceBackupInfo("info1", "Pixel", kUser, kAlice);
  ASSERT_TRUE(info) << info.error().Text();
  struct statvfs vfs {};
  ASSERT_EQ(0, ::statvfs(kPhotos, &vfs));
  // Uses the blocks open to unprivileged users. Alice's ten-byte file is her whole usage, so her
  // maximum is this figure plus 10.
  const auto free = static_cast<int64_t>(vfs.f_bavail * vfs.f_frsize);
  EXPECT_EQ("/vol1/1000/Photos/MobileBackup/Pixel", info->displayPath);
  EXPECT_EQ("/vol1/1000/Photos/MobileBackup/Pixel/Temporary", info->tmpPath);
  EXPECT_EQ(0755u, ModeOf(info->tmpPath));
  EXPECT_EQ(10, info->quotaCurr);
  EXPECT_EQ(free + 10, info->quotaMax);
  EXPECT_TRUE(info->hasAccess);
  EXPECT_EQ(1u, Devices().size()) << "registered on first use";

  // The same device id under another user is a separate device with its own folder.
  auto bobs = DeviceService::GetDeviceBackupInfo("info1", "Tab", kBobUser, kBob);
  ASSERT_TRUE(bobs) << bobs.error().Text();
  EXPECT_EQ("/vol1/1001/Photos/MobileBackup/Tab/Temporary", bobs->tmpPath);
  EXPECT_TRUE(fs::is_directory(bobs->tmpPath));
  EXPECT_EQ(1048576, bobs->quotaMax) << "a quota below the free space is the maximum";
  EXPECT_FALSE(bobs->hasAccess);

  // Compared as text because the order of the keys is part of what is checked. Bob's usage has no
  // fixed value here and is spliced in from the struct.
  nlohmann::ordered_json j = *bobs;
  EXPECT_EQ(R"({"tmpPath":"/vol1/1001/Photos/MobileBackup/Tab/Temporary",)"
            R"("displayPath":"/vol1/1001/Photos/MobileBackup/Tab","quotaCurr":)" +
                std::to_string(bobs->quotaCurr) + R"(,"quotaMax":1048576,"hasAccess":false})",
            j.dump());
  nlohmann::ordered_json access = service::PathAccessInfo{"/vol1/x", 3, 7, true};
  EXPECT_EQ(R"({"path":"/vol1/x","quotaCurr":3,"quotaMax":7,"hasAccess":true})", access.dump());
}

// Two causes end in the same code for the caller, and the log line tells them apart: the Temporary
// folder cannot be made, or the quota call fails.
TEST_F(DeviceServiceTest, BackupInfoAnswers4019WhenTheFolderCannotBeUsed) {
  // A file where the Temporary folder belongs.
  auto device = DeviceService::RegisterDevice(kUser, "blocked", "Blocked");
  // Registration makes the device folder but no Temporary, which leaves the name free for the file
  // that blocks it.
  ASSERT_TRUE(device) << device.error().Text();
  { std::ofstream(device->BackupPath + "/Temporary") << "x"; }
  auto blocked = DeviceService::GetDeviceBackupInfo("blocked", "Blocked", kUser, kAlice);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(4019, CodeOf(blocked.error()));
  EXPECT_EQ("备份路径不存在或无权限", blocked.error().Biz()->Message);
  EXPECT_NE(std::string::npos,
            ErrorLog().find("Access deviceBackupPathInfo.TmpPath:/vol1/1000/Photos/MobileBackup/Blocked/Temporary "
                            "error:"))
      << ErrorLog();

  // The quota cannot be read.
  Start("faults:\n  - {service: com.vesk.filestor, method: getUserQuota, action: fail, errno: 5, errmsg: busy}\n");
  // A device not seen before, so its path has no earlier answer that could hide the failing call.
  auto noQuota = DeviceService::GetDeviceBackupInfo("noquota", "NoQuota", kUser, kAlice);
  ASSERT_FALSE(noQuota);
  EXPECT_EQ(4019, CodeOf(noQuota.error()));
  // The folder exists although the call failed, as it is made before the quota is read.
  EXPECT_TRUE(fs::is_directory("/vol1/1000/Photos/MobileBackup/NoQuota/Temporary"));
  EXPECT_NE(std::string::npos,
            ErrorLog().find("GetPathAccessWithCache deviceBackupPathInfo.DisplayPath:/vol1/1000/Photos/MobileBackup/"
                            "NoQuota error:"))
      << ErrorLog();
}

// Mode 1 files by year and month, mode 2 straight into the device folder, and mode 4 keeps the
// client's folder. Mode 3 does the same except that DCIM and what lies under it become
// DCIM/year/month. The unlisted mode 9 acts like 2. Months are not padded: March is "3".
TEST_F(DeviceServiceTest, UploadTargetsFollowTheFolderManageMode) {
  const std::string base = "/vol1/1000/Photos/MobileBackup/Cam";
  struct Case {
    int mode;
    std::string deviceDir;
    std::string want;  // empty: 400 "bad request"
  };
  // DCIM must be a whole first component, so "DCIMX/a" is an ordinary folder. In modes 3 and 4 a
  // folder that is absolute or contains "." or ".." is refused, except below DCIM in mode 3, where
  // the rest of the path is not used.
  const Case cases[] = {
      {3, "DCIM/Camera", base + "/DCIM/2024/3"},
      {3, "DCIM", base + "/DCIM/2024/3"},
      {3, "DCIM/../..", base + "/DCIM/2024/3"},
      {3, "DCIMX/a", base + "/DCIMX/a"},
      {3, "Screenshots", base + "/Screenshots"},
      {1, "Screenshots", base + "/2024/3"},
      {2, "Screenshots", base},
      {4, "DCIM/Camera", base + "/DCIM/Camera"},
      {9, "x", base},
      {3, "../x", ""},
      {4, "a/../../x", ""},
      {4, "/vol1/1001", ""},
      {3, "a/./b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.deviceDir);
    service::UploadContext upload;
    // All cases share one device. The first registers it and the later ones find it, so the base
    // folder stays "Cam" without a suffix.
    upload.deviceId = "cam";
    upload.deviceName = "Cam";
    upload.folderManageMode = c.mode;
    upload.deviceDir = c.deviceDir;
    auto dir = service::GetPhotoTargetDir(kUser, 2024, 3, upload);
    if (c.want.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(400, CodeOf(dir.error()));
      continue;
    }
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_EQ(c.want, *dir);
  }
  EXPECT_EQ(1u, Devices().size()) << "the device is registered once";

  // A device named only by its name, and an older row without a backup path.
  service::UploadContext byName;
  byName.deviceName = "Tab";
  byName.folderManageMode = 1;
  EXPECT_EQ("/vol1/1000/Photos/MobileBackup/Tab/2024/12", service::GetPhotoTargetDir(kUser, 2024, 12, byName).value());
  // The path is then put together from the default folder, MobileBackup and device_uniq_name; the
  // differing "Old" and "Old_1" show which name is used.
  Sql("INSERT INTO device (user_id, device_id, device_name, device_uniq_name) VALUES (31, 'old', 'Old', 'Old_1')");
  service::SetDefaultFolderCache(kUser, kPhotos);
  service::UploadContext old;
  // No device name is given, so the row has to be found by its id alone.
  old.deviceId = "old";
  old.folderManageMode = 2;
  EXPECT_EQ("/vol1/1000/Photos/MobileBackup/Old_1", service::GetPhotoTargetDir(kUser, 2024, 3, old).value());

  // No device: the dated library folder of the default folder.
  EXPECT_EQ("/vol1/1000/Photos/PhotoLibrary/2024/3", service::GetPhotoTargetDir(kUser, 2024, 3, {}).value());

  // A registration that fails fails the target; so does a missing default.
  service::UploadContext unknown;
  // Known for user 31 only. For this user it is a new device, and its registration fails for want
  // of a default folder.
  unknown.deviceId = "cam";
  unknown.deviceName = "Cam";
  auto failed = service::GetPhotoTargetDir(kNoDefault, 2024, 3, unknown);
  ASSERT_FALSE(failed);
  EXPECT_EQ(4034, CodeOf(failed.error()));
  auto noDefault = service::GetPhotoTargetDir(kNoDefault, 2024, 3, {});
  ASSERT_FALSE(noDefault);
  EXPECT_EQ(4034, CodeOf(noDefault.error()));
}

// Both helpers append a fixed tail to the user's default folder. They return a plain string, and
// without a default folder the part before the tail is empty.
TEST_F(DeviceServiceTest, UploadAndBackupDirectoriesFollowTheDefaultFolder) {
  // Read from the database when the cache has not got the user.
  EXPECT_EQ("/vol1/1001/Photos/Temporary", service::GetPhotoUploadTempDir(kBobUser));
  EXPECT_EQ("/vol1/1001/Photos/MobileBackup/Tab", service::GetPhotoBackupBaseDir(kBobUser, "Tab"));
  // This path is not in user_folder, so seeing it in the answer shows that the cache is asked
  // before the database.
  service::SetDefaultFolderCache(kBobUser, "/vol1/1001/Cached");
  EXPECT_EQ("/vol1/1001/Cached/Temporary", service::GetPhotoUploadTempDir(kBobUser));
  EXPECT_EQ("/Temporary", service::GetPhotoUploadTempDir(kNoDefault));
  EXPECT_EQ("/MobileBackup/Tab", service::GetPhotoBackupBaseDir(kNoDefault, "Tab"));
}

// Under a default folder, Temporary may sit at any depth; under a device folder it must be a
// direct child. So "Photos/sub/Temporary" counts and "Backup/x/Temporary" does not.
TEST_F(DeviceServiceTest, OnlyCachedTemporaryFoldersAreUploadTemporaryFiles) {
  service::SetDefaultFolderCache(34, "/vol1/10/Photos");
  // Takes the backup folder itself; the getter answers it with "/Temporary" appended.
  service::SetDeviceTmpFolderCache(34, "phone", "/vol1/10/Backup");
  struct Case {
    const char* path;
    bool temporary;
  };
  // Names must match as whole components, so neither "Photos2" nor "Temporaryx" passes. The path
  // with ".." really lies under Other, and relative paths or numbers with a leading zero are
  // refused as well.
  const Case cases[] = {
      {"/vol1/10/Photos/Temporary/a.jpg", true},
      {"/vol1/10/Photos/Temporary", true},
      {"/vol1/10/Photos/Temporary/", true},
      {"/vol1/10/Photos/sub/Temporary/a.jpg", true},
      {"/vol1/10/Backup/Temporary/b.jpg", true},
      {"/vol1/10/Other/Temporary/a.jpg", false},
      {"/vol1/10/Photos2/x/Temporary/a.jpg", false},
      {"/vol1/10/Backup/x/Temporary/b.jpg", false},
      {"/vol1/10/Photos/a.jpg", false},
      {"/vol1/10/Photos/Temporaryx/a.jpg", false},
      {"/vol1/10/Photos/Temporary/../../Other/Temporary/a.jpg", false},
      {"/vol01/10/Photos/Temporary/a.jpg", false},
      {"/vol1/010/Photos/Temporary/a.jpg", false},
      {"vol1/10/Photos/Temporary/a.jpg", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.temporary, service::IsUploadTempFile(c.path)) << c.path;
}

// Only a leading, whole-component match is replaced. "/vol1/1000/AB" merely shares letters,
// "deeper" keeps the second occurrence further along its path, and "elsewhere" has the text only
// in the middle. Two devices at the same folder both move.
TEST_F(DeviceServiceTest, AMovedDirectoryTakesTheBackupFoldersAtAndBelowIt) {
  struct Row {
    const char* id;
    const char* before;
    const char* after;
  };
  const Row rows[] = {
      {"at", "/vol1/1000/A", "/vol1/1000/B"},
      {"at2", "/vol1/1000/A", "/vol1/1000/B"},
      {"below", "/vol1/1000/A/sub", "/vol1/1000/B/sub"},
      {"deeper", "/vol1/1000/A/x/vol1/1000/A", "/vol1/1000/B/x/vol1/1000/A"},
      {"sibling", "/vol1/1000/AB", "/vol1/1000/AB"},
      {"elsewhere", "/vol1/1000/X/vol1/1000/A", "/vol1/1000/X/vol1/1000/A"},
  };
  for (const Row& r : rows) {
    Sql(std::string("INSERT INTO device (user_id, device_id, backup_path) VALUES (35, '") + r.id + "', '" + r.before +
        "')");
    // The cache is filled as well as the table, since the move has to update both or uploads would
    // go on using the old folder.
    service::SetDeviceTmpFolderCache(35, r.id, r.before);
  }
  DeviceService::batchUpdateFolderPath("/vol1/1000/A", "/vol1/1000/B");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    std::vector<std::string> path;
    hubdb::QueryRowsWithClient(*photo_, path,
                               std::string("SELECT backup_path FROM device WHERE device_id = '") + r.id + "'");
    EXPECT_EQ(std::vector<std::string>{r.after}, path);
    EXPECT_EQ(std::optional<std::string>(std::string(r.after) + "/Temporary"),
              service::GetDeviceTmpFolderCache(35, r.id));
  }
}

class DeviceBackupServiceTest : public DeviceServiceTest {
 protected:
  // Returns the photo id. The folder column comes from the path, so two files placed side by side
  // also share file_dir, as the halves of a live pair do.
  int64_t Photo(const std::string& path, const std::string& hash, const std::string& identifier = "") {
    return Insert("INSERT INTO photo (file_path, file_dir, original_hash, content_identifier) VALUES ('" + path +
                  "', '" + fs::path(path).parent_path().string() + "', '" + hash + "', '" + identifier + "')");
  }
  // Returns the user photo id. liveVideoId is the photo id of the moving half, and 0 means there
  // is none.
  int64_t UserPhoto(int64_t user, int64_t photoId, int64_t liveVideoId = 0) {
    return Insert("INSERT INTO user_photo (user_id, photo_id, live_video_id) VALUES (" + std::to_string(user) + ", " +
                  std::to_string(photoId) + ", " + std::to_string(liveVideoId) + ")");
  }
};

// A live pair is one user photo with two files, so it yields two entries with the same id, the
// still first. The copy in the other folder has the same identifier but no user photo, and is not
// listed.
TEST_F(DeviceBackupServiceTest, IdentifiersListALivePairTwiceUnderOneId) {
  const int64_t plain = UserPhoto(kUser, Photo("/vol1/1000/Photos/a.jpg", "ha"));
  const int64_t still = Photo("/vol1/1000/Photos/live.heic", "hstill", "L1");
  const int64_t video = Photo("/vol1/1000/Photos/live.mov", "hvideo", "L1");
  Photo("/vol1/1000/Other/copy.heic", "hcopy", "L1");  // same identifier, other folder
  const int64_t live = UserPhoto(kUser, still, video);
  UserPhoto(kBobUser, Photo("/vol1/1001/Photos/b.jpg", "hb"));
  const int64_t last = UserPhoto(kUser, Photo("/vol1/1000/Photos/c.jpg", "hc"));

  using service::BackupIdentifierInfo;
  auto all = DeviceBackupService::ListBackupIdentifierInfo(kUser, 0, 10);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ((std::vector<BackupIdentifierInfo>{{plain, "ha"}, {live, "hstill"}, {live, "hvideo"}, {last, "hc"}}),
            all->list);

  // From an id on, inclusive, with a limit of user photos (not entries).
  auto page = DeviceBackupService::ListBackupIdentifierInfo(kUser, live, 1);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ((std::vector<BackupIdentifierInfo>{{live, "hstill"}, {live, "hvideo"}}), page->list);
  nlohmann::ordered_json j = *page;
  EXPECT_EQ("{\"list\":[{\"id\":" + std::to_string(live) + ",\"fileHash\":\"hstill\"},{\"id\":" +
                std::to_string(live) + ",\"fileHash\":\"hvideo\"}]}",
            j.dump());

  // Past the last id the answer is a success with an empty array, not null or an error.
  auto none = DeviceBackupService::ListBackupIdentifierInfo(kUser, last + 1, 10);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ("{\"list\":[]}", nlohmann::ordered_json(*none).dump());
}

// Asks for more hashes than go into one query, so the list is split and the answers are joined in
// chunk order.
TEST_F(DeviceBackupServiceTest, HashListsAreAskedInChunksInOrderWithDuplicates) {
  std::vector<std::string> hashes;
  std::string batch = "BEGIN;";
  for (int i = 1; i <= 1100; ++i) {
    const std::string id = std::to_string(i);
    const std::string hash = "h" + id;
    batch += "INSERT INTO photo (id, file_path, file_dir, original_hash) VALUES (" + id + ", '/vol1/1000/Photos/" +
             hash + ".jpg', '/vol1/1000/Photos', '" + hash + "');INSERT INTO user_photo (user_id, photo_id) VALUES (31, " +
             id + ");";
    hashes.push_back(hash);
  }
  // One transaction for the 2200 inserts; otherwise SQLite would commit each one separately.
  Sql(batch + "COMMIT;");
  const int64_t still = Photo("/vol1/1000/Photos/live.heic", "hstill", "L1");
  const int64_t video = Photo("/vol1/1000/Photos/live.mov", "hvideo", "L1");
  UserPhoto(kUser, still, video);
  UserPhoto(kBobUser, Photo("/vol1/1001/Photos/b.jpg", "hbob"));
  // Placed near the front so that they fall into the first chunk. The video is held through the
  // live pair, "hbob" belongs to another user and "hmissing" to nobody.
  hashes.insert(hashes.begin() + 10, {"hvideo", "hbob", "hmissing"});
  hashes.push_back("h5");  // held, asked twice: in the first chunk and in the second
  hashes.push_back("hstill");
  ASSERT_EQ(1105u, hashes.size());

  auto got = DeviceBackupService::ListByHashList(kUser, kAlice, hashes);
  ASSERT_TRUE(got) << got.error().Text();
  // Two chunks of 553 and 552: each chunk's held hashes, the first chunk's first.
  auto held = [](std::vector<std::string> part) {
    // Removes the two hashes that the user does not hold, leaving 551 expected in the first chunk
    // and 552 in the second.
    std::erase_if(part, [](const std::string& h) { return h == "hbob" || h == "hmissing"; });
    std::sort(part.begin(), part.end());
    return part;
  };
  const std::vector<std::string> firstWant = held({hashes.begin(), hashes.begin() + 553});
  const std::vector<std::string> secondWant = held({hashes.begin() + 553, hashes.end()});
  // Fatal because the slices below are cut by these sizes and would run past the end of a shorter
  // answer.
  ASSERT_EQ(firstWant.size() + secondWant.size(), got->size());
  std::vector<std::string> first(got->begin(), got->begin() + static_cast<long>(firstWant.size()));
  std::vector<std::string> second(got->begin() + static_cast<long>(firstWant.size()), got->end());
  // Order inside a chunk is not checked; only the chunks themselves must follow each other.
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(firstWant, first);
  EXPECT_EQ(secondWant, second);
  EXPECT_EQ(2, std::count(got->begin(), got->end(), "h5"));

  // A failing query is the answer's error.
  Sql("ALTER TABLE photo RENAME TO photo_gone");
  EXPECT_FALSE(DeviceBackupService::ListByHashList(kUser, kAlice, hashes));
}

}  // namespace
}  // namespace device_service_test
