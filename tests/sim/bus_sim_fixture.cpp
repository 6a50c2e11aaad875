#include "sim/bus_sim_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>

namespace simtest {

std::string BaseConfig(const std::string& extra) {
  return R"(users:
  - {uid: 1000, name: alice, admin: true, groups: [100, 1000], tokens: ["YWxpY2UtdG9rZW4="]}
  - {uid: 1001, name: bob, groups: [100], tokens: ["Ym9iLXRva2Vu"]}
  - {uid: 1002, name: carol, no_login: true, groups: [100]}
groups:
  - {gid: 100, name: users}
  - {gid: 1000, name: alice}
volumes: [1, 2]
shares:
  - {name: team, path: vol01/team, dir: /vol1/1000/team, owner: 1000, users: [1001]}
removables:
  - {name: usb1, path: /vol00/usb1, frsize: 1000, fssize: 4000}
favorites:
  "1000": [{name: photos, path: /vol1/1000/photos}]
quota:
  "1001": {max: 1048576}
)" + extra;
}

std::string SocketOf(const std::string& service) {
  if (service == kBroker) return kBrokerSocket;
  return std::string(kSocketDir) + "/" + service + ".sock";
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  ASSERT_FALSE(ec) << "cannot make the folders of " << path << ": " << ec.message();
  try {
    testproc::WriteFile(path, bytes);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

SimProcess::SimProcess()
    : process_(testproc::BuildDir() + "/sim/vesk-bus-sim", {},
               {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}) {}

void SimProcess::WriteConfig(const std::string& yaml) {
  std::string tmp = ConfigPath() + ".new";
  WriteFile(tmp, yaml);
  std::filesystem::rename(tmp, ConfigPath());
}

void SimProcess::Spawn(std::optional<std::vector<std::string>> args) {
  process_.SetArgs(args ? std::move(*args) : std::vector<std::string>{"--config", ConfigPath()});
  process_.Start();
}

void BusSimTest::StartSim(const std::string& yaml) {
  sim_ = std::make_unique<SimProcess>();
  sim_->WriteConfig(yaml);
  sim_->Spawn();
  ASSERT_TRUE(sim_->WaitForStdout("vesk-bus-sim ready\n")) << "simulator did not start: " << sim_->Stderr();
}

void BusSimTest::StopSim() {
  if (!sim_) return;
  if (sim_->Running()) {
    sim_->Signal(SIGTERM);
    std::optional<testproc::ExitStatus> status = sim_->WaitExit();
    ASSERT_TRUE(status.has_value()) << "simulator ignored SIGTERM";
    EXPECT_TRUE(status->exited && status->code == 0)
        << "exited " << status->exited << " code " << status->code << "\n" << sim_->Stderr();
    struct stat st;
    EXPECT_NE(0, lstat(kBrokerSocket, &st)) << "broker socket left behind";
    EXPECT_NE(0, lstat(SocketOf("com.vesk.sysinfo").c_str(), &st)) << "service socket left behind";
  } else {
    ADD_FAILURE() << "simulator died during the test:\n" << sim_->Stderr();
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
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(next_session_ * 2654435761u));
  return text;
}

nlohmann::json BusSimTest::CheckedReply(const std::optional<JsonReply>& reply, uint64_t session,
                                        const std::string& reqid) {
  if (!reply) {
    ADD_FAILURE() << "no reply header";
    return nullptr;
  }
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
