// The data upgrade through the real process on an older library: photos of a
// real folder scan (ExifTool, the simulated image service and geocoder), the
// library's data version set back by hand, then a new process started on it.
// Also the photo-type re-check route.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"
#include "support/wait_until.h"

namespace itest::fix_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kSalt = "F1xDaTaUpGrAdEpRoCeSsTeSt0S4lT";
constexpr const char* kApiKey = "6b8d0f2a-4c6e-4a8c-8e0b-2d4f6a8c0e1b";
constexpr const char* kAlice = testproc::BusSim::kAliceToken;
constexpr const char* kFolder = "/vol1/1000/fix";

class FixProcess : public testing::Test {
 protected:
  void TearDown() override {
    for (auto* p : {seeder_.get(), p_.get()}) {
      if (p && p->Running()) {
        p->Signal(SIGTERM);
        p->WaitExit(seconds(60));
      }
    }
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
  }

  static ServiceProcess::Env Env(const std::string& periods = "") {
    ServiceProcess::Env env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}};
    if (!periods.empty()) env["VESK_PHOTOS_PERIODS"] = periods;
    return env;
  }
  HttpResponse Raw(ServiceProcess&, const char* method, const std::string& target, const std::string& body,
                   bool sign = true) {
    if (sign) return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, kAlice, method, target, body));
    HttpRequest req{method, target, {std::string("accessToken: ") + kAlice, "Content-Type: application/json"}, body};
    return Send(kPublicSock, req);
  }
  json Call(ServiceProcess& p, const char* method, const std::string& target, const std::string& body = "") {
    return json::parse(Raw(p, method, target, body).body, nullptr, false);
  }

  // `n` JPEGs with GPS in alice's folder, indexed by a first process that
  // then stops; its library stays in its working directory.
  void Seed(int n) {
    fs::create_directories(kFolder);
    const std::string base = media_.Jpeg("base.jpg");
    // Whole seconds of arc: the printed position holds them exactly.
    ASSERT_TRUE(exiftest::Tag(base, {"-GPSPosition=31.23 N, 121.47 E", "-GPSMapDatum=WGS-84"}));
    for (int i = 0; i < n; ++i) fs::copy_file(base, std::string(kFolder) + "/p" + std::to_string(i) + ".jpg");
    seeder_ = std::make_unique<ServiceProcess>(Env());
    seeder_->Start();
    ASSERT_TRUE(seeder_->WaitForSockets()) << seeder_->Stderr();
    ASSERT_TRUE(seeder_->WaitForLog("Upgrade data to version 6 Done"));
    json added = Call(*seeder_, "POST", "/p/api/v1/photo/folder/add",
                      json{{"folder_path", kFolder}, {"is_default", false}}.dump());
    ASSERT_EQ(added.value("code", -1), 0) << added;
    const std::string id = std::to_string(added["data"].value("folderId", int64_t{0}));
    const std::string db = seeder_->WorkDir() + "/db/photo.db";
    ASSERT_TRUE(testproc::WaitUntil([&] { return QueryText(db, "SELECT status FROM user_folder WHERE id = " + id) == "1"; },
                                    seconds(120)));
    ASSERT_EQ(QueryText(db, "SELECT count(*) FROM user_photo"), std::to_string(n));
    seeder_->Signal(SIGTERM);
    ASSERT_TRUE(seeder_->WaitExit(seconds(60)));
  }
  // A new process on a copy of the seeded library, after `sql` ran on it.
  void StartOnSeed(const std::string& sql, std::optional<std::string> geoConfig = testproc::GeoSim::Config(),
                   const std::string& periods = "") {
    p_ = std::make_unique<ServiceProcess>(Env(periods), testproc::BusSim::Config(), testproc::AiSim::Config(),
                                          std::move(geoConfig));
    // The whole folder: what the seeder wrote may still be in the WAL file.
    fs::copy(seeder_->WorkDir() + "/db", p_->WorkDir() + "/db", fs::copy_options::recursive);
    ASSERT_TRUE(ExecSql(Db(), sql)) << sql;
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  std::string Db() const { return p_->WorkDir() + "/db/photo.db"; }
  std::string Query(const std::string& sql) const { return QueryText(Db(), sql); }
  std::string Queue(const std::string& sql) const { return QueryText(p_->WorkDir() + "/db/queue.db", sql); }
  std::string Versions() const {
    return Query("SELECT group_concat(version_code) FROM (SELECT version_code FROM data_version ORDER BY id)");
  }
  bool HasVersion(int v) const {
    return Query("SELECT count(*) FROM data_version WHERE version_code = " + std::to_string(v)) != "0";
  }
  // The photo queue's payloads, in order.
  std::string Payloads() const { return Queue("SELECT group_concat(payload, ' ') FROM (SELECT payload FROM messages ORDER BY id)"); }
  std::string ExpectedPayloads() const {
    return Query("SELECT group_concat('{\"photoId\":' || id || '}', ' ') FROM (SELECT DISTINCT photo_id AS id FROM "
                 "user_photo ORDER BY photo_id)");
  }
  // How far in the info log `text` first appears; npos when it does not.
  size_t LogAt(const std::string& text) const { return p_->ReadWorkFile("log/info.log").find(text); }

  exiftest::MediaDir media_;
  std::unique_ptr<ServiceProcess> seeder_;
  std::unique_ptr<ServiceProcess> p_;
};

// The last photo loses its user photo: no user has it any more.
constexpr const char* kOrphan = "DELETE FROM user_photo WHERE photo_id = (SELECT max(id) FROM photo);";

TEST_F(FixProcess, AVersion2LibraryQueuesEveryPhotoAUserHasThenTheWorkerDrainsIt) {
  Seed(4);
  // The first lookup fails, so the queue is still full when version 3 is
  // stored; the worker tries the same photo again 2 s later.
  StartOnSeed(std::string("DELETE FROM data_version; INSERT INTO data_version (version_code) VALUES (2);"
                          "UPDATE photo SET geo = '', city = '', country_code = '';") +
                  kOrphan,
              testproc::GeoSim::Config("faults:\n  - {path: \"/api/v1/regeo\", action: status, status: 500, times: 1}\n"),
              "address-retry-wait=2s");
  ASSERT_TRUE(testproc::WaitUntil([&] { return HasVersion(3); }, seconds(30))) << p_->ReadWorkFile("log/error.log");
  const std::string queued = Payloads();
  EXPECT_EQ(queued, ExpectedPayloads());
  const std::string orphan = Query("SELECT max(id) FROM photo");
  EXPECT_EQ(queued.find(":" + orphan + "}"), std::string::npos);
  EXPECT_EQ(testproc::CountOf(queued, "photoId"), 3u);

  json list = Call(*p_, "GET", "/p/api/v1/task-panel/list");
  ASSERT_EQ(list.value("code", -1), 0) << list;
  json upgrade;
  for (const auto& t : list["data"]["list"]) {
    if (t.value("name", "") == "数据升级") upgrade = t;
  }
  ASSERT_TRUE(upgrade.is_object()) << list;
  EXPECT_EQ(upgrade["type"], "fix-data");
  EXPECT_EQ(upgrade["total"], 4);
  EXPECT_EQ(upgrade["successCount"], 4);
  EXPECT_EQ(upgrade["done"], true);

  // The worker: one failed lookup, then every photo, then an empty queue.
  ASSERT_TRUE(testproc::WaitUntil([&] { return Queue("SELECT count(*) FROM messages") == "0"; }, seconds(30)))
      << p_->ReadWorkFile("log/error.log");
  EXPECT_EQ(Query("SELECT count(*) FROM photo WHERE city = '' AND id != " + orphan), "0");
  EXPECT_EQ(Query("SELECT city FROM photo WHERE id = " + orphan), "");
  EXPECT_GE(p_->Geo()->Requests().size(), 4u);
  EXPECT_NE(p_->ReadWorkFile("log/error.log").find("pull address failed"), std::string::npos);
  EXPECT_EQ(Versions(), "2,3,4,6");
}

TEST_F(FixProcess, FromVersion0EachStepWaitsForTheOneBeforeAndTheLibraryEndsAt6) {
  Seed(20);
  StartOnSeed(
      "DELETE FROM data_version; UPDATE photo SET gps_standard = 1, latitude = '1.000000', longitude = '2.000000';"
      "INSERT INTO user_album (name, user_id, category) VALUES ('old', 1, NULL);");
  ASSERT_TRUE(testproc::WaitUntil([&] { return HasVersion(6); }, seconds(60))) << p_->ReadWorkFile("log/error.log");
  EXPECT_EQ(Versions(), "3,4,6");
  const size_t walked = LogAt("Upgrade data to version 3 Done");
  const size_t album = LogAt("Start to upgrade data 3 to version 4");
  const size_t data = LogAt("Start to upgrade data to version 6");
  ASSERT_NE(walked, std::string::npos);
  EXPECT_LT(walked, album);
  EXPECT_LT(album, data);
  EXPECT_EQ(Query("SELECT count(*) FROM photo WHERE gps_standard = 0 AND latitude = '31.230000'"), "20")
      << "every position read again from its file";
  EXPECT_EQ(Query("SELECT count(*) FROM user_album WHERE category IS NULL"), "0");
}

TEST_F(FixProcess, ALibraryWithLaterVersionsButNoVersion3WalksAgain) {
  Seed(2);
  StartOnSeed("DELETE FROM data_version; INSERT INTO data_version (version_code) VALUES (2), (4), (6);");
  ASSERT_TRUE(testproc::WaitUntil([&] { return HasVersion(3); }, seconds(30))) << p_->ReadWorkFile("log/error.log");
  EXPECT_EQ(Versions(), "2,4,6,3") << "nothing after the walk: the library was at 6";
  EXPECT_NE(LogAt("data version 6 without version 3: the version 3 walk runs again"), std::string::npos);
  EXPECT_NE(LogAt("Start to upgrade data 2 to version 3"), std::string::npos);

  // With version 3 stored, the next start walks nothing.
  p_->Signal(SIGTERM);
  ASSERT_TRUE(p_->WaitExit(seconds(60)));
  p_->Start();
  // The sockets open after the upgrade step, which decides on a walk at once.
  ASSERT_TRUE(p_->WaitForSockets());
  EXPECT_EQ(Versions(), "2,4,6,3");
  EXPECT_EQ(testproc::CountOf(p_->ReadWorkFile("log/info.log"), "the version 3 walk runs again"), 1u);
}

TEST_F(FixProcess, AFailingVersion3WorkStoresNoLaterVersion) {
  Seed(2);
  StartOnSeed(
      "DELETE FROM data_version; INSERT INTO user_album (name, user_id, category) VALUES ('old', 1, NULL);"
      "CREATE TRIGGER no3 BEFORE INSERT ON data_version WHEN NEW.version_code = 3 "
      "BEGIN SELECT RAISE(ABORT, 'version 3 refused'); END;");
  ASSERT_TRUE(p_->WaitForErrorLog("FixAllPhotoData error: version 3 refused", seconds(30)))
      << p_->ReadWorkFile("log/error.log");
  EXPECT_TRUE(p_->WaitForErrorLog("Upgrade data to version 3 error: version 3 refused"));
  EXPECT_EQ(Versions(), "");
  EXPECT_EQ(Query("SELECT count(*) FROM user_album WHERE category IS NULL"), "1") << "3 to 4 did not run";
  EXPECT_EQ(LogAt("Start to upgrade data 3 to version 4"), std::string::npos);
  EXPECT_TRUE(p_->Running());
}

TEST_F(FixProcess, ThePhotoTypeRouteStartsOneRecheckAtATimeAndNeedsTheSignature) {
  Seed(1);
  // A thousand more user photos of alice's photo (the library is at 6: no
  // repair merges them), so the first run is still going when the second
  // request comes.
  StartOnSeed(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO user_photo (user_id, photo_id, date_time, source) "
      "SELECT (SELECT user_id FROM user_photo LIMIT 1), (SELECT photo_id FROM user_photo LIMIT 1), "
      "'2024:01:01 00:00:00', 'folder' FROM n;");

  json first = Call(*p_, "POST", "/p/api/v1/fixer/photoType", "{}");
  json second = Call(*p_, "POST", "/p/api/v1/fixer/photoType", "{}");
  EXPECT_EQ(first, json::parse(R"({"code":0,"msg":"","data":"更新照片类型请求成功"})"));
  EXPECT_EQ(second, json::parse(R"({"code":4028,"msg":"task is running","data":null})"));

  HttpResponse unsigned_ = Raw(*p_, "POST", "/p/api/v1/fixer/photoType", "{}", false);
  EXPECT_EQ(unsigned_.status, 200);
  EXPECT_EQ(json::parse(unsigned_.body, nullptr, false), json::parse(R"({"code":5000,"msg":"invalid sign","data":null})"));

  // The run ends and shows in the panel with every user photo counted.
  json task;
  ASSERT_TRUE(testproc::WaitUntil(
      [&] {
        const json list = Call(*p_, "GET", "/p/api/v1/task-panel/list");
        for (const auto& t : list["data"]["list"]) {
          if (t.value("name", "") == "数据修复" && t.value("done", false) && t.value("total", 0) > 1) task = t;
        }
        return task.is_object();
      },
      seconds(60)))
      << Call(*p_, "GET", "/p/api/v1/task-panel/list") << p_->ReadWorkFile("log/error.log");
  EXPECT_EQ(task["total"], 1001);
  EXPECT_EQ(task["successCount"], 1001);
  EXPECT_TRUE(p_->Running());
}

}  // namespace
}  // namespace itest::fix_process_test
