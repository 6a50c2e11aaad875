// The real process beside the simulated file monitor that every service run
// of the tests gets: the monitor's endpoints are up in the namespace the
// service runs in, and a client there watches and receives events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "fswatch-client/monitor/monitor_client.h"
#include "integration/service_process.h"

namespace itest {
namespace {

bool IsSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(FmonitorStartupTest, TheServiceRunsBesideAWorkingFileMonitor) {
  ServiceProcess p;
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  ASSERT_NE(p.Fmonitor(), nullptr);
  for (const char* end : {".msg", ".cmd"}) {
    EXPECT_TRUE(IsSocket("/run/vesk_message/vesk.service.file.monitor" + std::string(end))) << end;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string written;
  auto client = fswatch::NewMonitorClient([&](const std::string& path, const std::string&, uint32_t mask, int32_t) {
    std::lock_guard lock(mu);
    if (mask == 0x8) written = path;
    cv.notify_all();
  });
  ASSERT_TRUE(p.Fmonitor()->WaitForSubscriber()) << p.Fmonitor()->Log();
  const std::string dir = "/vol1/fm-startup";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(client->WatchDirectory(dir, 0x8), fswatch::kOk) << p.Fmonitor()->Log();
  FILE* f = std::fopen((dir + "/a.jpg").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !written.empty(); })) << p.Fmonitor()->Log();
  EXPECT_EQ(written, dir + "/a.jpg");
  EXPECT_TRUE(p.Running()) << p.Stderr();
}

}  // namespace
}  // namespace itest
