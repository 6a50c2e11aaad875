#pragma once
// Runs the built vesk-photos in a temporary working directory (inside the
// test's private mount namespace) and talks to it over its unix sockets.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace itest {

inline constexpr const char* kPublicSock = "/var/run/vesk_photos.sock";
inline constexpr const char* kInternalSock = "/var/run/vesk_photos_internal.sock";

struct ExitStatus {
  bool exited = false;  // false: killed by a signal
  int code = 0;         // exit code, or the signal number
};

class ServiceProcess {
 public:
  // Environment given to the process on top of the defaults (PATH, HOME,
  // PROFILES_ACTIVE=test, INFRA_LOGGER_PATH=<work>/log).
  using Env = std::map<std::string, std::string>;
  ServiceProcess() = default;
  explicit ServiceProcess(Env env);
  ~ServiceProcess();  // kills a process still running; removes the working directory
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  void Start();
  // True once every listed socket accepts connections; false if the process
  // exited or the wait ran out first.
  bool WaitForSockets(std::initializer_list<const char*> socks = {kPublicSock, kInternalSock},
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Signal(int signo) const;
  // The exit status, once the process has ended within `limit`.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Running();

  pid_t Pid() const { return pid_; }
  const std::string& WorkDir() const { return work_dir_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // A file under the working directory ("log/info.log"); empty when missing.
  std::string ReadWorkFile(const std::string& relative) const;
  // Waits until the info log contains `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void MakeWorkDir();
  std::map<std::string, std::string> env_;
  std::string work_dir_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

std::string ReadFile(const std::string& path);

}  // namespace itest
