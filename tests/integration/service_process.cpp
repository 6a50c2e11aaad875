#include "integration/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace itest {
namespace {

std::string BinaryPath() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  return std::string(dir ? dir : "build") + "/vesk-photos";
}

bool Connects(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ServiceProcess::ServiceProcess(std::map<std::string, std::string> env) : env_(std::move(env)) {}

void ServiceProcess::MakeWorkDir() {
  if (!work_dir_.empty()) return;
  char tmpl[] = "/tmp/vesk-itest-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  work_dir_ = tmpl;
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!work_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(work_dir_, ec);
  }
}

void ServiceProcess::Start() {
  MakeWorkDir();
  std::map<std::string, std::string> env{
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", work_dir_},
      {"PROFILES_ACTIVE", "test"},
      {"INFRA_LOGGER_PATH", work_dir_ + "/log"},
  };
  for (const auto& [k, v] : env_) env[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = BinaryPath();
  std::string out = work_dir_ + "/stdout.txt", err = work_dir_ + "/stderr.txt";

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The service never outlives a test that crashed or timed out.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(work_dir_.c_str()) != 0) _exit(127);
    char* argv[] = {binary.data(), nullptr};
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
}

bool ServiceProcess::WaitForSockets(std::initializer_list<const char*> socks, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    bool all = true;
    for (const char* s : socks) all = all && Connects(s);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServiceProcess::Signal(int signo) const { kill(pid_, signo); }

bool ServiceProcess::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) status_ = WIFEXITED(st) ? ExitStatus{true, WEXITSTATUS(st)} : ExitStatus{false, WTERMSIG(st)};
  return false;
}

std::optional<ExitStatus> ServiceProcess::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ServiceProcess::Stdout() const { return ReadFile(work_dir_ + "/stdout.txt"); }
std::string ServiceProcess::Stderr() const { return ReadFile(work_dir_ + "/stderr.txt"); }

std::string ServiceProcess::ReadWorkFile(const std::string& relative) const {
  return ReadFile(work_dir_ + "/" + relative);
}

bool ServiceProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadWorkFile("log/info.log").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace itest
