#include "pgvector-host/host.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/util/fileutil/fileutil.h"
#include "hublog/log.h"
#include "hubmodel/failure.h"
#include "hubtime/period.h"
#include "hubutils/fd/unique_fd.h"
#include "hubutils/process/child.h"
#include "hubutils/strings/ascii.h"

namespace pgvector_host {
namespace {

namespace fs = std::filesystem;
namespace proc = hubutils::process;
using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Status;

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/";
constexpr std::chrono::seconds kIdle(240);
constexpr const char* kAccount = "postgres";
// pg_ctl itself waits up to 60 s for a start or a stop; beyond that a child
// is taken as hung, so no call holds the mutex for good.
constexpr std::chrono::seconds kStartStopLimit(120);
constexpr std::chrono::seconds kCommandLimit(60);
// What root keeps; the account gets only its own folders.
constexpr mode_t kBaseMode = 0755;
constexpr mode_t kOwnFolderMode = 0700;
// Left by earlier versions, which had root run them.
constexpr const char* kOldScripts[] = {"start.sh", "stop.sh"};

std::chrono::milliseconds IdlePeriod() { return hubtime::Period("vectordb-idle-stop", kIdle); }

struct Paths {
  std::string base, db, sock, logs, pwfile;
};

bool SafePathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-';
}

// The server resolves relative socket and log directories against the
// cluster, and libpq takes a relative host for a host name: every path is
// made absolute first. pg_ctl hands the server options to a shell and the
// connection string splits at spaces: the path keeps to plain characters.
hubmodel::Result<Paths> PathsOf(std::string_view base) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(base), ec);
  if (ec || base.empty()) return Fail(Error("vector server base path cannot be made absolute: " + std::string(base)));
  std::string b = abs.lexically_normal().string();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (!std::all_of(b.begin(), b.end(), SafePathChar)) {
    return Fail(Error("vector server base path has characters outside [A-Za-z0-9/._-]: " + b));
  }
  return Paths{b, b + "/db", b + "/sock", b + "/logs", b + "/pwfile.txt"};
}

std::string ServerOptions(const Paths& p) {
  return "-c listen_addresses='' -c unix_socket_directories='" + p.sock +
         "' -c logging_collector=on -c log_directory='" + p.logs + "' -c log_filename='postgresql.log'";
}

// A child run to its end; a failure to run or a non-zero exit as an error
// whose text is the reason, with the combined output beside it.
struct Outcome {
  std::optional<Error> err;
  std::string output;
};

Outcome RunChild(const std::vector<std::string>& argv, const proc::RunOptions& options) {
  auto run = proc::Run(argv, options);
  if (!run) return {run.error(), ""};
  if (!proc::Succeeded(run->status)) return {Error(proc::DescribeStatus(run->status)), run->out};
  return {std::nullopt, run->out};
}

// A PostgreSQL program run as the database account, never through a shell.
Outcome RunAsAccount(const proc::Account& account, std::string_view program, std::vector<std::string> args,
                     proc::RunOptions options) {
  args.insert(args.begin(), std::string(kPgBin) + std::string(program));
  options.account = account;
  return RunChild(args, options);
}

hubmodel::Result<proc::Account> DatabaseAccount() { return proc::LookUpAccount(kAccount); }

// pg_ctl start and stop. The postmaster that start leaves behind keeps the
// output open: reading stops when pg_ctl itself ends.
Outcome PgCtl(const proc::Account& account, const Paths& p, std::vector<std::string> args) {
  args.insert(args.begin(), {"-D", p.db});
  return RunAsAccount(account, "pg_ctl", std::move(args), {.until_exit = true, .limit = kStartStopLimit});
}

// Running status: the status command says so and the socket directory holds
// a socket or lock file.
hubmodel::Result<bool> IsActive(const proc::Account& account, const Paths& p) {
  auto run = proc::Run({std::string(kPgBin) + "pg_ctl", "-D", p.db, "status"},
                       {.limit = kCommandLimit, .account = account});
  if (!run) return Fail(run.error());
  if (run->out.find("server is running") == std::string::npos) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(p.sock, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) return true;
  }
  if (ec) return Fail(fileutil::PathError("walk", p.sock, ec.value()));
  return false;
}

// Gives the directory open as `fd` its owner and mode unless it has them.
Status Own(int fd, const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0) {
    return Fail(fileutil::PathError("chown", path, errno));
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return Fail(fileutil::PathError("chmod", path, errno));
  return {};
}

// The folder `name` of the base open as `base`, made or taken over for the
// account with mode 0700. Never through a link: one the account left in a
// base it once owned is removed and a folder made in its place.
Status OwnFolder(int base, const std::string& path, const char* name, const proc::Account& account) {
  for (int attempt = 0;; ++attempt) {
    if (::mkdirat(base, name, kOwnFolderMode) != 0 && errno != EEXIST) {
      return Fail(fileutil::PathError("mkdir", path, errno));
    }
    hubutils::fd::UniqueFd fd(::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Valid()) return Own(fd.Get(), path, account.uid, account.gid, kOwnFolderMode);
    if ((errno != ELOOP && errno != ENOTDIR) || attempt > 0) return Fail(fileutil::PathError("open", path, errno));
    if (::unlinkat(base, name, 0) != 0) return Fail(fileutil::PathError("remove", path, errno));
  }
}

// The base as root keeps it: root-owned, 0755 (the account passes through
// to its folders but can neither add nor replace an entry), the socket and
// log folders the account's, the scripts of earlier versions gone. A base
// the account owned before is taken back; the cluster is left as it is.
// Returns the open base.
hubmodel::Result<hubutils::fd::UniqueFd> PrepareBase(const Paths& p, const proc::Account& account) {
  std::error_code ec;
  fs::create_directories(p.base, ec);
  if (ec) return Fail(fileutil::PathError("mkdir", p.base, ec.value()));
  hubutils::fd::UniqueFd base(::open(p.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.Valid()) return Fail(fileutil::PathError("open", p.base, errno));
  // First, so that nothing below can change under us.
  if (auto st = Own(base.Get(), p.base, 0, 0, kBaseMode); !st) return Fail(st.error());
  for (const char* script : kOldScripts) {
    if (::unlinkat(base.Get(), script, 0) != 0 && errno != ENOENT) {
      return Fail(fileutil::PathError("remove", p.base + "/" + script, errno));
    }
  }
  if (auto st = OwnFolder(base.Get(), p.sock, "sock", account); !st) return Fail(st.error());
  if (auto st = OwnFolder(base.Get(), p.logs, "logs", account); !st) return Fail(st.error());
  return base;
}

// Removes the password file on every way out of the initialisation.
struct PwfileGuard {
  const std::string& path;
  ~PwfileGuard() {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      hublog::Errorf("Remove err: %v", fileutil::PathError("remove", path, errno));
    }
  }
};

// Root writes it in the base; the account, which reads it, owns it.
Status WritePwfile(const std::string& path, std::string_view password, const proc::Account& account) {
  // A stale one (a crash mid-initialisation) would make O_EXCL fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(fileutil::PathError("remove", path, errno));
  hubutils::fd::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(fileutil::PathError("open", path, errno));
  if (::fchown(fd.Get(), account.uid, account.gid) != 0) return Fail(fileutil::PathError("chown", path, errno));
  if (auto st = fileutil::WriteAll(fd.Get(), password, path); !st) return st;
  if (::close(fd.Release()) != 0) return Fail(fileutil::PathError("close", path, errno));
  return {};
}

Status InitIfAbsent(const Paths& p, int base, std::string_view password, const proc::Account& account) {
  struct stat st;
  if (::stat(p.db.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Fail(fileutil::PathError("stat", p.db, errno));
  // The account cannot make entries in the base: the cluster folder is made
  // for it, and initdb fills it.
  if (auto made = OwnFolder(base, p.db, "db", account); !made) return made;

  PwfileGuard guard{p.pwfile};
  if (auto written = WritePwfile(p.pwfile, password, account); !written) return written;
  // scram-sha-256: without it initdb trusts every local connection, and any
  // account reaching the socket would be superuser.
  Outcome initdb = RunAsAccount(account, "initdb", {"-D", p.db, "--pwfile=" + p.pwfile, "--auth=scram-sha-256"},
                                {.env = {"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}, .limit = kStartStopLimit});
  if (initdb.err) {
    // initdb empties a folder it did not make; without the folder the next
    // call initialises again.
    if (::unlinkat(base, "db", AT_REMOVEDIR) != 0) {
      hublog::Errorf("Remove err: %v", fileutil::PathError("remove", p.db, errno));
    }
    return Fail(Error::Wrapped(hubfmt::Sprintf("initdb failed: %v\nOutput: %s", *initdb.err, initdb.output), *initdb.err));
  }
  return {};
}

bool AlreadyStarted(const Error& err) {
  return hubutils::strings::ToLowerAscii(err.Text()).find("already started") != std::string::npos;
}

class IdleTimer {
 public:
  explicit IdleTimer(std::function<void()> fire) : fire_(std::move(fire)) {
    std::thread([this] { Loop(); }).detach();
  }
  void Reset(std::chrono::milliseconds after) {
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + after;
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      if (!deadline_) {
        cv_.wait(lock);
        continue;
      }
      auto at = *deadline_;
      if (cv_.wait_until(lock, at) == std::cv_status::no_timeout || deadline_ != at) continue;
      deadline_.reset();
      lock.unlock();
      fire_();
      lock.lock();
    }
  }
  std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class Host {
 public:
  hubmodel::Result<std::shared_ptr<DB>> GetInstance(const Paths& p, std::string_view password) {
    std::lock_guard lock(mu_);
    paths_ = p;
    auto account = DatabaseAccount();
    if (!account) return Fail(account.error());
    if (db_) {
      auto active = IsActive(*account, p);
      if (active && *active) {
        if (!db_->Ping()) {
          hublog::Infof("DB connection invalid, reinitializing");
          CloseHandle();
        }
      } else {
        hublog::Infof("PostgresSQL not active (active=%v, err=%v), reinitializing", active.value_or(false),
                      active ? std::string("<nil>") : active.error().Text());
        CloseHandle();
      }
    }
    if (db_) {
      Timer().Reset(IdlePeriod());
      return db_;
    }
    auto base = PrepareBase(p, *account);
    if (!base) return Fail(base.error());
    if (auto st = InitIfAbsent(p, base->Get(), password, *account); !st) return Fail(st.error());
    if (auto st = StartDB(*account, p); !st) return Fail(st.error());
    auto db = DB::Open("host=" + p.sock + " user=postgres password=" + std::string(password) +
                           " dbname=postgres sslmode=disable",
                       PoolLimit(Cpus()));
    if (!db) return Fail(db.error());
    if (auto st = (*db)->Exec("CREATE EXTENSION IF NOT EXISTS vector"); !st) {
      (*db)->Close();
      return Fail(st.error());
    }
    db_ = *db;
    // Every start, not only the first: a server started again after the
    // idle stop is stopped when idle again.
    Timer().Reset(IdlePeriod());
    return db_;
  }

  Status Stop(const Paths& p) {
    std::lock_guard lock(mu_);
    auto account = DatabaseAccount();
    if (!account) return Fail(account.error());
    return StopLocked(*account, p);
  }

  GracefulStopResult GracefulStop(const Paths& p) {
    std::lock_guard lock(mu_);
    auto account = DatabaseAccount();
    if (!account) {
      hublog::Errorf("GracefulStop isActive error: %v", account.error());
      return {true, account.error()};
    }
    auto active = IsActive(*account, p);
    if (!active) {
      hublog::Errorf("GracefulStop isActive error: %v", active.error());
      return {true, active.error()};
    }
    if (!*active) {
      hublog::Infof("GracefulStop isActive: %v", false);
      return {true, std::nullopt};
    }
    if (IsPgStatActivity()) {
      hublog::Infof("GracefulStop isPgStatActivity: %v", true);
      return {false, std::nullopt};
    }
    CloseHandle();
    Outcome out = PgCtl(*account, p, {"stop"});
    if (out.err) {
      hublog::Errorf("GracefulStop getStop failed: %v\nOutput: %s", *out.err, out.output);
      return {false, Error::Wrapped(hubfmt::Sprintf("GracefulStop failed: %v\nOutput: %s", *out.err, out.output),
                                    *out.err)};
    }
    hublog::Infof("GracefulStop succeeded");
    return {true, std::nullopt};
  }

 private:
  static int Cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                       : static_cast<int>(std::thread::hardware_concurrency());
  }

  // Created on first use; lives as long as the process, as the host does.
  IdleTimer& Timer() {
    if (!timer_) timer_ = new IdleTimer([this] { OnIdle(); });
    return *timer_;
  }

  void OnIdle() {
    std::optional<Paths> p;
    {
      std::lock_guard lock(mu_);
      p = paths_;
    }
    try {
      GracefulStopResult r = GracefulStop(*p);
      if (r.err) hublog::Errorf("GracefulStop error: %v", *r.err);
      if (!r.stopped) timer_->Reset(IdlePeriod());
    } catch (...) {
      hublog::Errorf("GracefulStop panic recovered: %v", hubmodel::DescribeFailure(std::current_exception()).error);
      timer_->Reset(IdlePeriod());
    }
  }

  void CloseHandle() {
    if (db_) db_->Close();
    db_.reset();
  }

  bool IsPgStatActivity() {
    if (!db_) {
      hublog::Infof("isPgStatActivity: db is nil");
      return false;
    }
    auto count = db_->QueryInt(
        "SELECT COUNT(*) FROM pg_stat_activity\n"
        "WHERE state = 'active'\n"
        "AND backend_type = 'client backend'\n"
        "AND query NOT LIKE '%FROM pg_stat_activity%'");
    int64_t n = count.value_or(0);
    if (n > 0) {
      hublog::Infof("isPgStatActivity count: %d", n);
      return true;
    }
    return false;
  }

  Status StartDB(const proc::Account& account, const Paths& p) {
    auto active = IsActive(account, p);
    if (!active && !AlreadyStarted(active.error())) return Fail(active.error());
    if (active && *active) return {};
    const std::vector<std::string> start = {"-o", ServerOptions(p), "start"};
    if (!PgCtl(account, p, start).err) return {};
    (void)StopLocked(account, p);
    Outcome again = PgCtl(account, p, start);
    if (!again.err) return {};
    Error err = Error::Wrapped(hubfmt::Sprintf("start failed: %v\nOutput: %s", *again.err, again.output), *again.err);
    if (AlreadyStarted(err)) return {};
    return Fail(err);
  }

  Status StopLocked(const proc::Account& account, const Paths& p) {
    auto active = IsActive(account, p);
    if (!active) return Fail(active.error());
    if (!*active) return {};
    CloseHandle();
    Outcome out = PgCtl(account, p, {"stop"});
    if (out.err) {
      return Fail(Error::Wrapped(hubfmt::Sprintf("stop failed: %v\nOutput: %s", *out.err, out.output), *out.err));
    }
    return {};
  }

  std::mutex mu_;
  std::shared_ptr<DB> db_;
  std::optional<Paths> paths_;
  IdleTimer* timer_ = nullptr;
};

// Never destroyed: the idle timer's thread may use it until the process ends.
Host& TheHost() {
  static Host* host = new Host();
  return *host;
}

}  // namespace

hubmodel::Result<std::shared_ptr<DB>> GetInstance(std::string_view base, std::string_view password) {
  if (!ValidPassword(password)) return Fail(Error("vector server password must be six decimal digits"));
  auto p = PathsOf(base);
  if (!p) return Fail(p.error());
  return TheHost().GetInstance(*p, password);
}

bool DBIsExist(std::string_view base) {
  auto p = PathsOf(base);
  std::error_code ec;
  return p && fs::exists(p->db, ec);
}

Status Stop(std::string_view base) {
  auto p = PathsOf(base);
  if (!p) return Fail(p.error());
  return TheHost().Stop(*p);
}

GracefulStopResult GracefulStop(std::string_view base) {
  auto p = PathsOf(base);
  if (!p) return {false, p.error()};
  return TheHost().GracefulStop(*p);
}

int PoolLimit(int cpus) { return std::max(2, cpus / 2); }

bool ValidPassword(std::string_view password) {
  return password.size() == 6 && std::all_of(password.begin(), password.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace pgvector_host
