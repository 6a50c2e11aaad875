// The full-text index through the real process, by requests of user 1000:
// a corrupt index directory leaves the requests answering, the rebuild
// replaces it and refuses a second one while it runs, the debug route reads
// a scanned photo's document (a name that is no UTF-8 included) and is
// there only at log level "debug"; the filter list and the keyword
// suggestions read the scanned library.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace itest::search_index_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kSalt = "Ix5eArCh7pR0cE5sT3eS1tS4lT2xY8q";
constexpr const char* kApiKey = "3c7e1a9f-5d2b-4f6e-9a1c-7b3d5f9e1a2c";

class SearchIndexProcess : public testing::Test {
 protected:
  void Start(const std::string& logLevel) {
    ServiceProcess::Env env{{"INFRA_WEB_FRONTEND__SALT", kSalt},
                            {"INFRA_WEB_FRONTEND__API__KEY", kApiKey},
                            {"APP_BLEVE_INDEX__DIR", index_.path() + "/"}};
    if (!logLevel.empty()) env["INFRA_LOGGER_LEVEL"] = logLevel;
    p_ = std::make_unique<ServiceProcess>(env, testproc::BusSim::Config());
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  // One signed request of alice (uid 1000).
  HttpResponse Raw(const std::string& target, const std::string& method = "GET", const std::string& body = "") {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken, method, target, body));
  }
  // The envelope of a 200 answer, or null.
  json Call(const std::string& target, const std::string& method = "GET", const std::string& body = "") {
    auto r = Raw(target, method, body);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string Query(const std::string& sql) { return QueryText(p_->WorkDir() + "/db/photo.db", sql); }
  std::string ErrorLog() { return p_->ReadWorkFile("log/error.log"); }
  // Scans `count` JPEGs of a new folder of alice's; false when the scan does
  // not end.
  bool ScanFolder(int count) {
    folder_ = "/vol1/1000/IndexedShots";
    fs::create_directories(folder_);
    const std::string seed = media_.Jpeg("seed.jpg", 120, 90);
    for (int i = 0; i < count; ++i) fs::copy_file(seed, folder_ + "/p" + std::to_string(i) + ".jpg");
    json added = Call("/p/api/v1/photo/folder/add", "POST", json{{"folder_path", "vol1/1000/IndexedShots"}}.dump());
    EXPECT_EQ(added["code"], 0) << added;
    const std::string id = std::to_string(added["data"].value("folderId", int64_t{0}));
    return testproc::WaitUntil([&] { return Query("SELECT status FROM user_folder WHERE id = " + id) == "1"; }, seconds(120));
  }
  json Debug(const std::string& id) { return Call("/p/api/v1/search/debug?user_photo_id=" + id); }

  testproc::TempDir index_{"search-index-"};
  exiftest::MediaDir media_;
  std::string folder_;
  std::unique_ptr<ServiceProcess> p_;
};

TEST_F(SearchIndexProcess, CorruptIndexRebuildDebugAndFilterList) {
  Start("debug");
  // The first request makes alice's user row; its list is cached until the
  // scan's changes drop it.
  EXPECT_EQ(Call("/p/api/v1/search/filterlist")["data"],
            json::parse(R"({"list":[{"filterName":"file_type"},{"filterName":"photo_date"},)"
                        R"({"filterName":"photo_location"}]})"));
  std::string alice;
  ASSERT_TRUE(testproc::WaitUntil([&] { return !(alice = Query("SELECT id FROM user WHERE nas_uid = 1000")).empty(); },
                        seconds(10)));
  const std::string location = index_.path() + "/" + alice + ".bleve";
  fs::create_directories(location);
  testproc::WriteFile(location + "/iamchert", "not an index");
  testproc::WriteFile(location + "/record.DB", std::string(4096, '\x5a'));

  ASSERT_TRUE(ScanFolder(3)) << ErrorLog();
  const std::string first = Query("SELECT min(id) FROM user_photo");
  EXPECT_EQ(Debug(first), json::parse(R"({"code":0,"msg":"","data":null})"));
  ASSERT_TRUE(p_->WaitForErrorLog("open photo index name:" + alice + " error: ")) << ErrorLog();
  ASSERT_TRUE(p_->Running());

  // Enough user photos that the rebuild outlasts the requests below.
  ASSERT_TRUE(ExecSql(p_->WorkDir() + "/db/photo.db",
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                      "INSERT INTO user_photo (photo_id, user_id, date_time, year, month, day, source) "
                      "SELECT u.photo_id, u.user_id, u.date_time, u.year, u.month, u.day, u.source "
                      "FROM n, (SELECT * FROM user_photo WHERE id = " +
                          first + ") u"));
  const std::string total = Query("SELECT count(*) FROM user_photo WHERE user_id = " + alice);

  EXPECT_EQ(Call("/p/api/v1/search/index"), json::parse(R"({"code":0,"msg":"","data":"更新索引请求成功"})"));
  json again = Call("/p/api/v1/search/index");
  EXPECT_EQ(again["code"], 4016) << again;
  json status;
  ASSERT_TRUE(testproc::WaitUntil(
      [&] {
        status = Call("/p/api/v1/search/index/status");
        EXPECT_TRUE(status["code"] == 0 || status["code"] == 4016) << status;
        return status["code"] == 0;
      },
      seconds(120)))
      << status;
  EXPECT_EQ(status, json::parse(R"({"code":0,"msg":"","data":"更新索引成功"})"));

  // The document of a scanned photo, as the rows read.
  json doc = Debug(first);
  ASSERT_EQ(doc["code"], 0) << doc;
  ASSERT_TRUE(doc["data"].is_object()) << doc << ErrorLog();
  const std::string photo = "(SELECT photo_id FROM user_photo WHERE id = " + first + ")";
  EXPECT_EQ(doc["data"]["user_photo_id"], first);
  EXPECT_EQ(doc["data"]["photo_id"], Query("SELECT " + photo));
  EXPECT_EQ(doc["data"]["file_name"], Query("SELECT file_name FROM photo WHERE id = " + photo));
  EXPECT_EQ(doc["data"]["file_dir"], "/vol1/1000/IndexedShots");
  EXPECT_EQ(doc["data"]["is_collect"], "0");
  EXPECT_EQ(doc["data"]["has_tag"], "F");
  const std::string last = Query("SELECT max(id) FROM user_photo WHERE user_id = " + alice);
  EXPECT_EQ(Debug(last)["data"]["user_photo_id"], last) << "the rebuild wrote all " << total;

  EXPECT_EQ(Debug("x"), json::parse(R"({"code":400,"msg":"参数异常","data":null})"));

  // A name that is no UTF-8: update=1 re-indexes it, and the answer stays
  // JSON with the invalid byte replaced.
  ASSERT_TRUE(ExecSql(p_->WorkDir() + "/db/photo.db",
                      "UPDATE photo SET file_name = 'bad' || CAST(X'FF' AS TEXT) || '.jpg' WHERE id = " + photo));
  EXPECT_EQ(Call("/p/api/v1/search/debug?update=1&user_photo_id=" + first)["code"], 0);
  ASSERT_TRUE(testproc::WaitUntil([&] { return Debug(first)["data"]["file_name"] == "bad\xef\xbf\xbd.jpg"; }, seconds(10)))
      << Debug(first) << ErrorLog();

  // The filters of the scanned library, no longer the cached empty list.
  json filters = Call("/p/api/v1/search/filterlist");
  ASSERT_EQ(filters["code"], 0) << filters;
  const std::string year = Query("SELECT year FROM user_photo WHERE id = " + first);
  const std::string month = Query("SELECT month FROM user_photo WHERE id = " + first);
  json byName;
  for (const json& f : filters["data"]["list"]) byName[f["filterName"].get<std::string>()] = f;
  EXPECT_EQ(byName["file_type"]["filterValues"], json::array({"photo"})) << filters;
  EXPECT_EQ(byName["photo_date"]["filterValues"], json::array({year})) << filters;
  EXPECT_EQ(byName["photo_date"]["subFilter"], json::parse(R"([{"filterName":")" + year +
                                                           R"(","filterValues":[")" + month + R"("]}])"))
      << filters;
  EXPECT_TRUE(p_->Running());
}

TEST_F(SearchIndexProcess, DebugRouteIsAbsentAtTheDefaultLogLevel) {
  Start("");
  auto r = Raw("/p/api/v1/search/debug?user_photo_id=1");
  EXPECT_EQ(r.status, 501) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false),
            json::parse(R"({"message":"The route you are looking for is not found."})"));
  EXPECT_EQ(Call("/p/api/v1/search/index/status"), json::parse(R"({"code":0,"msg":"","data":"更新索引成功"})"));
}

}  // namespace
TEST_F(SearchIndexProcess, SuggestionsRefuseAnEmptyKeywordAndReadTheScannedLibrary) {
  Start("");
  const json refused = json::parse(R"({"code":400,"msg":"参数不能为空","data":null})");
  EXPECT_EQ(Call("/p/api/v1/search/suggest/filter"), refused);
  EXPECT_EQ(Call("/p/api/v1/search/suggest/filter?keyword=&show_shooting_information=1"), refused);

  ASSERT_TRUE(ScanFolder(2)) << ErrorLog();
  const std::string year = Query("SELECT year FROM user_photo WHERE id = (SELECT min(id) FROM user_photo)");
  ASSERT_FALSE(year.empty());
  const auto choice = [](const std::string& name, const std::string& value) {
    return json{{"filterName", name}, {"filterValue", value}, {"filterBindingValue", ""}, {"subFilters", nullptr}};
  };
  EXPECT_EQ(Call("/p/api/v1/search/suggest/filter?keyword=" + year),
            (json{{"code", 0}, {"msg", ""}, {"data", {{"keywords", json::array({choice("photo_date", year)})}}}}));
  // "照片" names the media type photo.
  EXPECT_EQ(Call("/p/api/v1/search/suggest/filter?keyword=%E7%85%A7%E7%89%87")["data"],
            (json{{"keywords", json::array({choice("file_type", "photo")})}}));

  // A stray byte and a nested pattern of 2,000 characters answer, matching
  // nothing.
  const json nothing = json::parse(R"({"code":0,"msg":"","data":{"keywords":null}})");
  EXPECT_EQ(Call("/p/api/v1/search/suggest/filter?keyword=%FF"), nothing);
  EXPECT_EQ(Call("/p/api/v1/search/suggest/filter?keyword=" + std::string(1000, '(') + std::string(1000, ')')),
            nothing);
  // A 100 KiB keyword does not fit the request head: refused before any
  // handler, and the next request is answered.
  EXPECT_EQ(Raw("/p/api/v1/search/suggest/filter?keyword=" + std::string(100 * 1024, 'a')).status, 431);
  EXPECT_EQ(Call("/p/api/v1/search/suggest/filter?keyword=zzz"), nothing);
  EXPECT_TRUE(p_->Running());
}

}  // namespace itest::search_index_process_test
