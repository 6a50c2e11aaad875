#pragma once
// A temporary directory, the service log written into it, and small SQLite
// helpers for the storage tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hubconfig/config.h"
#include "hublog/file_logger.h"
#include "hublog/log.h"

namespace storagetest {

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "storage-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    hubconfig::ResetForTest();
    hublog::ResetForTest();
    hubconfig::SetForTest("infra.logger.path", (dir_ / "log").string());
    hublog::Init();
  }
  void TearDown() override {
    hublog::ResetForTest();
    hubconfig::ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string InfoLog() const { return Read(dir_ / "log" / "info.log"); }
  std::string ErrorLog() const { return Read(dir_ / "log" / "error.log"); }

  std::filesystem::path dir_;
};

}  // namespace storagetest
