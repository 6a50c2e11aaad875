/*
 * Checks the hubtime clock that tests can freeze and move. SetNowForTest pins SystemNow to a given
 * instant and SteadyNow to the real steady time of the call, AdvanceForTest shifts both, and
 * SetNowForTest(std::nullopt) hands both back to the real clocks. That state is shared by the
 * whole process, so the fixture releases it after each test. Where real time is involved, the
 * checks bracket a reading between two real ones, since its exact value cannot be known.
 */
#include "hubtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// The cast matters where system_clock ticks are coarser than a nanosecond: there it truncates, and
// the exact nanosecond cases below would lose digits.
system_clock::time_point At(int64_t ns) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

class ClockTest : public testing::Test {
 protected:
  void TearDown() override { hubtime::SetNowForTest(std::nullopt); }
};

TEST_F(ClockTest, FrozenInstantIsReturnedExactly) {
  // Nanoseconds survive; the epoch itself and times before it are instants like any other.
  for (int64_t ns : {int64_t{1'700'000'000'123'456'789}, int64_t{0}, int64_t{-1}, int64_t{-86'400'000'000'001}}) {
    hubtime::SetNowForTest(At(ns));
    EXPECT_EQ(hubtime::SystemNow(), At(ns)) << ns;
    EXPECT_EQ(hubtime::SystemNow(), At(ns)) << "stays frozen: " << ns;
  }
}

TEST_F(ClockTest, OneFreezeStopsBothClocksAtTheMomentOfTheCall) {
  auto before = steady_clock::now();
  hubtime::SetNowForTest(At(1'700'000'000'000'000'000));
  auto after = steady_clock::now();
  auto steady = hubtime::SteadyNow();
  EXPECT_LE(before, steady);
  EXPECT_LE(steady, after);
  std::this_thread::yield();
  EXPECT_EQ(hubtime::SteadyNow(), steady) << "the twin stays frozen";
  EXPECT_EQ(hubtime::SystemNow(), At(1'700'000'000'000'000'000));
}

TEST_F(ClockTest, BothClocksMoveByTheSameAmount) {
  const auto t0 = At(1'700'000'000'000'000'000);
  hubtime::SetNowForTest(t0);
  const auto s0 = hubtime::SteadyNow();
  struct Step {
    const char* what;
    nanoseconds advance;                          // AdvanceForTest, when set_to is absent
    std::optional<system_clock::duration> set_to;  // SetNowForTest(t0 + set_to)
    nanoseconds wall;                             // where SystemNow then is, from t0
    nanoseconds steady;                           // where SteadyNow then is, from s0
  };
  // Each row starts from where the row before left the clocks, so the order is part of the
  // expectations. Going back from 100 s to 40 s leaves the twin at 100 s; the next set, from 40 s
  // to 50 s, adds only that 10 s and gives 110 s.
  const Step steps[] = {
      {"advance 1 ns", 1ns, std::nullopt, 1ns, 1ns},
      {"advance 90 s", 90s, std::nullopt, 90s + 1ns, 90s + 1ns},
      {"set forward", 0ns, 100s, 100s, 100s},
      {"set back: the twin never goes back", 0ns, 40s, 40s, 100s},
      {"set forward again: by the step only", 0ns, 50s, 50s, 110s},
      {"advance back: the twin stays", -20s, std::nullopt, 30s, 110s},
      {"advance 0", 0ns, std::nullopt, 30s, 110s},
      {"advance 1 h", 1h, std::nullopt, 1h + 30s, 1h + 110s},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.set_to) {
      hubtime::SetNowForTest(t0 + *s.set_to);
    } else {
      hubtime::AdvanceForTest(s.advance);
    }
    EXPECT_EQ(hubtime::SystemNow() - t0, s.wall);
    EXPECT_EQ(hubtime::SteadyNow() - s0, s.steady);
  }
}

TEST_F(ClockTest, AdvancingARunningClockFreezesItAtTheRealTimeFirst) {
  auto wall_before = system_clock::now();
  auto steady_before = steady_clock::now();
  hubtime::AdvanceForTest(1h);
  auto wall_after = system_clock::now();
  auto steady_after = steady_clock::now();
  auto wall = hubtime::SystemNow();
  auto steady = hubtime::SteadyNow();
  EXPECT_LE(wall_before + 1h, wall);
  EXPECT_LE(wall, wall_after + 1h);
  EXPECT_LE(steady_before + 1h, steady);
  EXPECT_LE(steady, steady_after + 1h);
  EXPECT_EQ(hubtime::SystemNow(), wall);
  EXPECT_EQ(hubtime::SteadyNow(), steady);
}

TEST_F(ClockTest, OneReleaseReturnsBothToTheRealClocks) {
  // Leaves both clocks visibly wrong before the release: a wall time still in 1970 would fail the
  // lower bound, and a twin still a day ahead the upper one.
  hubtime::SetNowForTest(At(0));
  hubtime::AdvanceForTest(24h);
  hubtime::SetNowForTest(std::nullopt);
  auto wall_before = system_clock::now();
  auto steady_before = steady_clock::now();
  auto wall = hubtime::SystemNow();
  auto steady = hubtime::SteadyNow();
  auto wall_after = system_clock::now();
  auto steady_after = steady_clock::now();
  EXPECT_LE(wall_before, wall);
  EXPECT_LE(wall, wall_after);
  EXPECT_LE(steady_before, steady);
  EXPECT_LE(steady, steady_after);
}

TEST_F(ClockTest, ExtremeInstantsSaturateInsteadOfWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  hubtime::SetNowForTest(At(kMax - 10));
  const auto steady = hubtime::SteadyNow();
  // Only 10 ns of range are left, so the wall clock stops at kMax; the twin must still gain at
  // least those 10 ns.
  hubtime::AdvanceForTest(nanoseconds(kMax));
  EXPECT_EQ(hubtime::SystemNow(), At(kMax));
  EXPECT_GE(hubtime::SteadyNow(), steady + 10ns);
  // The lowest instant reached is min() + 1, not min(): a step below the range leaves the reading
  // there.
  hubtime::SetNowForTest(At(std::numeric_limits<int64_t>::min() + 1));
  hubtime::AdvanceForTest(nanoseconds(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(hubtime::SystemNow(), At(std::numeric_limits<int64_t>::min() + 1)) << "still frozen, not released";
}

TEST_F(ClockTest, ReadersSeeFrozenOrRealTimeWhileATestFreezesAndReleases) {
  // Frozen instants lie in the first hour after the epoch, far from the real
  // time, so every reading is one or the other.
  const auto real_wall = system_clock::now();
  const auto real_steady = steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto wall = hubtime::SystemNow();
        bool frozen = wall >= At(0) && wall < At(0) + 1h;
        if (!frozen && wall < real_wall) ++odd;
        // Compared with the start and not with the previous reading, because a release may drop
        // the 1 ms by which the twin had been moved ahead.
        if (hubtime::SteadyNow() < real_steady) ++odd;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    hubtime::SetNowForTest(At(0) + std::chrono::milliseconds(i));
    hubtime::AdvanceForTest(1ms);
    // Releases on every third pass, so readers can meet both states; the last pass, i = 1999,
    // leaves the clock frozen for TearDown to release.
    if (i % 3 == 0) hubtime::SetNowForTest(std::nullopt);
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(odd.load(), 0);
}

}  // namespace
