// The folder-view routes through the real route table with signed requests,
// against photo.db and real folders on the test's private /vol1: the rows
// built, the query defaults and readings, the answer shapes, the codes of
// the handlers and bodies that do not bind, which write nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/web/controller/controller.h"
#include "core/web/no_route.h"
#include "core/web/route.h"
#include "hubdb/common.h"
#include "web/route_walk.h"
#include "web/web_fixture.h"

namespace folder_view_routes_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::BusSim;

constexpr const char* kAlice = BusSim::kAliceToken;
// The one folder that belongs to alice's library in these tests. Paths beside it, such as photos2,
// are on disk but outside the library.
constexpr const char* kPhotos = "/vol1/1000/photos";
constexpr const char* kBase = "/p/api/v1/folder_view/";

// Comparing parsed JSON ignores the order of the keys. Where that order matters, a test looks at
// the raw body.
json Ok(json data) { return json{{"code", 0}, {"msg", ""}, {"data", std::move(data)}}; }
json Err(int code, std::string_view msg) { return json{{"code", code}, {"msg", msg}, {"data", nullptr}}; }

// Gives alice one library folder with two subfolders on disk and serves the real route table.
// Photo() and Sql() prepare rows, Call() reads an envelope that must come with HTTP 200, and Raw()
// is for answers whose status or exact bytes are checked. CoverRows() shows what a request left in
// the table.
class FolderViewRoutes : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // img10 and img2 tell natural order from text order. photos2 begins with the same text as the
    // library folder without lying in it, which catches a check that compares only prefixes.
    for (const char* dir : {"/vol1/1000/photos/img10", "/vol1/1000/photos/img2", "/vol1/1000/photos2"}) {
      fs::create_directories(dir);
    }
    engine_.NoRoute(web::NoRouteApi);
    web::RegisterRoutes(engine_, web::PublicRoutes());
    engine_.GET("/test/whoami", web::ChainHandlers(web::Chain::TS),
                [](hubweb::Context& ctx) { ctx.String(200, std::to_string(controller::GetUserId(ctx))); });
    Serve(engine_);
    auto r = Signed("GET", "/test/whoami", kAlice);
    ASSERT_EQ(r.status, 200);
    alice_ = std::stoll(r.body);
    // Needs alice_, so it must come after the whoami request.
    Sql("INSERT INTO user_folder (user_id, folder_path, is_default, status) VALUES (" + std::to_string(alice_) + ", '" +
        kPhotos + "', 0, 1)");
  }
  void TearDown() override {
    WebTest::TearDown();
    // Collects the error instead of throwing, so a failed removal does not end the teardown with
    // an exception.
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
  }

  webtest::Response Raw(std::string_view method, const std::string& routeAndQuery, const std::string& body = "",
                        const char* token = kAlice) {
    return Signed(method, kBase + routeAndQuery, token, body, {{"Content-Type", "application/json"}});
  }
  // The envelope of an answer with HTTP status 200.
  json Call(std::string_view method, const std::string& routeAndQuery, const std::string& body = "",
            const char* token = kAlice) {
    auto r = Raw(method, routeAndQuery, body, token);
    EXPECT_EQ(r.status, 200) << routeAndQuery << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  void Sql(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql; }
  // The rows come in the order they were stored, each as "path:id", with duplicates kept. An id of
  // 0 is an ordinary value here.
  std::vector<std::string> CoverRows() {
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(*photo_, rows,
                               "SELECT folder_path || ':' || user_photo_id FROM folder_cover ORDER BY id");
    return rows;
  }
  // User photo `id` of `user` for the file `name` in `dir` (photo id = id).
  void Photo(int64_t id, int64_t user, const std::string& dir, const std::string& name) {
    // Only rows are written, no file is created on disk. The uuid is "u" and the id, so photo 7 is
    // expected as u7 in the answers.
    Sql("INSERT INTO photo (id, file_path, file_dir, file_name, file_type, category, file_size, uuid, has_thumbnail) "
        "VALUES (" +
        std::to_string(id) + ", '" + dir + "/" + name + "', '" + dir + "', '" + name + "', 'jpg', 'photo', 10, 'u" +
        std::to_string(id) + "', 1)");
    Sql("INSERT INTO user_photo (id, photo_id, user_id, date_time) VALUES (" + std::to_string(id) + ", " +
        std::to_string(id) + ", " + std::to_string(user) + ", '2024-01-01 00:00:00')");
  }

  hubweb::Engine engine_;
  int64_t alice_ = 0;
};

TEST_F(FolderViewRoutes, EveryRowIsBuiltAndAnswersItsEnvelope) {
  // Names the handlers that must exist. The loop walks the real table, so a new
  // FolderViewController row changes the count at the end and has to be entered here.
  const std::vector<std::string> built = {
      "ListFile",       "ListFolder",        "ListFolderCoverGet", "ListFolderCoverPost",
      "SetFolderCover", "CheckFolderAccess", "UploadNotice",       "DeviceUploadNotice"};
  size_t rows = 0;
  for (const auto& route : web::PublicRoutes()) {
    const std::string name(route.name);
    if (!name.starts_with("FolderViewController.")) continue;
    ++rows;
    SCOPED_TRACE(name);
    // Compares the part after the dot: "FolderViewController.ListFile" gives "ListFile".
    const bool isBuilt = std::find(built.begin(), built.end(), name.substr(name.find('.') + 1)) != built.end();
    EXPECT_EQ(isBuilt, route.handler != nullptr);
    // A POST gets an empty JSON object so that the body decodes and the request reaches the
    // handler's own checks. Only the presence of a code is asked for, as the handlers may refuse
    // the missing values.
    auto r = Signed(route.method, std::string(route.path), kAlice, route.method == "POST" ? "{}" : "",
                    {{"Content-Type", "application/json"}});
    if (isBuilt) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("code")) << r.body;
    } else {
      EXPECT_EQ(r.status, 501);
    }
  }
  // Without the count, a renamed controller would match no row and the loop would pass without
  // testing anything.
  EXPECT_EQ(8u, rows);
}

TEST_F(FolderViewRoutes, FileListReadsItsQueryWithDefaults) {
  // One more than the default page of 100. The numbers are padded to three digits, so the order by
  // name is also the order by number.
  for (int i = 1; i <= 101; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.jpg", i);
    Photo(i, alice_, kPhotos, name);
  }
  // Offset 99 of 101 files leaves two, beginning with f100.jpg, and offset 101 leaves none. In
  // descending order offset 1 skips f101.jpg and gives f100.jpg.
  struct Case {
    std::string query;
    size_t count;
    std::string first;
  } cases[] = {
      {"orderBy=2", 100, "f001.jpg"},  // limit absent: 100
      {"orderBy=2&limit=0", 100, "f001.jpg"},
      {"orderBy=2&limit=-3", 100, "f001.jpg"},
      {"orderBy=2&limit=abc", 100, "f001.jpg"},  // a number that does not parse reads 0
      {"orderBy=2&limit=2&offset=99", 2, "f100.jpg"},
      {"orderBy=2&limit=5&offset=101", 0, ""},
      {"orderBy=2&desc=True&limit=1", 1, "f101.jpg"},
      {"orderBy=2&desc=t&limit=1", 1, "f101.jpg"},
      {"orderBy=2&desc=yes&limit=1", 1, "f001.jpg"},  // only the boolean spellings are true
      {"orderBy=2x&desc=1&limit=1&offset=1", 1, "f100.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Raw("GET", "getFileList?folderPath=%2Fvol1%2F1000%2Fphotos&" + c.query);
    ASSERT_EQ(r.status, 200);
    // The raw text proves that list comes before total, which parsing would hide. The total stays
    // 101 whatever the page holds, even for the empty one.
    EXPECT_TRUE(r.body.starts_with(R"({"code":0,"msg":"","data":{"list":[)")) << r.body.substr(0, 80);
    EXPECT_TRUE(r.body.ends_with(R"(],"total":101}})")) << "list, then total";
    const json data = json::parse(r.body, nullptr, false)["data"];
    ASSERT_EQ(c.count, data["list"].size());
    // The page past the end has no first file to look at.
    if (c.count > 0) {
      EXPECT_EQ(c.first, data["list"][0]["fileName"].get<std::string>());
    }
    EXPECT_EQ(101, data["total"]);
  }
  json item = Call("GET", "getFileList?folderPath=%2Fvol1%2F1000%2Fphotos&orderBy=2&limit=1")["data"]["list"][0];
  EXPECT_EQ(1, item["id"]);
  EXPECT_EQ("u1", item["photoUUID"]);
  // An unknown folder gives an empty page here, whereas getFolderList refuses it.
  EXPECT_EQ(Ok(json{{"list", json::array()}, {"total", 0}}), Call("GET", "getFileList?folderPath=%2Fnowhere"));
}

TEST_F(FolderViewRoutes, FolderListAnswersNaturalOrderOrRefusesOutsideTheLibrary) {
  // The digits compare as numbers, so img2 comes before img10. photos2 lies beside the folder and
  // must not be listed.
  EXPECT_EQ(Ok(json{{"list",
                     {{{"name", "img2"}, {"path", "/vol1/1000/photos/img2"}},
                      {{"name", "img10"}, {"path", "/vol1/1000/photos/img10"}}}},
                    {"total", 2}}),
            Call("GET", "getFolderList?folderPath=%2Fvol1%2F1000%2Fphotos"));
  json reversed = Call("GET", "getFolderList?folderPath=%2Fvol1%2F1000%2Fphotos&desc=true");
  EXPECT_EQ("img10", reversed["data"]["list"][0]["name"]);
  // The first path only shares its beginning with the library folder. The second resolves to
  // /vol1/1001, so the dots have to be resolved before the path is compared. The last is empty.
  for (const char* path : {"%2Fvol1%2F1000%2Fphotos2", "%2Fvol1%2F1000%2Fphotos%2F..%2F..%2F1001", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Err(4023, "不存在或无权限"), Call("GET", std::string("getFolderList?folderPath=") + path));
  }
}

TEST_F(FolderViewRoutes, CoverListsOneEntryPerNameAndRefusesBadNames) {
  // dirNames is a JSON array sent as one query value, here ["x","y"]. Neither folder exists, yet
  // each name gets its entry with empty covers, in the order asked. An empty array is valid and
  // answers an empty list.
  EXPECT_EQ(Ok(json{{"list",
                     {{{"dirPath", "/vol1/1000/photos/x"}, {"cover", json::array()}, {"defaultCover", json::array()}},
                      {{"dirPath", "/vol1/1000/photos/y"}, {"cover", json::array()}, {"defaultCover", json::array()}}}}}),
            Call("GET", "cover?currentPath=%2Fvol1%2F1000%2Fphotos&dirNames=%5B%22x%22%2C%22y%22%5D"));
  EXPECT_EQ(Ok(json{{"list", json::array()}}), Call("GET", "cover?currentPath=%2Fvol1%2F1000%2Fphotos&dirNames=%5B%5D"));
  // A folder that is not there shows no covers.
  EXPECT_EQ(Err(4023, "不存在或无权限"), Call("GET", "cover?currentPath=%2Fa&dirNames=%5B%22x%22%5D"));
  const json bad = Err(400, "bad request");
  // Among these are an absent and an empty dirNames, text that is not JSON, an object, a list of
  // numbers, null, and the name "../..", which would climb out of currentPath. They answer code
  // 400 with HTTP 200, unlike undecodable POST bodies, which get HTTP 400.
  for (const char* query :
       {"currentPath=%2Fa", "currentPath=%2Fa&dirNames=", "dirNames=x", "dirNames=%7B%22x%22%3A1%7D",
        "dirNames=%5B1%5D", "dirNames=null", "currentPath=%2F&dirNames=%5B%22..%2F..%22%5D"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(bad, Call("GET", std::string("cover?") + query));
  }
  EXPECT_NE(ErrorLog().find("bind json error: "), std::string::npos) << ErrorLog();

  Photo(7, alice_, "/vol1/1000/photos/img2", "a.jpg");
  // The stored cover 0 is answered as id 0 with an empty uuid and is not dropped. defaultCover is
  // found apart from it, from photo 7 in the folder.
  Sql("INSERT INTO folder_cover (folder_path, user_photo_id) VALUES ('/vol1/1000/photos/img2', 0)");
  const json img2 = Ok(json{{"list",
                             {{{"dirPath", "/vol1/1000/photos/img2"},
                               {"cover", {{{"id", 0}, {"uuid", ""}}}},
                               {"defaultCover", {{{"id", 7}, {"uuid", "u7"}}}}}}}});
  EXPECT_EQ(img2, Call("POST", "cover", R"({"currentPath":"/vol1/1000/photos","dirNames":["img2"]})"));
  // GET with a query and POST with a body must give the same answer.
  EXPECT_EQ(img2, Call("GET", "cover?currentPath=%2Fvol1%2F1000%2Fphotos&dirNames=%5B%22img2%22%5D"));
}

TEST_F(FolderViewRoutes, StrictBodiesThatDoNotDecodeAnswerHttp400AndWriteNothing) {
  Photo(5, alice_, "/vol1/1000/photos/img2", "a.jpg");
  Sql("INSERT INTO folder_cover (folder_path, user_photo_id) VALUES ('/vol1/1000/photos/img2', 5)");
  // Taken before the requests, so that the comparison after the loop shows the stored cover
  // untouched.
  const std::vector<std::string> before = CoverRows();
  // Covers broken JSON, fields of the wrong type and "[]", which is valid JSON but not an object.
  // The setting bodies that name img2 would replace or clear its cover if they were half accepted.
  struct Case {
    const char* route;
    const char* body;
  } cases[] = {
      {"cover", "not json"},
      {"cover", R"({"dirNames":"x"})"},
      {"cover", R"({"currentPath":7,"dirNames":[]})"},
      {"cover/setting", "{"},
      {"cover/setting", R"({"folderPath":"/vol1/1000/photos/img2","ids":["a"]})"},
      {"cover/setting", R"({"folderPath":"/vol1/1000/photos/img2","ids":5})"},
      {"cover/setting", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    auto r = Raw("POST", c.route, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Err(400, "bad request"), json::parse(r.body, nullptr, false));
  }
  EXPECT_EQ(before, CoverRows());
  EXPECT_NE(ErrorLog().find("bind json error: "), std::string::npos);
}

TEST_F(FolderViewRoutes, CoverSettingAnswersAnEmptyObjectOrTheRefusal) {
  Photo(5, alice_, "/vol1/1000/photos/img2", "a.jpg");
  // Belongs to another user, so alice must not be able to use it as a cover.
  Photo(12, alice_ + 100, "/vol1/1001", "theirs.jpg");
  Sql("INSERT INTO folder_cover (folder_path, user_photo_id) VALUES ('/vol1/1000/photos/img2', 5)");
  const std::string folder = R"("folderPath":"/vol1/1000/photos/img2")";
  // Five ids are refused while the four at the end of the test are accepted, so four is the most,
  // and duplicates count.
  EXPECT_EQ(Err(400, "bad request"), Call("POST", "cover/setting", "{" + folder + R"(,"ids":[5,5,5,5,5]})"));
  // 0 is accepted on its own below, so the refusal comes from photo 12, and one bad id refuses the
  // whole request. An id that does not exist gets 4004 instead.
  EXPECT_EQ(Err(4023, "不存在或无权限"), Call("POST", "cover/setting", "{" + folder + R"(,"ids":[0,12]})"));
  EXPECT_EQ(Err(4004, "图片不存在"), Call("POST", "cover/setting", "{" + folder + R"(,"ids":[999]})"));
  // The photo and folder are valid for alice, but Bob has no right to the folder.
  EXPECT_EQ(Err(4023, "不存在或无权限"),
            Call("POST", "cover/setting", R"({"folderPath":"/vol1/1000/photos/img2","ids":[5]})", BusSim::kBobToken));
  EXPECT_EQ(std::vector<std::string>{"/vol1/1000/photos/img2:5"}, CoverRows()) << "refusals keep the old rows";

  // Setting replaces the earlier covers: the row for photo 5 is gone and the 0 is stored. An empty
  // list, sent next, clears the folder's covers.
  EXPECT_EQ(Ok(json::object()), Call("POST", "cover/setting", "{" + folder + R"(,"ids":[0]})"));
  EXPECT_EQ(std::vector<std::string>{"/vol1/1000/photos/img2:0"}, CoverRows());
  EXPECT_EQ(Ok(json::object()), Call("POST", "cover/setting", "{" + folder + R"(,"ids":[]})"));
  EXPECT_TRUE(CoverRows().empty());
  EXPECT_EQ(Ok(json::object()), Call("POST", "cover/setting", "{" + folder + R"(,"ids":[5,0,5,0]})"));
  // Repeated ids are kept, one row for each, so 5,0,5,0 makes four rows.
  EXPECT_EQ(4u, CoverRows().size());
}

TEST_F(FolderViewRoutes, CheckFolderAccessAnswersTheFileStoresWriteCheck) {
  EXPECT_EQ(Ok(json{{"hasWriteAccess", true}}), Call("GET", "checkFolderAccess?folderPath=%2Fvol1%2F1000%2Fphotos"));
  // Having no access is an ordinary answer with code 0 and false, not a refusal.
  EXPECT_EQ(Ok(json{{"hasWriteAccess", false}}),
            Call("GET", "checkFolderAccess?folderPath=%2Fvol1%2F1000%2Fphotos", "", BusSim::kBobToken));
}

// The file store's access query fails for every path.
class FolderViewRoutesAccessDown : public FolderViewRoutes {
 protected:
  // Makes the simulated file store fail veskAccessStat with errno 5, so the right to write cannot
  // be found out.
  std::string SimConfig() override {
    return BusSim::Config(
        "faults:\n  - {service: com.vesk.filestor, method: veskAccessStat, action: fail, errno: 5, errmsg: io}\n");
  }
};

TEST_F(FolderViewRoutesAccessDown, AFailedAccessQueryReadsAsNoWriteAccess) {
  // Alice gets true here when the file store works. A failed query must count as no access, never
  // as permission.
  EXPECT_EQ(Ok(json{{"hasWriteAccess", false}}), Call("GET", "checkFolderAccess?folderPath=%2Fvol1%2F1000%2Fphotos"));
  // The empty list would only clear covers, and even that is refused, so the access check also
  // guards clearing.
  EXPECT_EQ(Err(4023, "不存在或无权限"),
            Call("POST", "cover/setting", R"({"folderPath":"/vol1/1000/photos","ids":[]})"));
}

}  // namespace
}  // namespace folder_view_routes_test
