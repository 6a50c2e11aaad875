#include "hubutils/process/child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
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

using Clock = std::chrono::steady_clock;

// Reads the pipes that are open to their end, so neither fills up and stalls
// the child. With a valid `pidfd` it stops once the child has ended and its
// output so far is read; past `deadline` (when set) it stops and returns false.
bool Drain(UniqueFd& out_fd, std::string& out, UniqueFd& err_fd, std::string& err, const UniqueFd& pidfd,
           std::optional<Clock::time_point> deadline) {
  char buf[8192];
  bool exited = false;
  while (out_fd.Valid() || err_fd.Valid()) {
    int timeout = -1;
    if (exited) {
      timeout = 0;
    } else if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p[3] = {{out_fd.Get(), POLLIN, 0}, {err_fd.Get(), POLLIN, 0}, {exited ? -1 : pidfd.Get(), POLLIN, 0}};
    int ready = ::poll(p, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (ready == 0) {
      if (exited) return true;  // the child is gone and nothing is left to read
      continue;
    }
    if (p[2].revents != 0) exited = true;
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
  return true;
}

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::mutex child_env_mu;
std::vector<std::string> child_env;  // guarded by child_env_mu

// `extra` on top of `base`: an entry of `extra` replaces one of the same name.
void SetOnTop(std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::erase_if(base, [&](const std::string& entry) {
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return NameOf(x) == NameOf(entry); });
  });
  base.insert(base.end(), extra.begin(), extra.end());
}

// This process's environment with the child environment and then `extra`
// set on top.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  {
    std::lock_guard lock(child_env_mu);
    SetOnTop(out, child_env);
  }
  SetOnTop(out, extra);
  return out;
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

// What the child's descriptors 0, 1 and 2 become: a descriptor of ours to
// duplicate, or -1 for /dev/null.
struct Stdio {
  int fd[3] = {-1, -1, -1};
};

// Starts the child with posix_spawn (cheap, shares nothing with the caller's
// locks); the spawn error number, 0 on success.
int SpawnPlain(const std::string& prog, char* const* args, char* const* envp, const Stdio& stdio, pid_t* pid) {
  FileActions actions;
  if (!actions.Ok()) return ENOMEM;
  const int null_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    bool ok = stdio.fd[target] < 0 ? actions.Null(target, null_flags[target]) : actions.Dup(stdio.fd[target], target);
    if (!ok) return ENOMEM;
  }
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return ENOMEM;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(pid, prog.c_str(), actions.Get(), &attr, args, envp);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// The files execvp would try for `prog`, in order, worked out before fork:
// the child may only make async-signal-safe calls.
std::vector<std::string> ExecCandidates(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return {prog};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string_view dir = dirs.substr(start, end - start);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + prog);
    start = end + 1;
  }
  return out;
}

// What the forked child does before exec besides wiring its streams.
struct ForkSetup {
  bool die_with_parent = false;
  pid_t parent = -1;
  const Account* account = nullptr;
};

// Runs in the forked child: only async-signal-safe calls, and raw system
// calls for the identity, so that no library bookkeeping of other threads
// runs. Never returns; a failure is written to `report` as an errno.
[[noreturn]] void ExecForked(const ForkSetup& setup, const std::vector<const char*>& files, char* const* args,
                             char* const* envp, const Stdio& stdio, int report) {
  auto fail = [report](int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  if (setup.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have died between fork and prctl: then nobody would kill us.
    if (::getppid() != setup.parent) ::_exit(127);
  }
  const int null_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    int fd = stdio.fd[target];
    if (fd < 0) {
      fd = ::open("/dev/null", null_flags[target]);
      if (fd < 0) fail(errno);
    }
    if (fd == target) {
      // dup2 onto itself keeps close-on-exec set.
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(fd, target) < 0) {
      fail(errno);
    }
    if (stdio.fd[target] < 0 && fd != target) ::close(fd);
  }
  if (const Account* a = setup.account) {
    // Groups first: once the user is dropped they can no longer be changed.
    if (::syscall(SYS_setgroups, a->groups.size(), a->groups.data()) != 0) fail(errno);
    if (::syscall(SYS_setresgid, a->gid, a->gid, a->gid) != 0) fail(errno);
    if (::syscall(SYS_setresuid, a->uid, a->uid, a->uid) != 0) fail(errno);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  int err = ENOENT;
  for (const char* file : files) {
    ::execve(file, args, envp);
    // As execvp: a missing or unreadable candidate lets the next one try.
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) fail(errno);
    if (errno == EACCES) err = EACCES;
  }
  fail(err);
  ::_exit(127);
}

// One thread that lives as long as the process. The kernel sends the
// parent-death signal when the thread that forked the child ends, not the
// process: children that must die with the process are forked here, so a
// short-lived caller thread (a request's) cannot take them down early.
class Launcher {
 public:
  // Never destroyed: its thread runs until the process ends.
  static Launcher& Instance() {
    static Launcher* launcher = new Launcher();
    return *launcher;
  }
  // Runs `work` on the launcher thread and waits for it.
  void Run(const std::function<void()>& work) {
    Job job{&work};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done = false;
  };
  Launcher() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job->work)();
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

// Forks the child, on the launcher thread when it must die with this
// process; the error number of a failed start, 0 on success.
int SpawnForked(const std::string& prog, char* const* args, char* const* envp, const Stdio& stdio, bool die_with_parent,
                const Account* account, pid_t* pid) {
  const std::vector<std::string> candidates = ExecCandidates(prog);
  std::vector<const char*> files;
  for (const auto& c : candidates) files.push_back(c.c_str());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd report_read(fds[0]), report_write(fds[1]);
  const ForkSetup setup{die_with_parent, ::getpid(), account};
  int rc = 0;
  auto fork_child = [&] {
    *pid = ::fork();
    if (*pid == 0) ExecForked(setup, files, args, envp, stdio, report_write.Get());
    if (*pid < 0) rc = errno;
  };
  if (die_with_parent) {
    try {
      Launcher::Instance().Run(fork_child);
    } catch (const std::system_error& e) {
      return e.code().value() ? e.code().value() : EAGAIN;
    }
  } else {
    fork_child();
  }
  if (rc != 0) return rc;
  report_write.Close();
  // Nothing to read once exec has closed the pipe; an errno when it failed.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.Get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof err)) return 0;
  int status;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return err ? err : ECHILD;
}

}  // namespace

hubmodel::Result<Account> LookUpAccount(const std::string& name) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return Fail(Error("look up account " + name + ": " + std::strerror(rc)));
  if (found == nullptr) return Fail(Error("unknown account " + name));
  Account account{name, pw.pw_uid, pw.pw_gid, {}, pw.pw_dir ? pw.pw_dir : "/"};
  int count = 16;
  for (;;) {
    account.groups.resize(static_cast<size_t>(count));
    int have = count;
    if (::getgrouplist(name.c_str(), pw.pw_gid, account.groups.data(), &have) >= 0) {
      account.groups.resize(static_cast<size_t>(have));
      return account;
    }
    count = have > count ? have : count * 2;
  }
}

void SetChildEnvironment(std::vector<std::string> entries) {
  std::lock_guard lock(child_env_mu);
  child_env = std::move(entries);
}

std::optional<std::string> ChildEnvironmentValue(std::string_view name) {
  std::lock_guard lock(child_env_mu);
  for (const std::string& entry : child_env) {
    if (NameOf(entry) == name && entry.size() > name.size()) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

hubmodel::Result<Child> Child::Spawn(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty() || argv[0].empty()) return Fail(Error("cannot start: no program given"));
  const std::string& prog = argv[0];

  Child child;
  Stdio stdio;
  std::optional<Pipe> in, out, err;
  if (options.pipe_stdin) {
    auto p = MakePipe(prog);
    if (!p) return Fail(p.error());
    in = std::move(*p);
    stdio.fd[STDIN_FILENO] = in->read.Get();
  }
  if (options.output != Output::kNull) {
    auto p = MakePipe(prog);
    if (!p) return Fail(p.error());
    out = std::move(*p);
    stdio.fd[STDOUT_FILENO] = stdio.fd[STDERR_FILENO] = out->write.Get();
    if (options.output == Output::kSeparate) {
      auto q = MakePipe(prog);
      if (!q) return Fail(q.error());
      err = std::move(*q);
      stdio.fd[STDERR_FILENO] = err->write.Get();
    }
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> extra;
  if (options.account) {
    extra = {"HOME=" + options.account->home, "USER=" + options.account->name, "LOGNAME=" + options.account->name};
  }
  extra.insert(extra.end(), options.env.begin(), options.env.end());
  std::vector<std::string> env_entries = MergedEnv(extra);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const* env = envp.data();
  pid_t pid = -1;
  const Account* account = options.account ? &*options.account : nullptr;
  int rc = options.die_with_parent || account
               ? SpawnForked(prog, args.data(), env, stdio, options.die_with_parent, account, &pid)
               : SpawnPlain(prog, args.data(), env, stdio, &pid);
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
  return Run(argv, RunOptions{.output = output});
}

hubmodel::Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  Output output = options.output == Output::kNull ? Output::kMerged : options.output;
  auto child =
      Child::Spawn(argv, {.pipe_stdin = false, .output = output, .env = options.env, .account = options.account});
  if (!child) return Fail(child.error());
  UniqueFd pidfd;
  if (options.until_exit) pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child->Pid(), 0)));
  std::optional<Clock::time_point> deadline;
  if (options.limit.count() > 0) deadline = Clock::now() + options.limit;
  RunResult result;
  bool in_time = Drain(child->Out(), result.out, child->Err(), result.err, pidfd, deadline);
  std::optional<int> status;
  if (in_time) {
    if (!deadline) {
      auto waited = child->Wait();
      if (!waited) return Fail(Error::Wrap(waited.error(), argv[0]));
      status = *waited;
    } else {
      status = child->WaitFor(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
    }
  }
  if (!status) {
    child->Kill(SIGKILL);
    (void)child->Wait();
    return Fail(Error(argv[0] + ": timed out after " + std::to_string(options.limit.count()) + " ms"));
  }
  result.status = *status;
  return result;
}

}  // namespace hubutils::process
