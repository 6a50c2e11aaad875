#include "hubutils/singleflight/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using hubutils::singleflight::Group;

void WaitForCallers(const Group<int>& group, const std::string& key, std::size_t n) {
  while (group.Callers(key) < n) std::this_thread::yield();
}

// The first call is held open until every caller has joined it, so a
// second run of the function would show without any timing.
TEST(SingleFlight, ConcurrentCallersOfOneKeyShareOneRun) {
  Group<int> group;
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  constexpr int kCallers = 8;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kCallers; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      return group.Do("k", [&] {
        runs.fetch_add(1);
        gate.wait();
        return 42;
      });
    }));
  }
  WaitForCallers(group, "k", kCallers);
  release.set_value();
  for (auto& a : answers) EXPECT_EQ(42, a.get());
  EXPECT_EQ(1, runs.load());
  EXPECT_EQ(0u, group.Callers("k"));
  // Nothing is kept: the next call runs again.
  EXPECT_EQ(7, group.Do("k", [] { return 7; }));
}

TEST(SingleFlight, AFailureReachesEveryCallerAndIsNotKept) {
  Group<int> group;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto failing = [&] {
    gate.wait();
    throw std::runtime_error("refused");
    return 0;
  };
  auto first = std::async(std::launch::async, [&] { return group.Do("k", failing); });
  WaitForCallers(group, "k", 1);
  auto second = std::async(std::launch::async, [&] { return group.Do("k", failing); });
  WaitForCallers(group, "k", 2);
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(3, group.Do("k", [] { return 3; }));
}

// A call of another key runs while the first is still held open.
TEST(SingleFlight, DifferentKeysRunApart) {
  Group<int> group;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto held = std::async(std::launch::async, [&] {
    return group.Do("a", [&] {
      gate.wait();
      return 1;
    });
  });
  WaitForCallers(group, "a", 1);
  EXPECT_EQ(2, group.Do("b", [] { return 2; }));
  release.set_value();
  EXPECT_EQ(1, held.get());
}

}  // namespace
