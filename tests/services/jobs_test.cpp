// The scheduled jobs' start-up against photo.db: scans a previous process
// left running count as interrupted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/task/jobs.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "storage/storage_fixture.h"

namespace {

class JobsInitTest : public storagetest::LibraryTest {};

TEST_F(JobsInitTest, ScansLeftRunningBecomeInterrupted) {
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(
      "INSERT INTO user_folder (id, user_id, folder_path, status) VALUES "
      "(1, 7, '/vol1/1000/a', 0), (2, 7, '/vol1/1000/b', 1), (3, 8, '/vol1/1001/c', 4), (4, 8, '/vol1/1001/d', 0);"));
  task::Init();
  std::vector<int64_t> states;
  hubdb::QueryRowsWithClient(hubdb::Client(*photo_), states, "SELECT status FROM user_folder ORDER BY id");
  EXPECT_EQ((std::vector<int64_t>{4, 1, 4, 4}), states);
  EXPECT_NE(InfoLog().find("init BatchUpdateUserFolderStatueDone func"), std::string::npos) << InfoLog();
}

// Start-up runs this before the SQL upgrades: a new library has no folder
// table yet, and that must not end start-up.
TEST_F(JobsInitTest, ALibraryWithoutFolderTableIsNoFailure) {
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("DROP TABLE user_folder;"));
  EXPECT_NO_THROW(task::Init());
  EXPECT_NE(ErrorLog().find("BatchUpdateUserFolderStatueDone err:"), std::string::npos) << ErrorLog();
}

}  // namespace
