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
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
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
// pg_ctl itself waits up to 60 s for a start or a stop; beyond that a child
// is taken as hung, so no call holds the mutex for good.
constexpr std::chrono::seconds kScriptLimit(120);
constexpr std::chrono::seconds kCommandLimit(60);

std::chrono::milliseconds IdlePeriod() { return hubtime::Period("vectordb-idle-stop", kIdle); }

struct Paths {
  std::string base, db, sock, logs, pwfile, start, stop;
};

bool SafePathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-';
}

// The server resolves relative socket and log directories against the
// cluster, and libpq takes a relative host for a host name: every path is
// made absolute first.
hubmodel::Result<Paths> PathsOf(std::string_view base) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(base), ec);
  if (ec || base.empty()) return Fail(Error("vector server base path cannot be made absolute: " + std::string(base)));
  std::string b = abs.lexically_normal().string();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (!std::all_of(b.begin(), b.end(), SafePathChar)) {
    return Fail(Error("vector server base path has characters outside [A-Za-z0-9/._-]: " + b));
  }
  return Paths{b, b + "/db", b + "/sock", b + "/logs", b + "/pwfile.txt", b + "/start.sh", b + "/stop.sh"};
}

std::string StartLine(const Paths& p) {
  return "sudo -u postgres " + std::string(kPgBin) + "pg_ctl -D " + p.db + " -o \"-c listen_addresses='' " +
         "-c unix_socket_directories='" + p.sock + "' -c logging_collector=on -c log_directory='" + p.logs +
         "' -c log_filename='postgresql.log'\" start";
}

std::string StopLine(const Paths& p) { return "sudo -u postgres " + std::string(kPgBin) + "pg_ctl -D " + p.db + " stop"; }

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

// Runs a script with sh. The postmaster that start.sh leaves behind keeps
// the script's output open: reading stops when the script itself ends.
Outcome RunScript(const std::string& path) {
  return RunChild({"sh", path}, {.until_exit = true, .limit = kScriptLimit});
}

// Writes `line` to `path` (mode 0755) unless it already holds exactly that.
Status WriteScriptIfNeeded(const std::string& path, const std::string& line) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream have;
      have << in.rdbuf();
      if (have.str() == line) {
        if (::chmod(path.c_str(), 0755) != 0) return Fail(fileutil::PathError("chmod", path, errno));
        return {};
      }
    }
  }
  hubutils::fd::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!fd.Valid()) return Fail(fileutil::PathError("open", path, errno));
  if (auto st = fileutil::WriteAll(fd.Get(), line, path); !st) return st;
  if (::fchmod(fd.Get(), 0755) != 0) return Fail(fileutil::PathError("chmod", path, errno));
  if (::close(fd.Release()) != 0) return Fail(fileutil::PathError("close", path, errno));
  return {};
}

// Running status: the status command says so and the socket directory holds
// a socket or lock file.
hubmodel::Result<bool> IsActive(const Paths& p) {
  auto run = proc::Run({"sudo", "-u", "postgres", std::string(kPgBin) + "pg_ctl", "-D", p.db, "status"},
                       {.limit = kCommandLimit});
  if (!run) return Fail(run.error());
  if (run->out.find("server is running") == std::string::npos) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(p.sock, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) return true;
  }
  if (ec) return Fail(fileutil::PathError("walk", p.sock, ec.value()));
  return false;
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

Status WritePwfile(const std::string& path, std::string_view password) {
  // A stale one (a crash mid-initialisation) would make O_EXCL fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(fileutil::PathError("remove", path, errno));
  hubutils::fd::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(fileutil::PathError("open", path, errno));
  if (auto st = fileutil::WriteAll(fd.Get(), password, path); !st) return st;
  if (::close(fd.Release()) != 0) return Fail(fileutil::PathError("close", path, errno));
  return {};
}

Status InitIfAbsent(const Paths& p, std::string_view password) {
  struct stat st;
  if (::stat(p.db.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Fail(fileutil::PathError("stat", p.db, errno));
  std::error_code ignored;
  fs::create_directories(p.sock, ignored);
  ::chmod(p.base.c_str(), 0755);
  ::chmod(p.sock.c_str(), 0755);

  PwfileGuard guard{p.pwfile};
  if (auto written = WritePwfile(p.pwfile, password); !written) return written;
  Outcome chown = RunChild({"sudo", "chown", "-R", "postgres:postgres", p.base}, {.limit = kCommandLimit});
  if (chown.err) return Fail(Error::Wrapped(hubfmt::Sprintf("chown failed: %v\nOutput: %s", *chown.err, chown.output), *chown.err));
  // scram-sha-256: without it initdb trusts every local connection, and any
  // account reaching the socket would be superuser.
  Outcome initdb = RunChild({"sudo", "-u", "postgres", std::string(kPgBin) + "initdb", "-D", p.db,
                             "--pwfile=" + p.pwfile, "--auth=scram-sha-256"},
                            {.env = {"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}, .limit = kScriptLimit});
  if (initdb.err) {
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
    if (db_) {
      auto active = IsActive(p);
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
    if (auto st = InitIfAbsent(p, password); !st) return Fail(st.error());
    if (auto st = StartDB(p); !st) return Fail(st.error());
    auto db = DB::Open("host=" + p.sock + " user=postgres password=" + std::string(password) +
                           " dbname=postgres sslmode=disable",
                       PoolLimit(Cpus()));
    if (!db) return Fail(db.error());
    if (auto st = (*db)->Exec("CREATE EXTENSION IF NOT EXISTS vector"); !st) {
      (*db)->Close();
      return Fail(st.error());
    }
    db_ = *db;
    if (!timer_) Timer().Reset(IdlePeriod());
    return db_;
  }

  Status Stop(const Paths& p) {
    std::lock_guard lock(mu_);
    return StopLocked(p);
  }

  GracefulStopResult GracefulStop(const Paths& p) {
    std::lock_guard lock(mu_);
    auto active = IsActive(p);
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
    if (auto st = WriteScriptIfNeeded(p.stop, StopLine(p)); !st) {
      hublog::Errorf("GracefulStop initShFileIfAbsent error: %v", st.error());
      return {false, st.error()};
    }
    Outcome out = RunScript(p.stop);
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

  Status StartDB(const Paths& p) {
    auto active = IsActive(p);
    if (!active && !AlreadyStarted(active.error())) return Fail(active.error());
    if (active && *active) return {};
    if (auto st = WriteScriptIfNeeded(p.start, StartLine(p)); !st) return st;
    if (!RunScript(p.start).err) return {};
    (void)StopLocked(p);
    Outcome again = RunScript(p.start);
    if (!again.err) return {};
    Error err = Error::Wrapped(hubfmt::Sprintf("start failed: %v\nOutput: %s", *again.err, again.output), *again.err);
    if (AlreadyStarted(err)) return {};
    return Fail(err);
  }

  Status StopLocked(const Paths& p) {
    auto active = IsActive(p);
    if (!active) return Fail(active.error());
    if (!*active) return {};
    if (auto st = WriteScriptIfNeeded(p.stop, StopLine(p)); !st) return st;
    CloseHandle();
    Outcome out = RunScript(p.stop);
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
