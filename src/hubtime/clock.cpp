#include "hubtime/clock.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace hubtime {
namespace {

using Nanos = std::chrono::nanoseconds;
using Clock = std::chrono::system_clock;

constexpr int64_t kNotFrozen = std::numeric_limits<int64_t>::min();

// Nanoseconds since the epoch, or kNotFrozen.
std::atomic<int64_t> frozen{kNotFrozen};

}  // namespace

Clock::time_point SystemNow() {
  int64_t ns = frozen.load(std::memory_order_acquire);
  if (ns == kNotFrozen) return Clock::now();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Nanos(ns)));
}

void SetNowForTest(std::optional<Clock::time_point> now) {
  int64_t ns = now ? std::chrono::duration_cast<Nanos>(now->time_since_epoch()).count() : kNotFrozen;
  frozen.store(ns, std::memory_order_release);
}

}  // namespace hubtime
