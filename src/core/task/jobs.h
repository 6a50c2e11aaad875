#pragma once
// The scheduled jobs: their start-up, called once by the start-up sequence
// after the data-access layer is open and before the file-monitor listener
// starts, and the nightly database optimisation.

#include <span>
#include <string_view>

namespace hubutils::cron {
class Scheduler;
}

namespace task {

// One job of the scheduler: its time spec, the log line of a spec that
// cannot be added (with the parser's error as %v), and what it runs.
struct Job {
  std::string_view spec;
  std::string_view addErrorLog;
  void (*run)();
};

// The jobs, in the order they are added: the address retry every 30 s, the
// database optimisation with the memory release at 04:00:00 and the
// recycle-bin purge at 01:00:00, local time.
std::span<const Job> Jobs();

// Adds `jobs` to `cron` in order. The first that cannot be added is logged
// with its addErrorLog and the error is thrown (hubmodel::Error); the jobs
// before it stay added.
void AddJobs(hubutils::cron::Scheduler& cron, std::span<const Job> jobs);

// Marks the folder scans that the previous process left running (state 0)
// as interrupted (state 4), so the folders can be scanned again; a missing
// table (a new library before its tables exist) is nothing to repair, any
// other database failure is logged. Then, unless
// app.task.disabled, starts the process's scheduler (on hubtime::SystemNow,
// each run a task of the kit's pool) with Jobs(); it lives until the process
// ends. Throws what AddJobs throws. Start-up only, one thread.
void Init();

// Unless some user's face-recognition task is unfinished or a
// smart-recognition task runs: "VACUUM", then "ANALYZE" on photo.db's plain
// handle, outside any transaction (it waits for the one connection like any
// statement). Their errors are ignored; never throws.
void OptimizeDb();

}  // namespace task
