#include "hubutils/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace hubutils::process {

namespace {

using hubmodel::Error;
using hubmodel::Fail;
using fd::UniqueFd;

struct Pipe {
  UniqueFd read, write;
};

hubmodel::Result<Pipe> MakePipe(const std::string& prog) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error(prog + ": pipe: " + std::strerror(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&a_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&a_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool Ok() const { return ok_; }
  bool Dup(int fd, int to) { return ok_ && posix_spawn_file_actions_adddup2(&a_, fd, to) == 0; }
  bool Null(int to, int flags) {
    return ok_ && posix_spawn_file_actions_addopen(&a_, to, "/dev/null", flags, 0) == 0;
  }
  posix_spawn_file_actions_t* Get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
  bool ok_ = false;
};

// Reads the pipes that are open to their end, so neither fills up and stalls the child.
void Drain(UniqueFd& out_fd, std::string& out, UniqueFd& err_fd, std::string& err) {
  char buf[8192];
  while (out_fd.Valid() || err_fd.Valid()) {
    pollfd p[2] = {{out_fd.Get(), POLLIN, 0}, {err_fd.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::pair<UniqueFd*, std::string*> sides[2] = {{&out_fd, &out}, {&err_fd, &err}};
    for (int i = 0; i < 2; ++i) {
      if (!sides[i].first->Valid() || p[i].revents == 0) continue;
      ssize_t n = ::read(sides[i].first->Get(), buf, sizeof buf);
      if (n > 0) {
        sides[i].second->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        sides[i].first->Close();
      }
    }
  }
}

}  // namespace

hubmodel::Result<Child> Child::Spawn(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty() || argv[0].empty()) return Fail(Error("cannot start: no program given"));
  const std::string& prog = argv[0];
  FileActions actions;
  if (!actions.Ok()) return Fail(Error(prog + ": cannot start: no memory for file actions"));

  Child child;
  std::optional<Pipe> in, out, err;
  if (options.pipe_stdin) {
    auto p = MakePipe(prog);
    if (!p) return Fail(p.error());
    in = std::move(*p);
    if (!actions.Dup(in->read.Get(), STDIN_FILENO)) return Fail(Error(prog + ": cannot start: stdin"));
  } else if (!actions.Null(STDIN_FILENO, O_RDONLY)) {
    return Fail(Error(prog + ": cannot start: stdin"));
  }
  if (options.output == Output::kNull) {
    if (!actions.Null(STDOUT_FILENO, O_WRONLY) || !actions.Null(STDERR_FILENO, O_WRONLY))
      return Fail(Error(prog + ": cannot start: output"));
  } else {
    auto p = MakePipe(prog);
    if (!p) return Fail(p.error());
    out = std::move(*p);
    bool ok = actions.Dup(out->write.Get(), STDOUT_FILENO);
    if (options.output == Output::kMerged) {
      ok = ok && actions.Dup(out->write.Get(), STDERR_FILENO);
    } else {
      auto q = MakePipe(prog);
      if (!q) return Fail(q.error());
      err = std::move(*q);
      ok = ok && actions.Dup(err->write.Get(), STDERR_FILENO);
    }
    if (!ok) return Fail(Error(prog + ": cannot start: output"));
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return Fail(Error(prog + ": cannot start: no memory for attributes"));
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, prog.c_str(), actions.Get(), &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error(prog + ": cannot start: " + std::strerror(rc)));

  child.pid_ = pid;
  child.reaped_ = false;
  if (in) child.in_ = std::move(in->write);
  if (out) child.out_ = std::move(out->read);
  if (err) child.err_ = std::move(err->read);
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    KillAndReap();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, true);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { KillAndReap(); }

void Child::KillAndReap() {
  in_.Close();
  out_.Close();
  err_.Close();
  if (reaped_) return;
  Kill(SIGKILL);
  (void)Wait();
}

void Child::Kill(int signo) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, signo);
}

std::optional<int> Child::TryWait() {
  if (reaped_) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // r < 0 (ECHILD): someone else reaped it; it is gone either way.
  reaped_ = true;
  return r < 0 ? -1 : status;
}

hubmodel::Result<int> Child::Wait() {
  if (reaped_) return Fail(Error("wait: process already reaped"));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      reaped_ = true;
      return Fail(Error(std::string("wait: ") + std::strerror(errno)));
    }
  }
  reaped_ = true;
  return status;
}

std::optional<int> Child::WaitFor(std::chrono::milliseconds limit) {
  if (auto s = TryWait()) return s;
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A pidfd turns the wait into one poll; without one, look every few ms.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return TryWait();
    if (pidfd.Valid()) {
      pollfd p{pidfd.Get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) pidfd.Close();
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
    if (auto s = TryWait()) return s;
    if (reaped_) return std::nullopt;
  }
}

hubmodel::Status WriteAll(int fd, std::string_view data) {
  // SIGPIPE of a write is sent to the writing thread: block it here, and
  // take a pending one off before unblocking so it never reaches the process.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err == EPIPE) return Fail(Error("broken pipe"));
  if (err != 0) return Fail(Error(std::strerror(err)));
  return {};
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

bool Succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

hubmodel::Result<RunResult> Run(const std::vector<std::string>& argv, Output output) {
  if (output == Output::kNull) output = Output::kMerged;
  auto child = Child::Spawn(argv, {.pipe_stdin = false, .output = output});
  if (!child) return Fail(child.error());
  RunResult result;
  Drain(child->Out(), result.out, child->Err(), result.err);
  auto status = child->Wait();
  if (!status) return Fail(Error::Wrap(status.error(), argv[0]));
  result.status = *status;
  return result;
}

}  // namespace hubutils::process
