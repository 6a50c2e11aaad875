#pragma once
// The process-wide pool of stay-open ExifTool processes that every metadata
// read and write goes through. One process starts with the service; more are
// made on demand up to `app.exif.pool-size` (0: the CPU count); a caller
// waits while all are lent. Processes idle for more than 60 s are closed by a
// sweep (period "exif-idle-sweep"). A process that died, timed out or lost
// step with its replies is closed when it is given back, and one found dead
// in the idle queue is dropped, so the next caller gets a fresh one.
//
// The processes started with the service are recorded in
// "exiftoolCmdList.json" in the working directory; the next start kills those
// still running (CleanOldExifToolPool) and deletes the file.
//
// Thread-safe. The pool's lock covers its queue and count only: a process
// leaving the pool (sweep, Put, Shutdown) is closed after the lock is
// released, so a slow close delays its caller alone, never another Get; it
// keeps its slot of the bound until it has ended.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "exifdriver/exiftool.h"
#include "hubmodel/error.h"

namespace exif {

using ExiftoolPtr = std::shared_ptr<exifdriver::Exiftool>;

struct ProcessInfo {
  int Pid = 0;
  std::string Cmd;
};

// The registered init function: the process-wide pool with one process
// started. A first process that cannot start throws (start-up ends).
void InitExifToolPool();
// The same with explicit figures (tests): `start` processes started and
// recorded, `max_idle` the idle limit and sweep period, `max_size` the bound.
// A started process whose GetPidInfo fails is logged and serves from the idle
// queue, neither counted nor recorded.
void initExifToolPool(int start, std::chrono::milliseconds max_idle, int max_size);
// Closes the idle processes and stops the sweep; lent processes are closed
// when they come back. Later calls of getInstance fail.
void Shutdown();

// A process from the pool, waiting while all are lent; logs and returns
// "get exiftool pool err: ..." failures (no pool, shut down, start failure).
hubmodel::Result<ExiftoolPtr> getInstance();
// Gives a process back (null is ignored).
void releaseInstance(ExiftoolPtr tool);

// A lent process given back on every way out.
class Lease {
 public:
  static hubmodel::Result<Lease> Take();
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { releaseInstance(std::move(tool_)); }
  exifdriver::Exiftool& operator*() const { return *tool_; }
  exifdriver::Exiftool* operator->() const { return tool_.get(); }

 private:
  explicit Lease(ExiftoolPtr tool) : tool_(std::move(tool)) {}
  ExiftoolPtr tool_;
};

// Figures of the process-wide pool (tests and benchmarks).
struct PoolStats {
  int current_size = 0;  // alive, idle and lent
  int idle = 0;
  int max_size = 0;
};
PoolStats Stats();
// Runs one pass of the idle sweep now (tests, with hubtime::SetNowForTest).
void SweepIdleForTest();

// The process-list file, "exiftoolCmdList.json" in the working directory: a
// JSON array of {"Pid", "Cmd"}. Writes replace the file whole (mode 0644) and
// are serialised with each other, so concurrent deleteProcessInfo calls lose
// no change. A command line that is not UTF-8 is stored with U+FFFD for its
// bad bytes; the process table shows those bytes otherwise ("?"), so such a
// record matches no process at the next start and its process is not killed.
// readFromFile: the records in file order; an error when the file cannot be
// opened or is not such an array. deleteProcessInfo: drops the records of
// `pid` (none: the file is left alone); a read or write failure is returned.
hubmodel::Result<std::vector<ProcessInfo>> readFromFile();
hubmodel::Status writeToFile(const std::vector<ProcessInfo>& infos);
hubmodel::Status deleteProcessInfo(int pid);

// Start-up, before the configuration is read: kills the processes recorded
// by the previous run that still run the recorded command under this uid,
// then deletes the file.
void CleanOldExifToolPool();

}  // namespace exif
