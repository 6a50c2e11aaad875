#include "keyedmutex/keyed_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keyedmutex {
namespace {

using namespace std::chrono_literals;

// Only for noticing a hang; a correct run never waits this long.
constexpr auto kDeadlock = 30s;

bool Finishes(std::future<void>& f) { return f.wait_for(kDeadlock) == std::future_status::ready; }
// A blocked call stays blocked however long we look; this never fails
// spuriously on a correct implementation.
bool StillBlocked(std::future<void>& f) { return f.wait_for(50ms) == std::future_status::timeout; }

TEST(KeyedMutexTest, OneKeyRunsOneAtATime) {
  const std::string key = "exclusion";
  long counter = 0;  // deliberately not atomic
  constexpr int kThreads = 8, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Guard g(Of(key));
        long v = counter;
        std::this_thread::yield();
        counter = v + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(RefCountForTest(key), 0);
}

TEST(KeyedMutexTest, HeldKeyDoesNotBlockOtherKeys) {
  Guard a(Of("independent-a"));
  auto other = std::async(std::launch::async, [] { Guard b(Of("independent-b")); });
  EXPECT_TRUE(Finishes(other));
  auto b = Of("independent-b");
  EXPECT_TRUE(b.TryLock());
  b.UnLock();
}

TEST(KeyedMutexTest, HandlesOfOneKeyShareOneLock) {
  const std::string key = "shared";
  auto first = Of(key);
  auto second = Of(key);
  EXPECT_EQ(RefCountForTest(key), 2);

  first.Lock();
  auto waiter = std::async(std::launch::async, [&] { second.Lock(); });
  EXPECT_TRUE(StillBlocked(waiter));
  auto third = Of(key);
  EXPECT_FALSE(third.TryLock());

  first.UnLock();
  ASSERT_TRUE(Finishes(waiter));
  EXPECT_EQ(RefCountForTest(key), 1);
  second.UnLock();
  EXPECT_EQ(RefCountForTest(key), 0);
}

TEST(KeyedMutexTest, SameThreadTwiceWaitsForItselfUntilAnotherThreadUnlocks) {
  const std::string key = "reentry";
  auto first = Of(key);
  auto second = Of(key);
  std::promise<void> first_locked;
  auto worker = std::async(std::launch::async, [&] {
    first.Lock();
    first_locked.set_value();
    second.Lock();  // the same thread again: waits
    second.UnLock();
  });
  first_locked.get_future().wait();
  EXPECT_TRUE(StillBlocked(worker));
  first.UnLock();  // released here, taken on the worker thread
  ASSERT_TRUE(Finishes(worker));
  EXPECT_EQ(RefCountForTest(key), 0);
}

TEST(KeyedMutexTest, HandleMovedToAnotherThreadUnlocksThere) {
  const std::string key = "handover";
  auto lock = Of(key);
  lock.Lock();
  std::thread([l = std::move(lock)]() mutable { l.UnLock(); }).join();
  EXPECT_EQ(RefCountForTest(key), 0);
  auto again = Of(key);
  EXPECT_TRUE(again.TryLock());
  again.UnLock();
}

TEST(KeyedMutexTest, KeyLeavesTableWithLastHandle) {
  const size_t before = TableSizeForTest();
  const std::string key = "counted";
  std::vector<Lock> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(Of(key));
  EXPECT_EQ(RefCountForTest(key), 3);
  EXPECT_EQ(TableSizeForTest(), before + 1);

  for (int left = 2; left >= 0; --left) {
    handles[static_cast<size_t>(left)].Lock();
    handles[static_cast<size_t>(left)].UnLock();
    EXPECT_EQ(RefCountForTest(key), left);
  }
  EXPECT_EQ(TableSizeForTest(), before);

  auto fresh = Of(key);
  EXPECT_EQ(RefCountForTest(key), 1);
  EXPECT_TRUE(fresh.TryLock());
  fresh.UnLock();
}

TEST(KeyedMutexTest, ChurnOfDistinctKeysLeavesNothingBehind) {
  const size_t before = TableSizeForTest();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "churn-" + std::to_string(t) + "-" + std::to_string(i % 300);
        if (i % 3 == 0) {
          auto l = Of(key);
          if (l.TryLock()) l.UnLock();
        } else {
          Guard g(Of(key));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(TableSizeForTest(), before);
}

TEST(KeyedMutexTest, FailedTryLockDropsItsReferenceAtOnce) {
  const std::string key = "busy";
  auto holder = Of(key);
  holder.Lock();
  ASSERT_EQ(RefCountForTest(key), 1);

  auto attempt = Of(key);
  EXPECT_EQ(RefCountForTest(key), 2);
  EXPECT_FALSE(attempt.TryLock());
  EXPECT_EQ(RefCountForTest(key), 1);

  // A stray UnLock of the failed handle must neither free the holder's lock
  // nor drop the holder's reference.
  attempt.UnLock();
  EXPECT_EQ(RefCountForTest(key), 1);
  auto probe = Of(key);
  EXPECT_FALSE(probe.TryLock());
  EXPECT_EQ(RefCountForTest(key), 1);

  holder.UnLock();
  EXPECT_EQ(RefCountForTest(key), 0);
}

TEST(KeyedMutexTest, MisusedHandlesAreLoggedNotFatal) {
  const std::string key = "misuse";
  auto other = Of(key);

  auto never_locked = Of(key);
  never_locked.UnLock();  // not locked: nothing changes
  EXPECT_EQ(RefCountForTest(key), 2);
  EXPECT_TRUE(never_locked.TryLock());  // the stray UnLock left it usable
  never_locked.UnLock();
  EXPECT_EQ(RefCountForTest(key), 1);

  auto twice = Of(key);
  twice.Lock();
  twice.Lock();  // already locked: logged, no self-deadlock
  twice.UnLock();
  twice.UnLock();  // already released: must not take another handle's reference
  twice.Lock();    // released handles cannot lock again
  EXPECT_EQ(RefCountForTest(key), 1);
  EXPECT_TRUE(other.TryLock());
  other.UnLock();
  EXPECT_EQ(RefCountForTest(key), 0);
}

TEST(KeyedMutexTest, DestroyedHandleReleasesWhatItHolds) {
  const std::string key = "dropped";
  { auto unused = Of(key); }
  EXPECT_EQ(RefCountForTest(key), 0);

  {
    auto locked = Of(key);
    locked.Lock();
  }
  EXPECT_EQ(RefCountForTest(key), 0);
  auto l = Of(key);
  EXPECT_TRUE(l.TryLock());
  l.UnLock();
}

TEST(KeyedMutexTest, GuardUnlocksOnEveryWayOut) {
  const std::string key = "guarded";
  EXPECT_THROW(
      {
        Guard g(Of(key));
        EXPECT_EQ(RefCountForTest(key), 1);
        throw std::runtime_error("leave early");
      },
      std::runtime_error);
  EXPECT_EQ(RefCountForTest(key), 0);

  Guard moved = [&] {
    Guard g(Of(key));
    return g;
  }();
  auto probe = Of(key);
  EXPECT_FALSE(probe.TryLock());  // the moved guard still holds the key
  EXPECT_EQ(moved.Key(), key);
}

// The table type itself, with its own instance: the decrement log line gets
// the new count and the key.
std::vector<std::pair<int, std::string>> g_sub_lines;

TEST(LockTableTest, TablesAreIndependentAndReportDecrements) {
  g_sub_lines.clear();
  LockTable table([](int count, const std::string& key) { g_sub_lines.emplace_back(count, key); });
  auto a = table.Get("k");
  auto b = table.Get("k");
  auto c = table.Get("k");
  a.Lock();
  auto global = Of("k");
  EXPECT_TRUE(global.TryLock());  // same text, another table
  global.UnLock();

  a.UnLock();
  b.Lock();
  b.UnLock();
  EXPECT_EQ(g_sub_lines, (std::vector<std::pair<int, std::string>>{{2, "k"}, {1, "k"}}));
  c.Lock();
  c.UnLock();
  EXPECT_EQ(g_sub_lines.size(), 2u);  // the last release is the "release lock" line
  EXPECT_EQ(table.Size(), 0u);

  table.Release("unknown");
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.RefCount("unknown"), 0);
  EXPECT_EQ(g_sub_lines.size(), 2u);
}

}  // namespace
}  // namespace keyedmutex
