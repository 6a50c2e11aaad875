/*
 * Checks what hubweb::Init sets up from the configuration: the signature settings and the public
 * engine. A test first puts its configuration values in place, then calls Init, and after that
 * reads the settings or adds a route to the engine. Serve then starts a real server on that engine
 * for a single request, and the captured stdout shows whether the request was logged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "hubconfig/config.h"
#include "hubweb/init.h"
#include "hubweb/server.h"
#include "kit/hubweb_test_client.h"

namespace {

using hubweb::Context;

class InitTest : public ::testing::Test {
 protected:
  // Resetting before and after keeps values of an earlier test out of this one, and values of this
  // one out of later tests.
  void SetUp() override { hubconfig::ResetForTest(); }
  void TearDown() override { hubconfig::ResetForTest(); }

  // Serves the public engine for one request.
  hubweb_test::Response Serve(std::string_view target) {
    // Declared before the server and the connection, the directory is destroyed last, when neither
    // needs the socket path any more.
    testproc::TempDir dir("hubweb-");
    auto server = hubweb::Server::StartUnix(hubweb::PublicEngine(), dir / "p.sock");
    hubweb_test::Conn c(dir / "p.sock");
    auto r = c.Request("GET", target);
    if (!r) throw std::runtime_error("no answer");
    return *r;
  }
};

TEST_F(InitTest, SignatureSettingsDefaults) {
  hubweb::Init();
  const hubweb::SignConfig& c = hubweb::GetSignConfig();
  EXPECT_TRUE(c.SignValidateEnabled);
  EXPECT_FALSE(c.AllowIgnoreSignValidate);
  EXPECT_FALSE(c.SignCheckMode);
  EXPECT_EQ(c.LimitTimeoutMinute, 0);
  EXPECT_EQ(c.FrontendApiKey, "");
}

TEST_F(InitTest, SignatureSettingsFromConfiguration) {
  hubconfig::SetForTest("infra.web.sign-validate-enabled", "false");
  hubconfig::SetForTest("infra.web.allow-ignore-sign-validate", "true");
  hubconfig::SetForTest("infra.web.sign-check-mode", "true");
  hubconfig::SetForTest("infra.web.limit-timeout-minute", "5");
  hubconfig::SetForTest("infra.web.frontend-api-key", "KEY-1");
  hubweb::Init();
  const hubweb::SignConfig& c = hubweb::GetSignConfig();
  EXPECT_FALSE(c.SignValidateEnabled);
  EXPECT_TRUE(c.AllowIgnoreSignValidate);
  EXPECT_TRUE(c.SignCheckMode);
  EXPECT_EQ(c.LimitTimeoutMinute, 5);
  EXPECT_EQ(c.FrontendApiKey, "KEY-1");

  // A limit of 0 or less means none.
  hubconfig::SetForTest("infra.web.limit-timeout-minute", "-3");
  // ReadSignConfig sees the new value without another Init, and -3 comes out as 0.
  EXPECT_EQ(hubweb::ReadSignConfig().LimitTimeoutMinute, 0);
}

TEST_F(InitTest, PublicEngineCatchesHandlerFailures) {
  hubweb::Init();
  // The test installs no exception middleware of its own, so the envelope below shows that Init
  // has already done so.
  hubweb::PublicEngine().GET("/boom", [](Context&) { throw std::string("boom"); });
  testing::internal::CaptureStdout();
  auto r = Serve("/boom");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"code", 1001}, {"msg", "boom"}, {"data", nullptr}}));
  // Release mode logs no requests.
  EXPECT_EQ(out, "");
}

TEST_F(InitTest, DebugModeLogsEachRequest) {
  hubconfig::SetForTest("infra.web.mode", "debug");
  hubweb::Init();
  hubweb::PublicEngine().GET("/hi", [](Context& ctx) { ctx.String(200, "hi"); });
  testing::internal::CaptureStdout();
  auto r = Serve("/hi?x=1");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.body, "hi");
  EXPECT_NE(out.find("| 200 |"), std::string::npos) << out;
  // The match includes the padding after the method and the quoted target with its query, so a
  // change to the column layout of the log line breaks it.
  EXPECT_NE(out.find("GET     \"/hi?x=1\""), std::string::npos) << out;
}

}  // namespace
