// The settings, app-version and test-tool routes through the real process:
// a fresh library's share-link setting, changes by an administrator and
// refusals of others, video decoding relayed to the simulated media
// service, and a media service that fails or answers garbage.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/http_conn.h"
#include "support/media_sim.h"
#include "support/request_signer.h"
#include "support/wait_until.h"

namespace itest::settings_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using testproc::BusSim;
using testproc::MediaSim;

// Drives the routes of a running service with signed requests and checks each effect from outside:
// the answer, the sys_config rows in photo.db, and the media simulator's own state. Start launches
// the process with this salt and key in its environment, and Raw signs with the same pair, so the
// two uses must stay equal. Call adds the status check and the parsing to Raw, and Admin fixes the
// token and the route prefix. Start has to run before the helpers, since they need the process,
// its database or its simulators.
constexpr const char* kSalt = "Qm4Tz8Wc1Hv6Rb3Ny7Lk2Df9Xs5Gp0";
constexpr const char* kApiKey = "8a1d4f7c-2e5b-4c9a-b3d6-0f2e4a6c8b1d";
constexpr const char* kBase = "/p/api/v1/sys_config/";

// Comparisons take in the whole envelope, so an extra or missing key fails a test too. Without an
// argument the data key is still there and holds null.
json Ok(json data = nullptr) { return json{{"code", 0}, {"msg", ""}, {"data", std::move(data)}}; }
json Err(int code, std::string_view msg) { return json{{"code", code}, {"msg", msg}, {"data", nullptr}}; }

class SettingsProcess : public testing::Test {
 protected:
  // Called by each test rather than from a SetUp, so that a test can prepare folders first or pass
  // a media simulator configuration with faults. The VESK_APPVER value is what the version route
  // is expected to answer.
  void Start(const std::string& mediaConfig = MediaSim::Config()) {
    p_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Env{
            {"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}, {"VESK_APPVER", "1.2.3"}},
        BusSim::Config(), testproc::AiSim::Config(), testproc::GeoSim::Config(),
        testproc::ShareLinkSim::Config(BusSim::kMachineId), mediaConfig);
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  // The service is stopped before its folder is deleted, so it isn't working in the tree while the
  // tree goes. The error code overload keeps a failed removal from throwing.
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
  }

  // Leaves status and body unchecked, which the 401 refusals need: their body is empty and would
  // not parse as JSON.
  HttpResponse Raw(const char* token, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, token, method, target, body));
  }
  // Expects HTTP 200 even for refused input, because these routes carry the error in the
  // envelope's code. A body that is no JSON becomes a discarded value instead of an exception; it
  // equals nothing, so the caller's comparison fails.
  json Call(const char* token, const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = Raw(token, method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json Admin(const std::string& method, const std::string& route, const std::string& body = "") {
    return Call(BusSim::kAliceToken, method, kBase + route, body);
  }
  // Reads the database file directly, so what is stored is checked apart from what the service
  // answers.
  std::string Query(const std::string& sql) { return QueryText(p_->WorkDir() + "/db/photo.db", sql); }
  // group_concat joins all matching rows: a duplicate would show as "all,all" and fail the
  // comparison with "all".
  std::string Stored() { return Query("SELECT group_concat(value) FROM sys_config WHERE key = 'shareLinkPurview'"); }
  // Asks the simulator over its own socket, past the service, to see which settings really
  // arrived. No answer gives a null value; indexing it gives null again, so the caller's
  // comparison fails without a crash.
  static json MediaState(const char* req) {
    testproc::HttpConn conn(MediaSim::kSocket);
    auto r = conn.Request("POST", "/api/v1/media", {{"Content-Type", "application/json"}},
                          json{{"req", req}, {"reqid", "t"}}.dump());
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  std::unique_ptr<ServiceProcess> p_;
};

TEST_F(SettingsProcess, ShareLinkSettingFromAFreshLibrary) {
  Start();
  // What a non-administrator's share-link check reads, before anyone lists.
  EXPECT_EQ(Stored(), "all");
  EXPECT_EQ(Call(BusSim::kBobToken, "GET", std::string(kBase) + "list"), Ok({{"shareLinkPurview", "all"}}));
  // Listing must not add a second row beside the one made at start-up.
  EXPECT_EQ(Query("SELECT count(*) FROM sys_config"), "1");

  const std::pair<const char*, const char*> adminRoutes[] = {
      {"POST", "setting"}, {"GET", "video_decode"}, {"GET", "video_decode/list_gpu"}, {"POST", "video_decode"}};
  for (const auto& [method, route] : adminRoutes) {
    SCOPED_TRACE(route);
    // The body is valid for the setting route, so its refusal can only come from the caller's
    // rights, and the stored value read after the loop shows that nothing was written.
    auto r = Raw(BusSim::kBobToken, method, kBase + std::string(route), R"({"shareLinkPurview":"admin"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(Stored(), "all");

  EXPECT_EQ(Admin("POST", "setting", R"({"shareLinkPurview":"admin"})"), Ok());
  EXPECT_EQ(Stored(), "admin");
  EXPECT_EQ(Call(BusSim::kBobToken, "GET", std::string(kBase) + "list"), Ok({{"shareLinkPurview", "admin"}}));
  EXPECT_EQ(Admin("POST", "setting", R"({"shareLinkPurview":"x"})"), Err(400, "bad request"));
  // An absent field means no change: the empty object succeeds and the value stays "admin", as the
  // read after the bad bodies confirms.
  EXPECT_EQ(Admin("POST", "setting", "{}"), Ok());
  EXPECT_EQ(Admin("POST", "setting", R"({"shareLinkPurview":7})"), Err(400, "bad request"));
  EXPECT_EQ(Admin("POST", "setting", "{\"shareLinkPurview\":"), Err(400, "bad request"));
  EXPECT_EQ(Stored(), "admin");
  EXPECT_TRUE(p_->WaitForErrorLog("bind json err"));

  // A library whose row went missing gets it back from the list.
  ASSERT_TRUE(ExecSql(p_->WorkDir() + "/db/photo.db", "DELETE FROM sys_config"));
  // The restored row holds the default "all", not the "admin" stored before the delete.
  EXPECT_EQ(Call(BusSim::kBobToken, "GET", std::string(kBase) + "list"), Ok({{"shareLinkPurview", "all"}}));
  EXPECT_EQ(Stored(), "all");
}

TEST_F(SettingsProcess, VideoDecodingVersionAndTestTool) {
  fs::create_directories("/vol1/1000/Tool");
  Start();
  EXPECT_EQ(Admin("GET", "video_decode"),
            Ok({{"allowCpuDecoding", ""}, {"allowGpuDecoding", "deny"}, {"selectedGpuSequence", 0}}));
  // The two halves are not applied as one: "deny" for the CPU reaches the media service although
  // the GPU value "maybe" gets the request refused. That is why a later read shows "deny" where
  // the first one showed an empty string.
  EXPECT_EQ(Admin("POST", "video_decode", R"({"allowCpuDecoding":"deny","allowGpuDecoding":"maybe"})"),
            Err(400, "bad request"));
  EXPECT_EQ(MediaState("media.cpuInfo")["cpu"]["allowDecoding"], false) << "the CPU value was applied";
  EXPECT_EQ(MediaState("media.gpuInfo")["enable"], false);

  // Only the GPU fields are sent, so the CPU value from the refused request has to survive this
  // one.
  EXPECT_EQ(Admin("POST", "video_decode", R"({"allowGpuDecoding":"allow","selectedGpuSequence":3})"), Ok());
  EXPECT_EQ(Admin("GET", "video_decode"),
            Ok({{"allowCpuDecoding", "deny"}, {"allowGpuDecoding", "allow"}, {"selectedGpuSequence", 3}}));
  // Sequences 0 and 3 are not list positions: the second GPU is selected by 3, not by 1.
  EXPECT_EQ(Admin("GET", "video_decode/list_gpu"),
            Ok({{"list", {{{"sequence", 0}, {"model", "Sim GPU 0"}}, {{"sequence", 3}, {"model", "Sim GPU 3"}}}}}));
  EXPECT_EQ(Admin("POST", "video_decode", R"({"selectedGpuSequence":"3"})"), Err(400, "bad request"));

  EXPECT_EQ(Call(BusSim::kBobToken, "GET", "/p/api/v1/app/version"), Ok({{"version", "1.2.3"}}));

  // A library folder that only the database knows of is watched once the
  // test tool reloads.
  ASSERT_TRUE(ExecSql(p_->WorkDir() + "/db/photo.db",
                      "INSERT INTO user_folder (user_id, folder_path) VALUES (1, '/vol1/1000/Tool')"));
  // The row was written past the service, so only the reload can make it start watching this
  // folder.
  EXPECT_EQ(Call(BusSim::kAliceToken, "GET", "/test_tool/reload_file_monitor"), Ok());
  EXPECT_TRUE(p_->WaitForLog("monitor started. folder: /vol1/1000/Tool")) << p_->ReadWorkFile("log/info.log");
  auto refused = Raw(BusSim::kBobToken, "GET", "/test_tool/reload_file_monitor");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "");
}

TEST_F(SettingsProcess, AFailingOrGarbledMediaServiceIsAnsweredAndTheProcessStaysUp) {
  // The garbage rule applies once, after which the closing rule answers media.gpuInfo, so both
  // kinds of broken reply are met in turn.
  Start(MediaSim::Config(R"(faults:
  - {req: media.gpuInfo, action: garbage, times: 1}
  - {req: media.gpuInfo, action: close}
  - {req: media.cpuSetting, action: fail, errno: 4096, errmsg: down}
  - {req: media.gpuSetting, action: status, status: 500, body: "{\"result\": \"fail\", \"errno\": 68157449}"}
)"));
  const json busy = Err(1001, "System busy, please retry later.");
  EXPECT_EQ(Admin("GET", "video_decode"), busy);
  EXPECT_EQ(Admin("GET", "video_decode/list_gpu"), busy);
  // The simulator's errno 4096 comes back as 68154096, and its message "down" is not passed on.
  // The GPU setting's errno 68157449 comes back unchanged, although it arrives with HTTP status
  // 500.
  EXPECT_EQ(Admin("POST", "video_decode", R"({"allowCpuDecoding":"allow"})"), Err(68154096, "internal system error"));
  EXPECT_EQ(Admin("POST", "video_decode", R"({"allowGpuDecoding":"allow","selectedGpuSequence":3})"),
            Err(68157449, "failed to enable GPU"));
  EXPECT_TRUE(p_->WaitForErrorLog("get gpu info error"));
  EXPECT_EQ(Admin("GET", "video_decode"), busy) << "a connection closed without an answer";
  EXPECT_TRUE(p_->Running());
  EXPECT_EQ(Get(kPublicSock, "/p/api/v1/health").status, 200);
  // This route reads the service's own database, so it has to work while the media service fails.
  EXPECT_EQ(Call(BusSim::kBobToken, "GET", std::string(kBase) + "list"), Ok({{"shareLinkPurview", "all"}}));
}

}  // namespace
}  // namespace itest::settings_process_test
