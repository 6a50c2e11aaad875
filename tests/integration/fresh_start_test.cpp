// The real process on a library it has never seen, with every simulator and
// the deployment settings of a local run: start-up, the data upgrade, the
// private vector server and the shutdown leave no error line. And the
// thumbnail temporaries a killed process left behind go at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hubutils/process/child.h"
#include "integration/service_process.h"

namespace itest::fresh_start_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPgCtl = "/usr/lib/postgresql/15/bin/pg_ctl";

class FreshStart : public testing::Test {
 protected:
  void TearDown() override {
    if (p_.Running()) {
      p_.Signal(SIGTERM);
      p_.WaitExit(90s);
    }
    // The server is detached from the service: stop it whatever happened.
    if (fs::exists(Cluster())) {
      (void)hubutils::process::Run({"sudo", "-u", "postgres", kPgCtl, "-D", Cluster(), "-m", "immediate", "stop"});
    }
  }
  std::string Cluster() { return p_.WorkDir() + "/data/vesk-photos/pgvector/db"; }
  bool VectorServerRunning() {
    auto run = hubutils::process::Run({"sudo", "-u", "postgres", kPgCtl, "-D", Cluster(), "status"});
    return run && run->out.find("pg_ctl: server is running") != std::string::npos;
  }
  std::string Thumb(const std::string& relative) { return p_.WorkDir() + "/data/vesk-photos/thumb/" + relative; }
  void Plant(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "part of a picture";
  }

  // The settings of a local run (scripts/run) include the vector server's.
  ServiceProcess p_{{{"APP_VECTORDB_PASSWORD", "246810"}}};
};

TEST_F(FreshStart, LogsNoErrorFromStartToShutdown) {
  // postgres runs the vector server below the working directory.
  ASSERT_EQ(::chmod(p_.WorkDir().c_str(), 0755), 0);
  p_.Start();
  ASSERT_TRUE(p_.WaitForSockets()) << p_.Stderr();
  ASSERT_TRUE(p_.WaitForLog("升级任务从版本 4 到版本 6 异步执行完成", 60s)) << p_.ReadWorkFile("log/info.log");
  bool vectors = false;
  for (auto end = std::chrono::steady_clock::now() + 90s; !vectors && std::chrono::steady_clock::now() < end;) {
    vectors = VectorServerRunning();
    if (!vectors) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(vectors) << p_.ReadWorkFile("log/error.log");
  p_.Signal(SIGTERM);
  auto st = p_.WaitExit(90s);
  ASSERT_TRUE(st && st->exited && st->code == 0) << p_.Stderr();
  EXPECT_NE(p_.ReadWorkFile("log/info.log").find("Exiting program."), std::string::npos);
  EXPECT_EQ(p_.ReadWorkFile("log/error.log"), "");
}

// As a SIGKILL between a thumbnail's write and its rename leaves them: a
// temporary beside its final name in the size folders' buckets.
TEST_F(FreshStart, ThumbnailTemporariesOfAKilledRunGoAtTheNextStart) {
  const std::string outside = p_.WorkDir() + "/outside";
  const char* stale[] = {"m/03/0b7e4c2a-5d1f-4e3a-9c8b-7a6d5e4f3c2b.tmp-1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9",
                         "s/11/0b7e4c2a-5d1f-4e3a-9c8b-7a6d5e4f3c2b.tmp-2f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9",
                         "xs/16/0b7e4c2a-5d1f-4e3a-9c8b-7a6d5e4f3c2b.tmp-3f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9"};
  for (const char* path : stale) Plant(Thumb(path));
  const std::string kept = Thumb("m/03/0b7e4c2a-5d1f-4e3a-9c8b-7a6d5e4f3c2b");
  Plant(kept);
  // A bucket that is a link to a folder elsewhere is never entered.
  Plant(outside + "/a.tmp-b");
  fs::create_directories(Thumb("xxs"));
  fs::create_directory_symlink(outside, Thumb("xxs/07"));

  p_.Start();
  ASSERT_TRUE(p_.WaitForSockets()) << p_.Stderr();
  ASSERT_TRUE(p_.WaitForLog("removed 3 stale thumbnail temporary files", 30s)) << p_.ReadWorkFile("log/info.log");
  for (const char* path : stale) EXPECT_FALSE(fs::exists(Thumb(path))) << path;
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(outside + "/a.tmp-b"));
  EXPECT_TRUE(fs::is_symlink(Thumb("xxs/07")));
}

}  // namespace
}  // namespace itest::fresh_start_test
