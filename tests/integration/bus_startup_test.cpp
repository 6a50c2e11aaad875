// The real process and the simulated platform: registration with the broker,
// the machine id, and the ways registration ends start-up.
#include <gtest/gtest.h>

#include "integration/service_process.h"

namespace itest {
namespace {

using testproc::BusSim;

// Starts the service against a simulated platform and checks registration from both sides: the
// simulator's log shows what was asked, and the process's stderr, logs and exit status show how it
// took the answer. Tests that expect a running service wait for its sockets before they read logs;
// those that expect a failed start wait for the exit and its status 2. The id list here is quoted
// whole in the error text, so its order and spacing matter.
constexpr const char* kAllIds =
    "[com.vesk.main com.vesk.sysinfo com.vesk.usersrv com.vesk.filestor com.vesk.mountmgr com.vesk.imagesrv "
    "com.vesk.resmon]";

TEST(BusStartupTest, RegistersAndReadsTheMachineId) {
  ServiceProcess p;
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  std::string simLog = p.Sim()->Log();
  size_t apply = simLog.find("call com.vesk.rpcbroker apply ");
  ASSERT_NE(apply, std::string::npos) << simLog;
  // Cut down to the one log line, so that a later call cannot satisfy the match below.
  std::string line = simLog.substr(apply, simLog.find('\n', apply) - apply);
  // Matched as one string: the pid must be that of the started process, and the services must come
  // in exactly this order with nothing after them.
  EXPECT_NE(line.find(R"(","pid":)" + std::to_string(p.Pid()) + R"(,"services":["com.vesk.main","com.vesk.sysinfo",)"
                      R"("com.vesk.usersrv","com.vesk.filestor","com.vesk.mountmgr","com.vesk.imagesrv",)"
                      R"("com.vesk.resmon"]}})"),
            std::string::npos)
      << line;
  EXPECT_NE(simLog.find("call com.vesk.sysinfo getMachineId "), std::string::npos) << simLog;
  EXPECT_TRUE(p.WaitForLog("exec biz init func: common.setMachineId completed"));
  EXPECT_EQ(p.ReadWorkFile("log/error.log").find("get machine id error"), std::string::npos);
  EXPECT_EQ(p.Stdout().find(BusSim::kAppKey), std::string::npos) << "the app key is never printed";
  EXPECT_EQ(p.ReadWorkFile("log/info.log").find(BusSim::kAppKey), std::string::npos);
}

// Each case gets its own process and simulator, so no registration carries over from one to the
// next.
TEST(BusStartupTest, RegistrationFailuresEndStartUp) {
  struct Case {
    const char* name;
    // Overrides for the service's settings; empty where the simulator causes the failure.
    ServiceProcess::Env env;
    // Lines added to the simulator's configuration; empty where the app id or key causes the
    // failure.
    std::string simExtra;
    // Must follow directly after the quoted id list in stderr.
    std::string want;
  } cases[] = {
      {"upper-case app id", {{"INFRA_VESK__RPC_APPID", "com.vesk.Photo"}}, "", "AppId format error"},
      {"digit in app id", {{"INFRA_VESK__RPC_APPID", "com.vesk.photo2"}}, "", "AppId format error"},
      {"foreign app id", {{"INFRA_VESK__RPC_APPID", "org.photo"}}, "", "AppId missing prefix 'com.vesk.'"},
      {"short app key", {{"INFRA_VESK__RPC_APPKEY", std::string(BusSim::kAppKey).substr(1)}}, "",
       "AppKey format error"},
      {"broker denies", {}, "deny: true\n", "permission deny"},
      {"wrong app key", {{"INFRA_VESK__RPC_APPKEY", "ffffffff-5d1f-4e3a-9c8b-7a6d5e4f3c2b"}}, "", "permission deny"},
      {"six of seven", {}, "report_limit: 6\n", "not all services ready, request:7, received:6"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess p(c.env, BusSim::Config(c.simExtra));
    p.Start();
    auto status = p.WaitExit();
    // A fatal failure here leaves the whole test, so the later cases do not run.
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 2);
    std::string err = p.Stderr();
    EXPECT_NE(err.find(std::string("ApplyPermission for '") + kAllIds + "' error, " + c.want), std::string::npos)
        << err;
    EXPECT_EQ(err.find(BusSim::kAppKey), std::string::npos) << "the app key is never printed";
  }
}

// Given nullopt in place of a simulator configuration, the service has no broker to reach. The
// message is checked up to the id list and for the broker's socket path, not for the exact system
// error.
TEST(BusStartupTest, NoBrokerEndsStartUpWithTheDialError) {
  ServiceProcess p({}, std::nullopt);
  p.Start();
  auto status = p.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(p.Stderr().find(std::string("ApplyPermission for '") + kAllIds + "' error, "), std::string::npos)
      << p.Stderr();
  EXPECT_NE(p.Stderr().find("/run/vesk_app_cgi/rpcbroker"), std::string::npos) << p.Stderr();
}

// With the bus disabled the sockets must still appear, while the machine id cannot be fetched and
// leaves an error in the log.
TEST(BusStartupTest, DisabledBusStartsWithoutPlatform) {
  ServiceProcess p({{"INFRA_VESK__RPC_DISABLED", "true"}}, std::nullopt);
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  EXPECT_NE(p.ReadWorkFile("log/error.log").find("get machine id error: "), std::string::npos);
}

TEST(BusStartupTest, MachineIdFailureIsLoggedAndStartUpGoesOn) {
  ServiceProcess p({}, BusSim::Config(R"(faults:
  - {service: com.vesk.sysinfo, method: getMachineId, action: fail, errno: 7, errmsg: "not ready", times: 0}
)"));
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  // The match stops before the request id, whose value the test does not know; errno and message
  // are looked for separately.
  EXPECT_NE(p.ReadWorkFile("log/error.log")
                .find("get machine id error: response: result 'fail', reqid "),
            std::string::npos)
      << p.ReadWorkFile("log/error.log");
  EXPECT_NE(p.ReadWorkFile("log/error.log").find("errno 7, errmsg 'not ready'"), std::string::npos);
}

}  // namespace
}  // namespace itest
