#include "hubtime/clock.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

namespace hubtime {
namespace {

using Nanos = std::chrono::nanoseconds;
using Wall = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

constexpr int64_t kNotFrozen = std::numeric_limits<int64_t>::min();

// Nanoseconds since each clock's epoch, or kNotFrozen. Readers load one of
// them; writers change them under writer_mu.
std::atomic<int64_t> frozen_wall{kNotFrozen};
std::atomic<int64_t> frozen_steady{kNotFrozen};
std::mutex writer_mu;

int64_t SinceEpoch(auto time_point) { return std::chrono::duration_cast<Nanos>(time_point.time_since_epoch()).count(); }

template <class Clock>
typename Clock::time_point At(int64_t ns) {
  return typename Clock::time_point(std::chrono::duration_cast<typename Clock::duration>(Nanos(ns)));
}

// `base` + `delta`, held inside the instants that can be frozen rather than
// overflowing on extreme ones.
int64_t Moved(int64_t base, __int128 delta) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const __int128 moved = base + delta;
  return moved > kMax ? kMax : moved <= kNotFrozen ? kNotFrozen + 1 : static_cast<int64_t>(moved);
}

// Freezes the wall clock at `wall_ns` and moves the steady one as the header
// says.
void FreezeLocked(int64_t wall_ns) {
  const int64_t old_wall = frozen_wall.load(std::memory_order_relaxed);
  int64_t steady = frozen_steady.load(std::memory_order_relaxed);
  if (old_wall == kNotFrozen) {
    steady = SinceEpoch(Steady::now());
  } else if (wall_ns > old_wall) {
    steady = Moved(steady, static_cast<__int128>(wall_ns) - old_wall);
  }
  frozen_steady.store(steady, std::memory_order_release);
  frozen_wall.store(wall_ns, std::memory_order_release);
}

}  // namespace

Wall::time_point SystemNow() {
  int64_t ns = frozen_wall.load(std::memory_order_acquire);
  return ns == kNotFrozen ? Wall::now() : At<Wall>(ns);
}

Steady::time_point SteadyNow() {
  int64_t ns = frozen_steady.load(std::memory_order_acquire);
  return ns == kNotFrozen ? Steady::now() : At<Steady>(ns);
}

void SetNowForTest(std::optional<Wall::time_point> now) {
  std::lock_guard lock(writer_mu);
  if (!now) {
    frozen_wall.store(kNotFrozen, std::memory_order_release);
    frozen_steady.store(kNotFrozen, std::memory_order_release);
    return;
  }
  FreezeLocked(SinceEpoch(*now));
}

void AdvanceForTest(Nanos d) {
  std::lock_guard lock(writer_mu);
  int64_t wall = frozen_wall.load(std::memory_order_relaxed);
  if (wall == kNotFrozen) {
    wall = SinceEpoch(Wall::now());
    FreezeLocked(wall);
  }
  FreezeLocked(Moved(wall, d.count()));
}

}  // namespace hubtime
