// The scheduled jobs through the real process, with the "@every" period
// shortened: with app.task.disabled the scans a previous run left scanning
// are marked interrupted and no job runs; without it the address retry runs
// on its schedule.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "integration/db_file.h"
#include "integration/service_process.h"
#include "support/wait_until.h"

namespace itest {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

class JobsProcess : public testing::Test {
 protected:
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
  }
  // A first run makes photo.db; then, with the process stopped, a folder
  // left scanning and a retry row of a photo that no longer exists; then
  // the run under test.
  void StartOnSeededLibrary(bool disabled) {
    p_ = std::make_unique<ServiceProcess>(ServiceProcess::Env{
        {"APP_TASK_DISABLED", disabled ? "true" : "false"},
        {"VESK_PHOTOS_PERIODS", "cron-every=50ms"},
    });
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
    p_->Signal(SIGTERM);
    ASSERT_TRUE(p_->WaitExit(seconds(60)).has_value());
    ASSERT_TRUE(ExecSql(Db(),
                        "INSERT INTO user_folder (id, user_id, folder_path, status) VALUES "
                        "(1, 1, '/vol1/1000/Photos', 0), (2, 1, '/vol1/1000/Done', 1);"
                        "INSERT INTO address_task (photo_id, created_at, updated_at) VALUES (424242, 1, 1);"));
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  std::string Db() { return p_->WorkDir() + "/db/photo.db"; }
  std::string Query(const std::string& sql) { return QueryText(Db(), sql); }

  std::unique_ptr<ServiceProcess> p_;
};

TEST_F(JobsProcess, DisabledJobsStillMarkInterruptedScansAndRunNothing) {
  StartOnSeededLibrary(true);
  EXPECT_EQ(Query("SELECT group_concat(status, ',') FROM (SELECT status FROM user_folder ORDER BY id)"), "4,1");
  // Twenty periods of the retry.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Query("SELECT count(*) FROM address_task"), "1");
  EXPECT_EQ(p_->ReadWorkFile("log/info.log").find("photo not found, id: 424242"), std::string::npos);
}

TEST_F(JobsProcess, EnabledJobsRunTheAddressRetry) {
  StartOnSeededLibrary(false);
  EXPECT_EQ(Query("SELECT group_concat(status, ',') FROM (SELECT status FROM user_folder ORDER BY id)"), "4,1");
  EXPECT_TRUE(p_->WaitForLog("photo not found, id: 424242")) << p_->ReadWorkFile("log/info.log");
  EXPECT_TRUE(testproc::WaitUntil([&] { return Query("SELECT count(*) FROM address_task") == "0"; }))
      << "the retry deletes the row of a photo that is gone";
  EXPECT_EQ(p_->ReadWorkFile("log/error.log").find("cron add"), std::string::npos);
}

}  // namespace
}  // namespace itest
