// Faults the configuration injects, and reloading it.
#include <signal.h>

#include "sim/bus_sim_fixture.h"

namespace simtest {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// `faults` is a run of YAML list items, each indented by two spaces and ending in a newline,
// because it is pasted below the "faults:" key.
std::string FaultConfig(const std::string& faults) { return BusSim::Config("faults:\n" + faults); }

// Both requests are on the wire before any reply is read. The delayed one has session 1, so the
// test passes only if session 2 comes back first; CheckedReply matches session and reqid, which
// ties each reply to its request.
TEST_F(BusSimTest, DelayLetsALaterRequestOnTheSameConnectionAnswerFirst) {
  StartSim(FaultConfig("  - {service: com.vesk.sysinfo, method: getMachineId, action: delay, delay_ms: 200}\n"));
  Conn conn(SocketOf("com.vesk.sysinfo"));
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send(JsonPacket(1, RequestText("com.vesk.sysinfo", "getMachineId", "000000000000000a", {}))));
  ASSERT_TRUE(conn.Send(JsonPacket(2, RequestText("com.vesk.sysinfo", "getVolsList", "000000000000000b", {}))));
  json first = CheckedReply(conn.ReadJsonReply(), 2, "000000000000000b");
  EXPECT_EQ(2, first["data"].value("count", 0)) << first;
  json second = CheckedReply(conn.ReadJsonReply(), 1, "000000000000000a");
  EXPECT_EQ("9f3c0a7e5b2d4c1f8e6a0b3c5d7e9f10", second["data"].value("machineId", "")) << second;
}

TEST_F(BusSimTest, FailFaultAnswersItsErrorForItsTimes) {
  StartSim(FaultConfig(
      "  - {service: com.vesk.usersrv, method: getUserName, action: fail, errno: 131073, errmsg: \"no such user\", "
      "times: 2}\n"
      "  - {service: com.vesk.usersrv, method: getUserName, action: fail, errno: 77, errmsg: \"later\", times: 1}\n"));
  // The loop count has to equal the first fault's `times`. Calls 1 and 2 get 131073, call 3 gets
  // 77 and call 4 the normal answer. Each Call opens its own connection, so the uses are counted
  // across connections.
  for (int i = 0; i < 2; ++i) {
    json reply = Call("com.vesk.usersrv", "getUserName", {{"uid", 1000}});
    EXPECT_EQ("fail", reply.value("result", "")) << reply;
    EXPECT_EQ(131073, reply.value("errno", 0));
    EXPECT_EQ("no such user", reply.value("errmsg", ""));
  }
  // Used up, the first fault gives way to the next that matches, then to
  // the normal answer.
  EXPECT_EQ(77, Call("com.vesk.usersrv", "getUserName", {{"uid", 1000}}).value("errno", 0));
  json normal = Call("com.vesk.usersrv", "getUserName", {{"uid", 1000}});
  EXPECT_EQ("succ", normal.value("result", "")) << normal;
  EXPECT_EQ("alice", normal["data"].value("user", ""));
  // Other methods of the service are untouched.
  EXPECT_EQ("succ", Call("com.vesk.usersrv", "getGroupName", {{"gid", 100}}).value("result", ""));
}

// Each block opens its own connection because the fault under test may ruin the stream for
// anything sent after it. The faults have no `times`, and each names a different method.
TEST_F(BusSimTest, ConnectionFaultsBreakTheReplyAsConfigured) {
  StartSim(FaultConfig("  - {service: com.vesk.sysinfo, method: getMachineId, action: close}\n"
                       "  - {service: com.vesk.sysinfo, method: getVolsList, action: close_mid_reply}\n"
                       "  - {service: com.vesk.resmon, method: cpu, action: garbage}\n"));
  {
    SCOPED_TRACE("close");
    Conn conn(SocketOf("com.vesk.sysinfo"));
    ASSERT_TRUE(conn.Send(JsonPacket(1, RequestText("com.vesk.sysinfo", "getMachineId", "0000000000000001", {}))));
    // One byte of reply would already make this false: the connection must end before any of the
    // header is sent.
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  {
    SCOPED_TRACE("close_mid_reply");
    Conn conn(SocketOf("com.vesk.sysinfo"));
    ASSERT_TRUE(conn.Send(JsonPacket(2, RequestText("com.vesk.sysinfo", "getVolsList", "0000000000000002", {}))));
    std::optional<JsonReply> reply = conn.ReadJsonReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(2u, reply->session);
    // The header arrives whole and announces the full length, but the stream ends inside the data,
    // so some bytes arrive and fewer than announced.
    EXPECT_FALSE(reply->complete);
    EXPECT_GT(reply->data.size(), 0u);
    EXPECT_LT(reply->data.size(), reply->announced);
    // Checks that the part that arrived is the start of a real answer. The literal is 24
    // characters long and both sides are capped at that: with 5 bytes received 5 are compared,
    // with 100 received the first 24.
    EXPECT_EQ(0, std::string(R"({"data":{"result":"succ")").compare(0, reply->data.size(), reply->data, 0, 24));
  }
  {
    SCOPED_TRACE("garbage");
    Conn conn(SocketOf("com.vesk.resmon"));
    ASSERT_TRUE(conn.Send(JsonPacket(3, RequestText("com.vesk.resmon", "cpu", "0000000000000003", {}))));
    std::optional<JsonReply> reply = conn.ReadJsonReply();
    ASSERT_TRUE(reply.has_value());
    // The 30 bytes read as a header announce more data than ever follows, so a client trusting
    // that length would wait in vain.
    EXPECT_FALSE(reply->complete);
    EXPECT_GT(reply->announced, reply->data.size());
  }
  // The service itself is still there for other calls.
  EXPECT_EQ(100060001, Call("com.vesk.sysinfo", "getReservedPartition").value("errno", 0));
  EXPECT_EQ(10002, Call("com.vesk.resmon", "getNothing").value("errno", 0));
}

// This service uses the binary framing, so the test builds packets itself instead of using Call.
// The first four commands share one connection, which shows that failed and short replies leave it
// usable; the fifth closes it.
TEST_F(BusSimTest, SystemServiceFaults) {
  StartSim(FaultConfig("  - {service: com.vesk.main, method: tokenQuery, action: fail, errno: 5, times: 1}\n"
                       "  - {service: com.vesk.main, method: tokenQuery, action: short_reply, times: 1}\n"
                       "  - {service: com.vesk.main, method: refreshToken, action: fail, errno: 9}\n"
                       "  - {service: com.vesk.main, method: sendNotify, action: close}\n"
                       "  - {service: com.vesk.main, method: checkUpload, action: close_mid_reply}\n"));
  // Twelve bytes: ff ff ff ff, then eight zeros. The configured errno 5 does not show up in the
  // payload.
  std::string unknown;
  PutLe(&unknown, 0xFFFFFFFF, 4);
  PutLe(&unknown, 0, 8);
  Conn conn(SocketOf("com.vesk.main"));
  ASSERT_TRUE(conn.ok());

  // Each serial repeats the command in its low 32 bits and a running number above them:
  // 0x400000030 is the fourth request, command 48 (0x30).
  ASSERT_TRUE(conn.Send(MainPacket(2, 0x100000002, BusSim::kAliceTokenBytes)));
  std::optional<MainReply> failed = conn.ReadMainReply();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(unknown, failed->payload) << "a failed token query reports the unknown uid";

  // The same query again: the first fault's single use is spent, so the short_reply entry now
  // matches.
  ASSERT_TRUE(conn.Send(MainPacket(2, 0x200000002, BusSim::kAliceTokenBytes)));
  std::optional<MainReply> shorter = conn.ReadMainReply();
  ASSERT_TRUE(shorter.has_value());
  EXPECT_TRUE(shorter->complete);
  EXPECT_EQ(0x200000002u, shorter->serial);
  // The packet is well framed, with a length that agrees with what arrived, yet its payload is
  // below the 12 bytes of a full token answer. Only a check of the payload size can notice it.
  EXPECT_LT(shorter->payload.size(), 12u);
  EXPECT_EQ(12 + shorter->payload.size(), shorter->packet_length);

  ASSERT_TRUE(conn.Send(MainPacket(2, 0x300000002, BusSim::kAliceTokenBytes)));
  std::optional<MainReply> normal = conn.ReadMainReply();
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(1000u, GetLe(normal->payload, 0, 4)) << "both token faults are used up";

  ASSERT_TRUE(conn.Send(MainPacket(48, 0x400000030, BusSim::kAliceTokenBytes)));
  std::optional<MainReply> refresh = conn.ReadMainReply();
  ASSERT_TRUE(refresh.has_value());
  // Here the errno is the whole payload, 9 as four little-endian bytes. The explicit length is
  // needed because the literal contains zero bytes.
  EXPECT_EQ(std::string("\x09\x00\x00\x00", 4), refresh->payload);

  // The explicit 6 keeps the embedded zeros; without it the string would end after "t".
  ASSERT_TRUE(conn.Send(MainPacket(512, 0x500000200, std::string(12, '\0') + std::string("t\0c\0f\0", 6))));
  EXPECT_TRUE(conn.ClosedByPeer());

  // The old connection was closed by the fault above, so the last case needs a new one.
  Conn again(SocketOf("com.vesk.main"));
  ASSERT_TRUE(again.Send(MainPacket(0x100000, 0x600100000, std::string("{}\0", 3))));
  std::optional<MainReply> cut = again.ReadMainReply();
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(cut->complete);
  // The length field still promises 18 payload bytes after the 12-byte header, although fewer
  // arrive.
  EXPECT_EQ(12u + 18u, cut->packet_length);
}

TEST_F(BusSimTest, SighupReloadsTheConfigAndKeepsItWhenTheNewOneIsBroken) {
  // With `times: 1` a pair of calls gives failure, then success. Seeing that pair again after the
  // reload shows that the count was reset.
  const std::string fault = "faults:\n  - {service: com.vesk.sysinfo, method: getVolsList, action: fail, errno: 3, times: 1}\n";
  StartSim(BusSim::Config("machine_id: \"first\"\n" + fault));
  EXPECT_EQ(3, Call("com.vesk.sysinfo", "getVolsList").value("errno", 0));
  EXPECT_EQ("succ", Call("com.vesk.sysinfo", "getVolsList").value("result", ""));

  ASSERT_NO_THROW(sim_->Reload(BusSim::Config("machine_id: \"second\"\nreserved_partition: /vol1/reserved.img\n" + fault)));
  EXPECT_EQ("second", Call("com.vesk.sysinfo", "getMachineId")["data"].value("machineId", ""));
  // A reload counts the faults' uses afresh.
  EXPECT_EQ(3, Call("com.vesk.sysinfo", "getVolsList").value("errno", 0));
  EXPECT_EQ("succ", Call("com.vesk.sysinfo", "getVolsList").value("result", ""));
  EXPECT_EQ("/vol1/reserved.img", Call("com.vesk.sysinfo", "getReservedPartition")["data"].value("path", ""));

  // Two ways to be broken: text that is not valid YAML, and valid YAML with an unknown action.
  const char* broken[] = {"machine_id: [unclosed\n", "faults:\n  - {service: x, method: y, action: explode}\n"};
  for (size_t i = 0; i < std::size(broken); ++i) {
    SCOPED_TRACE(broken[i]);
    // The file has to be written before the signal, since SIGHUP is what makes the simulator read
    // it.
    sim_->WriteConfig(broken[i]);
    sim_->Process().Signal(SIGHUP);
    // Stderr keeps the message of the first round, so the second round waits for two occurrences;
    // waiting for one would succeed before the second reload had been tried.
    ASSERT_TRUE(sim_->Process().WaitForStderr("reload failed", std::chrono::seconds(10), i + 1))
        << sim_->Process().Stderr();
    EXPECT_EQ("second", Call("com.vesk.sysinfo", "getMachineId")["data"].value("machineId", ""));
  }
}

}  // namespace
}  // namespace simtest
