/*
 * Drives one simulator process per test and talks to it over its unix sockets. StartSim has to
 * come before the first Call, which opens a new connection, takes the next session number, derives
 * a request id and passes what it reads to CheckedReply. Failures are recorded as gtest failures
 * rather than thrown, so helpers return null or return early. TearDown ends the process before it
 * empties the volumes, so the simulator never sees its files vanish.
 */
#include "sim/bus_sim_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>

namespace simtest {

// The broker's socket has a fixed name without the suffix; "com.vesk.main" gives
// "/run/vesk_app_cgi/com.vesk.main.sock".
std::string SocketOf(const std::string& service) {
  if (service == kBroker) return kBrokerSocket;
  return std::string(kSocketDir) + "/" + service + ".sock";
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  // Folders that already exist leave ec clear, so ec is tested and not the returned bool.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  ASSERT_FALSE(ec) << "cannot make the folders of " << path << ": " << ec.message();
  try {
    testproc::WriteFile(path, bytes);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

void BusSimTest::StartSim(const std::string& yaml) {
  sim_ = std::make_unique<BusSim>(yaml);
  ASSERT_NO_THROW(sim_->Start());
}

void BusSimTest::StopSim() {
  // A test may stop the simulator itself; the reset below turns TearDown's second call into a
  // no-op.
  if (!sim_) return;
  testproc::ChildProcess& process = sim_->Process();
  if (process.Running()) {
    process.Signal(SIGTERM);
    std::optional<testproc::ExitStatus> status = process.WaitExit();
    ASSERT_TRUE(status.has_value()) << "simulator ignored SIGTERM";
    EXPECT_TRUE(status->exited && status->code == 0)
        << "exited " << status->exited << " code " << status->code << "\n" << process.Stderr();
    struct stat st;
    // lstat has to fail here: success would mean the name still exists, even as a dangling link.
    EXPECT_NE(0, lstat(kBrokerSocket, &st)) << "broker socket left behind";
    EXPECT_NE(0, lstat(SocketOf("com.vesk.sysinfo").c_str(), &st)) << "service socket left behind";
  } else {
    ADD_FAILURE() << "simulator died during the test:\n" << process.Stderr();
  }
  sim_.reset();
}

void BusSimTest::TearDown() {
  StopSim();
  // The volumes are this program's private mounts: empty them for the next test.
  for (const char* vol : {"/vol1", "/vol2"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(vol, ec)) std::filesystem::remove_all(entry.path(), ec);
  }
}

std::string BusSimTest::NextReqid() {
  char text[17];
  // The multiplier is odd, so distinct counter values give distinct ids modulo 2^64. This does not
  // advance the counter; Call does that just before.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(next_session_ * 2654435761u));
  return text;
}

nlohmann::json BusSimTest::CheckedReply(const std::optional<JsonReply>& reply, uint64_t session,
                                        const std::string& reqid) {
  if (!reply) {
    ADD_FAILURE() << "no reply header";
    return nullptr;
  }
  // Wrong header fields are reported but do not stop the check; only an absent, cut or malformed
  // body returns null.
  EXPECT_EQ("CPRV", reply->header.substr(0, 4));
  EXPECT_EQ(1u, GetLe(reply->header, 4, 2)) << "revision";
  EXPECT_EQ(session, reply->session);
  EXPECT_EQ(0u, GetLe(reply->header, 14, 2)) << "app id length";
  EXPECT_EQ(0u, GetLe(reply->header, 16, 2)) << "app key length";
  EXPECT_EQ(0u, GetLe(reply->header, 26, 4)) << "extra data length";
  if (!reply->complete) {
    ADD_FAILURE() << "reply body cut short";
    return nullptr;
  }
  const std::string& data = reply->data;
  // back() runs only once the prefix has matched, so it is never reached with empty data.
  if (data.rfind(R"({"data":)", 0) != 0 || data.back() != '}') {
    ADD_FAILURE() << "not a reply envelope: " << data;
    return nullptr;
  }
  nlohmann::json whole = nlohmann::json::parse(data, nullptr, false);
  if (whole.is_discarded() || !whole["data"].is_object()) {
    ADD_FAILURE() << "reply is not JSON: " << data;
    return nullptr;
  }
  nlohmann::json object = whole["data"];
  EXPECT_EQ(reqid, object.value("reqid", "<none>")) << data;
  return object;
}

nlohmann::json BusSimTest::Call(const std::string& service, const std::string& method,
                                const nlohmann::ordered_json& params, const std::string& app_key) {
  Conn conn(SocketOf(service));
  if (!conn.ok()) {
    ADD_FAILURE() << "cannot connect to " << service;
    return nullptr;
  }
  uint64_t session = next_session_++;
  std::string reqid = NextReqid();
  EXPECT_TRUE(conn.Send(JsonPacket(session, RequestText(service, method, reqid, params), "com.vesk.photo", app_key)));
  return CheckedReply(conn.ReadJsonReply(), session, reqid);
}

}  // namespace simtest
