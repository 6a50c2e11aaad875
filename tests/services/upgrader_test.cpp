#include "upgrader/upgrader.h"

#include <gtest/gtest.h>

#include "core/storage/dao/handles.h"
#include "core/storage/dao/version.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "storage/storage_fixture.h"

namespace {

class AppUpgradeTest : public storagetest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hubconfig::SetForTest("app.upgrade.sql-dir", ScriptsDir());
    auto db = hubdb::OpenSqlite("photo", Path("photo.db"), {"mod_spatialite"});
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    db_->SetMaxOpenConns(1);
    dao::SetHandlesForTest(db_.get(), nullptr);
    saved_ = upgrader::Works();
    auto record = [this](const char* name, int version) {
      return [this, name, version]() -> hubmodel::Status {
        ran_.push_back(name);
        if (version) return dao::DataVersionDao.SetCurrentDataVersion(version);
        return {};
      };
    };
    upgrader::Works() = {record("gps", 3), record("geo", 3), record("album", 4), record("data", 0)};
  }
  void TearDown() override {
    upgrader::WaitForTest();
    upgrader::Works() = saved_;
    dao::SetHandlesForTest(nullptr, nullptr);
    db_.reset();
    TempDirTest::TearDown();
  }
  // Runs the schema scripts, then sets the data version rows.
  void StartAt(int data_version) {
    upgrader::AppUpgrade();
    upgrader::WaitForTest();
    ASSERT_TRUE(hubdb::Client(*db_).ExecBatch("DELETE FROM data_version"));
    if (data_version) {
      ASSERT_TRUE(dao::DataVersionDao.SetCurrentDataVersion(data_version));
    }
    ran_.clear();
  }

  std::unique_ptr<hubdb::Db> db_;
  upgrader::DataWorks saved_;
  std::vector<std::string> ran_;
};

TEST_F(AppUpgradeTest, FreshLibraryRunsEveryStepInOrderAndStoresVersions) {
  upgrader::AppUpgrade();
  upgrader::WaitForTest();
  EXPECT_EQ(ran_, (std::vector<std::string>{"gps", "album", "data"}));
  std::vector<int64_t> versions;
  hubdb::QueryRowsWithClient(*db_, versions, "select version_code from data_version order by id");
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 4, 6}));
  std::string info = InfoLog();
  for (const char* line : {"Current db version: 0", "Start to upgrade data 0 to version 3",
                           "Start to upgrade data 3 to version 4", "Start to upgrade data to version 6",
                           "Upgrade data to version 6 Done"}) {
    EXPECT_NE(info.find(line), std::string::npos) << line;
  }
}

TEST_F(AppUpgradeTest, StartsAtTheStoredDataVersion) {
  struct Case {
    int version;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{1, {"gps", "album", "data"}}, Case{2, {"geo", "album", "data"}}, Case{4, {"data"}},
                        Case{5, {"data"}}, Case{6, {}}}) {
    StartAt(c.version);
    upgrader::AppUpgrade();
    upgrader::WaitForTest();
    EXPECT_EQ(ran_, c.want) << "data version " << c.version;
    EXPECT_EQ(dao::DataVersionDao.GetCurrentDataVersion(), 6);
  }
}

TEST_F(AppUpgradeTest, UnknownDataVersionIsLoggedAndStartUpGoesOn) {
  StartAt(7);
  EXPECT_NO_THROW(upgrader::AppUpgrade());
  upgrader::WaitForTest();
  EXPECT_TRUE(ran_.empty());
  EXPECT_NE(ErrorLog().find("Upgrade data to version 3 error: 从版本 7 开始没有找到任何迁移"), std::string::npos);
}

// The later steps build on the position fix: while it fails nothing after it
// runs or is stored, and every start tries it again.
TEST_F(AppUpgradeTest, FailingStepStopsTheChainAndTheNextStartRetriesIt) {
  struct Case {
    int version;
    const char* step;
    const char* error;
  };
  const upgrader::DataWorks recording = upgrader::Works();
  for (const Case& c : {Case{0, "gps", "FixAllPhotoData error: no positions"},
                        Case{1, "gps", "FixAllPhotoData error: no positions"},
                        Case{2, "geo", "FixAllPhotoGeoLocation error: no positions"}}) {
    SCOPED_TRACE(testing::Message() << "data version " << c.version);
    upgrader::Works() = recording;
    StartAt(c.version);
    bool fixable = false;
    auto positions = [this, &fixable](const char* name) {
      return [this, &fixable, name]() -> hubmodel::Status {
        ran_.push_back(name);
        if (!fixable) return hubmodel::Fail(hubmodel::Error("no positions"));
        return dao::DataVersionDao.SetCurrentDataVersion(3);
      };
    };
    upgrader::Works().FixAllPhotoGPSAndGeoLocation = positions("gps");
    upgrader::Works().FixAllPhotoGeoLocation = positions("geo");
    for (int start = 0; start < 2; ++start) {
      upgrader::AppUpgrade();
      upgrader::WaitForTest();
      EXPECT_EQ(ran_, (std::vector<std::string>{c.step}));
      EXPECT_EQ(dao::DataVersionDao.GetCurrentDataVersion(), c.version);
      ran_.clear();
    }
    EXPECT_NE(ErrorLog().find(c.error), std::string::npos);

    fixable = true;
    upgrader::AppUpgrade();
    upgrader::WaitForTest();
    EXPECT_EQ(ran_, (std::vector<std::string>{c.step, "album", "data"}));
    EXPECT_EQ(dao::DataVersionDao.GetCurrentDataVersion(), 6);
  }
}

TEST_F(AppUpgradeTest, BuiltInWorksFixAnEmptyLibraryButNotExistingPhotos) {
  upgrader::Works() = saved_;
  upgrader::AppUpgrade();
  upgrader::WaitForTest();
  EXPECT_EQ(dao::DataVersionDao.GetCurrentDataVersion(), 6);

  ASSERT_TRUE(hubdb::Client(*db_).ExecBatch(
      "DELETE FROM data_version; INSERT INTO photo (file_path) VALUES ('/vol1/1000/Photos/a.jpg');"
      "INSERT INTO user_album (name, user_id, category) VALUES ('old', 1, NULL);"));
  upgrader::AppUpgrade();
  upgrader::WaitForTest();
  std::vector<int64_t> versions;
  hubdb::QueryRowsWithClient(*db_, versions, "select version_code from data_version order by id");
  // The photo fixes did not run: no version for them or any later step,
  // which waits for them.
  EXPECT_EQ(versions, (std::vector<int64_t>{}));
  EXPECT_NE(ErrorLog().find("FixAllPhotoGPSAndGeoLocation: this build cannot fix existing photos yet"),
            std::string::npos);
  std::vector<int64_t> nulls;
  hubdb::QueryRowsWithClient(*db_, nulls, "select count(*) from user_album where category is null");
  EXPECT_EQ(nulls.at(0), 1);
}

}  // namespace
