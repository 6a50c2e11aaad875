// The service layer's start-up through the real process: the parallelism
// taken from the bus simulator's CPU record, a failing resource monitor,
// file tasks left by the previous run, the environment of the children,
// and the release of the AI model partition's mount point. The service's own
// temporary folder is a tmpfs of the test's mount namespace, so its fixed mount
// point is private while the rest of /tmp (a build tree may live there) stays
// visible.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/db_file.h"
#include "integration/service_process.h"
#include "support/wait_until.h"

namespace itest {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kServiceTmp = "/tmp/vesk.photos";

// A private tmpfs over the service's temporary folder for the life of the
// object. The folder is made on the host when missing and left there: another
// test's namespace may have its own tmpfs on it at the same time.
class PrivateTmp {
 public:
  PrivateTmp() {
    if (::mkdir(kServiceTmp, 0700) != 0 && errno != EEXIST) return;
    mounted_ = ::mount("tmpfs", kServiceTmp, "tmpfs", 0, "mode=0700,size=16m") == 0;
  }
  ~PrivateTmp() {
    if (mounted_) ::umount2(kServiceTmp, MNT_DETACH);
  }
  PrivateTmp(const PrivateTmp&) = delete;
  PrivateTmp& operator=(const PrivateTmp&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  bool mounted_ = false;
};

// The bus simulator's base configuration with another CPU thread count.
std::string WithCpuThreads(int threads) {
  std::string config = testproc::BusSim::Config();
  const std::string base = "thread: 8";
  config.replace(config.find(base), base.size(), "thread: " + std::to_string(threads));
  return config;
}

bool IsMountPoint(const std::string& dir) {
  struct stat self {}, parent {};
  if (::lstat(dir.c_str(), &self) != 0 || ::lstat((dir + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

// The LD_LIBRARY_PATH entries of a running child of `parent` whose command
// line names exiftool; none while there is no such child.
std::optional<std::vector<std::string>> ExiftoolLibraryPath(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    if (ReadFile("/proc/" + pid + "/cmdline").find("exiftool") == std::string::npos) continue;
    const std::string environ = ReadFile("/proc/" + pid + "/environ");
    std::vector<std::string> found;
    for (size_t at = 0; at < environ.size();) {
      const size_t end = environ.find('\0', at);
      const std::string var = environ.substr(at, end - at);
      if (var.starts_with("LD_LIBRARY_PATH=")) found.push_back(var);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return found;
  }
  return std::nullopt;
}

class ServiceStartup : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.Mounted()) << std::strerror(errno); }
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    p_.reset();
  }
  void Start(ServiceProcess::Env env = {}, std::string busConfig = testproc::BusSim::Config()) {
    p_ = std::make_unique<ServiceProcess>(std::move(env), std::move(busConfig));
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  void Stop() {
    p_->Signal(SIGTERM);
    ASSERT_TRUE(p_->WaitExit(seconds(60)).has_value());
  }
  std::string Logs() { return p_->ReadWorkFile("log/info.log") + p_->ReadWorkFile("log/error.log"); }

  PrivateTmp tmp_;  // outlives the process and its simulators
  std::unique_ptr<ServiceProcess> p_;
};

TEST_F(ServiceStartup, ParallelismIsHalfTheCpuThreads) {
  const std::pair<int, const char*> cases[] = {
      {8, "process parallelism: 4 (cpu threads: 8)"},
      {1, "process parallelism unchanged, cpu threads: 1"},
  };
  for (const auto& [threads, line] : cases) {
    SCOPED_TRACE(threads);
    Start({}, WithCpuThreads(threads));
    EXPECT_TRUE(p_->WaitForLog(line)) << p_->ReadWorkFile("log/info.log");
    Stop();
  }
}

TEST_F(ServiceStartup, AFailingResourceMonitorEndsTheProcessBeforeItServes) {
  // Sockets an earlier run of this program left in its private /run.
  fs::remove(kPublicSock);
  fs::remove(kInternalSock);
  p_ = std::make_unique<ServiceProcess>(ServiceProcess::Env{}, testproc::BusSim::Config(R"(faults:
  - {service: com.vesk.resmon, method: cpu, action: fail, errno: 9, errmsg: "no cpu record"}
)"));
  p_->Start();
  auto status = p_->WaitExit();
  ASSERT_TRUE(status.has_value()) << "the service runs without its CPU record";
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(p_->Stderr().find("fatal: service.Init: GetCPU: "), std::string::npos) << p_->Stderr();
  EXPECT_NE(p_->Stderr().find("no cpu record"), std::string::npos) << p_->Stderr();
  EXPECT_FALSE(fs::exists(kPublicSock));
  EXPECT_FALSE(fs::exists(kInternalSock));
}

TEST_F(ServiceStartup, FileTasksLeftUnfinishedAreCancelled) {
  Start();
  Stop();
  const std::string db = p_->WorkDir() + "/db/photo.db";
  ASSERT_TRUE(ExecSql(db, "INSERT INTO file_task (id, user_id, status) VALUES (1, 1, 0), (2, 1, 1), (3, 1, 2), (4, 1, 3)"));
  p_->Start();
  ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  EXPECT_EQ(QueryText(db, "SELECT group_concat(status, ',') FROM (SELECT status FROM file_task ORDER BY id)"),
            "3,3,2,3");
}

TEST_F(ServiceStartup, ChildrenGetOnlyTheServicesLibraryPath) {
  const std::optional<std::string> started[] = {std::nullopt, "/opt/start/lib", "/usr/vesk/lib/photosrv:/opt/x"};
  for (const auto& value : started) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ServiceProcess::Env env;
    if (value) env["LD_LIBRARY_PATH"] = *value;
    Start(env);
    std::optional<std::vector<std::string>> seen;
    ASSERT_TRUE(testproc::WaitUntil([&] { return (seen = ExiftoolLibraryPath(p_->Pid())).has_value(); }))
        << "no exiftool child";
    EXPECT_EQ(*seen, std::vector<std::string>{"LD_LIBRARY_PATH=/usr/vesk/lib/photosrv"});
    const std::string log = p_->ReadWorkFile("log/info.log");
    // Messages are quoted in the log.
    const auto first = log.find("msg=\"LD_LIBRARY_PATH: " + value.value_or("") + "\"");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"LD_LIBRARY_PATH: /usr/vesk/lib/photosrv\"", first + 1), std::string::npos) << log;
    Stop();
  }
}

TEST_F(ServiceStartup, NoMountPointNoUnmountLine) {
  Start();
  EXPECT_NE(Logs().find("exec biz init func: service.AIBaseService.InitDefaultAiModelVersionFromPartition completed"),
            std::string::npos)
      << Logs();
  EXPECT_EQ(Logs().find("Unmount"), std::string::npos) << Logs();
}

TEST_F(ServiceStartup, ALeftOverMountIsReleased) {
  ASSERT_EQ(::mkdir("/tmp/vesk.photos/mount", 0700), 0);
  ASSERT_EQ(::mount("tmpfs", "/tmp/vesk.photos/mount", "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  Start();
  EXPECT_NE(p_->ReadWorkFile("log/info.log").find("Unmount success"), std::string::npos) << Logs();
  EXPECT_FALSE(IsMountPoint("/tmp/vesk.photos/mount"));
  // The AI base service's start-up read releases it again: nothing is left,
  // which is no failure.
  EXPECT_NE(p_->ReadWorkFile("log/info.log").find("Unmount: nothing mounted on /tmp/vesk.photos/mount"),
            std::string::npos)
      << Logs();
  EXPECT_EQ(p_->ReadWorkFile("log/error.log").find("Unmount"), std::string::npos) << Logs();
}

}  // namespace
}  // namespace itest
