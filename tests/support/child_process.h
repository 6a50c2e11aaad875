#pragma once
// A program the tests run as a child: its own working directory, an exact
// environment (plus the sanitizers' options the test itself runs with),
// stdout and stderr captured to files. The child is killed when
// the test process dies and when this object goes away while it still runs.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testproc {

struct ExitStatus {
  bool exited = false;  // false: killed by a signal
  int code = 0;         // exit code, or the signal number
};

class ChildProcess {
 public:
  using Env = std::map<std::string, std::string>;
  // `binary` is run with `args` in a new temporary working directory.
  ChildProcess(std::string binary, std::vector<std::string> args, Env env);
  ~ChildProcess();  // kills a child still running; removes the working directory
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Creates the working directory (Start does it too), e.g. to write a
  // configuration file into it first.
  const std::string& WorkDir();
  // Replaces the arguments for the next Start.
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  // Sets `key` unless the environment given at construction has it.
  void SetEnvDefault(const std::string& key, const std::string& value) { env_.try_emplace(key, value); }
  // What the child reads on its standard input from the next Start on
  // (written to a file in the working directory); without it the child
  // inherits the test's.
  void SetStdin(std::string text) { stdin_ = std::move(text); }
  // From the next Start on, the child reads its standard input from a
  // stream that the test feeds while it runs (WriteStdin) and ends
  // (CloseStdin); it replaces SetStdin's text.
  void PipeStdin() { pipe_stdin_ = true; }
  // Writes all of `text` to the child's input; throws std::runtime_error
  // when there is no such stream or the child no longer reads it.
  void WriteStdin(const std::string& text);
  // The child reads end of file from here on; nothing open is fine.
  void CloseStdin();
  void Start();
  void Signal(int signo) const;
  bool Running();
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stdout holds `text` at least `count` times; false when the
  // child ended or the wait ran out first.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10),
                     size_t count = 1);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10),
                     size_t count = 1);
  // The same for a file the child writes under its working directory ("log/info.log").
  bool WaitForFile(const std::string& relative, const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(10), size_t count = 1);

 private:
  std::string binary_;
  std::vector<std::string> args_;
  Env env_;
  std::optional<std::string> stdin_;
  bool pipe_stdin_ = false;
  int stdin_fd_ = -1;  // the test's end of a piped input
  std::optional<TempDir> work_dir_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// The directory of the build's programs: VESK_BUILD_DIR (set by CTest), or
// the build directory the running test program sits in (<build>/tests/).
std::string BuildDir();
// How often `needle` occurs in `text`.
size_t CountOf(const std::string& text, const std::string& needle);

}  // namespace testproc
