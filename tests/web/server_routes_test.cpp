// The appliance routes through the real route table and panic handler with
// signed requests, against the bus simulator and real folders on the test's
// private /vol1: the rows built, the answers' shapes, the failures each
// route raises or answers, bodies that do not bind, and the zone offset at
// the moment of the request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/web/no_route.h"
#include "core/web/route.h"
#include "hubtime/clock.h"
#include "hubweb/exception_handler.h"
#include "support/scoped_env.h"
#include "web/web_fixture.h"

namespace server_routes_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::BusSim;

// Calls the appliance routes with signed requests and compares their JSON answers. Platform writes
// the simulator's configuration, and Faults reloads the running simulator with the same text plus
// a list of failures. Call goes through Raw and expects HTTP 200 even for errors, because these
// travel in the envelope that Ok and Err build. The folders under /vol1 are real ones, made before
// the base SetUp and removed in TearDown.
constexpr const char* kAlice = BusSim::kAliceToken;
constexpr const char* kBob = BusSim::kBobToken;

json Ok(json data) { return json{{"code", 0}, {"msg", ""}, {"data", std::move(data)}}; }
// Keeps a data key with null, so an answer that leaves the key out does not compare equal.
json Err(int code, std::string_view msg) { return json{{"code", code}, {"msg", msg}, {"data", nullptr}}; }
// Expected both for failures that are raised and for some that a handler answers itself.
const json kBusy = Err(1001, "System busy, please retry later.");
// The text speaks of a path, but sys_users gives the same answer when it refuses its ids.
const json kPathEmpty = Err(400, "path can not be empty.");

// The defaults describe a folder with neither right set. The time is fixed at 0, so an entry with
// a real modification time has to be checked field by field.
json Dir(const std::string& name, const std::string& path, bool isDir = true, bool w = false, bool r = false) {
  return json{{"name", name}, {"path", path}, {"isDir", isDir}, {"writeable", w}, {"readable", r}, {"mtim", 0}};
}

// The extra text lands at the top level of the YAML, so it must begin with a key of its own in
// column one. Bob's quota is 10 GiB at most, 4 GiB used and 3 GiB free; free is not the difference
// of the other two, so a test can tell which figure a route reports.
std::string Platform(const std::string& extra = "") {
  return std::string("app_key: \"") + BusSim::kAppKey + R"("
users:
  - {uid: 1000, name: alice, admin: true, groups: [100], tokens: [")" +
         kAlice + R"("]}
  - {uid: 1001, name: bob, groups: [100], tokens: [")" +
         kBob + R"("]}
  - {uid: 5, name: five, groups: [100]}
  - {uid: 7, name: seven, groups: [7]}
groups:
  - {gid: 100, name: users}
  - {gid: 7, name: sevens}
volumes: [1]
shares:
  - {name: team, path: vol01/team, dir: /vol1/1000/team, owner: 1000, users: [1001]}
removables:
  - {name: usb1, path: /vol00/usb1}
favorites:
  "1001":
    - {name: notes.txt, path: /vol1/1001/notes.txt, dir: 0}
    - {name: photos, path: /vol1/1001/photos}
    - {name: odd, path: /vol1/1001/odd, dir: 2}
quota:
  "1001": {max: 10737418240, used: 4294967296, free: 3221225472}
)" + extra;
}

class ServerRoutes : public webtest::WebTest {
 protected:
  void SetUp() override {
    // Gives /vol1/1000 exactly two entries, team and sub, which the file list test counts.
    for (const char* dir : {"/vol1/1000/team", "/vol1/1000/sub", "/vol1/1001/photos"}) fs::create_directories(dir);
    WebTest::SetUp();
    // Turns a raised failure into the busy answer that several tests expect.
    engine_.Use(hubweb::ExceptionHandler);
    engine_.NoRoute(web::NoRouteApi);
    web::RegisterRoutes(engine_, web::PublicRoutes());
    Serve(engine_);
  }
  void TearDown() override {
    WebTest::TearDown();
    // Goes back to the real clock, so a time fixed by one test does not reach the next.
    hubtime::SetNowForTest(std::nullopt);
    // With an error code remove_all reports a failure instead of throwing during teardown.
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    fs::remove_all("/vol1/1001", ec);
  }
  std::string SimConfig() override { return Platform(); }
  // The whole configuration is sent again, so new faults replace the earlier ones and do not add
  // to them.
  void Faults(const std::string& faults) { sim_->Reload(Platform("faults:\n" + faults)); }

  webtest::Response Raw(std::string_view method, const std::string& path, const std::string& body = "",
                        const char* token = kAlice) {
    return Signed(method, path, token, body, {{"Content-Type", "application/json"}});
  }
  json Call(std::string_view method, const std::string& path, const std::string& body = "",
            const char* token = kAlice) {
    auto r = Raw(method, path, body, token);
    // Not fatal, so a wrong status is reported with path and body and the caller's own comparison
    // still runs.
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  hubweb::Engine engine_;
};

// Covers the rows whose name starts with "ServerController.". An empty object may well be refused
// by a POST route, so only the presence of a code is checked, not its value.
TEST_F(ServerRoutes, EveryRowIsBuiltAndAnswersItsEnvelope) {
  size_t rows = 0;
  for (const auto& route : web::PublicRoutes()) {
    if (!route.name.starts_with("ServerController.")) continue;
    ++rows;
    SCOPED_TRACE(route.name);
    EXPECT_NE(route.handler, nullptr);
    EXPECT_EQ(route.chain, web::Chain::TS);
    auto r = Raw(route.method, std::string(route.path), route.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("code")) << r.body;
  }
  // Fails when a row is added or dropped, and also if the name filter stops matching.
  EXPECT_EQ(8u, rows);
}

TEST_F(ServerRoutes, PoolsAreVolumesThenTheSharedVolumeThenShares) {
  // The shared volume is there though the system has no such volume.
  EXPECT_EQ(Ok(json{{"list", {Dir("vol1", "/"), Dir("vol02", "/"), Dir("team", "vol01/team/")}}}),
            Call("GET", "/p/api/v1/server/pools", "", kBob));
  // Alice owns the share and does not get it listed; Bob, who is among its users, does.
  EXPECT_EQ(Ok(json{{"list", {Dir("vol1", "/"), Dir("vol02", "/")}}}), Call("GET", "/p/api/v1/server/pools"));
  // The second version gives the user's own folder on the volume, /vol1/1001 for Bob, and the free
  // figure of his quota, 3 GiB.
  EXPECT_EQ(Ok(json{{"list",
                     {{{"name", "vol1"},
                       {"path", "/vol1/1001"},
                       {"writeable", true},
                       {"readable", true},
                       {"availableSpace", 3LL * 1024 * 1024 * 1024}}}}}),
            Call("GET", "/p/api/v2/server/pools", "", kBob));
}

// The favourites show how the dir field is read: notes.txt with 0 is left out, photos without the
// field is a folder, and odd with 2 is kept but is not a folder.
TEST_F(ServerRoutes, FolderManageAnswersThePicker) {
  EXPECT_EQ(Ok(json{{"myFile", {Dir("vol1", "/", true, true, true)}},
                    {"otherShared", {Dir("team", "/vol01/team")}},
                    {"removables", {Dir("usb1", "/vol00/usb1")}},
                    {"outsideMount", json::array()},
                    {"myFavorites", {Dir("photos", "/vol1/1001/photos"), Dir("odd", "/vol1/1001/odd", false)}}}),
            Call("GET", "/p/api/v1/server/folder_manage", "", kBob));
}

TEST_F(ServerRoutes, FileListAnswersTheFolderOrRefusesItsBody) {
  // A path without its leading slash is accepted: the log check below shows that vol1 was asked
  // for as /vol1.
  json home = Call("POST", "/p/api/v1/server/file_list", R"({"path":"vol1","isAll":true})");
  ASSERT_EQ(0, home["code"]) << home;
  // Only Alice's own folder is listed, although /vol1/1001 exists as well.
  ASSERT_EQ(1u, home["data"]["list"].size()) << home;
  EXPECT_EQ("1000", home["data"]["list"][0]["name"]);
  EXPECT_EQ("/vol1/1000", home["data"]["list"][0]["path"]);
  EXPECT_EQ(true, home["data"]["list"][0]["isDir"]);
  EXPECT_GT(home["data"]["list"][0]["mtim"].get<int64_t>(), 0);
  // isAll true is sent to the platform as type 0; the request without it, further down, is sent as
  // type 1.
  EXPECT_NE(sim_->Log().find(R"("path":"/vol1","suffix":"","type":0,"uid":1000})"), std::string::npos);
  json sub = Call("POST", "/p/api/v1/server/file_list", R"({"path":"/vol1/1000"})");
  EXPECT_EQ(2u, sub["data"]["list"].size()) << sub;
  EXPECT_NE(sim_->Log().find(R"("path":"/vol1/1000","suffix":"","type":1,"uid":1000})"), std::string::npos);

  // Text that does not parse, JSON of the wrong kind and a missing or empty path are all refused
  // alike. In the last body the path is good, but the wrong type of isAll spoils the whole body.
  for (const char* body : {"", "not json", "{}", "null", "[]", R"({"path":""})", R"({"path":5})", R"({"isAll":true})",
                           R"({"path":"/vol1","isAll":"yes"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(kPathEmpty, Call("POST", "/p/api/v1/server/file_list", body));
  }
  EXPECT_EQ(Err(4006, "文件夹不存在"), Call("POST", "/p/api/v1/server/file_list", R"({"path":"/vol1/1000/none"})"));
  // A path that climbs with ".." gets a plain 400, unlike the missing folder above with its own
  // code 4006.
  EXPECT_EQ(Err(400, "bad request"), Call("POST", "/p/api/v1/server/file_list", R"({"path":"/vol1/../../etc"})"));
  EXPECT_NE(ErrorLog().find("GetFileList failed:文件夹不存在"), std::string::npos) << ErrorLog();
}

TEST_F(ServerRoutes, SysUsersAnswerEachUserOnceOrRefuseTheBody) {
  json two = Call("POST", "/p/api/v1/server/sys_users", R"({"ids":[5,5,7]})");
  EXPECT_EQ(Ok(json{{"list", {{{"id", 5}, {"name", "five"}}, {{"id", 7}, {"name", "seven"}}}}}), two);
  // The ids -1 and 4294967296 lie just outside the unsigned 32-bit range, which ends at
  // 4294967295.
  for (const char* body : {"", "{}", R"({"ids":[]})", R"({"ids":"5"})", R"({"ids":[-1]})", R"({"ids":[4294967296]})",
                           R"({"ids":["5"]})", "nope"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(kPathEmpty, Call("POST", "/p/api/v1/server/sys_users", body));
  }
  // Id 999 is not configured; one unknown id fails the whole request, though 5 alone would be
  // found.
  EXPECT_EQ(kBusy, Call("POST", "/p/api/v1/server/sys_users", R"({"ids":[5,999]})")) << "a failed lookup is raised";
}

// The order is part of the check: users come with the highest id first, while groups and the
// members inside a group come with the lowest first. Both count and hasNext are present but null.
TEST_F(ServerRoutes, UsersAndGroupsArePages) {
  EXPECT_EQ(Ok(json{{"count", nullptr},
                    {"hasNext", nullptr},
                    {"list",
                     {{{"id", 1001}, {"name", "bob"}},
                      {{"id", 1000}, {"name", "alice"}},
                      {{"id", 7}, {"name", "seven"}},
                      {{"id", 5}, {"name", "five"}}}}}),
            Call("GET", "/p/api/v1/server/users_all", "", kBob));
  EXPECT_EQ(Ok(json{{"count", nullptr},
                    {"hasNext", nullptr},
                    {"list",
                     {{{"id", 7}, {"name", "sevens"}, {"users", {{{"id", 7}, {"name", "seven"}}}}},
                      {{"id", 100},
                       {"name", "users"},
                       {"users",
                        {{{"id", 5}, {"name", "five"}},
                         {{"id", 1000}, {"name", "alice"}},
                         {{"id", 1001}, {"name", "bob"}}}}}}}}),
            Call("GET", "/p/api/v1/server/user_group_all", "", kBob));
}

// The offset is in seconds and follows daylight saving time: New York is -18000 in January and
// -14400 in July.
TEST_F(ServerRoutes, SysInfoGivesTheZoneOffsetOfTheMoment) {
  using namespace std::chrono;
  testproc::ScopedTimeZone zone("America/New_York");
  struct Case {
    sys_days day;
    int64_t offset;
  } cases[] = {
      {sys_days{2024y / January / 15}, -5 * 3600},
      {sys_days{2024y / July / 1}, -4 * 3600},
  };
  for (const Case& c : cases) {
    // Noon UTC on the given day.
    hubtime::SetNowForTest(c.day + 12h);
    EXPECT_EQ(Ok(json{{"thumbnailUrlPrefix", "/p/api/v1/stream/"}, {"timeZoneOffset", c.offset}}),
              Call("GET", "/p/api/v1/server/sys_info"));
  }
  // The zone changes while the server runs, so it must be read per request. India is 5 hours 30
  // minutes ahead: 5 * 3600 + 1800 = 19800.
  zone.Set("Asia/Kolkata");
  EXPECT_EQ(19800, Call("GET", "/p/api/v1/server/sys_info")["data"]["timeZoneOffset"]);
}

// Each route's answer when the platform fails under it: raised failures are
// answered by the panic handler, the others by the handler; a business
// error keeps its code either way.
TEST_F(ServerRoutes, PlatformFailuresGiveErrorAnswers) {
  // Each case breaks one bus method by a failure result, an unreadable reply or a closed
  // connection. The log text tells who answered: "handler failed, uri:" marks a raised failure,
  // the other texts come from the route's own handling.
  struct Case {
    // One YAML list item, indented to fit below the "faults:" key that Faults writes.
    std::string faults;
    const char* method;
    const char* path;
    const char* body;
    json answer;
    const char* log;  // in the error log
  } cases[] = {
      {"  - {service: com.vesk.sysinfo, method: getVolsList, action: fail, errno: 5}\n", "GET",
       "/p/api/v1/server/pools", "", kBusy, "handler failed, uri: /p/api/v1/server/pools"},
      {"  - {service: com.vesk.filestor, method: getOthersShare, action: garbage}\n", "GET", "/p/api/v1/server/pools",
       "", kBusy, "handler failed, uri: /p/api/v1/server/pools"},
      {"  - {service: com.vesk.sysinfo, method: getVolsList, action: garbage}\n", "GET", "/p/api/v2/server/pools", "",
       kBusy, "GetPoolsV2 failed:"},
      {"  - {service: com.vesk.filestor, method: getRemovables, action: fail, errno: 5}\n", "GET",
       "/p/api/v1/server/folder_manage", "", kBusy, "GetFolderList failed:response: result 'fail'"},
      {"  - {service: com.vesk.filestor, method: getFileList, action: close}\n", "POST",
       "/p/api/v1/server/file_list", R"({"path":"/vol1/1000"})", Err(4006, "文件夹不存在"), "GetFileList failed:"},
      {"  - {service: com.vesk.usersrv, method: getUserName, action: garbage}\n", "POST",
       "/p/api/v1/server/sys_users", R"({"ids":[5]})", kBusy, "handler failed, uri: /p/api/v1/server/sys_users"},
      {"  - {service: com.vesk.usersrv, method: getUserList, action: fail, errno: 5}\n", "GET",
       "/p/api/v1/server/users_all", "", Err(500, "system busy"), "get user list err: "},
      {"  - {service: com.vesk.usersrv, method: getGroupName, action: garbage}\n", "GET",
       "/p/api/v1/server/user_group_all", "", Err(500, "system busy"), "get group name err: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.faults);
    // Replaces the fault of the case before, so only one is active at a time.
    Faults(c.faults);
    EXPECT_EQ(c.answer, Call(c.method, c.path, c.body));
    EXPECT_NE(ErrorLog().find(c.log), std::string::npos) << c.log << "\n" << ErrorLog();
  }
  // An empty YAML list takes the last fault away, and the same engine must then answer normally.
  Faults("  []\n");
  EXPECT_EQ(0, Call("GET", "/p/api/v1/server/pools")["code"]) << "the engine still serves";
}

}  // namespace
}  // namespace server_routes_test
