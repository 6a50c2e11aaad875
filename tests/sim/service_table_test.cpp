// Every row of the simulator's service table: the broker reports it, and its
// socket is served as that service, in the protocol its type announces.
#include <set>

#include "bus/services.h"
#include "sim/bus_sim_fixture.h"

namespace simtest {
namespace {

using nlohmann::json;

constexpr int64_t kUnknownMethod = 10002;

TEST_F(BusSimTest, EveryRowOfTheServiceTableIsReportedAndAnswersOnItsSocket) {
  StartSim(BusSim::Config());
  std::set<std::string> ids;
  uint64_t serial = 0x7700000001;
  for (const sim::bus::ServiceEntry& row : sim::bus::Services()) {
    SCOPED_TRACE(row.id);
    EXPECT_TRUE(ids.insert(row.id).second) << "two rows share the id, and so the socket";
    json reply = Call(kBroker, "apply", {{"pid", 1}, {"services", {row.id}}});
    ASSERT_EQ("succ", reply.value("result", "")) << reply;
    ASSERT_EQ(1u, reply["data"].size()) << reply;
    const json& entry = reply["data"][0];
    EXPECT_EQ(row.id, entry.value("id", ""));
    EXPECT_EQ(row.name, entry.value("name", ""));
    EXPECT_EQ(SocketOf(row.id), entry.value("uds", ""));
    const int64_t type = entry.value("type", -1);

    // A method (command) no service has, logged under the socket's own id.
    if (type == 1) {
      Conn conn(SocketOf(row.id));
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.Send(MainPacket(7, serial, "")));
      std::optional<MainReply> answer = conn.ReadMainReply();
      ASSERT_TRUE(answer && answer->complete);
      EXPECT_EQ(serial++, answer->serial);
      EXPECT_EQ(kUnknownMethod, static_cast<int64_t>(GetLe(answer->payload, 0, 4)));
      EXPECT_NE(std::string::npos, sim_->Log().find("call " + std::string(row.id) + " 7 len=0\n"));
    } else {
      ASSERT_EQ(0, type);
      json answer = Call(row.id, "noSuchMethod");
      EXPECT_EQ("fail", answer.value("result", "")) << answer;
      EXPECT_EQ(kUnknownMethod, answer.value("errno", 0));
      EXPECT_NE(std::string::npos, sim_->Log().find("call " + std::string(row.id) + " noSuchMethod {"));
    }
  }

  // The broker answers on its own socket and does not report itself.
  const sim::bus::ServiceEntry& broker = sim::bus::Broker();
  EXPECT_EQ(kBroker, std::string(broker.id));
  json self = Call(broker.id, "apply", {{"pid", 1}, {"services", {broker.id}}});
  ASSERT_EQ("succ", self.value("result", "")) << self;
  EXPECT_EQ(json::array(), self["data"]);
  json unknown = Call(broker.id, "noSuchMethod");
  EXPECT_EQ(kUnknownMethod, unknown.value("errno", 0)) << unknown;
}

}  // namespace
}  // namespace simtest
