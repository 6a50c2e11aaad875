/*
 * Runs script upgrades and in-process migrations against real SQLite files in a temporary
 * directory. DbUpgrade takes a directory of numbered SQL scripts and a starting version, and its
 * effects are judged from tables, rows and logs. The dao version readers take no database
 * argument, so SetHandlesForTest has to point at the database under test before they are called.
 * The manager tests run no SQL: their steps append "from>to" strings to a vector, which shows the
 * path taken once Wait has returned.
 */
#include "datamigrator/datamigrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/storage/dao/handles.h"
#include "core/storage/dao/version.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubfmt/printf.h"
#include "storage_fixture.h"

namespace {

namespace fs = std::filesystem;

class Upgrades : public storagetest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = OpenPhoto(Path("photo.db"));
    dao::SetHandlesForTest(db_.get(), nullptr);
  }
  void TearDown() override {
    // The handle is a raw pointer into db_, so it is cleared here, while db_ is still alive; db_
    // itself goes only with the fixture object, after TearDown.
    dao::SetHandlesForTest(nullptr, nullptr);
    TempDirTest::TearDown();
  }
  static std::unique_ptr<hubdb::Db> OpenPhoto(const std::string& path) {
    auto db = hubdb::OpenSqlite("photo", path, {"mod_spatialite"});
    EXPECT_TRUE(db);
    (*db)->SetMaxOpenConns(1);
    return std::move(*db);
  }
  void Script(const std::string& dir, const std::string& name, const std::string& text) {
    fs::create_directories(Path(dir));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an upgrade reads it.
    std::ofstream(Path(dir + "/" + name)) << text;
  }
  std::vector<std::string> Tables(hubdb::Db& db) {
    std::vector<std::string> t;
    // The name filter keeps SQLite's own sqlite_ tables out of the result. Sorting is by text, so
    // t10 comes before t11 but also before t9.
    hubdb::QueryRowsWithClient(db, t, "select name from sqlite_master where type='table' and name like 't%' order by name");
    return t;
  }
  // Everything a schema is made of, spatial metadata included.
  static std::string Schema(hubdb::Db& db) {
    std::vector<std::string> rows;
    // SQLite stores a null sql for automatic indexes, and joining a null with || would turn the
    // whole row null; coalesce keeps those indexes in the comparison.
    hubdb::QueryRowsWithClient(db, rows,
                               "select type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '') "
                               "from sqlite_master order by type, name");
    hubdb::QueryRowsWithClient(db, rows,
                               "select f_table_name || ' ' || f_geometry_column || ' ' || geometry_type || ' ' || srid "
                               "from geometry_columns");
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    return out;
  }
  static std::string RealScripts() { return ScriptsDir(); }

  std::unique_ptr<hubdb::Db> db_;
};

TEST_F(Upgrades, ScriptsAboveTheVersionRunInVersionOrder) {
  // Version 9 equals the starting version, and only higher ones run, so t9 must not appear.
  Script("up", "9.sql", "create table t9(x);");
  // Inserts into t10, so it works only after 10.sql. The file is written first so that creation
  // order cannot give the right result by accident.
  Script("up", "11.sql", "create table t11(x); insert into t10 values (11);");
  Script("up", "10.sql", "create table t10(x);");
  Script("up", "10.z.sql", "insert into t10 values (10);");
  Script("up", "readme.txt", "not sql");
  Script("up", "upgrade13.sql", "create table t13(x);");
  // The extension match is case-sensitive: t14 is missing from the expected tables.
  Script("up", "14.SQL", "create table t14(x);");
  // A directory with a script's name must be passed over, not opened as a file.
  fs::create_directories(Path("up/12.sql"));
  datamigrator::DbUpgrade(*db_, Path("up"), 9);
  EXPECT_EQ(Tables(*db_), (std::vector<std::string>{"t10", "t11"}));
  std::vector<int64_t> order;
  hubdb::QueryRowsWithClient(*db_, order, "select x from t10 order by rowid");
  EXPECT_EQ(order, (std::vector<int64_t>{10, 11}));  // 10.sql, then 10.z.sql, then 11.sql
  std::string err = ErrorLog();
  EXPECT_NE(err.find("failed to parse version from file: upgrade13.sql"), std::string::npos);
  EXPECT_NE(err.find("Skipping file: upgrade13.sql, error: failed to parse version from file"), std::string::npos);
  EXPECT_NE(InfoLog().find("Successfully applied upgrade sql: " + Path("up/11.sql")), std::string::npos);
}

TEST_F(Upgrades, FailingScriptThrowsAndLeavesNothingOfItself) {
  Script("up", "1.sql", "create table t1(x);");
  // The first two statements are valid, so a missing t2 proves that the whole script is undone. t1
  // survives because the earlier script was already committed, and t3 is missing because the throw
  // ends the run.
  Script("up", "2.sql", "create table t2(x); insert into t2 values (1); this is not sql;");
  Script("up", "3.sql", "create table t3(x);");
  EXPECT_THROW(datamigrator::DbUpgrade(*db_, Path("up"), 0), hubmodel::Error);
  EXPECT_EQ(Tables(*db_), (std::vector<std::string>{"t1"}));
  EXPECT_NE(ErrorLog().find("failed to execute SQL in file " + Path("up/2.sql")), std::string::npos);

  EXPECT_THROW(datamigrator::DbUpgrade(*db_, Path("missing"), 0), hubmodel::Error);
  EXPECT_NE(ErrorLog().find("error reading directory " + Path("missing")), std::string::npos);
  hubconfig::ResetForTest();
  // With the configuration reset, this call logs and returns, whereas the nonexistent directory
  // above throws.
  EXPECT_NO_THROW(datamigrator::DbUpgrade(*db_, "", 0));
  EXPECT_NE(ErrorLog().find("No upgrade dir specified"), std::string::npos);
}

TEST_F(Upgrades, RealScriptsReachTheSameSchemaFromEveryVersionAndOnlyOnce) {
  datamigrator::DbUpgrade(*db_, RealScripts(), dao::DbVersionDao.GetCurrentDbVersion());
  const std::string fresh = Schema(*db_);
  const int latest = dao::DbVersionDao.GetCurrentDbVersion();
  // With a latest version of 1 the loop over earlier versions would have no iterations and check
  // nothing.
  ASSERT_GT(latest, 1);
  EXPECT_NE(fresh.find("photo geom"), std::string::npos);

  // Again: nothing runs, nothing changes.
  datamigrator::DbUpgrade(*db_, RealScripts(), dao::DbVersionDao.GetCurrentDbVersion());
  EXPECT_EQ(Schema(*db_), fresh);
  std::vector<int64_t> rows;
  hubdb::QueryRowsWithClient(*db_, rows, "select count(*) from db_version");
  // The count equals the highest version, one row for each, so a script applied twice and recorded
  // again would show up here.
  EXPECT_EQ(rows.at(0), latest);

  // From each earlier version: the scripts up to it, then the rest.
  for (int from = 1; from < latest; ++from) {
    std::string partial = "v" + std::to_string(from);
    for (const auto& e : fs::directory_iterator(RealScripts())) {
      std::string name = e.path().filename().string();
      // stoi reads the leading digits and stops at the dot, so "10.z.sql" would give 10. It throws
      // on a name that does not start with a number, so the real directory must hold only numbered
      // names.
      if (std::stoi(name) <= from) {
        fs::create_directories(Path(partial));
        fs::copy(e.path(), Path(partial + "/" + name));
      }
    }
    auto old = OpenPhoto(Path(partial + ".db"));
    // The version readers follow the handle, not the database passed to DbUpgrade; without this
    // switch they would report the version of db_.
    dao::SetHandlesForTest(old.get(), nullptr);
    datamigrator::DbUpgrade(*old, Path(partial), 0);
    ASSERT_EQ(dao::DbVersionDao.GetCurrentDbVersion(), from);
    datamigrator::DbUpgrade(*old, RealScripts(), dao::DbVersionDao.GetCurrentDbVersion());
    EXPECT_EQ(Schema(*old), fresh) << "from version " << from;
    // old is destroyed at the end of this iteration, so the handle must leave it first.
    dao::SetHandlesForTest(db_.get(), nullptr);
  }
}

TEST_F(Upgrades, VersionTablesReadTheHighestAndZeroWhenEmpty) {
  // A new library: no table, then an empty one; neither is an error.
  EXPECT_EQ(dao::DbVersionDao.GetCurrentDbVersion(), 0);
  EXPECT_EQ(dao::DataVersionDao.GetCurrentDataVersion(), 0);
  ASSERT_TRUE(hubdb::Client(*db_).ExecBatch(
      "create table data_version(id integer primary key, version_code int, created_at int);"));
  EXPECT_EQ(dao::DataVersionDao.GetCurrentDataVersion(), 0);
  // Let pending log output finish first; otherwise an empty log would not prove that no error was
  // reported.
  hublog::WaitIdleForTest();
  EXPECT_EQ(ErrorLog(), "");
  // The highest value is neither first nor last: reading the latest row would give 4 instead of 6.
  for (int v : {3, 6, 4}) ASSERT_TRUE(dao::DataVersionDao.SetCurrentDataVersion(v));
  EXPECT_EQ(dao::DataVersionDao.GetCurrentDataVersion(), 6);
  // Any other failure is logged and reads as 0.
  ASSERT_TRUE(hubdb::Client(*db_).ExecBatch("create table db_version(id integer primary key);"));
  EXPECT_EQ(dao::DbVersionDao.GetCurrentDbVersion(), 0);
  hublog::WaitIdleForTest();
  EXPECT_NE(ErrorLog().find("get db version error: no such column: version_code"), std::string::npos) << ErrorLog();
}

// A migration that records that it ran.
datamigrator::Migration Step(int from, int to, std::vector<std::string>& ran, bool sync = false, bool fail = false) {
  return {from, to,
          [&ran, from, to, fail]() -> hubmodel::Status {
            // Recorded before the failure is returned, so a failing step also appears in ran. The
            // vector is held by reference and must outlive the manager's background work.
            ran.push_back(std::to_string(from) + ">" + std::to_string(to));
            if (fail) return hubmodel::Fail(hubmodel::Error("boom"));
            return {};
          },
          sync};
}

TEST_F(Upgrades, ManagerRunsThePathSyncHeadThenBackgroundTail) {
  struct Case {
    int start;
    std::vector<std::string> want;
    const char* error;  // substring, or null
  };
  // Starting at the target, 6, is a success with nothing to run, while 7 has no step leaving it
  // and is an error.
  const Case cases[] = {
      {0, {"0>3", "3>4", "4>6"}, nullptr},
      {1, {"1>3", "3>4", "4>6"}, nullptr},
      {4, {"4>6"}, nullptr},
      {5, {"5>6"}, nullptr},
      {6, {}, nullptr},
      {7, {}, "从版本 7 开始没有找到任何迁移"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    datamigrator::Manager m(c.start);
    // Registered out of order, so the path has to come from the version numbers. From 0 it is 0>3,
    // 3>4, 4>6; the steps 1>3, 2>3 and 5>6 stay unused.
    for (auto [f, t] : {std::pair{4, 6}, {0, 3}, {3, 4}, {1, 3}, {2, 3}, {5, 6}}) m.RegisterMigration(Step(f, t, ran));
    auto st = m.Upgrade(6);
    // These steps are not synchronous, so ran and the version may be read only after Wait.
    m.Wait();
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(m.CurrentVersion(), 6);
    }
    EXPECT_EQ(ran, c.want) << "from " << c.start;
  }

  // A synchronous head runs before Upgrade returns; a failure there stops it.
  std::vector<std::string> ran;
  datamigrator::Manager m(0);
  m.RegisterMigration(Step(0, 1, ran, true));
  m.RegisterMigration(Step(1, 2, ran, true, true));
  m.RegisterMigration(Step(2, 3, ran));
  auto st = m.Upgrade(3);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("从版本 1 升级到版本 2 失败: boom"), std::string::npos);
  EXPECT_EQ(ran, (std::vector<std::string>{"0>1", "1>2"}));
  // The version moves only after a step succeeds: 0>1 raised it to 1, and the failed 1>2 left it
  // there.
  EXPECT_EQ(m.CurrentVersion(), 1);

  // The path must reach the target.
  datamigrator::Manager short_path(0);
  short_path.RegisterMigration(Step(0, 1, ran));
  st = short_path.Upgrade(3);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("无法从版本 0 升级到目标版本 3"), std::string::npos);
}

// A step builds on the ones before it: once one fails in the background,
// no later step runs and the version stays at the last step that succeeded,
// so the next upgrade starts again at the failed step.
TEST_F(Upgrades, ManagerStopsTheBackgroundTailAtAFailingStep) {
  struct Case {
    const char* what;
    bool sync_head;  // 0>1 runs before Upgrade returns
    int failing;     // From of the failing step
    bool throws;
    std::vector<std::string> want;
    int version;
  };
  const Case cases[] = {
      {"first step fails", false, 0, false, {"0>1"}, 0},
      {"middle step fails", false, 1, false, {"0>1", "1>2"}, 1},
      {"middle step throws", false, 1, true, {"0>1", "1>2"}, 1},
      {"tail fails after a sync head", true, 1, false, {"0>1", "1>2"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> ran;
    datamigrator::Manager m(0);
    for (int from : {0, 1, 2}) {
      m.RegisterMigration({from, from + 1,
                           [&ran, &c, from]() -> hubmodel::Status {
                             ran.push_back(std::to_string(from) + ">" + std::to_string(from + 1));
                             if (from != c.failing) return {};
                             // A thrown error must end the same way as a returned one: logged with
                             // its text, with the version unchanged.
                             if (c.throws) throw hubmodel::Error("thrown");
                             return hubmodel::Fail(hubmodel::Error("boom"));
                           },
                           c.sync_head && from == 0});
    }
    // Upgrade succeeds even though a later step will fail, because that step runs in the
    // background. The failure shows only in the log and in CurrentVersion.
    ASSERT_TRUE(m.Upgrade(3));
    m.Wait();
    EXPECT_EQ(ran, c.want);
    EXPECT_EQ(m.CurrentVersion(), c.version);
    std::string failure = hubfmt::Sprintf("从版本 %d 升级到版本 %d 失败: %s", c.failing, c.failing + 1,
                                          c.throws ? "thrown" : "boom");
    EXPECT_NE(ErrorLog().find(failure), std::string::npos) << failure;

    ran.clear();
    // A fresh manager stands in for the next start. With failing = 1 the version stayed at 1, so
    // the first step run is 1>2, and as no step fails now it reaches 3.
    datamigrator::Manager next(m.CurrentVersion());
    for (int from : {0, 1, 2}) next.RegisterMigration(Step(from, from + 1, ran));
    ASSERT_TRUE(next.Upgrade(3));
    next.Wait();
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.front(), std::to_string(c.failing) + ">" + std::to_string(c.failing + 1));
    EXPECT_EQ(next.CurrentVersion(), 3);
  }
}

}  // namespace
