/*
 * Runs a callback periodically on a worker thread that sleeps on a condition variable, so that
 * destruction can cut the sleep short.
 */
#include "hubutils/cache/expiring_cache.h"

#include <algorithm>

namespace hubutils::cache {

Sweeper::Sweeper(Duration interval, std::function<void()> sweep)
    : interval_(std::max(interval, Duration(1))), sweep_(std::move(sweep)), thread_([this] { Run(); }) {}

Sweeper::~Sweeper() {
  {
    // Setting the flag under the mutex keeps the worker from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Sweeper::Run() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, interval_, [this] { return stop_; })) {
    // Unlocked so the destructor can set the flag during a sweep; the join still waits for that
    // sweep to finish. An exception leaving the callback would end the process.
    lock.unlock();
    sweep_();
    lock.lock();
  }
}

}  // namespace hubutils::cache
