// The AI-manager client's place in start-up: an empty app.name ends it, and
// the backend salt and signing key the clients sign with never reach a log.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "integration/service_process.h"

namespace itest {
namespace {

TEST(AiManagerStartupTest, EmptyAppNameEndsStartUpWithStatus2) {
  ServiceProcess p(ServiceProcess::Env{{"APP_NAME", ""}});
  p.Start();
  auto status = p.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(p.Stderr().find("app.name is missing from the configuration"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.ReadWorkFile("log/info.log").find("exec init func: hubdb.Init"), std::string::npos)
      << "nothing after the failing init function runs";
}

TEST(AiManagerStartupTest, AnUnsetSigningKeyIsWarnedAboutAndTheRestRuns) {
  ServiceProcess p(ServiceProcess::Env{{"APP_PLATFORM_SIGN__KEY", ""}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  EXPECT_TRUE(p.WaitForLog("app.platform.sign-key is not set: every AI-manager call will fail"))
      << p.ReadWorkFile("log/info.log");
}

TEST(AiManagerStartupTest, NoLogHoldsTheSaltOrTheKey) {
  ServiceProcess p(ServiceProcess::Env{{"INFRA_LOGGER_LEVEL", "debug"}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  ASSERT_TRUE(p.WaitForLog("exec init func: inferclient.Init completed"));
  ASSERT_TRUE(p.WaitForLog("exec init func: geo.initClient completed"));
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitExit().has_value());
  // Every file the run wrote under log/, rotated ones included, and what
  // the process and the web simulators printed.
  std::string all = p.Stdout() + p.Stderr() + p.Ai()->Log() + p.Ai()->Process().Stderr() + p.Geo()->Log() +
                    p.Geo()->Process().Stderr();
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(p.WorkDir() + "/log")) {
    if (!entry.is_regular_file()) continue;
    all += testproc::ReadFile(entry.path().string());
    ++files;
  }
  ASSERT_GE(files, 2u) << "the info and error logs at least";
  ASSERT_NE(all.find("geo.initClient"), std::string::npos) << "the logs read are this run's";
  for (const char* secret : {testproc::AiSim::kSalt, testproc::AiSim::kApiKey}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << "a log holds " << secret;
  }
}

}  // namespace
}  // namespace itest
