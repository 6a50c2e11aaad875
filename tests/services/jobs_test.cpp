// The scheduled jobs against photo.db: scans a previous process left running
// count as interrupted; each job of the table runs at its local time on a
// frozen clock; a spec that cannot be added ends start-up with its line; the
// database optimisation waits for face and smart recognition.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/user_task_storager.h"
#include "core/service/ai_smart_rec_service.h"
#include "core/service/face_service.h"
#include "core/task/jobs.h"
#include "hubconfig/config.h"
#include "hubdb/common.h"
#include "hubdb/hubdb.h"
#include "hubtime/clock.h"
#include "hubutils/cron/scheduler.h"
#include "storage/storage_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;

class JobsInitTest : public storagetest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A scheduler started here would run on the real clock for the rest of
    // the program; the process test starts one.
    hubconfig::SetForTest("app.task.disabled", "true");
  }
};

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
// table yet, which is nothing to repair and no error; another failure is
// logged, and neither ends start-up.
TEST_F(JobsInitTest, ALibraryWithoutFolderTableIsNoFailure) {
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("DROP TABLE user_folder;"));
  EXPECT_NO_THROW(task::Init());
  hublog::WaitIdleForTest();
  EXPECT_EQ(ErrorLog().find("BatchUpdateUserFolderStatueDone err:"), std::string::npos) << ErrorLog();
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("CREATE TABLE user_folder (id INTEGER PRIMARY KEY);"));
  EXPECT_NO_THROW(task::Init());
  hublog::WaitIdleForTest();
  EXPECT_NE(ErrorLog().find("BatchUpdateUserFolderStatueDone err:"), std::string::npos) << ErrorLog();
}

class JobsTest : public storagetest::LibraryTest {
 protected:
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    for (auto& [store, task] : tasks_) (void)store->Delete(1, task->Id);
    LibraryTest::TearDown();
  }
  int64_t Int(const std::string& sql) const {
    std::vector<int64_t> v;
    hubdb::QueryRowsWithClient(hubdb::Client(*photo_), v, sql);
    return v.empty() ? -1 : v[0];
  }
  void Sql(const std::string& sql) const { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql; }
  bool Analyzed() const { return Int("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") == 1; }
  // Pages of photo.db left free by deleted rows, which VACUUM gives back.
  void LeaveFreePages() const {
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO address_task (photo_id, latitude) SELECT 1000000 + i, printf('%.400d', i) FROM n;"
        "DELETE FROM address_task WHERE photo_id > 1000000;");
    ASSERT_GT(Int("PRAGMA freelist_count"), 0);
  }
  // A task of user 1 in `store`, unfinished or done.
  void Task(const std::shared_ptr<common::UserTaskMemoryStorager>& store, bool done) {
    auto task = bo::NewUserTask("t", true);
    if (done) task->UpgradeAsDone();
    store->Add(1, task);
    tasks_.emplace_back(store, task);
  }
  static hubutils::cron::Scheduler::Runner Inline() {
    return [](std::function<void()> job) { job(); };
  }

  testproc::ScopedTimeZone zone_{"Asia/Shanghai"};
  std::vector<std::pair<std::shared_ptr<common::UserTaskMemoryStorager>, common::UserTaskPtr>> tasks_;
};

// Local wall time on 2024-03-10 (Asia/Shanghai, UTC+8, no summer time).
std::chrono::system_clock::time_point OnMarch10(std::chrono::seconds sinceMidnight) {
  return std::chrono::sys_days{std::chrono::year(2024) / 3 / 10} - 8h + sinceMidnight;
}

// Every row of the table on the process's clock: the address retry 30 s
// after the start and every 30 s, the recycle-bin purge at 01:00:00, the
// optimisation at 04:00:00.
TEST_F(JobsTest, EachJobRunsAtItsLocalTime) {
  const int64_t longAgo = std::chrono::duration_cast<std::chrono::seconds>(
                              (OnMarch10(0s) - std::chrono::days(40)).time_since_epoch())
                              .count();
  // A retry row of a photo that no longer exists goes at its first run; an
  // expired bin entry (its photo gone too) at the purge.
  Sql("INSERT INTO address_task (photo_id, created_at, updated_at) VALUES (424242, 1, 1);"
      "INSERT INTO user (id, nas_uid) VALUES (1, 1000);"
      "INSERT INTO recycle_bin (user_id, user_photo_id, photo_id, delete_at) VALUES (1, 77, 4343, " +
      std::to_string(longAgo) + ");");
  hubtime::SetNowForTest(OnMarch10(59min + 30s));
  hubutils::cron::Scheduler cron({}, Inline());  // hubtime's clock
  task::AddJobs(cron, task::Jobs());

  hubtime::SetNowForTest(OnMarch10(59min + 59s));
  EXPECT_EQ(cron.RunDue(), 0u);
  EXPECT_EQ(Int("SELECT count(*) FROM address_task"), 1);

  hubtime::SetNowForTest(OnMarch10(1h));
  EXPECT_EQ(cron.RunDue(), 2u) << "the retry and the purge";
  EXPECT_EQ(Int("SELECT count(*) FROM address_task"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM recycle_bin"), 0);
  EXPECT_NE(InfoLog().find("RecycleBin CleanUpTask user:1, start:0, limit:1000, upIds:[77]"), std::string::npos)
      << InfoLog();
  EXPECT_FALSE(Analyzed());

  LeaveFreePages();
  hubtime::SetNowForTest(OnMarch10(3h + 59min + 59s));
  EXPECT_EQ(cron.RunDue(), 1u) << "only the retry";
  EXPECT_FALSE(Analyzed());
  hubtime::SetNowForTest(OnMarch10(4h));
  EXPECT_EQ(cron.RunDue(), 1u) << "the optimisation; the retry is next due 30 s after its last run";
  EXPECT_TRUE(Analyzed());
  EXPECT_EQ(Int("PRAGMA freelist_count"), 0);
}

// A spec that cannot be added is logged with its job's line and ends
// start-up; the jobs before it stay added.
TEST_F(JobsTest, ABadSpecEndsStartUpWithItsJobsLine) {
  const auto jobs = task::Jobs();
  ASSERT_EQ(jobs.size(), 3u);
  const char* lines[] = {"cron add DoAddressTaskJob error: ", "cron add OptimizeDb error: ",
                         "cron add ClearRecycleBin error: "};
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].addErrorLog, std::string(lines[i]) + "%v");
    std::vector<task::Job> broken(jobs.begin(), jobs.end());
    broken[i].spec = "0 0 4 * *";
    hubutils::cron::Scheduler cron({}, Inline());
    try {
      task::AddJobs(cron, broken);
      ADD_FAILURE() << "no failure for row " << i;
    } catch (const hubmodel::Error& e) {
      EXPECT_NE(e.Text().find("found 5"), std::string::npos) << e.Text();
    }
    EXPECT_NE(ErrorLog().find(std::string(lines[i]) + "bad cron spec"), std::string::npos) << ErrorLog();
    for (int id = 1; id <= static_cast<int>(i); ++id) EXPECT_TRUE(cron.NextTime(id)) << "row " << id - 1;
    EXPECT_FALSE(cron.NextTime(static_cast<int>(i) + 1));
  }
}

TEST_F(JobsTest, OptimizationWaitsForFaceAndSmartRecognition) {
  auto& faces = service::FaceService::Instance().TaskStorager();
  auto& photos = service::AISmartRecService::Instance().PhotoTasks();
  auto& videos = service::AISmartRecService::Instance().VideoTasks();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool runs;
  } cases[] = {
      {"a face task of some user unfinished", [&] { Task(faces, false); }, false},
      {"a smart photo pass running", [&] { Task(photos, false); }, false},
      {"a smart video pass running", [&] { Task(videos, false); }, false},
      {"only finished tasks", [&] {
         Task(faces, true);
         Task(photos, true);
         Task(videos, true);
       }, true},
      {"no task at all", [] {}, true},
  };
  for (const Case& c : cases) {
    for (auto& [store, task] : tasks_) (void)store->Delete(1, task->Id);
    tasks_.clear();
    Sql("DROP TABLE IF EXISTS sqlite_stat1;");
    LeaveFreePages();
    c.arrange();
    task::OptimizeDb();
    EXPECT_EQ(Analyzed(), c.runs) << c.name;
    EXPECT_EQ(Int("PRAGMA freelist_count") == 0, c.runs) << c.name;
  }
}

// VACUUM cannot run inside a transaction: the optimisation runs on the plain
// handle, so it waits for a transaction holding photo.db's one connection
// and then succeeds.
TEST_F(JobsTest, OptimizationWaitsForAnOpenTransaction) {
  LeaveFreePages();
  auto tx = hubdb::Tx::Begin(*photo_);
  ASSERT_TRUE(hubdb::Client(tx).Exec("INSERT INTO address_task (photo_id) VALUES (1)"));
  std::atomic<bool> done{false};
  std::thread optimizer([&] {
    task::OptimizeDb();
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "ran beside the open transaction";
  ASSERT_TRUE(tx->Commit());
  optimizer.join();
  EXPECT_EQ(Int("PRAGMA freelist_count"), 0);
  EXPECT_TRUE(Analyzed());
  EXPECT_EQ(Int("SELECT count(*) FROM address_task"), 1);
}

}  // namespace
