// Every test program knows where the source tree and the build are: the
// schema scripts, the simulators and the service binary are found from these
// (an environment value set by hand wins).
//
// And no process a test program starts outlives it: the program adopts the
// orphans of its descendants (a child subreaper), so a process left behind
// by a child that ended (an ExifTool of the service, say) is still its own,
// and at its exit one that still runs fails the program (status 1), named
// with its command line. CTest runs each test case as a program of its own,
// so the failure names the test that left it.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The running children of this process, "pid: command line" each; ended
// ones (zombies) are left to their owners.
std::vector<std::string> RunningChildren() {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self || state == "Z" || state == "X") continue;
    std::ifstream cmd_file("/proc/" + pid + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cmd_file)), std::istreambuf_iterator<char>());
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    found.push_back(pid + ": " + cmd);
  }
  return found;
}

// At exit, after the destructors of the objects made during the tests (a
// server shared by a program's cases ends with it): a process killed a moment
// ago (with its parent, by its death signal) may still be on its way out.
void FailWhenAChildOutlivesTheTests() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::string> left = RunningChildren();
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = RunningChildren();
  }
  if (left.empty()) return;
  for (const std::string& child : left) std::fprintf(stderr, "a process outlives the tests: %s\n", child.c_str());
  std::fflush(nullptr);
  ::_exit(1);
}

const bool kSet = [] {
  setenv("VESK_SOURCE_DIR", VESK_SOURCE_DIR_PATH, 0);
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::perror("prctl(PR_SET_CHILD_SUBREAPER)");
  std::atexit(FailWhenAChildOutlivesTheTests);
  return true;
}();

}  // namespace
