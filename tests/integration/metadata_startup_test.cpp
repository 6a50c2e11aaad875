// The real process and its ExifTool children: the process-list file, the
// kill of a previous run's processes, the pool's shutdown, and the disk
// cache's start-up failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "integration/service_process.h"

namespace itest {
namespace {

// Whether `pid` runs now (a zombie does not).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  return stat && text.find(") Z ") == std::string::npos;
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(10000);
  }
  return true;
}

// The records of "exiftoolCmdList.json" in the process's working directory.
nlohmann::json Records(ServiceProcess& p) {
  return nlohmann::json::parse(p.ReadWorkFile("exiftoolCmdList.json"), nullptr, false);
}

TEST(MetadataStartup, ExiftoolDiesWithACrashedServiceAndTheNextStartKillsARecordedSurvivor) {
  ServiceProcess p;
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  auto first = Records(p);
  ASSERT_TRUE(first.is_array() && first.size() == 1) << first;
  const pid_t child = first[0]["Pid"].get<int>();
  EXPECT_NE(first[0]["Cmd"].get<std::string>().find("-stay_open True -@ - -source_id vesk-photos"),
            std::string::npos);
  EXPECT_TRUE(Running(child));

  // A crash takes the child along: nothing is left for the list to find.
  p.Signal(SIGKILL);
  ASSERT_TRUE(p.WaitExit());
  EXPECT_TRUE(GoneWithin(child, std::chrono::seconds(5)));

  // A process of ours that outlived a crash anyway (one of an older build,
  // say) is still killed by the next start from its record.
  testproc::ChildProcess survivor(
      "/bin/sh", {"-c", "sleep 30; :", "-stay_open", "True", "-@", "-", "-source_id", "vesk-photos"}, {});
  survivor.Start();
  {
    std::ofstream list(p.WorkDir() + "/exiftoolCmdList.json");
    list << nlohmann::json::array({{{"Pid", survivor.Pid()},
                                    {"Cmd", "/bin/sh -c sleep 30; : -stay_open True -@ - -source_id vesk-photos"}}})
                .dump();
  }
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  EXPECT_TRUE(GoneWithin(survivor.Pid(), std::chrono::seconds(5)));
  auto second = Records(p);
  ASSERT_TRUE(second.is_array() && second.size() == 1) << second;
  EXPECT_NE(second[0]["Pid"].get<int>(), survivor.Pid());
  // Logged before the log files are set up.
  EXPECT_NE((p.Stdout() + p.Stderr()).find("clean old exiftool pool"), std::string::npos);
  EXPECT_TRUE(p.WaitForLog("init exiftool pool size: 10"));
}

TEST(MetadataStartup, StaleRecordOfAnotherProgramIsLeftAlone) {
  ServiceProcess p;
  // Another program that now holds a recorded pid.
  testproc::ChildProcess other("/bin/sleep", {"30"}, {});
  other.Start();
  {
    std::ofstream list(p.WorkDir() + "/exiftoolCmdList.json");
    list << nlohmann::json::array({{{"Pid", other.Pid()},
                                    {"Cmd", "/usr/bin/exiftool -stay_open True -@ - -source_id vesk-photos"}}})
                .dump();
  }
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  EXPECT_TRUE(other.Running());
  auto records = Records(p);
  ASSERT_TRUE(records.is_array() && records.size() == 1);
  EXPECT_NE(records[0]["Pid"].get<int>(), other.Pid());
}

TEST(MetadataStartup, OrderlyShutdownClosesTheIdleExiftool) {
  ServiceProcess p;
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  auto records = Records(p);
  ASSERT_TRUE(records.is_array() && records.size() == 1);
  const pid_t child = records[0]["Pid"].get<int>();
  p.Signal(SIGTERM);
  auto status = p.WaitExit();
  ASSERT_TRUE(status && status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(GoneWithin(child, std::chrono::seconds(5)));
  // A clean stop leaves no ended process listed.
  EXPECT_EQ(Records(p), nlohmann::json::array());
}

TEST(MetadataStartup, DiskCacheDirectoryThatCannotBeMadeEndsStartup) {
  ServiceProcess p(ServiceProcess::Env{{"APP_STORAGE_DATA", "not-a-dir"}});
  std::ofstream(p.WorkDir() + "/not-a-dir") << "a file where the data directory should be";
  p.Start();
  auto status = p.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(p.Stderr().find("create img cache dir err: "), std::string::npos) << p.Stderr();
}

}  // namespace
}  // namespace itest
