// One freeze of hubtime holds every rule that reads "now" (the signature's
// age, the inactivity stamp, the rows' created and updated stamps of the
// object mapper and of the data-access writes, a share link's create time,
// the ages of the temporary files), and one advance moves them all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/common/data_paths.h"
#include "core/storage/dao/user_config.h"
#include "core/storage/entity/file_task.h"
#include "core/storage/entity/share_link.h"
#include "core/storage/entity/user.h"
#include "core/task/temp_files.h"
#include "core/web/access_token.h"
#include "core/web/inactivity_monitor.h"
#include "hubdb/mapper.h"
#include "hubtime/clock.h"
#include "hubweb/sign.h"
#include "web/web_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OneClock : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    hubconfig::SetForTest("infra.web.limit-timeout-minute", "5");
    hubweb::Init();
    engine_.GET("/p/api/v1/x", web::checkAccessToken, hubweb::ValidateFrontendSign,
                [](hubweb::Context& ctx) { ctx.String(200, "ok"); });
    Serve(engine_);
  }
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    WebTest::TearDown();
  }
  // The request, sent with alice's token and `authx`.
  hubweb_test::Response Get(const std::string& authx) {
    return Do("GET", "/p/api/v1/x", {{"accessToken", testproc::BusSim::kAliceToken}, {"authx", authx}});
  }
  hubdb::Client Photo() { return hubdb::Client(*photo_); }
  hubweb::Engine engine_;
};

TEST_F(OneClock, OneFreezeHoldsEveryRuleAndOneAdvanceMovesThemAll) {
  // Far from the real time, so nothing here can pass on the real clock.
  constexpr int64_t kSeconds = 1'900'000'000;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(kSeconds)) + 250ms;
  hubtime::SetNowForTest(t0);

  const std::string authx = Authx("GET", "/p/api/v1/x");
  entity::ShareLink link;
  link.Name = "trip";
  link.ShareId = "s1";
  link.Owner = 1;
  ASSERT_TRUE(hubdb::Insert(Photo(), link));
  entity::FileTask task;
  task.UserId = 1;
  task.Action = "copy";
  ASSERT_TRUE(hubdb::Insert(Photo(), task));
  entity::UserConfig setting;
  setting.Userid = 1;
  setting.K = "repeat_strategy";
  setting.V = "keep";
  dao::UserConfigDao.Create(setting);

  // Exactly at the age limit the signature still passes, and the request is
  // stamped as activity at the frozen time.
  hubtime::AdvanceForTest(5min);
  web::SetLastRequestTimeForTest(0);
  auto r = Get(authx);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(web::LastRequestTime(), kSeconds + 300);
  ASSERT_TRUE(hubdb::Update(Photo(), task));
  EXPECT_EQ(dao::UserConfigDao.UpdateValueByUserIdKey(1, "repeat_strategy", "ignore"), 1);

  // One millisecond later it is too old.
  hubtime::AdvanceForTest(1ms);
  r = Get(authx);
  EXPECT_EQ(r.body, R"({"code":5000,"msg":"invalid sign","data":null})");

  entity::ShareLink storedLink;
  ASSERT_NE(hubdb::QueryOneWithClient(Photo(), storedLink, "SELECT * FROM share_link WHERE id = ?", link.Id), nullptr);
  EXPECT_EQ(storedLink.CreateTime, kSeconds * 1'000'000'000 + 250'000'000);
  entity::FileTask storedTask;
  ASSERT_NE(hubdb::QueryOneWithClient(Photo(), storedTask, "SELECT * FROM file_task WHERE id = ?", task.Id), nullptr);
  EXPECT_EQ(storedTask.CreatedAt, kSeconds);
  EXPECT_EQ(storedTask.UpdatedAt, kSeconds + 300);
  entity::UserConfig storedSetting;
  ASSERT_NE(hubdb::QueryOneWithClient(Photo(), storedSetting, "SELECT * FROM user_config WHERE id = ?", setting.Id),
            nullptr);
  EXPECT_EQ(storedSetting.CreatedAt, kSeconds * 1000 + 250);
  EXPECT_EQ(storedSetting.UpdatedAt, kSeconds * 1000 + 250 + 300'000);
}

class TempFilesOnTheClock : public storagetest::TempDirTest {
 protected:
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    TempDirTest::TearDown();
  }
};

TEST_F(TempFilesOnTheClock, AgesAreTakenAtTheFrozenTime) {
  hubconfig::SetForTest("app.storage.data", Path("data"));
  const fs::path conversion = fs::path(common::GetOriginalPhotoDir()) / "big.jpg";
  const fs::path unpacked = fs::path(common::GetLivpTmpDir()) / "live";
  fs::create_directories(conversion.parent_path());
  fs::create_directories(unpacked);
  std::ofstream(conversion) << "x";
  const auto written = fs::last_write_time(conversion);
  // The unpacked folder counts from its last access.
  const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = secs.count();
  times[0].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, unpacked.c_str(), times, 0), 0);
  auto sweep = [] {
    task::ClearOriginalTempFile();
    task::CleanupExpiredLivpTmpDirs();
  };
  struct Step {
    std::chrono::seconds age;
    bool conversion_stays;  // removed at 300 s and older
    bool unpacked_stays;    // removed when older than 600 s
  };
  for (const Step& step : {Step{299s, true, true}, Step{300s, false, true}, Step{600s, false, true},
                           Step{601s, false, false}}) {
    hubtime::SetNowForTest(std::chrono::file_clock::to_sys(written) + step.age);
    sweep();
    EXPECT_EQ(fs::exists(conversion), step.conversion_stays) << step.age.count();
    EXPECT_EQ(fs::exists(unpacked), step.unpacked_stays) << step.age.count();
  }
}

}  // namespace
