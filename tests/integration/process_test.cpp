// The real process: start-up order, sockets, the envelope of unmatched paths,
// CORS, signals and start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "integration/http_client.h"
#include "integration/service_process.h"

namespace itest {
namespace {

// Each test launches its own service process, waits for its sockets and judges it from outside, by
// HTTP answers, exit status, output streams and log text. The expected start-up names are kept in
// order in two arrays, and the first test walks the log through both with one moving offset. The
// processes use the same fixed socket paths, so one has to be gone before the next can be tested.
// Shutdown and start-up failure tests end the process or let it end, then read its exit status.
const char* const kInitFuncs[] = {
    "diskcache.InitAfterConfigReady", "inferclient.Init", "hubdb.Init",       "veskrpc.defaultInit",
    "exif.InitExifToolPool",          "geo.initClient",   "mediasrv.Init",    "service.initEnv",
    "service.unMountPoint",           "hubweb.Init",
};
// These names are searched from the last hit of kInitFuncs, so the whole group has to be logged
// after the first one, as well as in the order given here.
const char* const kBizInitFuncs[] = {
    "common.setMachineId",
    "share_link.initClient",
    "service.AIBaseService.InitDefaultAiModelVersionFromPartition",
};

class ProcessTest : public testing::Test {
 protected:
  // The return type has to be void, because ASSERT_TRUE leaves the function with a bare return.
  // Both output streams go into the message, since a process that dies early may have no log to
  // read.
  void StartOrFail(ServiceProcess& p) {
    p.Start();
    ASSERT_TRUE(p.WaitForSockets()) << "stdout:\n" << p.Stdout() << "\nstderr:\n" << p.Stderr();
  }
};

TEST_F(ProcessTest, StartsInOrderAndServesHealth) {
  ServiceProcess p;
  StartOrFail(p);

  std::string log = p.ReadWorkFile("log/info.log");
  // The offset moves to each hit and the next search starts there. Were "hubdb.Init" logged before
  // "inferclient.Init", its search would begin past its own line and give npos, which is how a
  // wrong order shows up as missing.
  size_t at = 0;
  for (const char* name : kInitFuncs) {
    size_t found = log.find("exec init func: " + std::string(name) + " completed", at);
    ASSERT_NE(found, std::string::npos) << name << " missing or out of order";
    at = found;
  }
  for (const char* name : kBizInitFuncs) {
    size_t found = log.find("exec biz init func: " + std::string(name) + " completed", at);
    ASSERT_NE(found, std::string::npos) << name << " missing or out of order";
    at = found;
  }

  auto health = Get(kPublicSock, "/p/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Header("content-type"), "text/plain; charset=utf-8");
  // The body is the process id in decimal, which proves that the answer comes from the process
  // started here and not from another one on the same path.
  EXPECT_EQ(health.body, std::to_string(p.Pid()));

  for (const char* sock : {kPublicSock, kInternalSock}) {
    struct stat st {};
    ASSERT_EQ(stat(sock, &st), 0) << sock;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file-type bits of st_mode. What remains must be read and write for owner,
    // group and others, so clients under other accounts can connect.
    EXPECT_EQ(st.st_mode & 0777, 0666u) << sock;
  }
}

TEST_F(ProcessTest, UnmatchedApiPathsAnswer501) {
  ServiceProcess p;
  StartOrFail(p);
  const nlohmann::json want = {{"message", "The route you are looking for is not found."}};
  // The rows cover an unknown path, a known path with the wrong method, another API version and a
  // public route on the internal socket. All of them must end in the same answer.
  struct Case {
    std::string sock, method, path;
  } cases[] = {
      {kPublicSock, "GET", "/p/api/v1/nope"},
      {kPublicSock, "DELETE", "/p/api/v1/health"},
      {kPublicSock, "POST", "/p/api/v2/anything/at/all"},
      {kInternalSock, "GET", "/p/api/v1/health"},  // the public routes are not on this socket
  };
  for (const auto& c : cases) {
    auto r = Send(c.sock, {c.method, c.path, {}, {}});
    EXPECT_EQ(r.status, 501) << c.method << " " << c.path;
    // With exceptions turned off, a body that is no JSON becomes a discarded value, so the
    // comparison fails with the body printed instead of the test throwing.
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), want) << r.body;
  }
}

TEST_F(ProcessTest, OptionsAnsweredWithCorsOnEveryPublicPath) {
  ServiceProcess p;
  StartOrFail(p);
  // A known route, an unknown one, a client page and the root all get 204. A GET of /p/api/v1/nope
  // gives 501, so OPTIONS has to be answered before the routes are matched.
  for (const char* path : {"/p/api/v1/health", "/p/api/v1/nope", "/albums/12", "/"}) {
    auto r = Send(kPublicSock, {"OPTIONS", path, {}, {}});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    // The value is compared as a whole string, uneven spacing after the commas included.
    EXPECT_EQ(r.Header("access-control-allow-headers"), "Content-Type,AccessToken,X-CSRF-Token, Authorization");
    EXPECT_EQ(r.Header("access-control-allow-methods"), "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
    EXPECT_EQ(r.Header("access-control-expose-headers"),
              "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
    EXPECT_EQ(r.Header("access-control-allow-credentials"), "true");
  }
  auto internal = Send(kInternalSock, {"OPTIONS", "/p/api/v1/health", {}, {}});
  EXPECT_EQ(internal.Header("access-control-allow-origin"), "") << "the internal engine has no CORS";
}

TEST_F(ProcessTest, StaleSocketFilesAreReplaced) {
  // Binding a Unix socket fails when its path already exists, even as a plain file, so the service
  // has to remove these first. Each temporary stream closes at the end of its statement, before
  // the process starts.
  for (const char* sock : {kPublicSock, kInternalSock}) std::ofstream(sock) << "left over";
  ServiceProcess p;
  StartOrFail(p);
  EXPECT_EQ(Get(kPublicSock, "/p/api/v1/health").status, 200);
}

TEST_F(ProcessTest, SocketDisabledServesOnlyInternal) {
  // An earlier process may have left its socket file here, and the stat below would then find it.
  // The result is ignored because the file may just as well be absent.
  unlink(kPublicSock);
  ServiceProcess p(ServiceProcess::Env{{"APP_SOCK__DISABLED", "true"}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets({kInternalSock})) << p.Stderr();
  struct stat st {};
  EXPECT_NE(stat(kPublicSock, &st), 0) << "no public socket";
}

TEST_F(ProcessTest, BadRequestsAreRefusedAndTheProcessStaysUp) {
  ServiceProcess p;
  StartOrFail(p);
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"garbage", "\x01\x02 not http at all\r\n\r\n"},
      {"bad version", "GET / HTTP/9.x\r\n\r\n"},
      {"huge header", "GET /p/api/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n"},
      {"huge body", "POST /p/api/v1/nope HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\nabc"},
      {"bad length", "POST /p/api/v1/nope HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"},
      {"truncated", "GET /p/api/v1/hea"},
  };
  for (const auto& c : cases) {
    // The time limit matters for input such as the truncated request, where the server may simply
    // wait for the rest.
    std::string answer = RawExchange(kPublicSock, c.bytes, std::chrono::seconds(1));
    // Silence is accepted, but whatever is sent must be a client error: the ten characters
    // compared are "HTTP/1.1 " and the first digit of the status.
    if (!answer.empty()) {
      EXPECT_EQ(answer.substr(0, 10), "HTTP/1.1 4") << c.name << ": " << answer.substr(0, 80);
    }
    // A fatal check inside the loop ties a crash to the input that caused it, before the next row
    // is sent.
    ASSERT_TRUE(p.Running()) << c.name;
  }
  EXPECT_EQ(Get(kPublicSock, "/p/api/v1/health").status, 200);
}

class SignalTest : public testing::TestWithParam<int> {};

TEST_P(SignalTest, OrderlyShutdown) {
  ServiceProcess p;
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  p.Signal(GetParam());
  auto status = p.WaitExit();
  ASSERT_TRUE(status.has_value()) << "process did not exit";
  // The default action of these signals would kill the process, so a normal exit shows that the
  // service handles them. The code is an exit status after a normal exit and a signal number
  // otherwise.
  EXPECT_TRUE(status->exited) << "killed by signal " << status->code;
  EXPECT_EQ(status->code, 0);
  std::string log = p.ReadWorkFile("log/info.log");
  size_t quiting = log.find("Quiting ");
  ASSERT_NE(quiting, std::string::npos) << log;
  EXPECT_NE(log.find("Exiting program.", quiting), std::string::npos);
}

// The generator names each case by the signal's short form, such as TERM for SIGTERM.
INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, testing::Values(SIGTERM, SIGINT, SIGABRT, SIGSEGV),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST(ShutdownTest, SecondSignalChangesNothing) {
  ServiceProcess p;
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  p.Signal(SIGTERM);
  // A standard signal does not queue, so this one may merge with the first if that is still
  // pending. SIGINT has its own number and cannot merge with either.
  p.Signal(SIGTERM);
  p.Signal(SIGINT);
  auto status = p.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  std::string log = p.ReadWorkFile("log/info.log");
  size_t first = log.find("Quiting ");
  ASSERT_NE(first, std::string::npos);
  // Starting one past the first hit keeps the search from finding the same text again.
  EXPECT_EQ(log.find("Quiting ", first + 1), std::string::npos) << "one shutdown only";
}

TEST(StartupFailureTest, UnknownProfileEndsWithStatus2) {
  ServiceProcess p(ServiceProcess::Env{{"PROFILES_ACTIVE", "staging"}});
  p.Start();
  auto status = p.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(p.Stderr().find("config.staging.yaml"), std::string::npos) << p.Stderr();
}

TEST_F(ProcessTest, OnlyTheDebugMonitorLogsTheChangeQueueLengths) {
  ServiceProcess debug({{"VESK_PHOTOS_CHAN_MONITOR", "debug"}, {"VESK_PHOTOS_PERIODS", "photo-chan-monitor=50ms"}});
  StartOrFail(debug);
  EXPECT_TRUE(debug.WaitForLog("photoMsgConsumers[3] len: 0"));
  const std::string log = debug.ReadWorkFile("log/info.log");
  EXPECT_NE(log.find("changeEventsChan len: 0"), std::string::npos) << log;
  debug.Signal(SIGTERM);
  // The first process has to be gone before the second starts, since both serve the same socket
  // paths.
  ASSERT_TRUE(debug.WaitExit().has_value());

  ServiceProcess loud({{"VESK_PHOTOS_CHAN_MONITOR", "DEBUG"}, {"VESK_PHOTOS_PERIODS", "photo-chan-monitor=50ms"}});
  StartOrFail(loud);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six monitor periods
  // The value "DEBUG" differs from "debug" only in case and must not turn the monitor on. Absence
  // can only be judged after time in which lines would have appeared.
  EXPECT_EQ(loud.ReadWorkFile("log/info.log").find("changeEventsChan len"), std::string::npos);
}

}  // namespace
}  // namespace itest
