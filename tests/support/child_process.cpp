/*
 * Runs a program in a temporary directory and lets a test feed, watch and stop it. Start forks and
 * execs; from then on pid_ and status_ describe the run, and Running, which polls waitpid,
 * normally reaps the ended child and keeps its status. The waits build on that poll and on
 * rereading the captured files, so they need no thread or signal handler.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testproc {

// A file that is missing or cannot be opened reads as an empty string, so a wait for text can
// begin before the child has created the file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();  // a write error may show only when the file is flushed
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string BuildDir() {
  if (const char* dir = std::getenv("VESK_BUILD_DIR"); dir && *dir) return dir;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

// Matches do not overlap, as the search goes on behind each hit: "aa" is counted twice in "aaaa".
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

ChildProcess::ChildProcess(std::string binary, std::vector<std::string> args, Env env)
    : binary_(std::move(binary)), args_(std::move(args)), env_(std::move(env)) {}

ChildProcess::~ChildProcess() {
  CloseStdin();
  // The whole group: the service's own children (its ExifTool processes)
  // would otherwise outlive it, also when it ended by itself.
  if (pid_ > 0) kill(-pid_, SIGKILL);
  if (pid_ > 0 && !status_) {
    // The group kill misses a child that has not reached setpgid yet, so the child is also killed
    // by its own number; waitpid then leaves no zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

const std::string& ChildProcess::WorkDir() {
  if (!work_dir_) work_dir_.emplace();
  return work_dir_->path();
}

void ChildProcess::Start() {
  if (pid_ > 0 && !status_ && Running()) throw std::runtime_error("child still running: " + binary_);
  status_.reset();
  const std::string& dir = WorkDir();
  Env env = env_;
  // A sanitizer build's options reach its children too, so that a report
  // there ends the child as it ends a test.
  for (const char* key : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(key)) env.try_emplace(key, value);
  }
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into these strings, so the vectors must be complete before the pointers
  // are taken. They are built before fork, because the child of a threaded process should not
  // allocate.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText{binary_};
  argvText.insert(argvText.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt", in = dir + "/stdin.txt";
  if (stdin_ && !pipe_stdin_) WriteFile(in, *stdin_);
  // A socket rather than a pipe: a write to a child that has gone fails
  // (MSG_NOSIGNAL) instead of killing the test with SIGPIPE.
  int feed[2] = {-1, -1};
  if (pipe_stdin_) {
    CloseStdin();
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, feed) != 0) throw std::runtime_error("socketpair failed");
  }

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    for (int fd : feed) {
      if (fd >= 0) close(fd);
    }
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // The child never outlives a test that crashed or timed out (also when
    // the test died before the death signal was armed).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Own group, numbered like the child: this is what kill(-pid_) in the destructor reaches.
    setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    if (pipe_stdin_) {
      // dup2 leaves descriptor 0 without close-on-exec, while both socket ends close at exec; the
      // child thus does not hold the test's end, and CloseStdin gives it end of file.
      if (dup2(feed[1], 0) < 0) _exit(127);
    } else if (stdin_) {
      int i = open(in.c_str(), O_RDONLY);
      if (i < 0 || dup2(i, 0) < 0) _exit(127);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    // A program that cannot be run shows as exit code 127 in WaitExit; Start itself does not throw
    // for it.
    execve(binary_.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (pipe_stdin_) {
    // With this copy left open, a send would not fail after the child has gone.
    close(feed[1]);
    stdin_fd_ = feed[0];
  }
}

void ChildProcess::WriteStdin(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = stdin_fd_ < 0 ? -1 : send(stdin_fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot write the standard input of " + binary_);
    done += size_t(n);
  }
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

void ChildProcess::Signal(int signo) const { kill(pid_, signo); }

// Reaps the child once it has ended; later calls answer from status_, since waitpid can report it
// just once. Exit code 3 becomes {true, 3}, a death by SIGKILL {false, 9}.
bool ChildProcess::Running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) status_ = WIFEXITED(st) ? ExitStatus{true, WEXITSTATUS(st)} : ExitStatus{false, WTERMSIG(st)};
  return false;
}

// The state is looked at before the deadline, so a limit of zero still notices an ended child.
// After a timeout the child runs on.
std::optional<ExitStatus> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ChildProcess::Stdout() const { return work_dir_ ? ReadFile(*work_dir_ / "stdout.txt") : ""; }
std::string ChildProcess::Stderr() const { return work_dir_ ? ReadFile(*work_dir_ / "stderr.txt") : ""; }

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds limit, size_t count) {
  return WaitForFile("stdout.txt", text, limit, count);
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds limit, size_t count) {
  return WaitForFile("stderr.txt", text, limit, count);
}

bool ChildProcess::WaitForFile(const std::string& relative, const std::string& text, std::chrono::milliseconds limit,
                               size_t count) {
  auto seen = [&] { return CountOf(ReadFile(WorkDir() + "/" + relative), text) >= count; };
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (seen()) return true;
    // The child may have written the text between the look above and its exit, so the file is read
    // once more.
    if (!Running()) return seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seen();
}

}  // namespace testproc
