#include "hubutils/permits/permits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using hubutils::permits::Permits;

// Each holder keeps its permit until all of them are out (or every caller
// still to come holds one), so the bound is reached without timing; one
// caller too many would show as more holders than permits.
TEST(Permits, AtMostCapacityAreHeldAndEachComesBack) {
  for (int capacity : {1, 3}) {
    Permits permits(capacity);
    const int total = 4 * capacity;
    std::atomic<int> held{0}, most{0}, finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < total; ++i) {
      threads.emplace_back([&] {
        auto permit = permits.Acquire();
        int now = held.fetch_add(1) + 1;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        while (held.load() < capacity && finished.load() + held.load() < total) std::this_thread::yield();
        finished.fetch_add(1);
        held.fetch_sub(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), capacity);
    // Every permit came back: `capacity` can be taken at once again.
    std::vector<Permits::Permit> all;
    for (int i = 0; i < capacity; ++i) all.push_back(permits.Acquire());
  }
}

TEST(Permits, ClosedPoolWaitsUntilOpened) {
  Permits permits;
  EXPECT_EQ(permits.Capacity(), 0);
  std::promise<void> got;
  auto waiter = std::async(std::launch::async, [&] {
    auto permit = permits.Acquire();
    got.set_value();
  });
  auto gotFuture = got.get_future();
  EXPECT_EQ(gotFuture.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  permits.Open(0);
  EXPECT_EQ(permits.Capacity(), 1) << "a capacity below 1 opens one permit";
  gotFuture.wait();
  waiter.get();
}

TEST(Permits, WaitersGetPermitsAsTheyComeBack) {
  Permits permits(1);
  auto first = std::make_unique<Permits::Permit>(permits.Acquire());
  std::atomic<bool> second{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto permit = permits.Acquire();
    second = true;
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(second);
  first.reset();
  waiter.get();
  EXPECT_TRUE(second);
}

}  // namespace
