#pragma once
// Child processes started without a shell: the program is looked up on PATH
// and receives its arguments exactly as given. Every descriptor made here is
// close-on-exec, so children of other threads never inherit our pipes, and
// children start with the default SIGPIPE action whatever ours is.
//
// A Child owns its process: destroying one that was not reaped kills it with
// SIGKILL and reaps it, so no child outlives its owner as a zombie. Not
// thread-safe; callers serialise use of one Child.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"
#include "hubutils/fd/unique_fd.h"

namespace hubutils::process {

// Where the child's standard output and standard error go.
enum class Output {
  kNull,      // both to /dev/null
  kMerged,    // one pipe, read through Out(), holds both streams in arrival order
  kSeparate,  // two pipes, Out() and Err()
};

// An account a child runs as instead of this process's. Before the program
// starts, the child takes the supplementary groups, then the group, then the
// user (which needs root); its HOME, USER and LOGNAME are the account's
// unless the caller's env entries set them. A failed switch fails the start.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
};
// The account `name` of the user database, with its groups. Fails with
// "unknown account <name>" when there is none.
hubmodel::Result<Account> LookUpAccount(const std::string& name);

struct SpawnOptions {
  bool pipe_stdin = false;  // else the child reads /dev/null
  Output output = Output::kMerged;
  // The child gets SIGKILL when this process ends, however it ends (a crash
  // or SIGKILL included); one whose parent is already gone when it starts
  // exits at once. Such children are forked by one long-lived thread of the
  // kit, since the kernel signals them when the forking thread ends; the
  // caller's thread may end at any time.
  bool die_with_parent = false;
  // "NAME=value" entries the child gets on top of this process's environment
  // and the child environment (an entry replaces a variable of the same
  // name).
  std::vector<std::string> env{};
  // Runs the child as this account; none: as this process.
  std::optional<Account> account{};
};

// Fixes "NAME=value" entries that every child gets on top of this process's
// environment, so that the process never has to change its own environment
// (setenv races with getenv in running threads). Meant to be called once,
// before the first child; a later call replaces the entries for the
// children started after it. Thread-safe.
void SetChildEnvironment(std::vector<std::string> entries);
// The value `name` has in the child environment; none when it sets none.
std::optional<std::string> ChildEnvironmentValue(std::string_view name);

class Child {
 public:
  // Starts argv[0] (searched on PATH) with argv. Fails with
  // "<argv0>: cannot start: <reason>" when the program cannot be run.
  static hubmodel::Result<Child> Spawn(const std::vector<std::string>& argv, SpawnOptions options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // The write end of the child's standard input (invalid without pipe_stdin).
  fd::UniqueFd& In() { return in_; }
  // The read end of its output (merged or standard output only).
  fd::UniqueFd& Out() { return out_; }
  // The read end of its standard error (kSeparate only).
  fd::UniqueFd& Err() { return err_; }

  // Sends `signo` unless the child was already reaped.
  void Kill(int signo);
  // Reaps the child when it has ended; its wait status, or nothing while it runs.
  std::optional<int> TryWait();
  // Blocks until the child ends; its wait status.
  hubmodel::Result<int> Wait();
  // Waits at most `limit`; nothing when it still runs then.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  bool Reaped() const { return reaped_; }

 private:
  Child() = default;
  void KillAndReap();

  pid_t pid_ = -1;
  bool reaped_ = true;
  fd::UniqueFd in_, out_, err_;
};

// Writes all of `data` to a pipe. A reader that has gone gives the error
// "broken pipe" instead of raising SIGPIPE in the process.
hubmodel::Status WriteAll(int fd, std::string_view data);

// "exit status N" or "killed by signal N".
std::string DescribeStatus(int status);
// True for a normal exit with status 0.
bool Succeeded(int status);

struct RunResult {
  int status = 0;
  std::string out;  // standard output, or both streams with Output::kMerged
  std::string err;  // standard error with Output::kSeparate
};

// Runs argv to its end with /dev/null as input, collecting its output (kNull
// is taken as kMerged). Fails only when it cannot be started or waited for; a
// non-zero exit is in `status`.
hubmodel::Result<RunResult> Run(const std::vector<std::string>& argv, Output output = Output::kMerged);

struct RunOptions {
  Output output = Output::kMerged;  // kNull is taken as kMerged
  std::vector<std::string> env{};   // as SpawnOptions::env
  // Stop reading once the child itself has ended. A daemon the child started
  // may keep the output pipe open for good; what it writes later is lost.
  bool until_exit = false;
  // A child still running after this long is killed with SIGKILL and the run
  // fails "<argv0>: timed out after <N> ms". Zero: no limit.
  std::chrono::milliseconds limit{0};
  std::optional<Account> account{};  // as SpawnOptions::account
};

// Run with more control; fails as Run does, and on the time limit.
hubmodel::Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options);

}  // namespace hubutils::process
