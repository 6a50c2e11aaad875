// The broker and the services that answer from the configuration alone.
#include <sys/stat.h>

#include "sim/bus_sim_fixture.h"

namespace simtest {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Talks to a running simulator over its sockets and checks the answers against the YAML
// configuration handed to StartSim. The broker and the JSON services are asked through Call, which
// returns the reply as json; com.vesk.main gets binary packets through a Conn instead. Files and
// folders a test depends on are written before StartSim, and the log is read once the replies are
// in. The order of this list matters: the broker's reply is compared with it by position, and the
// first test relies on com.vesk.resmon being last.
const std::vector<std::string> kAllServices = {"com.vesk.main",     "com.vesk.sysinfo",  "com.vesk.usersrv",
                                               "com.vesk.filestor", "com.vesk.mountmgr", "com.vesk.imagesrv",
                                               "com.vesk.resmon"};

TEST_F(BusSimTest, BrokerReportsKnownServicesInAskedOrder) {
  // A plain file sits where the socket of com.vesk.sysinfo must go, so it has to be written before
  // the start. The S_ISSOCK check in the loop fails for this id if the file is still there.
  WriteFile(SocketOf("com.vesk.sysinfo"), "left over from a crash");
  StartSim(BusSim::Config());
  // com.vesk.resmon is asked first though it stands last in kAllServices, so a reply in list order
  // would fail. The unknown com.vesk.nosuch is left out of the reply without turning it into an
  // error.
  std::vector<std::string> asked = {"com.vesk.resmon", "com.vesk.nosuch"};
  asked.insert(asked.end(), kAllServices.begin(), kAllServices.end() - 1);
  ordered_json params = {{"pid", 4242}, {"services", asked}};
  json reply = Call(kBroker, "apply", params);
  ASSERT_EQ("succ", reply.value("result", "")) << reply;

  const json& list = reply["data"];
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(7u, list.size()) << list;
  std::vector<std::string> expected_order = {"com.vesk.resmon"};
  expected_order.insert(expected_order.end(), kAllServices.begin(), kAllServices.end() - 1);
  for (size_t i = 0; i < list.size(); ++i) {
    const json& entry = list[i];
    std::string id = expected_order[i];
    EXPECT_EQ(id, entry.value("id", ""));
    EXPECT_EQ(SocketOf(id), entry.value("uds", ""));
    // Type 1 announces the binary protocol, 0 the JSON one. The default of -1 matches neither, so
    // a missing type fails too.
    EXPECT_EQ(id == "com.vesk.main" ? 1 : 0, entry.value("type", -1)) << id;
    EXPECT_FALSE(entry.value("name", "").empty()) << id;
    EXPECT_EQ("", entry.value("ip", "x"));
    EXPECT_EQ("", entry.value("token", "x"));
    struct stat st;
    EXPECT_TRUE(stat(SocketOf(id).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) << "no socket for " << id;
  }
  // The request is logged as sent, byte for byte.
  EXPECT_NE(std::string::npos, sim_->Log().find("call com.vesk.rpcbroker apply {\"data\":{\"req\":"
                                                   "\"com.vesk.rpcbroker.apply\",\"reqid\":\""));
  EXPECT_NE(std::string::npos, sim_->Log().find(R"("pid":4242,"services":["com.vesk.resmon","com.vesk.nosuch")"));
}

TEST_F(BusSimTest, BrokerApplyHonoursLimitDenyAndAppKey) {
  const std::string key = BusSim::kAppKey;
  struct Case {
    const char* name;
    std::string yaml;
    std::string app_key;  // sent in the packet
    bool succ;
    size_t reported;
  };
  // The limit counts from the front of the asked list: with 6, com.vesk.resmon as the seventh is
  // dropped. A limit of 0 gives a successful reply with an empty list, not an unlimited one. The
  // last case passes bare YAML instead of going through Config(), so no key is configured and the
  // empty one is accepted.
  const Case cases[] = {
      {"limit 6 of 7", BusSim::Config("report_limit: 6\n"), key, true, 6},
      {"limit 0", BusSim::Config("report_limit: 0\n"), key, true, 0},
      {"deny", BusSim::Config("deny: true\n"), key, false, 0},
      {"wrong app key", BusSim::Config(), "0b7e4c2a-5d1f-4e3a-9c8b-7a6d5e4f3c2c", false, 0},
      {"no app key", BusSim::Config(), "", false, 0},
      {"right app key", BusSim::Config(), key, true, 7},
      {"none configured: any key", "report_limit: 6\n", "", true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSim(c.yaml);
    json reply = Call(kBroker, "apply", {{"pid", 1}, {"services", kAllServices}}, c.app_key);
    if (c.succ) {
      ASSERT_EQ("succ", reply.value("result", "")) << reply;
      ASSERT_EQ(c.reported, reply["data"].size());
      for (size_t i = 0; i < c.reported; ++i) EXPECT_EQ(kAllServices[i], reply["data"][i].value("id", ""));
    } else {
      // A refusal by deny and one for a bad or missing key look the same to the caller: errno 1,
      // "denied" and no data field at all.
      EXPECT_EQ("fail", reply.value("result", "")) << reply;
      EXPECT_EQ(1, reply.value("errno", 0));
      EXPECT_EQ("denied", reply.value("errmsg", ""));
      EXPECT_FALSE(reply.contains("data"));
    }
    StopSim();
  }
}

TEST_F(BusSimTest, JsonServicesAnswerFromTheConfig) {
  StartSim(BusSim::Config("machine_id: \"abc123\"\nreserved_partition: \"\"\n"));
  struct Case {
    const char* service;
    const char* method;
    ordered_json params;
    int64_t err_no;  // 0: success with `data`
    json data;
  };
  // isAdmin and noLogin are the numbers 0 and 1, which json does not compare equal to false and
  // true. An account with noLogin 1, such as carol, is still listed.
  const json alice_info = {{"uid", 1000}, {"name", "alice"}, {"isAdmin", 1}, {"noLogin", 0}};
  const json bob_info = {{"uid", 1001}, {"name", "bob"}, {"isAdmin", 0}, {"noLogin", 0}};
  const json carol_info = {{"uid", 1002}, {"name", "carol"}, {"isAdmin", 0}, {"noLogin", 1}};
  // 10002 answers a method the service does not have, 10003 a parameter that is missing or of the
  // wrong type (uid "1001" as text), 131073 an unknown uid and 131074 an unknown gid. getUserInfo
  // joins both lists: uid 1001 and name carol give two users. Two empty lists mean everybody, yet
  // lists that match nobody give an empty result.
  const Case cases[] = {
      {"com.vesk.sysinfo", "getMachineId", {}, 0, {{"machineId", "abc123"}}},
      {"com.vesk.sysinfo", "getVolsList", {}, 0, {{"vols", {1, 2}}, {"count", 2}}},
      {"com.vesk.sysinfo", "getReservedPartition", {}, 100060001, nullptr},
      {"com.vesk.sysinfo", "reboot", {}, 10002, nullptr},
      {"com.vesk.usersrv", "getUserName", {{"uid", 1001}}, 0, {{"user", "bob"}}},
      {"com.vesk.usersrv", "getUserName", {{"uid", 4242}}, 131073, nullptr},
      {"com.vesk.usersrv", "getUserName", {{"uid", "1001"}}, 10003, nullptr},
      {"com.vesk.usersrv", "getUserName", {}, 10003, nullptr},
      {"com.vesk.usersrv", "getUserGroupId", {{"uid", 1000}}, 0, {{"gid", {100, 1000}}}},
      {"com.vesk.usersrv", "getUserGroupId", {{"uid", 7}}, 131073, nullptr},
      {"com.vesk.usersrv", "getGroupName", {{"gid", 1000}}, 0, {{"group", "alice"}}},
      {"com.vesk.usersrv", "getGroupName", {{"gid", 55}}, 131074, nullptr},
      {"com.vesk.usersrv",
       "getUserList",
       {},
       0,
       {{"userList", {{{"uid", 1000}, {"name", "alice"}}, {{"uid", 1001}, {"name", "bob"}}, {{"uid", 1002}, {"name", "carol"}}}}}},
      {"com.vesk.usersrv", "getUserInfo", {{"uidList", json::array({1001})}, {"nameList", json::array({"carol"})}}, 0,
       {{"userList", {bob_info, carol_info}}}},
      {"com.vesk.usersrv", "getUserInfo", {{"uidList", json::array()}, {"nameList", json::array()}}, 0,
       {{"userList", {alice_info, bob_info, carol_info}}}},
      {"com.vesk.usersrv", "getUserInfo", {{"uidList", json::array({4242})}, {"nameList", json::array({"nobody"})}}, 0,
       {{"userList", json::array()}}},
      {"com.vesk.resmon",
       "cpu",
       {},
       0,
       {{"cpu",
         {{"name", "Sim CPU"},
          {"num", 1},
          {"core", 4},
          {"thread", 8},
          {"temp", json::array({45, 47})},
          {"busy", {{"all", 3}, {"user", 2}, {"system", 1}, {"iowait", 0}, {"other", 0}}},
          {"loadavg", {{"avg1min", 0.5}, {"avg5min", 0.25}, {"avg15min", 0.125}}}}}}},
      {"com.vesk.mountmgr", "mount", {{"path", "/x"}}, 10002, nullptr},
      {"com.vesk.filestor", "getRemovables", {{"uid", 1001}}, 0,
       json::array({{{"name", "usb1"}, {"path", "/vol00/usb1"}, {"frsize", 1000}, {"fssize", 4000}}})},
      {"com.vesk.filestor", "getOthersShare", {{"uid", 1000}}, 0, json::array()},
      {"com.vesk.filestor", "getMyFavorites", {{"uid", 1001}}, 0, json::array()},
      {"com.vesk.filestor", "rename", {}, 10002, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "." + c.method + " " + c.params.dump());
    json reply = Call(c.service, c.method, c.params);
    if (c.err_no == 0) {
      EXPECT_EQ("succ", reply.value("result", "")) << reply;
      EXPECT_FALSE(reply.contains("errno"));
      EXPECT_EQ(c.data, reply["data"]);
    } else {
      EXPECT_EQ("fail", reply.value("result", "")) << reply;
      EXPECT_EQ(c.err_no, reply.value("errno", int64_t{0}));
      EXPECT_FALSE(reply.value("errmsg", "").empty());
    }
  }
}

TEST_F(BusSimTest, UserInfoListsAreCheckedEachForItsOwnKind) {
  StartSim(BusSim::Config());
  const json bob_info = {{"uid", 1001}, {"name", "bob"}, {"isAdmin", 0}, {"noLogin", 0}};
  struct Case {
    ordered_json params;
    std::string errmsg;  // empty: success with bob alone
  };
  // A list that is null or absent counts as empty. One bad entry or a list of the wrong type fails
  // the whole request: the valid uid 1001 is not answered when nameList is plain text.
  const Case cases[] = {
      {{{"uidList", json::array({1001})}, {"nameList", nullptr}}, ""},
      {{{"nameList", json::array({"bob"})}}, ""},
      {{{"uidList", json::array({"1001"})}}, "malformed request: bad entry in \"uidList\""},
      {{{"uidList", json::array({-1})}}, "malformed request: bad entry in \"uidList\""},
      {{{"nameList", json::array({1001})}}, "malformed request: bad entry in \"nameList\""},
      {{{"uidList", json::array({1001})}, {"nameList", "bob"}}, "malformed request: \"nameList\" must be a list"},
      {{{"uidList", 1001}}, "malformed request: \"uidList\" must be a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    json reply = Call("com.vesk.usersrv", "getUserInfo", c.params);
    if (c.errmsg.empty()) {
      EXPECT_EQ("succ", reply.value("result", "")) << reply;
      EXPECT_EQ(json({{"userList", {bob_info}}}), reply["data"]);
    } else {
      EXPECT_EQ(10003, reply.value("errno", int64_t{0})) << reply;
      EXPECT_EQ(c.errmsg, reply.value("errmsg", ""));
    }
  }
}

TEST_F(BusSimTest, SharesAndFavouritesCarryTheFoldersTimes) {
  // Both files are written before the stat calls, because a later entry in a folder would change
  // its st_mtime and break the comparison with mtim.
  WriteFile("/vol1/1000/team/x.jpg", "x");
  WriteFile("/vol1/1000/photos/y.jpg", "y");
  StartSim(BusSim::Config());
  struct stat team, photos;
  ASSERT_EQ(0, stat("/vol1/1000/team", &team));
  ASSERT_EQ(0, stat("/vol1/1000/photos", &photos));

  // uid 1001 asks and gets a folder owned by 1000, so the uid and uname checked below are the
  // owner's, not the caller's.
  json shares = Call("com.vesk.filestor", "getOthersShare", {{"uid", 1001}});
  ASSERT_EQ("succ", shares.value("result", "")) << shares;
  ASSERT_EQ(1u, shares["data"].size());
  const json& share = shares["data"][0];
  EXPECT_EQ("team", share.value("name", ""));
  EXPECT_EQ(1000, share.value("uid", 0));
  EXPECT_EQ("alice", share.value("uname", ""));
  // A share's path is the volume in two digits and the share name, without the owner's directory:
  // /vol1/1000/team becomes vol01/team.
  EXPECT_EQ("vol01/team", share.value("path", ""));
  EXPECT_EQ(team.st_mtime, share.value("mtim", int64_t{0}));
  EXPECT_GT(share.value("btim", int64_t{0}), 0);

  json favs = Call("com.vesk.filestor", "getMyFavorites", {{"uid", 1000}});
  ASSERT_EQ("succ", favs.value("result", "")) << favs;
  ASSERT_EQ(1u, favs["data"].size());
  const json& fav = favs["data"][0];
  EXPECT_EQ("photos", fav.value("name", ""));
  EXPECT_EQ("vol1/1000/photos", fav.value("path", "")) << "reported without the leading \"/\", as shares are";
  EXPECT_EQ(1, fav.value("volume", 0));
  EXPECT_EQ(1, fav.value("dir", 0));
  EXPECT_EQ(photos.st_mtime, fav.value("mtim", int64_t{0}));
}

// Command payloads, byte by byte, and the replies the byte tables give.
TEST_F(BusSimTest, SystemServiceCommands) {
  StartSim(BusSim::Config());
  // uid in 4 bytes, admin in 8, then the name up to the end of the packet without length or
  // terminator: alice takes 4 + 8 + 5 = 17 bytes.
  auto token_reply = [](uint32_t uid, uint64_t admin, const std::string& name) {
    std::string p;
    PutLe(&p, uid, 4);
    PutLe(&p, admin, 8);
    return p + name;
  };
  auto errno_reply = [](int32_t e) {
    std::string p;
    PutLe(&p, static_cast<uint32_t>(e), 4);
    return p;
  };
  std::string notify;
  PutLe(&notify, 1000, 4);
  PutLe(&notify, 2, 4);
  PutLe(&notify, 1, 4);
  // The length is given because the text holds zero bytes and would otherwise end at the first. 8
  // spaces, hello and photos, each with its terminator, are 9 + 6 + 7 = 22 bytes; with the three
  // numbers before them the payload has 34, the length expected in the log.
  notify += std::string("        \0hello\0photos\0", 22);
  struct Case {
    const char* name;
    uint32_t command;
    std::string payload;
    std::string reply;
  };
  // An unknown token is answered, not refused: uid 0xFFFFFFFF, admin 0 and no name. The same goes
  // for an empty token and for one cut short, so a token has to match whole. The JSON texts of
  // checkUpload carry a closing zero byte in both directions, hence 11 and 18.
  const Case cases[] = {
      {"tokenQuery admin", 2, BusSim::kAliceTokenBytes, token_reply(1000, 1, "alice")},
      {"tokenQuery user", 2, BusSim::kBobTokenBytes, token_reply(1001, 0, "bob")},
      {"tokenQuery unknown", 2, "mallory-token", token_reply(0xFFFFFFFF, 0, "")},
      {"tokenQuery prefix of a token", 2, "alice-toke", token_reply(0xFFFFFFFF, 0, "")},
      {"tokenQuery empty", 2, "", token_reply(0xFFFFFFFF, 0, "")},
      {"refreshToken known", 48, BusSim::kBobTokenBytes, errno_reply(0)},
      {"refreshToken unknown", 48, "nope", errno_reply(1)},
      {"sendNotify", 512, notify, errno_reply(0)},
      {"checkUpload", 0x100000, std::string("{\"size\":1}\0", 11), std::string("{\"result\":\"succ\"}\0", 18)},
  };
  Conn conn(SocketOf("com.vesk.main"));
  ASSERT_TRUE(conn.ok());
  uint64_t session = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number goes in the upper half and the command in the lower: the first case sends
    // 0x1000000002. Command 2 comes five times, and the changing upper half keeps its replies
    // apart.
    uint64_t serial = (session++ << 32) | c.command;
    ASSERT_TRUE(conn.Send(MainPacket(c.command, serial, c.payload)));
    std::optional<MainReply> reply = conn.ReadMainReply();
    ASSERT_TRUE(reply.has_value());
    // The packet length counts 12 bytes on top of the payload, so a 4-byte errno reply has 16.
    EXPECT_EQ(12 + c.reply.size(), reply->packet_length);
    EXPECT_EQ(serial, reply->serial);
    EXPECT_EQ(c.reply, reply->payload);
  }
  std::string log = sim_->Log();
  EXPECT_NE(std::string::npos, log.find("call com.vesk.main tokenQuery len=15\n"));
  EXPECT_NE(std::string::npos, log.find("call com.vesk.main sendNotify len=34\n"));
  EXPECT_NE(std::string::npos, log.find("call com.vesk.main checkUpload len=11\n"));
  // Tokens are secrets: never in the log, neither raw nor encoded.
  for (const char* secret :
       {BusSim::kAliceTokenBytes, BusSim::kBobTokenBytes, BusSim::kAliceToken, BusSim::kBobToken}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  }
}

}  // namespace
}  // namespace simtest
