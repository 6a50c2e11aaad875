// The file store's access checks, the directory conventions of a user's
// space, the cached quota of a path and Apple Photos favourites, against
// the bus simulator and real files on the test's private /vol1.
#include "core/service/path_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/service/photo_dirs.h"
#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "storage/storage_fixture.h"
#include "support/bus_sim.h"
#include "support/child_process.h"
#include "veskrpc/client.h"

namespace path_access_test {
namespace {

namespace fs = std::filesystem;
using testproc::BusSim;

// Runs the access, directory, quota and favourites functions from outside and judges them by
// return value, log text and the number of calls the bus simulator has logged. PathAccessTest
// prepares configuration and directories in SetUp, but a test starts the bus itself through Start,
// because the YAML it passes decides which calls fail or are denied. AppleFavoriteTest starts no
// bus and writes library databases below /vol1/1000 instead. Configuration, clock and RPC client
// are process-wide, so what a test changes there must be put back before the next one runs.
constexpr const char* kServiceIds = "com.vesk.main com.vesk.usersrv com.vesk.filestor";

class PathAccessTest : public storagetest::TempDirTest {
 protected:
  // The RPC settings are in place before a client exists, since Start initialises one from them.
  // The bus is not started here, so a test of pure path rules can do without it.
  void SetUp() override {
    TempDirTest::SetUp();
    hubconfig::SetForTest("infra.logger.level", "debug");
    hublog::ResetForTest();
    hublog::Init();
    hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
    hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
    hubconfig::SetForTest("infra.vesk-rpc.appkey", BusSim::kAppKey);
    hubconfig::SetForTest("infra.vesk-rpc.service-ids", kServiceIds);
    hubconfig::SetForTest("app.storage.default-vol", "vol1");
    fs::create_directories("/vol1/1001/Photos/ro");
    fs::create_directories("/vol1/1000/Photos");
  }
  // The simulator must be running before defaultInit. Dropping the old client first lets one test
  // call Start again with other faults.
  void Start(const std::string& extra = "") {
    sim_ = std::make_unique<BusSim>(BusSim::Config(extra));
    sim_->Start();
    veskrpc::ResetForTest();
    veskrpc::defaultInit();
  }
  // The client goes before the simulator it talks to. The error_code overloads keep remove_all
  // from throwing, so the base TearDown is still reached.
  void TearDown() override {
    veskrpc::ResetForTest();
    sim_.reset();
    hubtime::SetNowForTest(std::nullopt);
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    fs::remove_all("/vol1/1001", ec);
    TempDirTest::TearDown();
  }
  std::unique_ptr<BusSim> sim_;
};

TEST_F(PathAccessTest, ChecksAnswerTheFileStoreAndLogTheWriteText) {
  Start("access:\n  - {uid: 1001, path: /vol1/1001/Photos/ro, deny: [write]}\n");
  EXPECT_TRUE(service::hasFileWriteAccess(1001, "/vol1/1001/Photos"));
  EXPECT_NE(InfoLog().find("hasFileWriteAccess nasUid :1001, fileName:/vol1/1001/Photos ,success"), std::string::npos)
      << InfoLog();
  EXPECT_TRUE(service::hasFileReadAccess(1001, "/vol1/1001/Photos/ro"));
  // Only the read check has touched this path so far, so the line found is its own: a read is
  // logged with the write check's text.
  EXPECT_NE(InfoLog().find("hasFileWriteAccess nasUid :1001, fileName:/vol1/1001/Photos/ro ,success"),
            std::string::npos);
  EXPECT_FALSE(service::hasFileWriteAccess(1001, "/vol1/1001/Photos/ro"));
  EXPECT_FALSE(service::hasFileReadAccess(1001, "/vol1/1000/Photos"));
  EXPECT_NE(ErrorLog().find("hasFileWriteAccess nasUid :1001, fileName:/vol1/1001/Photos/ro ,error:"),
            std::string::npos)
      << ErrorLog();
  // This path was only asked for reading, so here too the refusal of a read carries the write
  // check's name.
  EXPECT_NE(ErrorLog().find("hasFileWriteAccess nasUid :1001, fileName:/vol1/1000/Photos ,error:"), std::string::npos);
  // A failing platform call refuses too, and so does an unreachable bus.
  veskrpc::ResetForTest();
  sim_.reset();
  Start("faults:\n  - {service: com.vesk.filestor, method: veskAccessStat, action: fail, errno: 5, errmsg: io}\n");
  EXPECT_FALSE(service::hasFileReadAccess(1001, "/vol1/1001/Photos"));
  // No Start follows, so the last two checks run with neither an initialised client nor a
  // simulator and must still return false instead of throwing.
  veskrpc::ResetForTest();
  sim_.reset();
  EXPECT_FALSE(service::hasFileWriteAccess(1001, "/vol1/1001/Photos"));
  EXPECT_FALSE(service::hasFileReadAccess(1001, "/vol1/1001/Photos"));
}

TEST_F(PathAccessTest, DefaultDirectoriesFollowTheDefaultVolume) {
  EXPECT_EQ("/vol1/10", service::GetUserDefaultBaseDir(10));
  EXPECT_EQ("/vol1/10/Photos", service::GetUserPhotoDefaultBaseDir(10));
  // The directory functions must read the setting on each call: the same user moves to /vol2
  // without any new initialisation.
  hubconfig::SetForTest("app.storage.default-vol", "vol2");
  EXPECT_EQ("/vol2/10/Photos", service::GetUserPhotoDefaultBaseDir(10));
  struct Case {
    const char* path;
    bool is_default;
  };
  // The configured volume is vol2 by now, yet /vol1 and /vol12 count as default, so the check
  // looks at the form alone. The volume number has no leading zero and is not 0, the user id must
  // match as text (010 is not 10), and nothing may follow Photos, not even a slash.
  const Case cases[] = {
      {"/vol1/10/Photos", true},    {"/vol12/10/Photos", true}, {"/vol01/10/Photos", false},
      {"/vol0/10/Photos", false},   {"/vol1/10/photos", false}, {"/vol1/10/Photos/", false},
      {"vol1/10/Photos", false},    {"/vol1/11/Photos", false}, {"/vol1/010/Photos", false},
      {"/vol1/10/Photos/x", false}, {"/volx/10/Photos", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.is_default, service::IsDefaultBaseDirFormat(10, c.path)) << c.path;
}

TEST_F(PathAccessTest, PathAccessIsKeptThirtySecondsAndFailuresAreNot) {
  // Pins the clock, so the ages below come from AdvanceForTest alone and not from how fast the
  // test runs.
  hubtime::SetNowForTest(hubtime::SystemNow());
  Start(
      "faults:\n  - {service: com.vesk.filestor, method: getUserQuota, action: fail, errno: 5, errmsg: busy, "
      "times: 1}\n");
  auto failed = service::GetPathAccessWithCache(1000, "/vol1/1000/Photos");
  EXPECT_FALSE(failed);
  auto first = service::GetPathAccessWithCache(1000, "/vol1/1000/Photos");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ("/vol1/1000/Photos", first->path);
  EXPECT_TRUE(first->hasAccess);
  // No quota: the maximum is the free space plus what is used.
  EXPECT_GT(first->quotaMax, first->quotaCurr);
  // One call failed and one succeeded. Had the failure been cached, the second request would have
  // made no call and the count would be 1.
  EXPECT_EQ(2u, testproc::CountOf(sim_->Log(), "call com.vesk.filestor getUserQuota"));
  hubtime::AdvanceForTest(std::chrono::seconds(29));
  ASSERT_TRUE(service::GetPathAccessWithCache(1000, "/vol1/1000/Photos"));
  EXPECT_EQ(2u, testproc::CountOf(sim_->Log(), "call com.vesk.filestor getUserQuota"));
  // 29 + 2 = 31 seconds after the entry was stored, just past its thirty, so a third quota call is
  // due.
  hubtime::AdvanceForTest(std::chrono::seconds(2));
  ASSERT_TRUE(service::GetPathAccessWithCache(1000, "/vol1/1000/Photos"));
  EXPECT_EQ(3u, testproc::CountOf(sim_->Log(), "call com.vesk.filestor getUserQuota"));
  // A quota below the free space is the maximum; a write refusal is kept.
  auto own = service::GetPathAccessWithCache(1001, "/vol1/1001/Photos");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(1048576, own->quotaMax);
  EXPECT_TRUE(own->hasAccess);
  // User 1000's entry for this same path is still fresh and says hasAccess is true. The opposite
  // answer for user 1001 shows that entries are kept per user and path. The refusal is a
  // successful result with hasAccess false, not an error.
  auto other = service::GetPathAccessWithCache(1001, "/vol1/1000/Photos");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_FALSE(other->hasAccess);
}

class AppleFavoriteTest : public storagetest::TempDirTest {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    TempDirTest::TearDown();
  }
  // Runs the sqlite3 command line tool through the shell. The statement stands in double quotes,
  // so it may hold single-quoted SQL text but no double quote, dollar sign or backtick. A failed
  // ASSERT leaves only this helper, not the calling test.
  static void Sql(const std::string& db, const std::string& sql) {
    fs::create_directories(fs::path(db).parent_path());
    ASSERT_EQ(0, std::system(("sqlite3 '" + db + "' \"" + sql + "\"").c_str())) << sql;
  }
};

TEST_F(AppleFavoriteTest, FavouritesComeFromTheLibraryDatabaseByDirectoryAndName) {
  const std::string lib = "/vol1/1000/Trips/Some.photoslibrary";
  Sql(lib + "/database/Photos.sqlite",
      "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZFAVORITE INTEGER, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR);"
      "INSERT INTO ZASSET VALUES (1, 1, 'A', 'IMG_1.heic'), (2, 0, 'A', 'IMG_2.heic'), (3, 1, 'B', 'IMG_3.jpg');");
  EXPECT_TRUE(service::IsAppleFavoritePhoto(lib + "/originals/A/IMG_1.heic"));
  EXPECT_FALSE(service::IsAppleFavoritePhoto(lib + "/originals/A/IMG_2.heic"));
  // IMG_3.jpg is a favourite in directory B only, so a match on the file name alone would wrongly
  // answer true here.
  EXPECT_FALSE(service::IsAppleFavoritePhoto(lib + "/originals/A/IMG_3.jpg"));
  EXPECT_TRUE(service::IsAppleFavoritePhoto(lib + "/originals/B/IMG_3.jpg"));
  EXPECT_FALSE(service::IsAppleFavoritePhoto("/vol1/1000/Trips/A/IMG_1.heic"));
  // Kept for five minutes: a change of the database shows only after that.
  hubtime::SetNowForTest(hubtime::SystemNow());
  Sql(lib + "/database/Photos.sqlite", "UPDATE ZASSET SET ZFAVORITE = 0 WHERE Z_PK = 1;");
  EXPECT_TRUE(service::IsAppleFavoritePhoto(lib + "/originals/A/IMG_1.heic"));
  // The entry was stored before the clock was pinned, so after this step it is at least five
  // minutes old.
  hubtime::AdvanceForTest(std::chrono::minutes(5));
  EXPECT_FALSE(service::IsAppleFavoritePhoto(lib + "/originals/A/IMG_1.heic"));
  // This fixture's TearDown leaves the clock alone, so the test has to release it.
  hubtime::SetNowForTest(std::nullopt);
}

TEST_F(AppleFavoriteTest, ALibraryDatabaseThatCannotBeReadHasNoFavourites) {
  struct Case {
    const char* name;
    std::string bytes;  // the database file's content; empty: made by sql
    std::string sql;
  };
  // A case gives either raw bytes or SQL. "SQLite format 3" is 15 bytes, just the start of
  // SQLite's 100-byte header.
  const Case cases[] = {
      {"NotSqlite", "this is no database at all", ""},
      {"Truncated", "SQLite format 3", ""},
      {"OtherSchema", "", "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZOTHER INTEGER);"},
      {"NoTable", "", "CREATE TABLE T (x);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a library of its own, as favourites are cached and a shared path could be
    // answered from the case before.
    const std::string lib = std::string("/vol1/1000/") + c.name + ".photoslibrary";
    const std::string db = lib + "/database/Photos.sqlite";
    if (c.sql.empty()) {
      fs::create_directories(fs::path(db).parent_path());
      std::ofstream(db, std::ios::binary) << c.bytes;
    } else {
      Sql(db, c.sql);
    }
    EXPECT_FALSE(service::IsAppleFavoritePhoto(lib + "/originals/A/IMG_1.heic"));
  }
  EXPECT_FALSE(service::IsAppleFavoritePhoto("/vol1/1000/Missing.photoslibrary/originals/A/IMG_1.heic"));
}

}  // namespace
}  // namespace path_access_test
