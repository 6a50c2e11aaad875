#pragma once
// Worker pools for background work. A pool runs each submitted task once on
// one of its worker threads:
// - unbounded: every task starts at once, on an idle worker or a new thread;
// - bounded to N workers: at most N tasks run at a time. While all N are busy
//   Submit blocks until one is free (WhenBusy::kBlock), or the task waits in
//   an unbounded queue and Submit returns at once (WhenBusy::kQueue); queued
//   tasks start in submission order.
// A task that throws is caught and logged at error level ("worker pool task
// failed: <text>"); the worker and the pool go on. Idle workers end after a
// while ("worker-pool-idle", 10 s) and are started again when needed.
//
// Thread-safe: any thread may submit. A task may submit to its own pool
// (to a full bounded kBlock pool it then waits like any submitter).

#include <cstddef>
#include <functional>
#include <memory>

namespace hubutils::pool {

class WorkerPool {
 public:
  enum class WhenBusy { kBlock, kQueue };

  // An unbounded pool.
  WorkerPool();
  // A pool of at most `workers` (at least 1) running tasks.
  explicit WorkerPool(std::size_t workers, WhenBusy when_busy = WhenBusy::kBlock);
  // Waits until every submitted task has run, then until the workers ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `task` to a worker; blocks only in a full bounded kBlock pool.
  // Throws std::system_error when no thread can be started and no worker is
  // there to take the task.
  void Submit(std::function<void()> task);

  // Blocks until no task is queued or running, tasks submitted while it
  // waits included; the pool takes new tasks afterwards as before. Never
  // from one of the pool's own tasks (it would wait for itself).
  void WaitIdle() const;

  // Tasks running now; tasks queued and not yet started; submitters blocked
  // in Submit. A snapshot, for tests and diagnostics.
  std::size_t Running() const;
  std::size_t Queued() const;
  std::size_t Blocked() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide unbounded pool. Never destroyed: its tasks may run until
// the process ends.
WorkerPool& DefaultPool();

}  // namespace hubutils::pool
