#include "hubtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t ns) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

TEST(ClockTest, FrozenInstantIsReturnedExactly) {
  // Nanoseconds survive; the epoch itself and times before it are instants like any other.
  for (int64_t ns : {int64_t{1'700'000'000'123'456'789}, int64_t{0}, int64_t{-1}, int64_t{-86'400'000'000'001}}) {
    hubtime::SetNowForTest(At(ns));
    EXPECT_EQ(hubtime::SystemNow(), At(ns)) << ns;
    EXPECT_EQ(hubtime::SystemNow(), At(ns)) << "stays frozen: " << ns;
  }
  hubtime::SetNowForTest(std::nullopt);
}

TEST(ClockTest, ReleasedClockIsTheRealOne) {
  hubtime::SetNowForTest(At(0));
  hubtime::SetNowForTest(std::nullopt);
  auto before = system_clock::now();
  auto now = hubtime::SystemNow();
  auto after = system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
