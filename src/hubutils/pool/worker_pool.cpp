/*
 * Runs queued tasks on detached threads that share one State under a single mutex. Submit queues a
 * task, then wakes a waiting worker or starts a new one; WorkerLoop takes tasks from the front and
 * runs them with the mutex released. Workers wait on `work`, while blocked submitters, WaitIdle
 * and the destructor wait on `freed`.
 */
#include "hubutils/pool/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "hublog/log.h"
#include "hubmodel/failure.h"
#include "hubtime/period.h"

namespace hubutils::pool {

// Shared with the workers, so a worker that ends after the pool's destructor
// returned still finds its state.
struct WorkerPool::State {
  std::size_t limit = 0;  // 0: unbounded
  WhenBusy when_busy = WhenBusy::kBlock;

  mutable std::mutex mu;
  std::condition_variable work;  // a task was queued, or the pool is closing
  std::condition_variable freed;  // a task ended or a worker left
  std::deque<std::function<void()>> queue;
  // A new worker counts in `threads` at once, but in `idle` only when it has the lock and waits.
  std::size_t threads = 0, idle = 0, running = 0, blocked = 0;
  bool closing = false;
};

namespace {

// An exception leaving a detached thread would end the process, so it stops here and the caller's
// `running` count is still lowered.
void RunTask(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    const std::string text = hubmodel::DescribeFailure(std::current_exception()).error.Text();
    hublog::WithError(text).Errorf("worker pool task failed: %s", text);
  }
}

void WorkerLoop(const std::shared_ptr<WorkerPool::State>& s) {
  const auto idle_limit = hubtime::Period("worker-pool-idle", std::chrono::seconds(10));
  std::unique_lock lock(s->mu);
  while (true) {
    ++s->idle;
    bool got = s->work.wait_for(lock, idle_limit, [&] { return !s->queue.empty() || s->closing; });
    --s->idle;
    // Ends on a time-out, or on closing with nothing queued. The lock is held from here until
    // `threads` is lowered, so Submit never counts on a worker that is leaving.
    if (!got || s->queue.empty()) break;
    std::function<void()> task = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lock.unlock();
    RunTask(task);
    task = nullptr;  // its captures go outside the lock too
    lock.lock();
    --s->running;
    s->freed.notify_all();
  }
  --s->threads;
  s->freed.notify_all();
}

}  // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::WorkerPool(std::size_t workers, WhenBusy when_busy) : WorkerPool() {
  state_->limit = workers == 0 ? 1 : workers;
  state_->when_busy = when_busy;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->freed.wait(lock, [&] { return state_->queue.empty() && state_->running == 0; });
  // Set only once the work is done; the wake-up spares waiting for idle workers to time out.
  state_->closing = true;
  state_->work.notify_all();
  state_->freed.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.limit != 0 && s.when_busy == WhenBusy::kBlock) {
    ++s.blocked;
    // Queued tasks count too: with a limit of 2, one running and one not yet picked up hold back a
    // third.
    s.freed.wait(lock, [&] { return s.running + s.queue.size() < s.limit; });
    --s.blocked;
  }
  s.queue.push_back(std::move(task));
  // Every queued task needs a waiting worker; start one when there are fewer.
  if (s.idle >= s.queue.size() || (s.limit != 0 && s.threads >= s.limit)) {
    s.work.notify_one();
    return;
  }
  try {
    // The new thread cannot pass the mutex until Submit lets go, so it is counted before it looks
    // at the queue.
    std::thread([state = state_] { WorkerLoop(state); }).detach();
    ++s.threads;
  } catch (...) {
    if (s.threads > 0) return;  // a worker takes it later
    // The lock was held since the push, so the last entry is still this task.
    s.queue.pop_back();
    throw;
  }
}

void WorkerPool::WaitIdle() const {
  std::unique_lock lock(state_->mu);
  state_->freed.wait(lock, [&] { return state_->queue.empty() && state_->running == 0; });
}

std::size_t WorkerPool::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

std::size_t WorkerPool::Blocked() const {
  std::lock_guard lock(state_->mu);
  return state_->blocked;
}

WorkerPool& DefaultPool() {
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

}  // namespace hubutils::pool
