/*
 * Runs upgrader::AppUpgrade against a SQLite photo.db in a temporary folder and checks which data
 * steps run, in which order, and which version rows they leave. The fixture replaces the data
 * works with recorders that add their name to ran_ and, for a nonzero version, store it through
 * dao::DataVersionDao. A test prepares the data_version rows, calls AppUpgrade, then WaitForTest,
 * and only then reads ran_, the rows or the logs. The works and the DAO handles are shared outside
 * the fixture, so TearDown puts them back before db_ goes.
 */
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
    // The DAOs get a bare pointer while db_ keeps ownership, so TearDown must clear the handles
    // before it resets db_.
    dao::SetHandlesForTest(db_.get(), nullptr);
    saved_ = upgrader::Works();
    // A version of 0 means the step stores nothing itself. The "data" recorder uses it, so the
    // version 6 row that the tests expect comes from the upgrader and not from the work.
    auto record = [this](const char* name, int version) {
      return [this, name, version]() -> hubmodel::Status {
        ran_.push_back(name);
        if (version) return dao::DataVersionDao.SetCurrentDataVersion(version);
        return {};
      };
    };
    // "gps" and "geo" both store 3 because they are two ways to the same version: a run takes one
    // or the other, depending on the version it starts from.
    upgrader::Works() = {record("gps", 3), record("geo", 3), record("album", 4), record("data", 0)};
  }
  void TearDown() override {
    // A step still running would use ran_, the works and db_, so the wait has to come before the
    // lines that take these away.
    upgrader::WaitForTest();
    upgrader::Works() = saved_;
    dao::SetHandlesForTest(nullptr, nullptr);
    db_.reset();
    TempDirTest::TearDown();
  }
  // Runs the schema scripts, then sets the data version rows.
  void StartAt(int data_version) {
    // This run is needed for its tables. It also leaves version rows and recorded names, which the
    // lines below remove so that the test starts from data_version alone. With 0 the table stays
    // empty, and the data version then reads as 0.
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
  // "geo" is missing because the path from 0 goes through "gps". No step stores 5, so the rows
  // jump from 4 to 6.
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

// Versions 1 and 2 differ only in the first step, "gps" or "geo". From 4 or 5 just "data" is left,
// and at 6 nothing runs.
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

// 7 lies above the highest version the upgrader reaches, 6. The error must stay in the log: no
// exception leaves AppUpgrade and no step runs.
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
    // The steps set below hold a reference to this round's fixable, which ends with the round. The
    // recorders must be back before StartAt, because StartAt runs an upgrade itself.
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
    // A failed step leaves the stored version as it was, so the second start picks the same step
    // again and stops there too.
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

TEST_F(AppUpgradeTest, DefaultWorksBringAnEmptyLibraryTo6) {
  StartAt(0);
  // The insert has to follow StartAt, which creates user_album. The NULL category gives the real
  // album step a row to fill, and the count at the end must be 0.
  ASSERT_TRUE(hubdb::Client(*db_).ExecBatch("INSERT INTO user_album (name, user_id, category) VALUES ('old', 1, NULL);"));
  // saved_ holds the works that were in place before SetUp put in the recorders.
  upgrader::Works() = saved_;
  upgrader::AppUpgrade();
  upgrader::WaitForTest();
  std::vector<int64_t> versions;
  hubdb::QueryRowsWithClient(*db_, versions, "select version_code from data_version order by id");
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 4, 6}));
  std::vector<int64_t> nulls;
  hubdb::QueryRowsWithClient(*db_, nulls, "select count(*) from user_album where category is null");
  EXPECT_EQ(nulls.at(0), 0);
}

// A release that let the later steps store their versions before its
// version-3 walk ended leaves libraries at 4 or more without a version-3
// row once a restart cut the walk short: such a library with photos walks
// again before anything else (the address walk when its highest version
// below 3 is 2), then goes on from its stored version.
TEST_F(AppUpgradeTest, PhotosWithoutAVersion3RowWalkAgainFirst) {
  struct Case {
    std::vector<int> stored;
    bool photos;
    std::vector<std::string> ran;
    std::vector<int64_t> versions;
  };
  // Rows are read back in the order they were stored, so a late version 3 shows up after higher
  // ones. With {2, 4} the highest version below 3 is 2, so "geo" runs and adds 3, then "data"
  // leads to 6: {2, 4, 3, 6}. With {1, 4, 6} "gps" adds 3 and nothing follows, as 6 is there
  // already.
  const Case cases[] = {
      {{2, 4}, true, {"geo", "data"}, {2, 4, 3, 6}},
      {{1, 4, 6}, true, {"gps"}, {1, 4, 6, 3}},
      {{4}, true, {"gps", "data"}, {4, 3, 6}},
      {{5}, true, {"gps", "data"}, {5, 3, 6}},
      {{2, 4, 6}, false, {}, {2, 4, 6}},
      {{2, 3, 4, 6}, true, {}, {2, 3, 4, 6}},
      {{2, 3}, true, {"album", "data"}, {2, 3, 4, 6}},
  };
  upgrader::AppUpgrade();
  upgrader::WaitForTest();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stored " << testing::PrintToString(c.stored) << (c.photos ? " with" : " without")
                                    << " photos");
    // The cases share one database, so both tables are emptied: a photo left from the case before
    // would set off the walk in the case without photos.
    ASSERT_TRUE(hubdb::Client(*db_).ExecBatch("DELETE FROM data_version; DELETE FROM photo;"));
    if (c.photos) {
      ASSERT_TRUE(hubdb::Client(*db_).ExecBatch("INSERT INTO photo (file_path) VALUES ('/vol1/1000/Photos/a.jpg');"));
    }
    for (int v : c.stored) ASSERT_TRUE(dao::DataVersionDao.SetCurrentDataVersion(v));
    ran_.clear();
    upgrader::AppUpgrade();
    upgrader::WaitForTest();
    EXPECT_EQ(ran_, c.ran);
    std::vector<int64_t> versions;
    hubdb::QueryRowsWithClient(*db_, versions, "select version_code from data_version order by id");
    EXPECT_EQ(versions, c.versions);
  }
}

TEST_F(AppUpgradeTest, AFailedWalkAgainRunsNothingAfterIt) {
  upgrader::AppUpgrade();
  upgrader::WaitForTest();
  ASSERT_TRUE(hubdb::Client(*db_).ExecBatch(
      "DELETE FROM data_version; INSERT INTO photo (file_path) VALUES ('/vol1/1000/Photos/a.jpg');"));
  ASSERT_TRUE(dao::DataVersionDao.SetCurrentDataVersion(2));
  ASSERT_TRUE(dao::DataVersionDao.SetCurrentDataVersion(4));
  // Only the "geo" work is replaced, since the rows 2 and 4 lead to the address walk. "data" would
  // normally follow from 4 and must not run after this failure.
  upgrader::Works().FixAllPhotoGeoLocation = [this]() -> hubmodel::Status {
    ran_.push_back("geo");
    return hubmodel::Fail(hubmodel::Error("no positions"));
  };
  ran_.clear();
  upgrader::AppUpgrade();
  upgrader::WaitForTest();
  EXPECT_EQ(ran_, std::vector<std::string>{"geo"});
  EXPECT_EQ(dao::DataVersionDao.GetCurrentDataVersion(), 4);
  EXPECT_NE(ErrorLog().find("FixAllPhotoGeoLocation error: no positions"), std::string::npos);
  EXPECT_NE(InfoLog().find("data version 4 without version 3: the version 3 walk runs again"), std::string::npos);
}

}  // namespace
