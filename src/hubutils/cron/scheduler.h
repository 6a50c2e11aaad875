#pragma once
// A cron scheduler: jobs with time specs (schedule.h), each run at its times
// by a runner of its own (by default one task of hubutils::pool::DefaultPool()
// per run), never waiting for the previous run of the same job.
//
// Times are read from the clock the scheduler is given. When the clock has
// passed an entry's time (one run or many), the entry runs once and its next
// time is the first one after the clock's reading, so a clock that jumps
// ahead does not replay the runs it skipped. The background loop sleeps
// until the next time but never more than a second, so a clock that is set
// (a test's frozen clock moved on, a wall clock corrected) is followed
// within a second.
//
// Thread-safe: jobs may be added from any thread, before or after Start. The
// clock and the runner are called outside the scheduler's lock.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "hubmodel/error.h"
#include "hubutils/cron/schedule.h"

namespace hubutils::cron {

class Scheduler {
 public:
  using Clock = std::function<TimePoint()>;
  using Runner = std::function<void(std::function<void()>)>;
  using EntryId = int;

  // `now` reads the time (hubtime::SystemNow by default); `run` starts one
  // run of a job (null: a task on DefaultPool()). Nothing runs until Start,
  // or RunDue.
  explicit Scheduler(Clock now = {}, Runner run = {});
  // Stops the loop and waits for it; runs already started go on.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds `job` at the schedule of `spec`, its first time the first one after
  // the clock's reading now. The error of a bad spec (see Parse); nothing is
  // added then.
  hubmodel::Result<EntryId> AddFunc(std::string_view spec, std::function<void()> job);

  // Starts the background loop that runs the jobs at their times. A second
  // call does nothing; so does a call after Stop.
  void Start();
  // Ends the loop and waits for it to return. Runs already started are not
  // waited for. Idempotent.
  void Stop();

  // One pass of the loop: hands every job whose time is at or before the
  // clock's reading to the runner, in the order added, and moves each to its
  // next time after that reading. Returns how many runs it started; a run the
  // runner refuses (throws) is logged "cron run not started: %v" and skipped.
  std::size_t RunDue();

  // The next time of entry `id`; none for an unknown id or an entry whose
  // spec names no more times.
  std::optional<TimePoint> NextTime(EntryId id) const;

 private:
  struct Entry {
    EntryId id;
    std::shared_ptr<const Schedule> schedule;
    std::function<void()> job;
    std::optional<TimePoint> next;
  };

  void Loop();

  Clock now_;
  Runner run_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  EntryId lastId_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace hubutils::cron
