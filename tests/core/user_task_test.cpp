/*
 * Tests the life of a user task and the in-memory store that lists tasks per user. A task runs
 * until UpgradeAsDone, UpgradeAsCancel, Error or HandleError ends it; the first end fixes DoneAt
 * and releases WaitForDone. CancelFunc merely requests a stop on Ctx, so a worker has to notice it
 * and end the task itself. The store holds shared pointers to the tasks, so a task's end shows in
 * HasRunning and UserHasRunning without telling the store. Several tests let threads race over one
 * task or one store.
 */
#include "core/model/bo/user_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/user_task_storager.h"
#include "hubmodel/bizerror/bizerror.h"
#include "veskrpc/rpc_error.h"

namespace bo {
namespace {

using std::chrono::seconds;

// Wants 36 characters with dashes at 8, 13, 18 and 23 and hex digits elsewhere. Index 14, the
// first digit of the third group, holds the UUID version.
bool IsUuidV4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both a missing dash and a dash in the wrong place.
    if (dash != (id[i] == '-')) return false;
    // The cast is needed because isxdigit is undefined for negative values, which non-ASCII bytes
    // have where char is signed.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return id[14] == '4';
}

TEST(UserTaskTest, NewTaskStartsRunningAndEmpty) {
  auto task = NewUserTask("人脸识别", true);
  EXPECT_TRUE(IsUuidV4(task->Id)) << task->Id;
  EXPECT_NE(NewUserTask("x", false)->Id, task->Id);
  EXPECT_EQ(task->Name, "人脸识别");
  EXPECT_TRUE(task->Cancellable);
  EXPECT_FALSE(task->Retryable);
  EXPECT_FALSE(task->NewTaskFunc);
  EXPECT_EQ(task->State(), "");
  EXPECT_FALSE(task->Done());
  EXPECT_FALSE(task->Canceled());
  EXPECT_FALSE(task->Err());
  EXPECT_FALSE(task->DoneAt());
  EXPECT_EQ(task->Total, 0);
  EXPECT_EQ(task->SuccessCount, 0);
  EXPECT_EQ(task->FailCount, 0);
  EXPECT_TRUE(task->FailItems().empty());
  EXPECT_LE(task->CreatedAt, UserTask::Clock::now());
}

// Passing a function is what sets Retryable, independently of Cancellable. Creating the task does
// not run it: runs is 1 after the single explicit call.
TEST(UserTaskTest, RetryFunctionMakesTaskRetryable) {
  int runs = 0;
  auto task = NewUserTask("check-similar", false, [&runs]() -> hubmodel::Status {
    ++runs;
    return {};
  });
  EXPECT_TRUE(task->Retryable);
  EXPECT_FALSE(task->Cancellable);
  ASSERT_TRUE(task->NewTaskFunc);
  EXPECT_TRUE(task->NewTaskFunc());
  EXPECT_EQ(runs, 1);
}

TEST(UserTaskTest, CancelFuncStopsOnlyItsOwnContext) {
  auto task = NewUserTask("a", true);
  auto other = NewUserTask("b", true);
  EXPECT_FALSE(task->Ctx.stop_requested());
  task->CancelFunc();
  // A repeated request is allowed and changes nothing.
  task->CancelFunc();
  EXPECT_TRUE(task->Ctx.stop_requested());
  EXPECT_FALSE(other->Ctx.stop_requested());
  // Cancelling the context does not end the task: the worker does that.
  EXPECT_FALSE(task->Done());
}

TEST(UserTaskTest, UpgradeAsDoneEndsOnceAndKeepsFirstDoneAt) {
  auto task = NewUserTask("scan", false);
  task->UpgradeState("scanning");
  EXPECT_EQ(task->State(), "scanning");
  task->UpgradeAsDone();
  EXPECT_TRUE(task->Done());
  EXPECT_EQ(task->State(), "");
  ASSERT_TRUE(task->DoneAt());
  const auto first = *task->DoneAt();
  EXPECT_GE(first, task->CreatedAt);

  // Neither a second end nor one of another kind may move the end time.
  task->UpgradeAsDone();
  task->UpgradeAsCancel();
  EXPECT_EQ(task->DoneAt(), first);
  EXPECT_TRUE(task->Done());
  // Returns at once on a finished task; if it waited for a fresh signal, the test would hang here.
  task->WaitForDone();
}

// A cancel request can come after the worker has ended the task. The false return reports that,
// and the state stays empty instead of being stuck on "canceling".
TEST(UserTaskTest, StateIfRunningLeavesADoneTaskAlone) {
  auto task = NewUserTask("scan", true);
  EXPECT_TRUE(task->UpgradeStateIfRunning("canceling"));
  EXPECT_EQ(task->Read().State, "canceling");
  task->Error(hubmodel::Error("disk gone"));
  EXPECT_FALSE(task->UpgradeStateIfRunning("canceling"));
  // One Read delivers state, flags, error and end time together; the end time must agree with the
  // single getter.
  const UserTask::Snapshot done = task->Read();
  EXPECT_EQ(done.State, "");
  EXPECT_TRUE(done.Done);
  EXPECT_FALSE(done.Canceled);
  ASSERT_TRUE(done.Err);
  EXPECT_EQ(done.Err->Text(), "disk gone");
  EXPECT_EQ(done.DoneAt, task->DoneAt());
}

TEST(UserTaskTest, ErrorAndCancelEndTheTask) {
  auto failed = NewUserTask("a", false);
  failed->UpgradeState("detecting");
  failed->Error(hubmodel::Error("disk gone"));
  EXPECT_TRUE(failed->Done());
  EXPECT_FALSE(failed->Canceled());
  ASSERT_TRUE(failed->Err());
  EXPECT_EQ(failed->Err()->Text(), "disk gone");
  EXPECT_EQ(failed->State(), "");

  // A later error still replaces the first, the end time stays.
  const auto doneAt = failed->DoneAt();
  failed->Error(hubmodel::Error("second"));
  EXPECT_EQ(failed->Err()->Text(), "second");
  EXPECT_EQ(failed->DoneAt(), doneAt);

  auto canceled = NewUserTask("b", true);
  canceled->UpgradeAsCancel();
  EXPECT_TRUE(canceled->Done());
  EXPECT_TRUE(canceled->Canceled());
  EXPECT_FALSE(canceled->Err());
}

// HandleError turns a run's outcome into an end: ErrManualCancel sets Canceled, ErrNoTaskToOperate
// and no error both count as plain done, and the other errors tried are kept as Err. Wrapping does
// not hide the two sentinels.
TEST(UserTaskTest, HandleErrorEndsWithTheRunsResult) {
  const hubmodel::Error plain("db locked");
  struct Case {
    const char* what;
    std::optional<hubmodel::Error> err;
    bool canceled;
    std::optional<std::string> errText;
  };
  const Case cases[] = {
      {"manual cancel", ErrManualCancel, true, std::nullopt},
      {"wrapped manual cancel", hubmodel::Error::Wrap(ErrManualCancel, "face pass"), true, std::nullopt},
      {"nothing to do", ErrNoTaskToOperate, false, std::nullopt},
      {"wrapped nothing to do", hubmodel::Error::Wrap(ErrNoTaskToOperate, "scan"), false, std::nullopt},
      {"no error", std::nullopt, false, std::nullopt},
      {"plain error", plain, false, "db locked"},
      // The sentinels are compared by identity, not by their text.
      {"same text, other error", hubmodel::Error("manual cancel"), false, "manual cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto task = NewUserTask("t", true);
    // A non-empty state beforehand makes it visible that each outcome clears it.
    task->UpgradeState("canceling");
    task->HandleError(c.err);
    EXPECT_TRUE(task->Done());
    EXPECT_TRUE(task->DoneAt());
    EXPECT_EQ(task->State(), "");
    EXPECT_EQ(task->Canceled(), c.canceled);
    ASSERT_EQ(task->Err().has_value(), c.errText.has_value());
    if (c.errText) {
      EXPECT_EQ(task->Err()->Text(), *c.errText);
    }
    // Must return for every outcome in the table, not just for success; a path that forgot to
    // release waiters would hang here.
    task->WaitForDone();
  }
}

// A run's result arriving after the task already failed (a worker that
// calls Error on the way and HandleError at the end) keeps that failure.
TEST(UserTaskTest, HandleErrorWithoutErrorKeepsAnEarlierError) {
  auto task = NewUserTask("t", false);
  task->Error(hubmodel::Error("disk gone"));
  // Both forms of an empty result, nullopt and a default Status, must leave the failure in place.
  task->HandleError(std::nullopt);
  task->HandleError(hubmodel::Status{});
  ASSERT_TRUE(task->Err());
  EXPECT_EQ(task->Err()->Text(), "disk gone");
  EXPECT_FALSE(task->Canceled());
}

TEST(UserTaskTest, HandleErrorTakesARunsStatus) {
  auto ok = NewUserTask("a", false);
  ok->HandleError(hubmodel::Status{});
  EXPECT_TRUE(ok->Done());
  EXPECT_FALSE(ok->Err());
  EXPECT_FALSE(ok->Canceled());

  auto canceled = NewUserTask("b", true);
  // The sentinel is still recognised after passing through Fail and Status, so a run can simply
  // return it.
  canceled->HandleError(hubmodel::Status(hubmodel::Fail(ErrManualCancel)));
  EXPECT_TRUE(canceled->Canceled());
  EXPECT_FALSE(canceled->Err());

  auto failed = NewUserTask("c", false);
  failed->HandleError(hubmodel::Status(hubmodel::Fail(hubmodel::Error("boom"))));
  ASSERT_TRUE(failed->Err());
  EXPECT_EQ(failed->Err()->Text(), "boom");
}

TEST(UserTaskTest, WaitForDoneReleasesEveryWaiter) {
  auto task = NewUserTask("long", true);
  std::vector<std::future<void>> waiters;
  // Each lambda copies the shared pointer, so the task lives until its last thread is through. The
  // async policy starts real threads; a deferred future would never report timeout or ready.
  for (int i = 0; i < 4; ++i) waiters.push_back(std::async(std::launch::async, [task] { task->WaitForDone(); }));
  // A zero wait only polls: timeout means this waiter has not returned while the task is still
  // running.
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  std::thread worker([task] { task->HandleError(ErrManualCancel); });
  // Thirty seconds is a limit, not a delay, as wait_for returns once the waiter does.
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(seconds(30)), std::future_status::ready);
  worker.join();
  EXPECT_TRUE(task->Canceled());
}

TEST(UserTaskTest, ConcurrentEndsMarkTheTaskOnce) {
  constexpr int kThreads = 10, kRounds = 300;
  std::shared_ptr<UserTask> task;
  // One slot per thread lets the threads write without a lock; the main thread reads the slots
  // only after the second meeting.
  std::vector<std::optional<UserTask::Clock::time_point>> seen(kThreads);
  // Each round: the main thread makes a task, the ten threads race to end
  // it, then everyone meets again before the main thread checks.
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        // The main thread sets the shared task pointer before arriving here, so the threads read
        // it only once it is in place.
        sync.arrive_and_wait();
        task->UpgradeAsDone();
        seen[i] = task->DoneAt();
        task->WaitForDone();
        // Holds the main thread back until every thread has finished with this round's task, as it
        // then replaces the pointer.
        sync.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    task = NewUserTask("race", false);
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    const auto doneAt = task->DoneAt();
    EXPECT_TRUE(task->Done());
    EXPECT_TRUE(doneAt);
    // Each thread read DoneAt right after its own call. If a later end overwrote the time, slots
    // filled before and after it would differ.
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], doneAt) << "round " << round << " thread " << i;
  }
  for (auto& t : threads) t.join();
}

TEST(UserTaskTest, ReadersSeeConsistentStateWhileWorkerWrites) {
  auto task = NewUserTask("scan", true);
  std::thread worker([task] {
    for (int i = 0; i < 2000; ++i) {
      task->UpgradeState("scanning " + std::to_string(i));
      task->SuccessCount++;
    }
    // Ending the task is what lets the reading loop below finish.
    task->Error(hubmodel::Error("stopped"));
  });
  bool sawDone = false;
  while (!sawDone) {
    const std::string state = task->State();
    const bool done = task->Done();
    // Empty is valid twice over: before the first UpgradeState and after Error has cleared the
    // state. Any other text without the prefix would be a torn read.
    EXPECT_TRUE(state.empty() || state.rfind("scanning ", 0) == 0) << state;
    if (done) {
      sawDone = true;
      // Once Done reads true, the cleared state and the error must already be visible, so an end
      // may not announce itself before setting them.
      EXPECT_EQ(task->State(), "");
      ASSERT_TRUE(task->Err());
      EXPECT_EQ(task->Err()->Text(), "stopped");
    }
  }
  worker.join();
  // Read after the join, so all 2000 increments are in.
  EXPECT_EQ(task->SuccessCount, 2000);
}

// Code and message come from an RpcError, whether it is the detail or the error itself, or from a
// BizError. In the first case the detail's "model not loaded" wins over the outer "bus call
// failed". Otherwise the code is -1 and the message is the error's own text.
TEST(UserTaskTest, AddErrorTakesCodeAndMessageFromTheError) {
  const veskrpc::RpcError rpc{20102, "model not loaded", "fail", "req-7"};
  struct Case {
    const char* what;
    hubmodel::Error err;
    int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {"bus error detail", hubmodel::Error::WithDetail("bus call failed", rpc), 20102, "model not loaded"},
      {"bus error value", veskrpc::ToError(rpc), 20102, "model not loaded"},
      {"business error", hubmodel::bizerror::BizError{4004, "图片不存在"}, 4004, "图片不存在"},
      {"plain error", hubmodel::Error("x"), -1, "x"},
      // A wrapped error is another error: its own text, no code.
      {"wrapped business error", hubmodel::Error::Wrap(hubmodel::bizerror::BizError{4004, "图片不存在"}, "detect"), -1,
       "detect: 图片不存在"},
  };
  auto task = NewUserTask("人脸识别", true);
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(task->AddError(id, "/vol1/1000/Photos/" + std::to_string(id) + ".jpg", c.err, 1), c.code);
    const auto items = task->FailItems();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().Id, id);
    EXPECT_EQ(items.back().Name, "/vol1/1000/Photos/" + std::to_string(id) + ".jpg");
    EXPECT_EQ(items.back().ErrCode, c.code);
    EXPECT_EQ(items.back().ErrMsg, c.message);
    EXPECT_EQ(items.back().Category, 1);
    ++id;
  }
  EXPECT_EQ(task->FailItems().size(), std::size(cases));
  // AddError only records the item; the counter stays 0 after five failures, so whoever runs the
  // task has to count them.
  EXPECT_EQ(task->FailCount, 0);
}

// The log line shows the error's text beside the code and message derived from it, so a plain
// error appears with code -1.
TEST(UserTaskTest, AddErrorLogsTheFailure) {
  auto task = NewUserTask("t", false);
  testing::internal::CaptureStderr();
  task->AddError(1, "a.jpg", hubmodel::bizerror::BizError{4004, "图片不存在"}, 1);
  task->AddError(2, "b.jpg", hubmodel::Error("x"), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("AddError error: 图片不存在 code: 4004 msg: 图片不存在"), std::string::npos) << log;
  EXPECT_NE(log.find("AddError error: x code: -1 msg: x"), std::string::npos) << log;
}

TEST(UserTaskTest, RemoveErrorDropsEveryItemOfTheIdKeepingOrder) {
  auto task = NewUserTask("t", false);
  const hubmodel::Error err("e");
  for (int64_t id : {1, 2, 3, 2, 4}) task->AddError(id, "f" + std::to_string(id), err, 1);
  // Id 2 was added twice, so this drops two of the five items, while the unknown 99 below changes
  // nothing.
  task->RemoveError(2);
  task->RemoveError(99);
  std::vector<int64_t> ids;
  for (const FailItem& item : task->FailItems()) ids.push_back(item.Id);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 4}));
}

TEST(UserTaskTest, FailedItemsFromSeveralThreadsAreAllKept) {
  auto task = NewUserTask("t", false);
  const hubmodel::Error err("e");
  std::vector<std::thread> threads;
  // Starts before the threads and ends after they are joined, so that all 1600 log lines are there
  // to be counted.
  testing::internal::CaptureStderr();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // With i below 200, t * 1000 + i gives each thread its own range of ids, so no thread
        // removes another's item.
        task->AddError(t * 1000 + i, "", err, 1);
        // Odd ids go at once, leaving 100 per thread. As 1000 is even, an id has the parity of i,
        // which the last check relies on.
        if (i % 2) task->RemoveError(t * 1000 + i);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string log = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // The search resumes one character past the last hit. A line broken up by another thread's
  // output would not match and would lower the count.
  for (size_t at = log.find("AddError error: e code: -1 msg: e"); at != std::string::npos;
       at = log.find("AddError error: e code: -1 msg: e", at + 1))
    ++lines;
  EXPECT_EQ(lines, 8u * 200);  // whole lines, none lost between threads
  const auto items = task->FailItems();
  ASSERT_EQ(items.size(), 8u * 100);
  for (const FailItem& item : items) EXPECT_EQ(item.Id % 2, 0);
}

}  // namespace
}  // namespace bo

namespace common {
namespace {

// Keeps the order of the list, so comparing the result checks order as well as content.
std::vector<std::string> Ids(const std::vector<UserTaskPtr>& tasks) {
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t->Id);
  return ids;
}

TEST(UserTaskMemoryStoragerTest, AddListsPerUserInOrder) {
  auto store = NewUserTaskMemoryStorager();
  auto a = bo::NewUserTask("a", false), b = bo::NewUserTask("b", false), c = bo::NewUserTask("c", false);
  auto sys = bo::NewUserTask("数据升级", false);
  store->Add(1000, a);
  store->Add(1001, b);
  store->Add(1000, c);
  store->Add(-1, sys);
  // Add writes the owner into the shared task itself, so the caller's pointer shows it. -1 works
  // as a user id like the others.
  EXPECT_EQ(a->UserId, 1000);
  EXPECT_EQ(b->UserId, 1001);
  EXPECT_EQ(sys->UserId, -1);

  auto list = store->List(1000);
  ASSERT_TRUE(list);
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{a->Id, c->Id}));
  list->clear();  // a copy: the store keeps its list
  EXPECT_EQ(store->List(1000)->size(), 2u);

  // An unknown user gives an empty list, not a failure.
  auto none = store->List(7);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto all = store->ListAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  auto ids = Ids(*all);
  // Only the order within one user is checked: a must precede c, while b and sys may stand
  // anywhere.
  auto posA = std::find(ids.begin(), ids.end(), a->Id), posC = std::find(ids.begin(), ids.end(), c->Id);
  EXPECT_LT(posA, posC);
  EXPECT_NE(std::find(ids.begin(), ids.end(), b->Id), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), sys->Id), ids.end());
}

TEST(UserTaskMemoryStoragerTest, DetailFindsOnlyTheUsersTask) {
  auto store = NewUserTaskMemoryStorager();
  auto a = bo::NewUserTask("a", false);
  store->Add(1000, a);
  // The very same task object comes back, not a copy, so a caller sees the worker's progress
  // through it.
  EXPECT_EQ(store->Detail(1000, a->Id), a);
  // An existing id under another user is answered just like an unknown id.
  EXPECT_EQ(store->Detail(1001, a->Id), nullptr);
  EXPECT_EQ(store->Detail(1000, "00000000-0000-4000-8000-000000000000"), nullptr);
  EXPECT_EQ(store->Detail(1000, ""), nullptr);
}

TEST(UserTaskMemoryStoragerTest, DeleteRemovesOneTaskAndNeverFails) {
  auto store = NewUserTaskMemoryStorager();
  auto a = bo::NewUserTask("a", true), b = bo::NewUserTask("b", true), c = bo::NewUserTask("c", true);
  for (const auto& t : {a, b, c}) store->Add(5, t);

  UserTaskStorager& panel = *store;
  EXPECT_TRUE(panel.Delete(5, b->Id));
  EXPECT_EQ(Ids(*panel.List(5)), (std::vector<std::string>{a->Id, c->Id}));
  // Deleting again, under the wrong user or with an unknown id still returns true and leaves the
  // list as it was.
  EXPECT_TRUE(panel.Delete(5, b->Id));
  EXPECT_TRUE(panel.Delete(6, a->Id));
  EXPECT_TRUE(panel.Delete(5, "no-such-id"));
  EXPECT_EQ(Ids(*panel.List(5)), (std::vector<std::string>{a->Id, c->Id}));
  // Deleting does not stop or end a running task.
  EXPECT_FALSE(b->Ctx.stop_requested());
  EXPECT_FALSE(b->Done());
}

TEST(UserTaskMemoryStoragerTest, RunningCountsOnlyUnfinishedTasks) {
  auto store = NewUserTaskMemoryStorager();
  EXPECT_FALSE(store->HasRunning());
  auto a = bo::NewUserTask("a", false), b = bo::NewUserTask("b", false), c = bo::NewUserTask("c", false);
  store->Add(1, a);
  store->Add(1, b);
  store->Add(2, c);
  EXPECT_TRUE(store->UserHasRunning(1));
  EXPECT_TRUE(store->UserHasRunning(2));
  EXPECT_FALSE(store->UserHasRunning(3));

  a->UpgradeAsDone();
  // b is still unfinished, so the end of a alone does not change the answer.
  EXPECT_TRUE(store->UserHasRunning(1));
  b->HandleError(bo::ErrManualCancel);
  EXPECT_FALSE(store->UserHasRunning(1));
  // Finished tasks stay listed until they are deleted; ending one affects only the running checks.
  EXPECT_EQ(store->List(1)->size(), 2u);
  EXPECT_TRUE(store->HasRunning());
  c->Error(hubmodel::Error("x"));
  EXPECT_FALSE(store->HasRunning());
}

TEST(UserTaskMemoryStoragerTest, OperationsFromSeveralThreads) {
  auto store = NewUserTaskMemoryStorager();
  constexpr int kThreads = 8, kTasks = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int64_t user = t % 2;  // two users shared by four threads each
      for (int i = 0; i < kTasks; ++i) {
        auto task = bo::NewUserTask("t", true);
        store->Add(user, task);
        // Only the thread that added a task deletes it, so this lookup must succeed while others
        // change the same user's list.
        EXPECT_EQ(store->Detail(user, task->Id), task);
        // The answers depend on the other threads and are ignored; these calls are here to read
        // the store while it is being changed.
        store->UserHasRunning(user);
        store->HasRunning();
        store->ListAll();
        // Odd rounds end and delete their task, leaving 50 unfinished ones per thread, 400 in all.
        if (i % 2) {
          task->UpgradeAsDone();
          EXPECT_TRUE(store->Delete(user, task->Id));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto all = store->ListAll();
  ASSERT_EQ(all->size(), static_cast<size_t>(kThreads * kTasks / 2));
  std::set<std::string> ids;
  for (const auto& t : *all) {
    EXPECT_FALSE(t->Done());
    ids.insert(t->Id);
  }
  // As many distinct ids as entries means that no task is listed twice.
  EXPECT_EQ(ids.size(), all->size());
  EXPECT_EQ(store->List(0)->size() + store->List(1)->size(), all->size());
}

}  // namespace
}  // namespace common
