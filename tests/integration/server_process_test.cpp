// The appliance routes through the real process, by signed requests of
// alice (uid 1000, administrator) and bob (uid 1001), over folders on the
// test's private /vol1 and /vol2 listed by the bus simulator: the home
// folder alone at a volume root, the listing type, the room under a quota
// and a failed quota, the pools, the picker's favourites, users, the zone
// offset, bodies that do not bind, and a failing or garbled platform.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"

namespace itest::server_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using testproc::BusSim;

constexpr const char* kSalt = "Kq4wZx8RtP2mLs6VbN1cYh5JdF3gTa";
constexpr const char* kApiKey = "7d2b4f6a-8c1e-4a3b-9d5f-2e4c6a8b0d1f";
// The LL suffix makes the product 64-bit, which multiples need: 3 * kGB is 3221225472, above the
// range of a signed 32-bit int.
constexpr int64_t kGB = 1024LL * 1024 * 1024;

// The tests compare whole answers with this envelope, so an extra or missing key fails them, not
// just a wrong code. Err differs in that its data is null.
json Ok(json data) { return json{{"code", 0}, {"msg", ""}, {"data", std::move(data)}}; }
json Err(int code, std::string_view msg) { return json{{"code", code}, {"msg", msg}, {"data", nullptr}}; }
// The defaults describe a plain folder with no rights shown. The mtim is fixed at 0, so an entry
// compares equal only if the service also reports 0.
json Dir(const std::string& name, const std::string& path, bool isDir = true, bool w = false, bool r = false) {
  return json{{"name", name}, {"path", path}, {"isDir", isDir}, {"writeable", w}, {"readable", r}, {"mtim", 0}};
}

// Bob has 10 GB of which 4 are used, with 3 GB free on the disk; his quota
// lookup on /vol2 fails.
std::string Platform(const std::string& extra = "") {
  // The text ends inside the faults list, so `extra` must hold further list items at the same
  // two-space indent. Bob's quota leaves 10 - 4 = 6 GB, but the disk has just 3 GB free, so the
  // smaller figure is the room the pools test expects.
  return std::string("app_key: \"") + BusSim::kAppKey + R"("
users:
  - {uid: 1000, name: alice, admin: true, groups: [100], tokens: [")" +
         BusSim::kAliceToken + R"("]}
  - {uid: 1001, name: bob, groups: [100], tokens: [")" +
         BusSim::kBobToken + R"("]}
  - {uid: 5, name: five, groups: [100]}
  - {uid: 7, name: seven, groups: [100]}
groups:
  - {gid: 100, name: users}
volumes: [2, 1]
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
access:
  - {uid: 1001, path: /vol2/1001, deny: [write]}
faults:
  - {service: com.vesk.filestor, method: getUserQuota, action: fail, errno: 5, errmsg: io, match: {folder: /vol2/1001}}
)" + extra;
}

// gtest builds a new fixture for each test, so each one has its own service process and
// simulators. The folders lie outside the process's working directory and are therefore removed by
// hand.
class ServerProcess : public testing::Test {
 protected:
  void SetUp() override {
    // Alice's home gets exactly two children, team and Photos; the listing test counts them.
    for (const char* dir : {"/vol1/1000/team", "/vol1/1000/Photos", "/vol1/1001/photos", "/vol2/1001"}) {
      fs::create_directories(dir);
    }
    // The salt and key must match those Call signs with. The zone is given to the child alone and
    // is what sys_info's offset is computed from.
    p_ = std::make_unique<ServiceProcess>(ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt},
                                                              {"INFRA_WEB_FRONTEND__API__KEY", kApiKey},
                                                              {"TZ", "Asia/Kolkata"}},
                                          Platform());
    p_->Start();
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown. The
    // process's stderr goes into the message to show why it did not come up.
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  void TearDown() override {
    // The pointer is null if SetUp threw before creating the process, and a process that has
    // already ended needs no signal. Waiting for the exit first keeps the folders in place while
    // the service shuts down.
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    // With an error_code, remove_all reports failure through `ec` instead of throwing, so one
    // folder that cannot be removed does not stop the others.
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    fs::remove_all("/vol1/1001", ec);
    fs::remove_all("/vol2/1001", ec);
  }

  // Signs and sends one request over the public socket. HTTP 200 is expected even for refusals,
  // since the error code travels in the body. A body that is not JSON parses to a discarded value,
  // which equals no expected answer, rather than throwing here.
  json Call(const std::string& method, const std::string& target, const std::string& body = "",
            const char* token = BusSim::kAliceToken) {
    auto r = Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, token, method, target, body));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json Bob(const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(method, target, body, BusSim::kBobToken);
  }

  std::unique_ptr<ServiceProcess> p_;
};

// Both "vol1" and "/vol1/." must be treated as the root of /vol1, where just the caller's own
// folder is shown.
TEST_F(ServerProcess, FileListAtAVolumeRootShowsTheHomeFolderAlone) {
  json root = Call("POST", "/p/api/v1/server/file_list", R"({"path":"vol1","isAll":false})");
  ASSERT_EQ(0, root["code"]) << root;
  // This must be an ASSERT, because the lines below read element 0.
  ASSERT_EQ(1u, root["data"]["list"].size()) << "the file store lists 1000 and 1001: " << root;
  EXPECT_EQ("1000", root["data"]["list"][0]["name"]);
  EXPECT_EQ("/vol1/1000", root["data"]["list"][0]["path"]);
  json dotted = Call("POST", "/p/api/v1/server/file_list", R"({"path":"/vol1/.","isAll":true})");
  ASSERT_EQ(1u, dotted["data"]["list"].size()) << "\"/vol1/.\" is the bare volume root too: " << dotted;
  EXPECT_EQ(root["data"]["list"][0], dotted["data"]["list"][0]);
  // The simulator's log shows what reached the bus: both spellings arrive as "/vol1", with isAll
  // false sent as type 1 and isAll true as type 0.
  const std::string log = p_->Sim()->Log();
  EXPECT_NE(log.find(R"("path":"/vol1","suffix":"","type":1,"uid":1000})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("path":"/vol1","suffix":"","type":0,"uid":1000})"), std::string::npos) << log;

  json home = Call("POST", "/p/api/v1/server/file_list", R"({"path":"/vol1/1000","isAll":true})");
  EXPECT_EQ(2u, home["data"]["list"].size()) << home;
  // The request carries a leading and a trailing slash, while the path in the answer has neither.
  EXPECT_EQ(Ok(json{{"list", {Dir("team", "vol01/team")}}}),
            Bob("POST", "/p/api/v1/server/file_list", R"({"path":"/vol01/team/"})"));
  EXPECT_EQ(Err(4006, "文件夹不存在"), Call("POST", "/p/api/v1/server/file_list", R"({"path":"/vol1/none"})"));
  // "/vol1/../.." climbs to "/", above any volume, and is refused as a bad request; the missing
  // folder before it gets 4006 instead.
  EXPECT_EQ(Err(400, "bad request"), Call("POST", "/p/api/v1/server/file_list", R"({"path":"/vol1/../.."})"));
}

TEST_F(ServerProcess, PoolsRoomAndPicker) {
  // Order counts in this comparison: vol1 comes before vol2 although the platform is configured
  // with [2, 1]. The share's path ends in a slash here, unlike in file_list and the picker.
  EXPECT_EQ(Ok(json{{"list",
                     {Dir("vol1", "/"), Dir("vol2", "/"), Dir("vol02", "/"), Dir("team", "vol01/team/")}}}),
            Bob("GET", "/p/api/v1/server/pools"));
  // 10 GB, 4 used, 3 free: 3 GB; the failed lookup on vol2: 0, its flags kept.
  EXPECT_EQ(Ok(json{{"list",
                     {{{"name", "vol1"}, {"path", "/vol1/1001"}, {"writeable", true}, {"readable", true},
                       {"availableSpace", 3 * kGB}},
                      {{"name", "vol2"}, {"path", "/vol2/1001"}, {"writeable", false}, {"readable", true},
                       {"availableSpace", 0}}}}}),
            Bob("GET", "/p/api/v2/server/pools"));
  // Ties the 0 for vol2 to the failed quota lookup. The log is waited for because its line may
  // land after the answer.
  EXPECT_TRUE(p_->WaitForErrorLog("GetUserQuota volDir:/vol2/1001 failed:"));

  json picker = Bob("GET", "/p/api/v1/server/folder_manage");
  // Of bob's three favourites, notes.txt with dir 0 is dropped, photos without a dir value counts
  // as a folder, and odd with dir 2 stays but with isDir false.
  EXPECT_EQ(json::array({Dir("photos", "/vol1/1001/photos"), Dir("odd", "/vol1/1001/odd", false)}),
            picker["data"]["myFavorites"])
      << picker;
  // The access rule denying bob write on /vol2/1001 shows up as vol2's writeable flag being false.
  EXPECT_EQ(json::array({Dir("vol1", "/", true, true, true), Dir("vol2", "/", true, false, true)}),
            picker["data"]["myFile"]);
  EXPECT_EQ(json::array({Dir("team", "/vol01/team")}), picker["data"]["otherShared"]);
  EXPECT_EQ(json::array({Dir("usb1", "/vol00/usb1")}), picker["data"]["removables"]);
  // With no outside mounts the field must be an empty array; null would not compare equal.
  EXPECT_EQ(json::array(), picker["data"]["outsideMount"]);
}

TEST_F(ServerProcess, UsersGroupsAndSystemFacts) {
  // The repeated id 5 yields one entry, so three ids give two users.
  EXPECT_EQ(Ok(json{{"list", {{{"id", 5}, {"name", "five"}}, {{"id", 7}, {"name", "seven"}}}}}),
            Bob("POST", "/p/api/v1/server/sys_users", R"({"ids":[5,5,7]})"));
  json users = Bob("GET", "/p/api/v1/server/users_all");
  EXPECT_EQ(4u, users["data"]["list"].size()) << users;
  // Bob, who is asking, comes first, although the platform lists alice before him.
  EXPECT_EQ(1001, users["data"]["list"][0]["id"]);
  json groups = Bob("GET", "/p/api/v1/server/user_group_all");
  ASSERT_EQ(1u, groups["data"]["list"].size()) << groups;
  EXPECT_EQ(4u, groups["data"]["list"][0]["users"].size());
  // Kolkata is 5 h 30 min ahead of UTC with no summer time: 5 * 3600 + 30 * 60 = 19800 seconds all
  // year.
  EXPECT_EQ(Ok(json{{"thumbnailUrlPrefix", "/p/api/v1/stream/"}, {"timeZoneOffset", 19800}}),
            Bob("GET", "/p/api/v1/server/sys_info"));
}

TEST_F(ServerProcess, BadBodiesAndAFailingPlatformGiveErrorAnswers) {
  // A missing field, unparsable JSON and an empty id list all end in this same answer, on
  // sys_users as well.
  const json empty = Err(400, "path can not be empty.");
  EXPECT_EQ(empty, Call("POST", "/p/api/v1/server/file_list", R"({"isAll":true})"));
  EXPECT_EQ(empty, Call("POST", "/p/api/v1/server/file_list", "{not json"));
  EXPECT_EQ(empty, Call("POST", "/p/api/v1/server/sys_users", R"({"ids":[]})"));
  EXPECT_EQ(empty, Call("POST", "/p/api/v1/server/sys_users", "{}"));

  const json busy = Err(1001, "System busy, please retry later.");
  const std::pair<const char*, const char*> failing[] = {{"com.vesk.sysinfo", "getVolsList"},
                                                         {"com.vesk.filestor", "getFileList"},
                                                         {"com.vesk.filestor", "getOthersShare"},
                                                         {"com.vesk.usersrv", "getUserList"},
                                                         {"com.vesk.usersrv", "getUserName"}};
  // Each string is pasted after "action: " in a fault entry, which is how the first one can bring
  // its errno key along.
  for (const char* action : {"fail, errno: 5", "garbage", "close"}) {
    SCOPED_TRACE(action);
    std::string faults;
    for (const auto& [service, method] : failing) {
      faults += std::string("  - {service: ") + service + ", method: " + method + ", action: " + action + "}\n";
    }
    // Reload changes the simulator under the running service. Platform starts from the base text
    // each time, so faults do not pile up from round to round.
    p_->Sim()->Reload(Platform(faults));
    EXPECT_EQ(busy, Call("GET", "/p/api/v1/server/pools"));
    EXPECT_EQ(busy, Call("GET", "/p/api/v2/server/pools"));
    EXPECT_EQ(busy, Call("GET", "/p/api/v1/server/folder_manage"));
    // The folder exists, yet a failed listing is answered like a missing one, not as busy.
    EXPECT_EQ(Err(4006, "文件夹不存在"), Call("POST", "/p/api/v1/server/file_list", R"({"path":"/vol1/1000"})"));
    EXPECT_EQ(busy, Call("POST", "/p/api/v1/server/sys_users", R"({"ids":[5]})"));
    EXPECT_EQ(Err(500, "system busy"), Call("GET", "/p/api/v1/server/users_all"));
    EXPECT_EQ(Err(500, "system busy"), Call("GET", "/p/api/v1/server/user_group_all"));
    // Stops at the first round that ends the process, as later requests would have nobody to
    // answer them.
    ASSERT_TRUE(p_->Running());
  }
  p_->Sim()->Reload(Platform());
  EXPECT_EQ(0, Call("GET", "/p/api/v1/server/pools")["code"]) << "the process is up and answers again";
  EXPECT_TRUE(p_->WaitForErrorLog("GetFolderList failed:"));
  EXPECT_TRUE(p_->WaitForErrorLog("GetPoolsV2 failed:"));
  EXPECT_TRUE(p_->WaitForErrorLog("get user list err: "));
}

}  // namespace
}  // namespace itest::server_process_test
