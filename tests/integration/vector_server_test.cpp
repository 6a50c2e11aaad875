// The real process and its private vector server: started in the background
// at start-up, stopped when idle and at shutdown, and a service that runs on
// without it when it cannot be had.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "hubutils/process/child.h"
#include "integration/http_client.h"
#include "integration/service_process.h"

namespace itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPgCtl = "/usr/lib/postgresql/15/bin/pg_ctl";

class VectorService : public testing::Test {
 protected:
  // The service with `env` on top of the defaults; its working directory
  // is made traversable for postgres.
  ServiceProcess& Make(ServiceProcess::Env env) {
    p_.emplace(std::move(env));
    EXPECT_EQ(::chmod(p_->WorkDir().c_str(), 0755), 0);
    return *p_;
  }
  void TearDown() override {
    // The server is detached from the service: stop it whatever happened.
    if (p_) (void)hubutils::process::Run({"sudo", "-u", "postgres", kPgCtl, "-D", Cluster(), "-m", "immediate", "stop"});
  }
  std::string Base() { return p_->WorkDir() + "/data/vesk-photos/pgvector"; }
  std::string Cluster() { return Base() + "/db"; }
  bool Running() {
    auto run = hubutils::process::Run({"sudo", "-u", "postgres", kPgCtl, "-D", Cluster(), "status"});
    // Not "single-user server is running": initdb's bootstrap backend.
    return run && run->out.find("pg_ctl: server is running") != std::string::npos;
  }
  bool WaitRunning(std::chrono::seconds limit = 90s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Running()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static void Terminate(ServiceProcess& p) {
    p.Signal(SIGTERM);
    auto st = p.WaitExit(90s);
    ASSERT_TRUE(st && st->exited && st->code == 0);
  }
  std::optional<ServiceProcess> p_;
};

TEST_F(VectorService, StartsTheServerInTheBackgroundAndStopsItAtShutdown) {
  auto& p = Make({{"APP_VECTORDB_PASSWORD", "135791"}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  EXPECT_EQ(Get(kPublicSock, "/p/api/v1/health").status, 200);
  ASSERT_TRUE(WaitRunning()) << p.ReadWorkFile("log/error.log");
  EXPECT_FALSE(fs::exists(Base() + "/pwfile.txt"));
  // Root keeps the base; the socket folder is postgres's alone.
  struct stat base {}, sock {};
  ASSERT_EQ(::stat(Base().c_str(), &base), 0);
  ASSERT_EQ(::stat((Base() + "/sock").c_str(), &sock), 0);
  EXPECT_EQ(base.st_uid, 0u);
  EXPECT_EQ(base.st_mode & 07777, 0755u);
  EXPECT_NE(sock.st_uid, 0u);
  EXPECT_EQ(sock.st_mode & 07777, 0700u);
  Terminate(p);
  EXPECT_FALSE(Running());
  EXPECT_NE(p.ReadWorkFile("log/info.log").find("Exiting program."), std::string::npos);
}

TEST_F(VectorService, IdleServerIsStopped) {
  auto& p = Make({{"APP_VECTORDB_PASSWORD", "135791"}, {"VESK_PHOTOS_PERIODS", "vectordb-idle-stop=500ms"}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  ASSERT_TRUE(p.WaitForLog("GracefulStop succeeded", 90s)) << p.ReadWorkFile("log/error.log");
  EXPECT_FALSE(Running());
  Terminate(p);
}

// Hides the PostgreSQL programs in this test's mount namespace while it lives.
struct HiddenPrograms {
  HiddenPrograms() { EXPECT_EQ(::mount("tmpfs", kPgBin, "tmpfs", 0, "size=1m"), 0) << std::strerror(errno); }
  ~HiddenPrograms() { EXPECT_EQ(::umount(kPgBin), 0) << std::strerror(errno); }
  static constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
};

TEST_F(VectorService, RunsOnWithoutAPasswordOrWithoutThePrograms) {
  struct Case {
    const char* name;
    ServiceProcess::Env env;
    const char* logged;
    bool hide_programs;
  };
  const Case cases[] = {
      {"no password", {}, "app.vectordb.password is not set", false},
      {"no PostgreSQL programs", {{"APP_VECTORDB_PASSWORD", "135791"}}, "bin/initdb: cannot start", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HiddenPrograms> hidden;
    if (c.hide_programs) hidden.emplace();
    auto& p = Make(c.env);
    p.Start();
    ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
    ASSERT_TRUE(p.WaitForErrorLog(c.logged, 60s)) << p.ReadWorkFile("log/error.log");
    EXPECT_EQ(Get(kPublicSock, "/p/api/v1/health").status, 200);
    EXPECT_FALSE(fs::exists(Base() + "/pwfile.txt"));
    EXPECT_EQ(p.ReadWorkFile("log/info.log").find("135791"), std::string::npos);
    EXPECT_EQ(p.ReadWorkFile("log/error.log").find("135791"), std::string::npos);
    Terminate(p);
  }
}

}  // namespace
}  // namespace itest
