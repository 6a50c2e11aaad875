/*
 * Counts the permits held against a capacity under one mutex, with Acquire waiting on a condition
 * variable that Open and Release signal.
 */
#include "hubutils/permits/permits.h"

#include <sched.h>

#include <algorithm>

namespace hubutils::permits {

Permits::Permits(int capacity) : capacity_(std::max(1, capacity)) {}

void Permits::Open(int capacity) {
  {
    std::lock_guard lock(mu_);
    capacity_ = std::max(1, capacity);
  }
  freed_.notify_all();
}

Permits::Permit Permits::Acquire() {
  std::unique_lock lock(mu_);
  // After Open lowers the capacity from 5 to 2 with 5 held, this waits until only 1 is held.
  freed_.wait(lock, [&] { return held_ < capacity_; });
  ++held_;
  return Permit(this);
}

int Permits::Capacity() const {
  std::lock_guard lock(mu_);
  return capacity_;
}

void Permits::Release() {
  {
    std::lock_guard lock(mu_);
    --held_;
  }
  freed_.notify_one();
}

Permits::Permit::~Permit() {
  // A moved-from permit has no owner, so each permit is given back once.
  if (owner_ != nullptr) owner_->Release();
}

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace hubutils::permits
