// The share-link client's place in start-up: a share-link service that is
// down does not stop it, an unset application name is warned about and the
// rest runs, and the application name never reaches a log.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "integration/service_process.h"

namespace itest {
namespace {

using testproc::ShareLinkSim;

// Runs the service with no share-link simulator, with an empty application name and with debug
// logging, and judges each start by its log lines. This line is expected in the first two setups,
// so creating the client needs neither a reachable service nor a name.
constexpr const char* kCreated = "sharelink client created:/var/run/sharelinksrv.sock";

TEST(ShareLinkStartupTest, AServiceThatIsDownDoesNotStopStartUpAndACallFailsWithItsStatus) {
  // The last argument is the share-link simulator's configuration; nullopt leaves the socket
  // without a server.
  ServiceProcess p({}, testproc::BusSim::Config(), testproc::AiSim::Config(), testproc::GeoSim::Config(), std::nullopt);
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  EXPECT_TRUE(p.WaitForLog(kCreated)) << p.ReadWorkFile("log/info.log");
  EXPECT_TRUE(p.WaitForLog("exec biz init func: share_link.initClient completed")) << p.ReadWorkFile("log/info.log");

  // A call through the same client code, with the service's settings, beside it.
  testproc::ChildProcess call(testproc::BuildDir() + "/vesk-call", {"CreateLink", "1000", R"({"name": "trip"})"},
                              {{"PATH", "/usr/bin:/bin"},
                               {"PROFILES_ACTIVE", "test"},
                               {"INFRA_VESK__RPC_APPKEY", testproc::BusSim::kAppKey},
                               {"APP_SHARELINK_APP__NAME", ShareLinkSim::kAppName}});
  // The log folder lies in the child's own work directory, which is known only once the object
  // exists, so it can't be in the list above.
  call.SetEnvDefault("INFRA_LOGGER_PATH", call.WorkDir() + "/log");
  call.Start();
  auto status = call.WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  const auto line = nlohmann::json::parse(call.Stdout());
  // A position of 0 means that the text begins with the status, not merely contains it.
  EXPECT_EQ(0u, line["error"].value("text", "").find("rpc error: code = Unavailable")) << call.Stdout();
  EXPECT_FALSE(line["error"].contains("code")) << "a transport error is no business error";
  EXPECT_NE(std::string::npos,
            testproc::ReadFile(call.WorkDir() + "/log/error.log").find("CreateLink error:rpc error: code = Unavailable"));
  EXPECT_TRUE(p.Running());
}

TEST(ShareLinkStartupTest, AnUnsetAppNameIsWarnedAboutAndTheRestRuns) {
  // A variable that is present but empty counts as not set.
  ServiceProcess p(ServiceProcess::Env{{"APP_SHARELINK_APP__NAME", ""}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  EXPECT_TRUE(p.WaitForLog("app.sharelink.app-name is not set: every signed share-link call will fail"))
      << p.ReadWorkFile("log/info.log");
  EXPECT_TRUE(p.WaitForLog(kCreated));
}

TEST(ShareLinkStartupTest, NoLogHoldsTheAppName) {
  // Debug level is used so that a name written only in detailed messages is caught too.
  ServiceProcess p(ServiceProcess::Env{{"INFRA_LOGGER_LEVEL", "debug"}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  ASSERT_TRUE(p.WaitForLog("exec biz init func: share_link.initClient completed"));
  // The process ends before its output is collected, so messages from its shutdown are searched as
  // well.
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitExit().has_value());
  // The simulator's log and error output are included, since the name may reach that side with a
  // call.
  const std::string all = p.Stdout() + p.Stderr() + p.ReadWorkFile("log/info.log") + p.ReadWorkFile("log/error.log") +
                          p.ShareLink()->Log() + p.ShareLink()->Process().Stderr();
  EXPECT_EQ(std::string::npos, all.find(ShareLinkSim::kAppName));
}

}  // namespace
}  // namespace itest
