// The library-folder routes through the real route table with signed
// requests, against real folders on the test's private /vol1: the answers
// of adding, listing and removing, and bad input that must write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/common/user_task_storager.h"
#include "core/service/task_panel_service.h"
#include "core/service/user_folder_service.h"
#include "core/web/controller/controller.h"
#include "core/web/no_route.h"
#include "core/web/route.h"
#include "hubdb/common.h"
#include "web/web_fixture.h"

namespace folder_routes_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using service::TaskPanelService;
using service::UserFolderService;
using testproc::BusSim;

constexpr const char* kAlice = BusSim::kAliceToken;
constexpr const char* kJson = "application/json";
constexpr const char* kForm = "application/x-www-form-urlencoded";

// Runs the folder routes against three things that must agree: real directories under /vol1, the
// user_folder rows in photo.db and the scans in the process-wide task service. Folder() and
// Folders() reach the rows directly, Post() and Get() go through signed requests, and
// WaitForScans() must come before a check of the state a scan leaves behind.
class FolderRoutes : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // The routes look at the disk, so the folders must exist before a request names them.
    // /vol1/1001 stands for another user's space, which alice may not add from.
    for (const char* dir : {"/vol1/1000/Trips/2024", "/vol1/1000/Photos", "/vol1/1000/Backup", "/vol1/1001/x"}) {
      fs::create_directories(dir);
    }
    // The task panel is a singleton shared by the tests of this process, so it is emptied first.
    // The folder scans are then registered with it, which lets the panel route list them.
    TaskPanelService::Instance().ResetForTest();
    TaskPanelService::Instance().registerTaskSrv(common::kTaskTypeFolderScan,
                                                 UserFolderService::Instance().ScanTasks());
    engine_.NoRoute(web::NoRouteApi);
    web::RegisterRoutes(engine_, web::PublicRoutes());
    // Answers the user id behind the token, which the directly inserted rows and the expected rows
    // need.
    engine_.GET("/test/whoami", web::ChainHandlers(web::Chain::TS), [](hubweb::Context& ctx) {
      ctx.String(200, std::to_string(controller::GetUserId(ctx)));
    });
    Serve(engine_);
    auto r = Signed("GET", "/test/whoami", kAlice);
    ASSERT_EQ(r.status, 200);
    alice_ = std::stoll(r.body);
  }
  void TearDown() override {
    // A scan started by the test may still be running and writing to the database or reading the
    // folders. It has to end before the base fixture is torn down and the folders are deleted.
    WaitForScans();
    WebTest::TearDown();
    TaskPanelService::Instance().ResetForTest();
    // The error_code overloads keep a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    fs::remove_all("/vol1/1001", ec);
  }

  // Scans write their folder's state before they end their task.
  static void WaitForScans() {
    auto tasks = UserFolderService::Instance().ScanTasks()->ListAll();
    for (const auto& task : *tasks) task->WaitForDone();
  }
  static std::string Target(std::string_view route) { return "/p/api/v1/photo/folder/" + std::string(route); }
  webtest::Response Post(std::string_view route, const std::string& body, const char* type = kJson) {
    return Signed("POST", Target(route), kAlice, body, {{"Content-Type", type}});
  }
  // Only for answers with HTTP 200, which include many refusals: their code then stands in the
  // envelope. Answers with another status go through ExpectRefused().
  json Answer(const webtest::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json Get(std::string_view routeAndQuery) { return Answer(Signed("GET", Target(routeAndQuery), kAlice)); }
  // An answer with this HTTP status, code and message and no data; a `msg`
  // ending in ":" is a binding error's prefix, whose text follows.
  static void ExpectRefused(const webtest::Response& r, int status, int code, const std::string& msg) {
    EXPECT_EQ(status, r.status);
    json answer = json::parse(r.body, nullptr, false);
    // A missing code reads as -1, which no case expects, so it fails the comparison.
    EXPECT_EQ(code, answer.value("code", -1)) << r.body;
    const std::string text = answer.value("msg", "");
    if (msg.ends_with(':')) {
      // A binding error must say something after its prefix, but the wording is left open, as it
      // depends on how the body failed to decode.
      EXPECT_TRUE(text.starts_with(msg) && text.size() > msg.size()) << text;
    } else {
      EXPECT_EQ(msg, text);
    }
    EXPECT_EQ(answer["data"], nullptr);
  }

  void Sql(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql; }
  // Writes the row directly, so no path check, no merging and no scan takes place. Status 1 is
  // what a finished scan leaves, and 0 makes the scan route answer that a scan is running.
  int64_t Folder(int64_t user, const std::string& path, bool isDefault = false, int status = 1) {
    Sql("INSERT INTO user_folder (user_id, folder_path, is_default, status) VALUES (" + std::to_string(user) +
        ", '" + path + "', " + (isDefault ? "1" : "0") + ", " + std::to_string(status) + ")");
    int64_t id = 0;
    // SQLite keeps this id per connection, so nothing else may insert between the two statements.
    hubdb::QueryOneWithClient(*photo_, id, "SELECT last_insert_rowid()");
    return id;
  }
  // Each row becomes one text such as "7:/vol1/1000/Trips:0" for user 7 and a folder that is not
  // the default, in the order of insertion. Row() builds the same text for alice, so a whole table
  // compares in one check.
  std::vector<std::string> Folders() {
    std::vector<std::string> rows;
    hubdb::QueryRowsWithClient(
        *photo_, rows, "SELECT user_id || ':' || folder_path || ':' || is_default FROM user_folder ORDER BY id");
    return rows;
  }
  std::string Row(const std::string& path, bool isDefault = false) const {
    return std::to_string(alice_) + ":" + path + ":" + (isDefault ? "1" : "0");
  }
  static json Ok(json data = nullptr) { return json{{"code", 0}, {"msg", ""}, {"data", std::move(data)}}; }
  static json Err(int code, std::string_view msg) { return json{{"code", code}, {"msg", msg}, {"data", nullptr}}; }

  hubweb::Engine engine_;
  int64_t alice_ = 0;
};

TEST_F(FolderRoutes, AddAnswersTheNewFolderAndWhatItMerged) {
  EXPECT_EQ(Answer(Post("scan/all", "")), Ok()) << "nothing to scan yet";
  // The path is sent without its leading slash. The merge below names it "/vol1/1000/Trips", which
  // shows that the slash was added before it was stored.
  json first = Answer(Post("add", R"({"folder_path":"vol1/1000/Trips"})"));
  ASSERT_EQ(0, first["code"]) << first;
  // The id cannot be known beforehand, so it is copied from the answer. The other fields, and that
  // there are no more of them, are still checked exactly.
  EXPECT_EQ(first["data"], (json{{"folderId", first["data"]["folderId"]}, {"mergedFolder", false},
                                 {"mergedFolderList", nullptr}}));
  EXPECT_GT(first["data"]["folderId"].get<int64_t>(), 0);

  // Adding the parent takes in the folder already there: the Trips row disappears, its path is
  // reported in mergedFolderList, and one row for /vol1/1000 remains.
  auto raw = Post("add", R"({"folder_path":"/vol1/1000"})");
  json home = Answer(raw);
  EXPECT_EQ(home["data"]["mergedFolder"], true) << home;
  EXPECT_EQ(home["data"]["mergedFolderList"], json::array({"/vol1/1000/Trips"}));
  // Parsed JSON sorts its keys, so the order in which they were sent can only be checked on the
  // raw body.
  EXPECT_NE(raw.body.find(R"({"folderId":)"), std::string::npos) << "keys in the clients' order: " << raw.body;
  EXPECT_EQ((std::vector<std::string>{Row("/vol1/1000")}), Folders());

  // Trips/2024 has no row of its own but lies inside /vol1/1000, so it counts as already added.
  EXPECT_EQ(Answer(Post("add", R"({"folder_path":"/vol1/1000/Trips/2024"})")), Err(4009, "文件夹已存在请勿重复添加"));
  // The request had no device, so the log shows nothing between "DeviceId:" and the space.
  EXPECT_NE(ErrorLog().find("add folder userId:" + std::to_string(alice_) +
                            ",addFolderReq.DeviceId: folderPath:/vol1/1000/Trips/2024 err:文件夹已存在请勿重复添加"),
            std::string::npos)
      << ErrorLog();

  // A form body binds too; a default inside a folder gets its own row.
  json asDefault = Answer(Post("add", "folder_path=%2Fvol1%2F1000%2FPhotos&is_default=true", kForm));
  ASSERT_EQ(0, asDefault["code"]) << asDefault;
  EXPECT_EQ((std::vector<std::string>{Row("/vol1/1000"), Row("/vol1/1000/Photos", true)}), Folders());

  // With a device the folder becomes its backup folder (made ready for
  // uploads); it lies inside /vol1/1000, so no row.
  EXPECT_EQ(Answer(Post("add", R"({"folder_path":"/vol1/1000/Backup","device_id":"dev1"})")),
            Ok({{"folderId", 0}, {"mergedFolder", false}, {"mergedFolderList", nullptr}}));
  EXPECT_TRUE(fs::is_directory("/vol1/1000/Backup/Temporary"));
  EXPECT_EQ(2u, Folders().size());
}

TEST_F(FolderRoutes, BadInputGetsItsCodeAndWritesNothing) {
  // One row stands in the table from the start, so the check after the loop notices a wrong delete
  // as well as a wrong insert.
  const int64_t kept = Folder(alice_, "/vol1/1000/Trips");
  struct Case {
    std::string route;
    std::string body;
    int status;
    int code;
    std::string msg;  // ends with ":" for a binding error, whose text follows
  };
  // A body that does not bind gives HTTP 400, while a bound but refused value gives HTTP 200 with
  // its code. "/vol1/1000/../../../x" resolves to "/x", outside any volume, and is illegal;
  // "/vol1/1000/../1001/x" resolves to another user's space and is forbidden. The 20-digit folder
  // id overflows 64 bits and fails to bind, whereas 9223372036854775807 still fits and answers
  // success, as there is nothing to remove.
  const Case cases[] = {
      {"add", "{", 400, 4001, "illegalParameters:"},
      {"add", R"({"folder_path":5})", 400, 4001, "illegalParameters:"},
      {"add", R"({"folder_path":["/vol1/1000/x"]})", 400, 4001, "illegalParameters:"},
      {"add", R"({"folder_path":"/vol1/1000/Photos","is_default":"yes"})", 400, 4001, "illegalParameters:"},
      {"add", R"({})", 200, 4001, "illegalParameters"},
      {"add", R"({"folder_path":""})", 200, 4001, "illegalParameters"},
      {"add", R"({"folder_path":"/mnt/x"})", 200, 4001, "illegalParameters"},
      {"add", R"({"folder_path":"/vo/1000/x"})", 200, 4001, "illegalParameters"},
      {"add", R"({"folder_path":"/vol1/1000/a\u0000b"})", 200, 4001, "illegalParameters"},
      {"add", R"({"folder_path":"/vol1/1000/../../../x"})", 200, 4001, "illegalParameters"},
      {"add", R"({"folder_path":"/vol1/1000/../1001/x"})", 200, 403, "forbidden"},
      {"add", R"({"folder_path":"/vol1/1000/)" + std::string(5000, 'a') + R"("})", 200, 4006, "文件夹不存在"},
      {"remove", "not json", 400, 4001, "illegalParameters:"},
      {"remove", R"({"folder_id":"1"})", 400, 4001, "illegalParameters:"},
      {"remove", R"({"folder_id":99999999999999999999})", 400, 4001, "illegalParameters:"},
      {"remove", R"({"folder_id":0})", 200, 4001, "illegalParameters"},
      {"remove", R"({})", 200, 4001, "illegalParameters"},
      {"remove", R"({"folder_id":9223372036854775807})", 200, 0, ""},  // no such folder
      {"scan", "[", 400, 4001, "illegalParameters:"},
      {"scan", R"({"folder_id":true})", 400, 4001, "illegalParameters:"},
      {"scan", R"({"folder_id":0})", 200, 4001, "illegalParameters"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because one body carries a name of 5000.
    SCOPED_TRACE(c.route + " " + c.body.substr(0, 60));
    auto r = Post(c.route, c.body);
    ExpectRefused(r, c.status, c.code, c.msg);
  }
  EXPECT_EQ((std::vector<std::string>{Row("/vol1/1000/Trips")}), Folders());
  EXPECT_NE(ErrorLog().find("invalid folder path:/mnt/x"), std::string::npos) << ErrorLog();
  // The same row goes away with its proper id, so it had survived because the requests were bad
  // and not because it could not be removed.
  EXPECT_EQ(Answer(Post("remove", R"({"folder_id":)" + std::to_string(kept) + "}")), Ok());
  EXPECT_TRUE(Folders().empty());
}

TEST_F(FolderRoutes, RemoveHidesEveryReasonBehindOneCode) {
  // Two different reasons to refuse: the first folder is alice's default, the second belongs to
  // another user. Both must answer the same code and text, and both rows must stay.
  const int64_t def = Folder(alice_, "/vol1/1000/Photos", true);
  const int64_t others = Folder(alice_ + 1000, "/vol1/1001/x");
  for (int64_t id : {def, others}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Answer(Post("remove", R"({"folder_id":)" + std::to_string(id) + "}")), Err(4000, "something wrong"));
  }
  EXPECT_EQ(2u, Folders().size());
}

TEST_F(FolderRoutes, ListAndViewAnswerTheFoldersInTheirOrder) {
  // img10 goes in before img9, so the order of insertion and the natural order by name differ.
  Folder(alice_, "/vol1/1000/img10");
  Folder(alice_, "/vol1/1000/img9");
  const auto names = [](const json& answer) {
    std::vector<std::string> out;
    for (const auto& f : answer["data"]["list"]) out.push_back(fs::path(f["folderPath"].get<std::string>()).filename());
    return out;
  };
  // Without a readable orderBy the rows come as inserted. With orderBy=2 the digits compare as
  // numbers, so img9 comes before img10, although plain text order would put "1" before "9". A
  // desc value that is not a boolean, such as "maybe", counts as false.
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {"img10", "img9"}},
      {"?orderBy=x", {"img10", "img9"}},
      {"?orderBy=2", {"img9", "img10"}},
      {"?orderBy=2&desc=true", {"img10", "img9"}},
      {"?orderBy=2&desc=maybe", {"img9", "img10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(c.names, names(Get("list" + c.query)));
  }
  // Checked on the raw body to pin the order of the keys. img10 exists only as a row and not on
  // disk, and its access block is expected with zeros and false.
  auto raw = Signed("GET", Target("list"), kAlice);
  EXPECT_NE(raw.body.find(R"("folderPath":"/vol1/1000/img10","photoCount":0,"videoCount":0,"status":1,)"
                          R"("isDefault":false,"hasWriteAccess":{"quotaCurr":0,"quotaMax":0,"hasWriteAccess":false}})"),
            std::string::npos)
      << raw.body;

  json view = Get("view");
  ASSERT_EQ(0, view["code"]) << view;
  EXPECT_EQ(2u, view["data"]["myFile"].size());
  // The view takes no order from the query and puts img9 first, in natural order, unlike the plain
  // list.
  EXPECT_EQ(view["data"]["myFile"][0]["folderPath"], "/vol1/1000/img9");
  // Groups without folders must be empty arrays, not null.
  EXPECT_EQ(view["data"]["otherShared"], json::array());
  EXPECT_EQ(view["data"]["removables"], json::array());
}

TEST_F(FolderRoutes, AnAddedFoldersScanShowsInTheTaskPanelAndEndsScanned) {
  // Scans of earlier tests stay listed in the process.
  const auto shown = [&] {
    json panel = Answer(Signed("GET", "/p/api/v1/task-panel/list", kAlice));
    int n = 0;
    for (const auto& task : panel["data"]["list"]) {
      if (task["type"] == "folder-scan" && task["name"] == "/vol1/1000/Trips") ++n;
    }
    return n;
  };
  // Counted before the add, because a scan of the same path from an earlier test would also be
  // listed. Only the difference of one belongs to this test.
  const int before = shown();
  json added = Answer(Post("add", R"({"folder_path":"vol1/1000/Trips"})"));
  ASSERT_EQ(0, added["code"]) << added;
  const int64_t trips = added["data"]["folderId"];
  // Holds whether the scan is still running or already over, since ended scans stay in the list.
  EXPECT_EQ(before + 1, shown());
  // The state is only settled once the scan has ended. Reading it earlier would depend on timing.
  WaitForScans();
  std::vector<int64_t> states;
  hubdb::QueryRowsWithClient(*photo_, states, "SELECT status FROM user_folder");
  EXPECT_EQ((std::vector<int64_t>{1}), states);

  // No scan runs for this row. Its stored status 0 alone makes the route refuse with 4008.
  const int64_t busy = Folder(alice_, "/vol1/1000/Photos", false, 0);
  EXPECT_EQ(Answer(Post("scan", R"({"folder_id":987654})")), Err(404, "not found"));
  EXPECT_EQ(Answer(Post("scan", R"({"folder_id":)" + std::to_string(busy) + "}")),
            Err(4008, "文件夹在扫描中 请勿重复扫描"));
  // Trips has ended its first scan, so a second one is accepted. The teardown waits for it.
  EXPECT_EQ(Answer(Post("scan", R"({"folder_id":)" + std::to_string(trips) + "}")), Ok());
}

TEST_F(FolderRoutes, NewMakesOneFolderAndAnswersEveryRefusalWithItsCode) {
  // The success text travels as the data, while msg stays empty.
  EXPECT_EQ(Answer(Post("new", R"({"path":"/vol1/1000","folderName":"New"})")), Ok("创建成功"));
  EXPECT_TRUE(fs::is_directory("/vol1/1000/New"));
  EXPECT_EQ(Answer(Post("new", "path=%2Fvol1%2F1000%2FTrips&folderName=Form", kForm)), Ok("创建成功"));
  EXPECT_TRUE(fs::is_directory("/vol1/1000/Trips/Form"));

  // Far beyond the 255 bytes that common Linux file systems allow for one name, so creating it
  // could not succeed.
  const std::string longName(5000, 'n');
  struct Case {
    std::string body;
    int status;
    int code;
    std::string msg;  // ends with ":" for a binding error, whose text follows
  };
  const Case cases[] = {
      {"{", 400, 4001, "illegalParameters:"},
      {R"({"path":5,"folderName":"x"})", 400, 4001, "illegalParameters:"},
      {R"({"path":"/vol1/1000","folderName":["x"]})", 400, 4001, "illegalParameters:"},
      {R"({"path":"/vol1/1000"})", 200, 4021, "命名不合法或已存在"},
      {R"({"path":"/vol1/1000","folderName":"New"})", 200, 4021, "命名不合法或已存在"},  // exists
      {R"({"path":"/vol1/1000","folderName":"../x"})", 200, 4021, "命名不合法或已存在"},
      {R"({"path":"/vol1/1000","folderName":"a\u0000b"})", 200, 4021, "命名不合法或已存在"},
      {R"({"path":"/vol1/1000","folderName":"a\u0001b"})", 200, 4021, "命名不合法或已存在"},
      {R"({"path":"/vol1/1000","folderName":"a\nb"})", 200, 4021, "命名不合法或已存在"},
      {R"({"path":"/vol1/1000","folderName":")" + longName + R"("})", 200, 4021, "命名不合法或已存在"},
      {R"({"path":"/vol1/1000\u0000/Trips","folderName":"x"})", 200, 4023, "不存在或无权限"},
      {R"({"path":"/vol1/1000/../../../x","folderName":"x"})", 200, 4023, "不存在或无权限"},
      {R"({"path":"/vol1/1000/Missing","folderName":"x"})", 200, 4023, "不存在或无权限"},
      {R"({"path":"/vol1/1000/)" + longName + R"(","folderName":"x"})", 200, 4023, "不存在或无权限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = Post("new", c.body);
    ExpectRefused(r, c.status, c.code, c.msg);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/vol1/1000")) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"Backup", "New", "Photos", "Trips"}), names);
  EXPECT_TRUE(fs::is_empty("/vol1/1000/New"));
  // "../x" under /vol1/1000 would have landed here, outside the folder the client named.
  EXPECT_FALSE(fs::exists("/vol1/x"));
}

TEST_F(FolderRoutes, DefaultInitProposesThePhotosFolderOfTheDefaultVolume) {
  EXPECT_EQ(Get("defaultInit"), Ok({{"defaultBackupPath", "/vol1/1000/Photos"}}));
}

// A platform whose volume list cannot be read.
class FolderRoutesWithoutVolumes : public FolderRoutes {
 protected:
  std::string SimConfig() override {
    // Makes the simulated system service fail getVolsList with errno 5, while the rest of the
    // fixture stays as in FolderRoutes.
    return BusSim::Config(
        "faults:\n  - {service: com.vesk.sysinfo, method: getVolsList, action: fail, errno: 5, errmsg: busy}\n");
  }
};

TEST_F(FolderRoutesWithoutVolumes, DefaultInitStillSucceedsWithNoPath) {
  EXPECT_EQ(Get("defaultInit"), Ok({{"defaultBackupPath", ""}}));
  // The client sees a success with an empty path, so the log is where the failure must show.
  EXPECT_NE(ErrorLog().find("GetVolsList err: "), std::string::npos) << ErrorLog();
}

TEST_F(FolderRoutes, ReconnectBindsItsBodyAsJsonAndAnswersTheServicesErrors) {
  const int64_t trips = Folder(alice_, "/vol1/1000/Trips");
  // a.jpg exists as a row but not as a file. Moved, created next, is empty, so the check for
  // similar files finds nothing there.
  Sql("INSERT INTO photo (file_path, file_dir) VALUES ('/vol1/1000/Trips/a.jpg', '/vol1/1000/Trips')");
  fs::create_directories("/vol1/1000/Moved");
  struct Case {
    std::string body;
    const char* type;
    json answer;
  };
  // Unlike the other folder routes, reconnect answers an unreadable body with HTTP 200 and code
  // 400, which is why Answer() can check these cases too.
  const json paramsError = Err(400, "params error");
  // The form body has the right fields but fails because the body is read as JSON. Trips/2024 is
  // refused as a new place since it already lies inside the added folder Trips.
  const Case cases[] = {
      {"{", kJson, paramsError},
      {"oldDir=%2Fvol1%2F1000%2FTrips&newDir=%2Fvol1%2F1000%2FMoved", kForm, paramsError},
      {R"({"oldDir":5,"newDir":"/vol1/1000/Moved"})", kJson, paramsError},
      {R"({"oldDir":"/vol1/1000/Trips","newDir":"/vol1/1000/Moved","force":"yes"})", kJson, paramsError},
      {R"({"oldDir":"/vol1/1000/Gone","newDir":"/vol1/1000/Moved"})", kJson, Err(4006, "文件夹不存在")},
      {R"({"oldDir":"/vol1/1000/Trips","newDir":"/vol1/1000/Trips/2024"})", kJson,
       Err(4009, "文件夹已存在请勿重复添加")},
      // a.jpg is not at the new place.
      {R"({"oldDir":"/vol1/1000/Trips","newDir":"/vol1/1000/Moved"})", kJson, Err(4050, "similar file not enough")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Answer(Post("reconnect", c.body, c.type)), c.answer);
  }
  // The refused requests must leave the old path in the table.
  EXPECT_EQ((std::vector<std::string>{Row("/vol1/1000/Trips")}), Folders());

  // Forced, and read as JSON whatever the content type says.
  EXPECT_EQ(Answer(Post("reconnect", R"({"oldDir":"/vol1/1000/Trips","newDir":"/vol1/1000/Moved","force":true})",
                        kForm)),
            Ok());
  // The force flag skips the check for similar files. The row keeps its id and only changes its
  // path, which the query by the old id below relies on.
  EXPECT_EQ((std::vector<std::string>{Row("/vol1/1000/Moved")}), Folders());
  WaitForScans();
  // Starts at -1, so a row that is not found cannot pass for a scanned one.
  int64_t state = -1;
  hubdb::QueryOneWithClient(*photo_, state, "SELECT status FROM user_folder WHERE id = ?", trips);
  EXPECT_EQ(state, 1);
}

}  // namespace
}  // namespace folder_routes_test
