#include "core/util/exif/pool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/fileutil/fileutil.h"
#include "hubconfig/config.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubtime/period.h"
#include "hubutils/fd/unique_fd.h"
#include "hubutils/process/child.h"

namespace exif {

namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
using exifdriver::Exiftool;

constexpr const char* kProcessListFile = "exiftoolCmdList.json";
constexpr const char* kSourceId = "vesk-photos";
constexpr size_t kInitialBuffer = 1 << 20;
constexpr size_t kMaxReply = 30 << 20;

// What every process of ours carries on its command line; a record without
// it was not written by this program and is never acted on.
std::string OwnArguments() { return std::string("-stay_open True -@ - -source_id ") + kSourceId; }

Result<ExiftoolPtr> newExiftool() {
  auto tool = Exiftool::New({exifdriver::Buffer(kInitialBuffer, kMaxReply), exifdriver::SetSourceId(kSourceId)});
  if (!tool) return Fail(tool.error());
  return ExiftoolPtr(std::move(*tool));
}

std::string Describe(const std::vector<ProcessInfo>& infos) {
  std::string out = "[";
  for (size_t i = 0; i < infos.size(); ++i) out += hubfmt::Sprintf("%s{%d %s}", i ? " " : "", infos[i].Pid, infos[i].Cmd);
  return out + "]";
}

// Serialises every rewrite of the process-list file: processes leave the
// pool outside its lock, so two retirements may drop their records at once.
std::mutex g_list_mu;

// writeToFile for a caller that holds g_list_mu.
Status WriteListLocked(const std::vector<ProcessInfo>& infos) {
  hublog::Infof("record exif instance info:%v", Describe(infos));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& i : infos) list.push_back({{"Pid", i.Pid}, {"Cmd", i.Cmd}});
  // A command line need not be UTF-8 (a program path from PATH is any bytes);
  // JSON text must be, so bad bytes are stored as U+FFFD.
  std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  hublog::Infof("json.Marshal(processInfos):%v", text);
  // Written beside and renamed over, so a crash never leaves half a list.
  const std::string tmp = std::string(kProcessListFile) + ".tmp";
  auto fail = [&](const Error& e) {
    ::unlink(tmp.c_str());
    hublog::Errorf("write exiftoolCmdList.json err: %s", e);
    return Fail(e);
  };
  hubutils::fd::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) return fail(fileutil::PathError("open", tmp, errno));
  if (auto ok = fileutil::WriteAll(fd.Get(), text, tmp); !ok) return fail(ok.error());
  if (::fchmod(fd.Get(), 0644) != 0) return fail(fileutil::PathError("chmod", tmp, errno));
  if (::close(fd.Release()) != 0) return fail(fileutil::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), kProcessListFile) != 0) return fail(fileutil::PathError("rename", tmp, errno));
  return {};
}

struct PooledExiftool {
  ExiftoolPtr Exiftool;
  std::chrono::system_clock::time_point LastUsed;
};

class ExifToolPool {
 public:
  ExifToolPool(std::chrono::milliseconds maxIdle, int maxSize) : maxIdle_(maxIdle), maxSize_(maxSize) {}

  // Starts `count` processes, records them and starts the sweep.
  void Start(int count) {
    std::vector<ProcessInfo> recorded;
    // Held until the list is written, so that no process started here can
    // leave the pool and drop its record before the record is there.
    std::unique_lock list(g_list_mu);
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < count; ++i) {
        auto tool = newExiftool();
        if (!tool) {
          hublog::Errorf("NewExifToolPool: exiftool.NewExiftool error: %v", tool.error());
          throw tool.error();
        }
        pool_.push_back({*tool, hubtime::SystemNow()});
        auto info = (*tool)->GetPidInfo();
        if (!info) {
          // It serves from the idle queue like the others, outside the count.
          hublog::Errorf("GetPidInfo err: %v", info.error());
          continue;
        }
        ++currentSize_;
        recorded.push_back({info->Pid, info->Cmd});
      }
    }
    if (auto ok = WriteListLocked(recorded); !ok) {
      hublog::Errorf("NewExifToolPool: writeToFile error: %v", ok.error());
    }
    list.unlock();
    sweeper_ = std::thread([this] { Sweep(); });
  }

  ~ExifToolPool() { Shutdown(); }

  Result<ExiftoolPtr> Get() {
    std::vector<ExiftoolPtr> dead;
    Result<ExiftoolPtr> got = Take(dead);
    for (const auto& tool : dead) (void)Retire(*tool, false);
    return got;
  }

  void Put(ExiftoolPtr tool) {
    if (!tool) return;
    const bool usable = !tool->Broken() && tool->Alive();
    {
      std::lock_guard lock(mu_);
      if (!closed_ && usable && static_cast<int>(pool_.size()) < maxSize_) {
        pool_.push_back({std::move(tool), hubtime::SystemNow()});
        notify_.notify_one();
        return;
      }
      if (!usable) ReleaseSlotLocked();
    }
    if (auto err = Retire(*tool, usable)) hublog::Errorf("exiftool.Close error: %v", *err);
  }

  void Shutdown() {
    std::deque<PooledExiftool> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      idle = std::exchange(pool_, {});
    }
    notify_.notify_all();
    // Retired, not only closed: a clean stop leaves no ended process listed.
    for (auto& entry : idle) (void)Retire(*entry.Exiftool, true);
    // Taking stopMu_ orders this wake-up after the sweep's last look at closed_.
    { std::lock_guard lock(stopMu_); }
    stop_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
  }

  // One pass of the sweep (the sweep thread's tick, or a test).
  void SweepOnce() {
    std::vector<ExiftoolPtr> expired;
    {
      std::lock_guard lock(mu_);
      auto now = hubtime::SystemNow();
      while (!pool_.empty()) {
        PooledExiftool entry = std::move(pool_.front());
        pool_.pop_front();
        if (now - entry.LastUsed <= maxIdle_) {
          pool_.push_back(std::move(entry));
          break;
        }
        expired.push_back(std::move(entry.Exiftool));
      }
    }
    // A close failure is not worth a line here: the process is gone either way.
    for (const auto& tool : expired) (void)Retire(*tool, true);
  }

  PoolStats Stats() {
    std::lock_guard lock(mu_);
    return {currentSize_, static_cast<int>(pool_.size()), maxSize_};
  }

 private:
  // Get's work under mu_; idle processes found dead go to `dead`, their
  // slots already freed.
  Result<ExiftoolPtr> Take(std::vector<ExiftoolPtr>& dead) {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return Fail(Error("exiftool pool is shut down"));
      while (!pool_.empty()) {
        ExiftoolPtr tool = std::move(pool_.front().Exiftool);
        pool_.pop_front();
        if (tool->Alive()) return tool;
        // Killed or crashed while idle: drop it and let a fresh one take its place.
        hublog::Warnf("exiftool process died while idle, replacing it");
        ReleaseSlotLocked();
        dead.push_back(std::move(tool));
      }
      if (currentSize_ < maxSize_) {
        auto tool = newExiftool();
        if (!tool) return Fail(tool.error());
        ++currentSize_;
        return *tool;
      }
      notify_.wait(lock);
    }
  }

  // A process that left the pool or ended gives its slot back.
  void ReleaseSlotLocked() {
    --currentSize_;
    notify_.notify_one();
  }

  // Closes a process that left the idle queue; its slot stays taken until
  // it has ended, so the bound holds. Runs without mu_: a close may take the
  // whole close time-out. The close failure, if any.
  std::optional<Error> CloseReleasingSlot(Exiftool& tool) {
    std::optional<Error> closed = tool.Close();
    std::lock_guard lock(mu_);
    ReleaseSlotLocked();
    return closed;
  }

  // Ends a process that leaves the pool for good, without mu_: a usable one
  // is asked to close (`askToClose`); one that has ended already gave its
  // slot back. Either way it is gone afterwards, so its record goes too. The
  // close failure, if any.
  std::optional<Error> Retire(Exiftool& tool, bool askToClose) {
    std::optional<Error> closed = askToClose ? CloseReleasingSlot(tool) : std::nullopt;
    if (auto info = tool.GetPidInfo()) {
      if (auto ok = deleteProcessInfo(info->Pid); !ok) hublog::Errorf("deleteProcessInfo error: %v", ok.error());
    }
    return closed;
  }

  void Sweep() {
    try {
      std::unique_lock lock(stopMu_);
      while (true) {
        if (stop_.wait_for(lock, maxIdle_, [this] { return Stopping(); })) return;
        lock.unlock();
        SweepOnce();
        lock.lock();
      }
    } catch (const std::exception& e) {
      hublog::Errorf("cleanup err: %s", e.what());
    } catch (...) {
      hublog::Errorf("cleanup err: %s", "unknown failure");
    }
  }

  bool Stopping() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  const std::chrono::milliseconds maxIdle_;
  const int maxSize_;
  std::mutex mu_;
  std::deque<PooledExiftool> pool_;
  int currentSize_ = 0;
  bool closed_ = false;
  std::condition_variable notify_;
  std::mutex stopMu_;
  std::condition_variable stop_;
  std::thread sweeper_;
};

std::mutex g_mu;
std::shared_ptr<ExifToolPool> g_pool;

std::shared_ptr<ExifToolPool> CurrentPool() {
  std::lock_guard lock(g_mu);
  return g_pool;
}

// Whether the process `pid` runs under our own uid (a recycled pid of
// another user's process is never ours to kill).
bool OwnedByUs(int pid) {
  struct stat st;
  std::string dir = "/proc/" + std::to_string(pid);
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

}  // namespace

void initExifToolPool(int start, std::chrono::milliseconds max_idle, int max_size) {
  auto pool = std::make_shared<ExifToolPool>(max_idle, max_size);
  std::shared_ptr<ExifToolPool> old;
  {
    std::lock_guard lock(g_mu);
    old = std::exchange(g_pool, pool);
  }
  if (old) old->Shutdown();
  pool->Start(start);
}

void InitExifToolPool() {
  int64_t size = hubconfig::GetInt("app.exif.pool-size");
  if (size <= 0) {
    cpu_set_t set;
    size = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : std::thread::hardware_concurrency();
    if (size <= 0) size = 1;
  }
  initExifToolPool(1, hubtime::Period("exif-idle-sweep", std::chrono::seconds(60)), static_cast<int>(size));
  hublog::Infof("init exiftool pool size: %d", size);
}

void Shutdown() {
  if (auto pool = CurrentPool()) pool->Shutdown();
}

Result<ExiftoolPtr> getInstance() {
  auto pool = CurrentPool();
  Result<ExiftoolPtr> tool = pool ? pool->Get() : Fail(Error("exiftool pool not initialized"));
  if (!tool) hublog::Errorf("get exiftool pool err: %v", tool.error());
  return tool;
}

void releaseInstance(ExiftoolPtr tool) {
  if (!tool) return;
  if (auto pool = CurrentPool()) {
    pool->Put(std::move(tool));
  } else {
    (void)tool->Close();
  }
}

Result<Lease> Lease::Take() {
  auto tool = getInstance();
  if (!tool) return Fail(tool.error());
  return Lease(std::move(*tool));
}

PoolStats Stats() {
  auto pool = CurrentPool();
  return pool ? pool->Stats() : PoolStats{};
}

void SweepIdleForTest() {
  if (auto pool = CurrentPool()) pool->SweepOnce();
}

Result<std::vector<ProcessInfo>> readFromFile() {
  std::ifstream in(kProcessListFile);
  if (!in) return Fail(Error(hubfmt::Sprintf("open %s: %s", kProcessListFile, std::strerror(errno))));
  nlohmann::json parsed = nlohmann::json::parse(in, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    return Fail(Error(hubfmt::Sprintf("%s: not a JSON array", kProcessListFile)));
  }
  std::vector<ProcessInfo> out;
  for (const auto& item : parsed) {
    if (!item.is_object() || !item.contains("Pid") || !item["Pid"].is_number_integer() ||
        (item.contains("Cmd") && !item["Cmd"].is_string())) {
      return Fail(Error(hubfmt::Sprintf("%s: malformed record %s", kProcessListFile, item.dump())));
    }
    out.push_back({item["Pid"].get<int>(), item.value("Cmd", std::string())});
  }
  return out;
}

Status writeToFile(const std::vector<ProcessInfo>& infos) {
  std::lock_guard lock(g_list_mu);
  return WriteListLocked(infos);
}

Status deleteProcessInfo(int pid) {
  std::lock_guard lock(g_list_mu);
  auto infos = readFromFile();
  if (!infos) return Fail(infos.error());
  std::vector<ProcessInfo> kept;
  for (auto& i : *infos)
    if (i.Pid != pid) kept.push_back(std::move(i));
  if (kept.size() == infos->size()) return {};
  return WriteListLocked(kept);
}

void CleanOldExifToolPool() {
  hublog::Infof("clean old exiftool pool");
  struct stat st;
  if (::stat(kProcessListFile, &st) != 0) {
    hublog::Errorf("stat exiftoolCmdList.json err: %s", fileutil::PathError("stat", kProcessListFile, errno));
    return;
  }
  auto infos = readFromFile();
  if (!infos) {
    hublog::Errorf("readFromFile exiftoolCmdList.json err: %s", infos.error());
    return;
  }
  const std::string own = OwnArguments();
  for (const auto& info : *infos) {
    // Only a record of ours, naming a live process of our uid whose command
    // line is still the recorded one, is killed: pids are reused.
    if (info.Pid <= 1 || info.Pid == ::getpid() || info.Cmd.find(own) == std::string::npos) {
      hublog::Warnf("skip exiftool record Pid:%d: not a process of this program", info.Pid);
      continue;
    }
    auto ps = hubutils::process::Run({"ps", "-p", std::to_string(info.Pid), "-o", "cmd="});
    if (!ps || !hubutils::process::Succeeded(ps->status)) {
      std::string why = ps ? hubutils::process::DescribeStatus(ps->status) : ps.error().Text();
      hublog::Errorf("find process Pid:%d err: %s, output: %s", info.Pid, why, ps ? ps->out : std::string());
      continue;
    }
    if (ps->out.find(info.Cmd) == std::string::npos || !OwnedByUs(info.Pid)) continue;
    if (::kill(info.Pid, SIGKILL) != 0) {
      hublog::Errorf("proc.Kill() Pid:%d err: %s", info.Pid, std::strerror(errno));
    }
  }
  (void)fileutil::Remove(kProcessListFile, "cleanup old recordFile");
}

}  // namespace exif
