#pragma once
// A temporary directory, the service log written into it, and small SQLite
// helpers for the storage tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "datamigrator/datamigrator.h"
#include "core/storage/dao/handles.h"
#include "hubconfig/config.h"
#include "hubdb/hubdb.h"
#include "hublog/file_logger.h"
#include "hublog/log.h"
#include "support/temp_dir.h"

namespace storagetest {

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    hubconfig::ResetForTest();
    hublog::ResetForTest();
    hubconfig::SetForTest("infra.logger.path", (dir_ / "log").string());
    hublog::Init();
  }
  void TearDown() override {
    hublog::ResetForTest();
    hubconfig::ResetForTest();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A photo.db at `name` made by the real schema scripts, with SpatiaLite
  // loaded and one connection, as the service opens it.
  std::unique_ptr<hubdb::Db> OpenLibraryDb(const std::string& name) const {
    auto db = hubdb::OpenSqlite("photo", Path(name), {"mod_spatialite"});
    if (!db) throw db.error();
    datamigrator::DbUpgrade(**db, ScriptsDir(), 0);
    (*db)->SetMaxOpenConns(1);
    (*db)->SetMaxIdleConns(1);
    return std::move(*db);
  }
  static std::string ScriptsDir() { return std::string(std::getenv("VESK_SOURCE_DIR")) + "/src/resources/sql/photo"; }
  std::string InfoLog() const { return Read(dir_ / "log" / "info.log"); }
  std::string ErrorLog() const { return Read(dir_ / "log" / "error.log"); }

  testproc::TempDir tmp_{"storage-"};
  std::filesystem::path dir_ = tmp_.path();
};

// photo.db from the real scripts and a system.db with an empty key_language
// table, bound as the data-access layer's handles.
class LibraryTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    photo_ = OpenLibraryDb("photo.db");
    auto system = hubdb::OpenSqlite("system", Path("system.db"), {});
    ASSERT_TRUE(system) << system.error().Text();
    system_ = std::move(*system);
    ASSERT_TRUE(hubdb::Client(*system_).ExecBatch(
        "CREATE TABLE key_language (id INTEGER PRIMARY KEY, key TEXT, value TEXT, language TEXT, module TEXT, "
        "created_at INTEGER, updated_at INTEGER);"));
    dao::SetHandlesForTest(photo_.get(), system_.get());
  }
  void TearDown() override {
    dao::SetHandlesForTest(nullptr, nullptr);
    photo_.reset();
    system_.reset();
    TempDirTest::TearDown();
  }

  std::unique_ptr<hubdb::Db> photo_;
  std::unique_ptr<hubdb::Db> system_;
};

}  // namespace storagetest
