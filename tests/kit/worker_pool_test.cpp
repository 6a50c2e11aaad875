// The kit's worker pools: unbounded, bounded with blocking submitters, and
// bounded with a queue.
#include "hubutils/pool/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using hubutils::pool::WorkerPool;
using namespace std::chrono_literals;

// A gate that holds every task passing through it until it is opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ > 0; });
    --open_;
    --waiting_;
  }
  // Lets `n` held (or future) tasks through.
  void Open(int n) {
    std::lock_guard lock(mu_);
    open_ += n;
    cv_.notify_all();
  }
  // Waits until `n` tasks are held at the gate.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0, open_ = 0;
};

// Polls `done` (a pool counter reaching its value) for at most ten seconds.
template <class F>
bool Eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(WorkerPool, AThrowingTaskIsLoggedAndThePoolGoesOn) {
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "bounded to one worker" : "unbounded");
    std::unique_ptr<WorkerPool> pool = bounded ? std::make_unique<WorkerPool>(1) : std::make_unique<WorkerPool>();
    testing::internal::CaptureStderr();
    std::promise<void> thrown, after;
    pool->Submit([&] {
      thrown.set_value();
      throw std::runtime_error("boom in task");
    });
    thrown.get_future().wait();
    pool->Submit([&] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    pool.reset();  // every task has run once the pool is gone
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("worker pool task failed: boom in task"), std::string::npos) << log;
  }
}

TEST(WorkerPool, UnboundedStartsEveryTaskAtOnce) {
  Gate gate;  // outlives the pool, whose end waits for the tasks
  WorkerPool pool;
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) pool.Submit([&] { gate.Pass(); });
  // All are running together; none waits for another to end.
  ASSERT_TRUE(gate.WaitHeld(kTasks));
  EXPECT_EQ(pool.Running(), static_cast<size_t>(kTasks));
  EXPECT_EQ(pool.Queued(), 0u);
  gate.Open(kTasks);
}

TEST(WorkerPool, BoundedFifthSubmitReturnsOnlyWhenAWorkerIsFree) {
  Gate gate;
  WorkerPool pool(4);
  for (int i = 0; i < 4; ++i) pool.Submit([&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitHeld(4));

  std::promise<void> fifth_ran;
  auto fifth = std::async(std::launch::async, [&] { pool.Submit([&] { fifth_ran.set_value(); }); });
  ASSERT_TRUE(Eventually([&] { return pool.Blocked() == 1; }));
  // Blocked in Submit while the four hold their workers.
  EXPECT_EQ(fifth.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(pool.Running(), 4u);

  gate.Open(1);
  ASSERT_EQ(fifth.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fifth_ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.Blocked(), 0u);
  gate.Open(3);
}

TEST(WorkerPool, BoundedWithQueueReturnsAtOnceAndRunsInOrder) {
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  WorkerPool pool(4, WorkerPool::WhenBusy::kQueue);
  for (int i = 0; i < 4; ++i) pool.Submit([&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitHeld(4));

  auto extra = std::async(std::launch::async, [&] {
    for (int i = 0; i < 6; ++i) {
      pool.Submit([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      });
    }
  });
  ASSERT_EQ(extra.wait_for(10s), std::future_status::ready) << "a queued submit must not wait for a worker";
  EXPECT_EQ(pool.Queued(), 6u);
  EXPECT_EQ(pool.Running(), 4u);

  // One freed worker takes the queue in submission order.
  gate.Open(1);
  ASSERT_TRUE(Eventually([&] { return pool.Queued() == 0 && pool.Running() == 3; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  gate.Open(3);
}

TEST(WorkerPool, WaitIdleReturnsOnceQueuedRunningAndFollowUpTasksRan) {
  WorkerPool pool(1, WorkerPool::WhenBusy::kQueue);
  Gate gate;
  std::atomic<int> ran{0};
  pool.Submit([&] { gate.Pass(); });
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&] {
      // A task of the pool submits one more: that one is waited for too.
      if (ran.fetch_add(1) == 0) pool.Submit([&] { ran.fetch_add(1); });
    });
  }
  ASSERT_TRUE(gate.WaitHeld(1));
  auto idle = std::async(std::launch::async, [&] { pool.WaitIdle(); });
  EXPECT_EQ(idle.wait_for(50ms), std::future_status::timeout) << "returned while a task was held";
  gate.Open(1);
  ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 4);
  // An idle pool returns at once and keeps taking tasks.
  pool.WaitIdle();
  pool.Submit([&] { ran.fetch_add(1); });
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkerPool, DefaultPoolIsOneUnboundedPool) {
  EXPECT_EQ(&hubutils::pool::DefaultPool(), &hubutils::pool::DefaultPool());
  Gate gate;
  for (int i = 0; i < 8; ++i) hubutils::pool::DefaultPool().Submit([&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitHeld(8));
  gate.Open(8);
  EXPECT_TRUE(Eventually([] { return hubutils::pool::DefaultPool().Running() == 0; }));
}

}  // namespace
