/*
 * Checks a string-keyed cache whose entries expire, both when they are read and through a
 * background sweep. The fixture freezes the hub clock, so lifetimes pass only when a test advances
 * it, while the sweep runs on real time. Tests that need the sweep shorten its interval through an
 * environment variable before they build the cache, and then poll the entry count. The threaded
 * tests check that values survive parallel use and that taking a key hands its value to a single
 * caller.
 */
#include "hubutils/cache/expiring_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hubtime/clock.h"
#include "hubtime/period.h"

namespace {

using hubutils::cache::ExpiringCache;
using namespace std::chrono_literals;

// The name under which the sweep interval can be overridden; ShortenSweep puts the same name into
// the variable.
constexpr const char* kSweep = "expiring-cache-test-sweep";

class ExpiringCacheTest : public testing::Test {
 protected:
  // Lifetimes run on the frozen clock, moved by the tests.
  void SetUp() override { hubtime::SetNowForTest(std::chrono::system_clock::now()); }
  // The clock and the periods are process-wide, so both are put back for the tests that follow.
  // The variable has to go before the reload, which would otherwise pick up the 1 ms override
  // again.
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    unsetenv("VESK_PHOTOS_PERIODS");
    hubtime::ReloadForTest();
  }
  // Sets the sweep interval to 1 ms in place of the one passed to the constructor. Both callers
  // run it before they build their cache.
  static void ShortenSweep() {
    setenv("VESK_PHOTOS_PERIODS", (std::string(kSweep) + "=1ms").c_str(), 1);
    hubtime::ReloadForTest();
  }
  // Waits for the sweep thread to bring the cache to `n` entries; the bound
  // only keeps a broken sweep from hanging the test.
  template <class V>
  static bool WaitForCount(const ExpiringCache<V>& cache, std::size_t n) {
    // The steady clock keeps running while the hub clock is frozen, so the bound really expires.
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (cache.Count() != n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST_F(ExpiringCacheTest, SetGetDeleteFlush) {
  ExpiringCache<std::string> cache(1min, kSweep, 10min);
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  cache.Set("a", "one");
  cache.Set("b", "two");
  EXPECT_EQ(cache.Get("a"), "one");
  cache.Set("a", "uno");
  EXPECT_EQ(cache.Get("a"), "uno");

  cache.Delete("a");
  // Deleting a key that was never stored does nothing, and leaves "b" in place.
  cache.Delete("missing");
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.Get("b"), "two");

  cache.Flush();
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.Count(), 0u);
}

// Each case reads the entry 1 ms before its end and again exactly at its end. With -3s the default
// of one minute applies: present at 59.999 s, gone at 60 s.
TEST_F(ExpiringCacheTest, EntryLivesForItsLifetimeZeroOrLessMeaningTheDefault) {
  struct Case {
    const char* name;
    hubutils::cache::Duration lifetime;
    hubutils::cache::Duration lives;
  };
  const Case cases[] = {
      {"explicit", 5min, 5min},
      {"zero is the default", 0ms, 1min},
      {"negative is the default", -3s, 1min},
      {"shorter than the default", 10s, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpiringCache<int> cache(1min, kSweep, 10min);
    cache.Set("k", 7, c.lifetime);
    hubtime::AdvanceForTest(c.lives - 1ms);
    EXPECT_EQ(cache.Get("k"), 7);
    hubtime::AdvanceForTest(1ms);
    EXPECT_EQ(cache.Get("k"), std::nullopt);
  }
}

// At 16 s the first store would have run out at 10 s, but the second, made at 8 s, lasts until 18
// s. The last step lands exactly there.
TEST_F(ExpiringCacheTest, StoringAgainRenewsTheLifetime) {
  ExpiringCache<int> cache(1min, kSweep, 10min);
  cache.Set("k", 1, 10s);
  hubtime::AdvanceForTest(8s);
  cache.Set("k", 2, 10s);
  hubtime::AdvanceForTest(8s);
  EXPECT_EQ(cache.Get("k"), 2);
  hubtime::AdvanceForTest(2s);
  EXPECT_EQ(cache.Get("k"), std::nullopt);
}

TEST_F(ExpiringCacheTest, SweepRemovesExpiredEntriesOnly) {
  ShortenSweep();
  ExpiringCache<std::string> cache(30min, kSweep, 30min);
  cache.Set("old", "x", 1min);
  cache.Set("fresh", "y", 10min);
  EXPECT_EQ(cache.Count(), 2u);
  // Five minutes lies between the two lifetimes, so only "old" is due. No Get runs before the
  // count drops, which leaves the removal to the sweep.
  hubtime::AdvanceForTest(5min);
  ASSERT_TRUE(WaitForCount(cache, 1));
  EXPECT_EQ(cache.Get("fresh"), "y");
  EXPECT_EQ(cache.Get("old"), std::nullopt);
}

TEST_F(ExpiringCacheTest, DestructionDoesNotWaitForTheSweepInterval) {
  // The cache is destroyed when the lambda returns, so the future becomes ready only after the
  // destructor has finished.
  auto done = std::async(std::launch::async, [] {
    ExpiringCache<int> cache(1min, kSweep, 10min);
    cache.Set("k", 1);
  });
  // Far below the 10-minute interval: only a destructor that waits it out fails.
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

TEST_F(ExpiringCacheTest, SafeFromManyThreads) {
  ShortenSweep();  // sweeps run alongside
  ExpiringCache<int> cache(1min, kSweep, 10min);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number in the key gives each thread its own 50 keys, so no other thread can
        // overwrite or delete what it has just stored.
        std::string key = std::to_string(t) + "-" + std::to_string(i % 50);
        cache.Set(key, i);
        if (cache.Get(key) != i) ADD_FAILURE() << key << " lost its value " << i;
        if (i % 7 == 0) cache.Delete(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last round, i = 1999, writes key 49 (1999 % 50) and does not delete it, as 1999 % 7 is 4.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(cache.Get(std::to_string(t) + "-49"), 1999);
}

TEST_F(ExpiringCacheTest, TakeRemovesTheEntryAndGivesItsValueOnce) {
  ExpiringCache<std::string> cache(1min, kSweep, 10min);
  cache.Set("k", "v");
  cache.Set("old", "x", 1s);
  EXPECT_EQ(cache.Take("k"), "v");
  EXPECT_EQ(cache.Take("k"), std::nullopt);
  EXPECT_EQ(cache.Get("k"), std::nullopt);
  EXPECT_EQ(cache.Take("missing"), std::nullopt);
  hubtime::AdvanceForTest(2s);
  // An expired entry is not handed out, and the count of 0 shows that it is gone as well.
  EXPECT_EQ(cache.Take("old"), std::nullopt);
  EXPECT_EQ(cache.Count(), 0u);
}

// Many threads taking the same keys: every key's value goes to one of them.
TEST_F(ExpiringCacheTest, ConcurrentTakesOfOneKeyHaveOneWinner) {
  ExpiringCache<int> cache(1min, kSweep, 10min);
  constexpr int kKeys = 500;
  for (int i = 0; i < kKeys; ++i) cache.Set(std::to_string(i), i);
  std::vector<std::vector<int>> won(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread appends to its own vector, so the results need no lock. The outer vector has its
    // full size before the threads start, which keeps these references valid.
    threads.emplace_back([&cache, &mine = won[t]] {
      for (int i = 0; i < kKeys; ++i) {
        if (auto v = cache.Take(std::to_string(i))) mine.push_back(*v);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> all;
  for (const auto& w : won) all.insert(all.end(), w.begin(), w.end());
  std::sort(all.begin(), all.end());
  // A value taken twice or lost would change the size or break the sorted run 0 to 499.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(all[i], i);
}

TEST_F(ExpiringCacheTest, DefaultLifetimeMustBePositive) {
  EXPECT_THROW(ExpiringCache<int>(0ms, kSweep, 10min), std::invalid_argument);
}

}  // namespace
