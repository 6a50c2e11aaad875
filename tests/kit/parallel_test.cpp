/*
 * Checks ForEachIndex through lambdas that record what they see: which indices ran, on which
 * thread, how many at once, and what became of an exception. The records are locals captured by
 * reference and read right after the call, so the tests rely on it returning only when its tasks
 * are done.
 */
#include "hubutils/parallel/for_each_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using hubutils::parallel::ForEachIndex;

TEST(ForEachIndexTest, EachIndexOnceForAnyParallelism) {
  // A parallelism of 0 must still run every index, and 16 exceeds most of the counts, so there are
  // fewer tasks than allowed workers.
  for (std::size_t parallelism : {0u, 1u, 3u, 4u, 16u}) {
    for (std::size_t count : {0u, 1u, 2u, 7u, 50u}) {
      std::vector<std::atomic<int>> calls(count);
      ForEachIndex(count, parallelism, [&](std::size_t i) { calls[i]++; });
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(calls[i].load(), 1) << "index " << i << " of " << count << " at parallelism " << parallelism;
      }
    }
  }
}

TEST(ForEachIndexTest, ParallelismOneRunsInOrderInTheCallingThread) {
  // Neither vector is locked; that holds only because a parallelism of 1 keeps every call in this
  // thread.
  std::vector<std::size_t> order;
  std::vector<std::thread::id> threads;
  ForEachIndex(5, 1, [&](std::size_t i) {
    order.push_back(i);
    threads.push_back(std::this_thread::get_id());
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(ForEachIndexTest, RunsUpToParallelismAtOnceAndNoMore) {
  // Each round of three tasks waits until all three have started; the bound
  // only guards against a hang if fewer run at once.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t started = 0, in_flight = 0, peak = 0;
  bool stalled = false;
  ForEachIndex(6, 3, [&](std::size_t) {
    std::unique_lock lock(mu);
    // Computed before started goes up, so the first three tasks get 3 and the next three get 6.
    // The task count must stay a multiple of 3, or the last round would wait out the whole bound.
    std::size_t round_end = (started / 3 + 1) * 3;
    ++started;
    peak = std::max(peak, ++in_flight);
    cv.notify_all();
    // The wait releases mu, which lets other tasks in while this one still counts in in_flight.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return started >= round_end; })) stalled = true;
    --in_flight;
  });
  EXPECT_FALSE(stalled);
  EXPECT_EQ(peak, 3u);
}

TEST(ForEachIndexTest, AThrowingTaskDoesNotStopTheOthersAndIsRethrown) {
  for (std::size_t parallelism : {1u, 4u}) {
    std::atomic<int> ran{0};
    // With a parallelism of 1 the throw happens ahead of indices 3 to 7, so the exception has to
    // be held back until they have run.
    EXPECT_THROW(ForEachIndex(8, parallelism,
                              [&](std::size_t i) {
                                ran++;
                                if (i == 2) throw std::runtime_error("task failed");
                              }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 8) << "parallelism " << parallelism;
  }
}

}  // namespace
