// Bad input from a client: an error reply or a closed connection, never a
// dead simulator.
#include <random>

#include "sim/bus_sim_fixture.h"

namespace simtest {
namespace {

using nlohmann::json;

TEST_F(BusSimTest, MalformedRequestDataGetsAnErrorReplyOnAWorkingConnection) {
  StartSim(BusSim::Config());
  struct Case {
    const char* name;
    std::string data;
    int64_t err_no;
    std::string reqid;  // echoed when the request had one
  };
  // Unreadable requests and bad parameters give 10003, an unknown service or method 10002. The
  // reqid comes back only if it could be read from inside "data": r1 stands outside it, and the
  // invalid UTF-8 in the last row spoils the whole text, so r7 is lost.
  const Case cases[] = {
      {"not JSON", "hello", 10003, ""},
      {"empty", "", 10003, ""},
      {"cut off", R"({"data":{"req":"com.vesk.usersrv.getUserList")", 10003, ""},
      {"no envelope", R"({"req":"com.vesk.usersrv.getUserList","reqid":"r1"})", 10003, ""},
      {"no req", R"({"data":{"reqid":"r2"}})", 10003, "r2"},
      {"req not text", R"({"data":{"req":5,"reqid":"r3"}})", 10003, "r3"},
      {"other service", R"({"data":{"req":"com.vesk.sysinfo.getMachineId","reqid":"r4"}})", 10002, "r4"},
      {"unknown method", R"({"data":{"req":"com.vesk.usersrv.dropAll","reqid":"r5"}})", 10002, "r5"},
      {"bad parameter", R"({"data":{"req":"com.vesk.usersrv.getGroupName","reqid":"r6","gid":[1]}})", 10003, "r6"},
      {"bad bytes", std::string("{\"data\":{\"req\":\"\xff\xfe\",\"reqid\":\"r7\"}}"), 10003, ""},
  };
  // One connection serves all the cases, so each reply also shows that the bad request before it
  // did no harm.
  Conn conn(SocketOf("com.vesk.usersrv"));
  ASSERT_TRUE(conn.ok());
  // A new number for each request, so a late or repeated reply to an earlier case cannot be taken
  // for the current one.
  uint64_t session = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.Send(JsonPacket(session, c.data)));
    json reply = CheckedReply(conn.ReadJsonReply(), session, c.reqid);
    EXPECT_EQ("fail", reply.value("result", "")) << reply;
    EXPECT_EQ(c.err_no, reply.value("errno", int64_t{0})) << reply;
    ++session;
  }
  // A proper request at the end on the same connection still gets real data.
  ASSERT_TRUE(conn.Send(JsonPacket(session, RequestText("com.vesk.usersrv", "getUserName", "0123456789abcdef", {{"uid", 1001}}))));
  json good = CheckedReply(conn.ReadJsonReply(), session, "0123456789abcdef");
  EXPECT_EQ("bob", good["data"].value("user", "")) << good;
}

TEST_F(BusSimTest, BrokenFramingClosesOnlyThatConnection) {
  StartSim(BusSim::Config());
  // Opened first, used last: it must survive everything the others get.
  Conn bystander(SocketOf("com.vesk.sysinfo"));
  ASSERT_TRUE(bystander.ok());

  // A valid packet in all but its first byte, so only the magic can be the reason for closing.
  std::string bad_magic = JsonPacket(1, RequestText("com.vesk.sysinfo", "getMachineId", "0000000000000001", {}));
  bad_magic[0] = 'X';
  // Only the 30-byte header is sent, with no data behind it. The connection must close on the
  // announced length alone, not after waiting for the data.
  std::string too_long;  // announces 4 GiB of data
  too_long = "CPRV";
  PutLe(&too_long, 1, 2);
  PutLe(&too_long, 1, 8);
  PutLe(&too_long, 0, 2);
  PutLe(&too_long, 0, 2);
  PutLe(&too_long, 0xFFFFFFFF, 4);
  PutLe(&too_long, 0, 4);
  PutLe(&too_long, 0, 4);
  std::string extra_too_long = JsonPacket(1, "{}");
  // The last four header bytes, 26 to 29, are the little-endian length of the extra data. Setting
  // the lowest to 01 and the highest to 10 gives 0x10000001.
  extra_too_long[26] = '\x01';
  extra_too_long[29] = '\x10';  // extra data of 256 MiB + 1
  // System packets have another header: 4 + 4 + 8 = 16 bytes, beginning with the length. A length
  // of 3 is less than the header itself.
  std::string main_short;
  PutLe(&main_short, 3, 4);
  PutLe(&main_short, 2, 4);
  PutLe(&main_short, 7, 8);
  std::string main_long = MainPacket(2, 7, "");
  // Byte 3 is the highest of the little-endian length, so this announces at least 0x7f000000
  // bytes, close to 2 GiB.
  main_long[3] = '\x7f';
  // The seed is fixed and the standard defines the output of mt19937, so a failure can be repeated
  // with the same bytes.
  std::mt19937 random(20240531);
  std::string noise(4096, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());
  noise[0] = 'Z';  // not "CPRV", and a system-service length far over the cap
  noise[3] = '\x7f';

  struct Case {
    const char* name;
    const char* service;
    std::string bytes;
  };
  const Case cases[] = {
      {"bad magic", "com.vesk.sysinfo", bad_magic},
      {"data over the cap", "com.vesk.sysinfo", too_long},
      {"extra data over the cap", kBroker, extra_too_long},
      {"noise", "com.vesk.filestor", noise},
      {"system packet shorter than its header", "com.vesk.main", main_short},
      {"system packet over the cap", "com.vesk.main", main_long},
      {"system noise", "com.vesk.main", noise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(SocketOf(c.service));
    ASSERT_TRUE(conn.ok());
    // The result of Send is left unchecked because the simulator may close while bytes are still
    // being written. What counts is that it closes.
    conn.Send(c.bytes);
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  {
    SCOPED_TRACE("half a packet, then gone");
    Conn conn(SocketOf("com.vesk.usersrv"));
    std::string packet = JsonPacket(9, RequestText("com.vesk.usersrv", "getUserList", "0000000000000009", {}));
    // The connection goes out of scope with half a packet sent, which leaves the simulator with a
    // request that will never be complete.
    ASSERT_TRUE(conn.Send(packet.substr(0, packet.size() / 2)));
  }

  ASSERT_TRUE(bystander.Send(JsonPacket(77, RequestText("com.vesk.sysinfo", "getMachineId", "0000000000000077", {}))));
  json reply = CheckedReply(bystander.ReadJsonReply(), 77, "0000000000000077");
  EXPECT_EQ("succ", reply.value("result", "")) << reply;
  // A new connection to the system service must still work as well. The payload of its reply
  // begins with the user id as four little-endian bytes.
  Conn main(SocketOf("com.vesk.main"));
  ASSERT_TRUE(main.Send(MainPacket(2, 0x900000002, BusSim::kBobTokenBytes)));
  std::optional<MainReply> token = main.ReadMainReply();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(1001u, GetLe(token->payload, 0, 4));
}

TEST(BusSimStartTest, ConfigErrorsExitWithTwo) {
  struct Case {
    const char* name;
    std::optional<std::string> yaml;  // nullopt: no file at all
    std::vector<std::string> args;    // empty: --config <file>
  };
  // The rows cover text that is not YAML, keys that are unknown, repeated or missing, values of
  // the wrong type, relative paths, an absent file and a wrong command line.
  const Case cases[] = {
      {"not YAML", "users: [unclosed\n", {}},
      {"unknown key", "machine_idd: x\n", {}},
      {"key twice", "volumes: [1]\nvolumes: [2]\n", {}},
      {"unknown fault action", "faults:\n  - {service: com.vesk.sysinfo, method: getMachineId, action: explode}\n", {}},
      {"delay without delay_ms", "faults:\n  - {service: com.vesk.sysinfo, method: getMachineId, action: delay}\n", {}},
      {"token not Base64", "users:\n  - {uid: 1, name: a, tokens: [\"not base64!\"]}\n", {}},
      {"user without uid", "users:\n  - {name: a}\n", {}},
      {"uid not a number", "users:\n  - {uid: abc, name: a}\n", {}},
      {"relative share dir", "shares:\n  - {name: s, path: vol01/s, dir: vol1/s, owner: 1}\n", {}},
      {"quota without max", "quota: {\"1000\": {used: 5}}\n", {}},
      {"unknown quota key", "quota: {\"1000\": {max: 5, spare: 1}}\n", {}},
      {"quota free not a number", "quota: {\"1000\": {max: 5, free: x}}\n", {}},
      {"relative favourite path", "favorites: {\"1000\": [{name: a, path: vol1/a}]}\n", {}},
      {"favourite dir not a number", "favorites: {\"1000\": [{name: a, path: /vol1/a, dir: yes}]}\n", {}},
      {"missing file", std::nullopt, {}},
      {"no arguments", "", {"--bogus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusSim sim;
    // Without YAML no file is written, yet --config still names its path, which makes the missing
    // file case.
    if (c.yaml) sim.WriteConfig(*c.yaml);
    sim.Spawn(c.args.empty() ? std::vector<std::string>{"--config", sim.ConfigPath()} : c.args);
    std::optional<testproc::ExitStatus> status = sim.Process().WaitExit();
    ASSERT_TRUE(status.has_value()) << "still running";
    // Tells an exit of its own from death by a signal, so a crash on bad input does not count as a
    // refusal.
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(2, status->code);
    EXPECT_FALSE(sim.Process().Stderr().empty());
    // The refusal has to come before the simulator reports itself ready, so a test waiting for
    // that word never goes on with a bad configuration.
    EXPECT_EQ(std::string::npos, sim.Log().find("ready"));
  }
}

}  // namespace
}  // namespace simtest
