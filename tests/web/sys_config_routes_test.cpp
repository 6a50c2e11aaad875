// The settings, app-version and test-tool routes through the real public
// table, on a library made by the schema scripts and the simulated media
// service (GPUs 0 and 3, GPU 3 selected, GPU decoding off, CPU decoding on).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/storage/dao/sys_config.h"
#include "core/util/mediasrv/mediasrv.h"
#include "core/web/no_route.h"
#include "core/web/route.h"
#include "support/http_conn.h"
#include "support/media_sim.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"
#include "web/web_fixture.h"

namespace sys_config_routes_test {
namespace {

using nlohmann::json;
using testproc::BusSim;
using testproc::MediaSim;

constexpr const char* kAlice = BusSim::kAliceToken;  // an administrator
// Not an administrator: the settings list and the app version answer this token, the admin routes
// refuse it with 401.
constexpr const char* kBob = BusSim::kBobToken;

// Ends with a line break so that StartMedia() can append a "faults:" line as one more top-level
// key.
constexpr const char* kMediaBase = R"(gpus:
  - {sequence: 0, model: "Sim GPU 0"}
  - {sequence: 3, model: "Sim GPU 3"}
gpu_enable: false
selected_sequence: 3
allow_decoding: true
)";

// Data defaults to null, which is what error answers carry. Comparing whole objects also catches
// an extra or missing key.
json Envelope(int code, const char* msg, json data = nullptr) {
  return json{{"code", code}, {"msg", msg}, {"data", std::move(data)}};
}
const json kOk = Envelope(0, "");
const json kBadRequest = Envelope(400, "bad request");
const json kSystemBusy = Envelope(1001, "System busy, please retry later.");

// Serves the public route table and checks each request from two sides. Call() gives the answer a
// client sees, while Stored() reads the setting through the DAO and MediaState() asks the
// simulator over its socket, so an effect is proven apart from the answer. The simulator runs only
// in tests that call StartMedia(). Its request log is shared by the service under test and
// MediaState(), so the order of checks in a test decides the counts and positions expected from
// it.
class SysConfigRoutes : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // With the monitor off, a reload shows itself by logging "file monitor was disabled.", the
    // text two tests search for.
    hubconfig::SetForTest("app.fmonitor.enabled", "false");
    mediasrv::Init();
    engine_.NoRoute(web::NoRouteApi);
    web::RegisterRoutes(engine_, web::PublicRoutes());
    Serve(engine_);
  }
  void StartMedia(const std::string& faults = "") {
    media_ = std::make_unique<MediaSim>(kMediaBase + faults);
    ASSERT_NO_THROW(media_->Start());
  }

  // The answer's envelope; HTTP status 200 is expected of every answer.
  json Call(const char* method, const std::string& target, const char* token = kAlice, const std::string& body = "") {
    auto r = Do(method, target, {{"accessToken", token}, {"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which
    // equals no envelope, so the caller's comparison fails instead of the test throwing.
    return json::parse(r.body, nullptr, false);
  }
  // A failed read comes back as the error text in brackets, so it shows up as a readable mismatch
  // with the expected value.
  std::string Stored() {
    auto v = dao::sysConfig.GetByKey("shareLinkPurview");
    return v ? *v : "(" + v.error().Text() + ")";
  }
  // The media service's own state, asked directly.
  static json MediaState(const char* req) {
    testproc::HttpConn conn(MediaSim::kSocket);
    auto r = conn.Request("POST", "/api/v1/media", {{"Content-Type", "application/json"}},
                          json{{"req", req}, {"reqid", "t"}}.dump());
    // No response gives a null json. Looking up keys in it yields null again, so the checks on it
    // fail without throwing.
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // The methods of the media requests the service sent, in order, once
  // `count` of them are logged (the state checks above count too).
  std::vector<std::string> MediaCalls(size_t count) {
    std::vector<std::string> reqs;
    // The wait is for at least `count` requests, but the whole log is returned, not its first
    // `count` entries. A surplus request that is already logged therefore breaks the comparison.
    testproc::WaitUntil([&] { return media_->Bodies().size() >= count; });
    for (const json& b : media_->Bodies()) reqs.push_back(b.value("req", ""));
    return reqs;
  }

  hubweb::Engine engine_;
  // Null until StartMedia() runs.
  std::unique_ptr<MediaSim> media_;
};

TEST_F(SysConfigRoutes, AFreshLibraryListsEveryoneMayShare) {
  EXPECT_EQ(Call("GET", "/p/api/v1/sys_config/list", kBob), Envelope(0, "", {{"shareLinkPurview", "all"}}));
  EXPECT_EQ(dao::sysConfig.List()->size(), 1u);
}

TEST_F(SysConfigRoutes, ListWritesTheDefaultBackWhenTheValueIsMissing) {
  // The value can be missing in two ways: no row at all, or a row with an empty text. Both must
  // read as "all".
  for (const char* sql : {"DELETE FROM sys_config", "UPDATE sys_config SET value = ''"}) {
    SCOPED_TRACE(sql);
    // Starting from "admin" in both passes keeps the "all" written back by the first pass from
    // satisfying the second.
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("DELETE FROM sys_config; INSERT INTO sys_config (key, value) "
                                                 "VALUES ('shareLinkPurview', 'admin');"));
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql));
    EXPECT_EQ(Call("GET", "/p/api/v1/sys_config/list", kBob)["data"], json({{"shareLinkPurview", "all"}}));
    EXPECT_EQ(Stored(), "all");
  }
}

TEST_F(SysConfigRoutes, SettingStoresOnlyAllOrAdmin) {
  struct Case {
    const char* body;
    json answer;
    const char* stored;  // afterwards; "admin" before each case
    bool bindLog;        // "bind json err" logged
  };
  // Three outcomes: "all" and "admin" are stored; an absent or null value is accepted and changes
  // nothing; the rest is refused. A wrong text such as "All" binds and is then refused without a
  // log line, while a wrong type such as 5 already fails to bind and is logged. The key matches in
  // any letter case, the value does not.
  const Case cases[] = {
      {R"({"shareLinkPurview":"all"})", kOk, "all", false},
      {R"({"shareLinkPurview":"admin"})", kOk, "admin", false},
      {R"({"SHARELINKPURVIEW":"all"})", kOk, "all", false},
      {"{}", kOk, "admin", false},
      {R"({"shareLinkPurview":null})", kOk, "admin", false},
      {"null", kOk, "admin", false},
      {R"({"shareLinkPurview":"x"})", kBadRequest, "admin", false},
      {R"({"shareLinkPurview":""})", kBadRequest, "admin", false},
      {R"({"shareLinkPurview":"All"})", kBadRequest, "admin", false},
      {R"({"shareLinkPurview":5})", kBadRequest, "admin", true},
      {R"({"shareLinkPurview":["all"]})", kBadRequest, "admin", true},
      {"[]", kBadRequest, "admin", true},
      {"shareLinkPurview=all", kBadRequest, "admin", true},
      {"", kBadRequest, "admin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(dao::sysConfig.Set("shareLinkPurview", "admin"));
    // The log grows over the whole test, so only the text added after this length belongs to the
    // current case. Without the cut, the first binding error would count for the cases after it.
    const size_t logged = ErrorLog().size();
    EXPECT_EQ(Call("POST", "/p/api/v1/sys_config/setting", kAlice, c.body), c.answer);
    EXPECT_EQ(Stored(), c.stored);
    EXPECT_EQ(ErrorLog().substr(logged).find("bind json err") != std::string::npos, c.bindLog);
  }
  // The accepted cases overwrote the one existing row and added none, not even for the upper-case
  // key.
  EXPECT_EQ(dao::sysConfig.List()->size(), 1u);
  EXPECT_EQ(Call("GET", "/p/api/v1/sys_config/list", kBob)["data"], json({{"shareLinkPurview", "admin"}}));
}

TEST_F(SysConfigRoutes, DatabaseFailuresAnswerSystemBusy) {
  // Without the table both the read and the write fail. The client gets the same general answer
  // for both, and the log text tells which one it was.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("DROP TABLE sys_config;"));
  EXPECT_EQ(Call("GET", "/p/api/v1/sys_config/list", kBob), kSystemBusy);
  EXPECT_NE(ErrorLog().find("list sys config err"), std::string::npos);
  EXPECT_EQ(Call("POST", "/p/api/v1/sys_config/setting", kAlice, R"({"shareLinkPurview":"all"})"), kSystemBusy);
  EXPECT_NE(ErrorLog().find("setting sys config err"), std::string::npos);
}

TEST_F(SysConfigRoutes, AdminRoutesRefuseOthersWithABare401) {
  StartMedia();
  ASSERT_TRUE(dao::sysConfig.Set("shareLinkPurview", "admin"));
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  // The bodies would change something if they got through: "all" over the stored "admin", and both
  // decoding flags the opposite of the simulator's starting state.
  const Case cases[] = {
      {"POST", "/p/api/v1/sys_config/setting", R"({"shareLinkPurview":"all"})"},
      {"GET", "/p/api/v1/sys_config/video_decode", ""},
      {"GET", "/p/api/v1/sys_config/video_decode/list_gpu", ""},
      {"POST", "/p/api/v1/sys_config/video_decode", R"({"allowCpuDecoding":"deny","allowGpuDecoding":"allow"})"},
      {"GET", "/test_tool/reload_file_monitor", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Do() is used directly because Call() expects status 200 and an envelope.
    auto r = Do(c.method, c.path, {{"accessToken", kBob}, {"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(Stored(), "admin");
  EXPECT_EQ(MediaState("media.cpuInfo")["cpu"]["allowDecoding"], true);
  EXPECT_EQ(MediaState("media.gpuInfo")["enable"], false);
  // The two MediaState() calls above account for both entries. A request forwarded for bob would
  // stand before them.
  EXPECT_EQ(MediaCalls(2), (std::vector<std::string>{"media.cpuInfo", "media.gpuInfo"})) << "only the test's own";
  EXPECT_EQ(InfoLog().find("file monitor was disabled."), std::string::npos) << "no reload ran";
}

TEST_F(SysConfigRoutes, VideoDecodeSettingsGoToTheMediaService) {
  StartMedia();
  const std::string decode = "/p/api/v1/sys_config/video_decode";
  // The simulator allows CPU decoding, yet the CPU value is an empty text: it is looked up only
  // while GPU decoding is on.
  EXPECT_EQ(Call("GET", decode),
            Envelope(0, "", {{"allowCpuDecoding", ""}, {"allowGpuDecoding", "deny"}, {"selectedGpuSequence", 3}}))
      << "GPU off: the CPU is not asked";
  EXPECT_EQ(MediaCalls(1), std::vector<std::string>{"media.gpuInfo"});

  // The CPU value is applied before the GPU value is refused.
  EXPECT_EQ(Call("POST", decode, kAlice, R"({"allowCpuDecoding":"deny","allowGpuDecoding":"maybe"})"), kBadRequest);
  EXPECT_EQ(MediaState("media.cpuInfo")["cpu"]["allowDecoding"], false);
  EXPECT_EQ(MediaState("media.gpuInfo")["enable"], false);

  // Sequence 0: the GPU the media service has selected.
  EXPECT_EQ(Call("POST", decode, kAlice, R"({"allowGpuDecoding":"allow","selectedGpuSequence":0})"), kOk);
  // Six requests by now: the first GET sent one, the refused POST its CPU setting, MediaState()
  // two, and this POST two. So indexes 4 and 5 are the lookup of the selected GPU and the setting
  // that uses its sequence 3 in place of 0.
  auto bodies = media_->Bodies();
  testproc::WaitUntil([&] { return (bodies = media_->Bodies()).size() >= 6; });
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies[4]["req"], "media.gpuInfo");
  EXPECT_EQ(bodies[5]["req"], "media.gpuSetting");
  EXPECT_EQ(bodies[5]["sequence"], 3);
  EXPECT_EQ(bodies[5]["enable"], true);

  // With the GPU on, the CPU is asked too, and the "deny" from the half-applied POST becomes
  // visible.
  EXPECT_EQ(Call("GET", decode),
            Envelope(0, "", {{"allowCpuDecoding", "deny"}, {"allowGpuDecoding", "allow"}, {"selectedGpuSequence", 3}}));

  EXPECT_EQ(Call("POST", decode, kAlice, R"({"allowCpuDecoding":"allow","allowGpuDecoding":"allow","selectedGpuSequence":0})"),
            kOk);
  EXPECT_EQ(Call("GET", decode)["data"]["allowCpuDecoding"], "allow");
  EXPECT_EQ(Call("POST", decode, kAlice, R"({"allowGpuDecoding":"deny","selectedGpuSequence":3})"), kOk);
  // Turning the GPU off hides the CPU value again, although "allow" was set just before.
  EXPECT_EQ(Call("GET", decode)["data"], json({{"allowCpuDecoding", ""}, {"allowGpuDecoding", "deny"}, {"selectedGpuSequence", 3}}));

  // A GPU the media service does not have: its own error.
  EXPECT_EQ(Call("POST", decode, kAlice, R"({"allowGpuDecoding":"allow","selectedGpuSequence":9})"),
            Envelope(0x410000B, "no GPU device found"));
  EXPECT_EQ(Call("GET", "/p/api/v1/sys_config/video_decode/list_gpu"),
            Envelope(0, "", {{"list", {{{"sequence", 0}, {"model", "Sim GPU 0"}}, {{"sequence", 3}, {"model", "Sim GPU 3"}}}}}));
}

TEST_F(SysConfigRoutes, VideoDecodeBodiesThatDoNotBindSendNothing) {
  StartMedia();
  // Some bodies pair a wrong sequence with a valid "allow". Binding fails as a whole, so the valid
  // part must not reach the media service either.
  for (const char* body : {R"({"selectedGpuSequence":"3","allowGpuDecoding":"allow"})",
                           R"({"selectedGpuSequence":1.5,"allowGpuDecoding":"allow"})",
                           R"({"allowCpuDecoding":true})", R"({"allowGpuDecoding":{"on":1}})", "[1]", "nope", ""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call("POST", "/p/api/v1/sys_config/video_decode", kAlice, body), kBadRequest);
  }
  EXPECT_NE(ErrorLog().find("bind json err"), std::string::npos);
  EXPECT_EQ(Call("POST", "/p/api/v1/sys_config/video_decode", kAlice, R"({"selectedGpuSequence":3})"), kOk)
      << "a sequence alone changes nothing";
  EXPECT_EQ(MediaState("media.gpuInfo")["enable"], false);
  EXPECT_EQ(MediaCalls(1), std::vector<std::string>{"media.gpuInfo"}) << "only the test's own";
}

TEST_F(SysConfigRoutes, MediaServiceFailuresAreAnswered) {
  struct Case {
    const char* faults;
    const char* method;
    const char* path;
    const char* body;
    json answer;
    const char* log;
  };
  // A failure the media service reports itself is answered with a mapped code and text, not its
  // own message: errno 4096 with "down" becomes 68154096, errno 123 becomes 4042. Broken JSON, a
  // closed connection or a 502 page gives the general busy answer.
  const Case cases[] = {
      {"faults: [{req: media.gpuInfo, action: fail, errno: 4096, errmsg: down}]\n", "GET",
       "/p/api/v1/sys_config/video_decode", "", Envelope(68154096, "internal system error"), "get gpu cpuInfo error"},
      {"faults: [{req: media.gpuInfo, action: garbage}]\n", "GET", "/p/api/v1/sys_config/video_decode/list_gpu", "",
       kSystemBusy, "get gpu info error"},
      {"faults: [{req: media.gpuInfo, action: close}]\n", "GET", "/p/api/v1/sys_config/video_decode/list_gpu", "",
       kSystemBusy, "get gpu info error"},
      {"faults: [{req: media.cpuSetting, action: garbage, body: '{\"result\": '}]\n", "POST",
       "/p/api/v1/sys_config/video_decode", R"({"allowCpuDecoding":"allow"})", kSystemBusy, "setting sys config err"},
      {"faults: [{req: media.gpuInfo, action: fail, errno: 123, errmsg: odd}]\n", "POST",
       "/p/api/v1/sys_config/video_decode", R"({"allowGpuDecoding":"allow"})", Envelope(4042, "Transcoding failure"),
       "setting sys config err"},
      {"faults: [{req: media.gpuSetting, action: status, status: 502, body: '<html>bad gateway</html>'}]\n", "POST",
       "/p/api/v1/sys_config/video_decode", R"({"allowGpuDecoding":"allow","selectedGpuSequence":3})", kSystemBusy,
       "setting sys config err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    // The faults are part of the simulator's configuration, so each case needs a new one.
    StartMedia(c.faults);
    const size_t logged = ErrorLog().size();
    EXPECT_EQ(Call(c.method, c.path, kAlice, c.body), c.answer);
    EXPECT_NE(ErrorLog().substr(logged).find(c.log), std::string::npos);
    // Ends this simulator before the next one is built, and leaves none running for the check
    // after the loop.
    media_.reset();
  }
  // No media service at all.
  EXPECT_EQ(Call("GET", "/p/api/v1/sys_config/video_decode"), kSystemBusy);
}

TEST_F(SysConfigRoutes, AppVersionComesFromTheEnvironment) {
  testproc::ScopedEnv version("VESK_APPVER", "1.2.3");
  auto r = Signed("GET", "/p/api/v1/app/version", kBob);
  EXPECT_EQ(json::parse(r.body), Envelope(0, "", {{"version", "1.2.3"}}));
  // The server keeps running, so the empty version in the next answer shows that the variable is
  // read per request and not kept from the first one.
  unsetenv("VESK_APPVER");
  r = Signed("GET", "/p/api/v1/app/version", kBob);
  EXPECT_EQ(json::parse(r.body), Envelope(0, "", {{"version", ""}}));
  // Call() sends no signature, which this route requires. The refusal still has HTTP status 200
  // and shows only in the code.
  EXPECT_EQ(Call("GET", "/p/api/v1/app/version", kBob), Envelope(5000, "invalid sign"));
}

TEST_F(SysConfigRoutes, TestToolReloadsTheFileMonitor) {
  EXPECT_EQ(Call("GET", "/test_tool/reload_file_monitor"), kOk);
  // The route answers OK even with the monitor disabled, so the log line is the proof that the
  // reload was reached.
  EXPECT_NE(InfoLog().find("file monitor was disabled."), std::string::npos);
}

}  // namespace
}  // namespace sys_config_routes_test
