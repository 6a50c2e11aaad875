#pragma once
// A user task: one long-running job (folder scan, recycle-bin run, duplicate
// check, data repair, face or smart recognition) that a user follows in the
// task panel. The worker owns the progress, the panel reads it, cancels it or
// retries it, so a task is shared between them as std::shared_ptr<UserTask>.
//
// Thread safety: every member may be used from any thread. The counters are
// atomic; State, Done, Canceled, Err and DoneAt sit behind the task's own
// mutex and are read through accessors; FailItemList is guarded by
// OperateLock. A task is ended once: the first of any number of concurrent
// ending calls marks it done, the rest change nothing of Done or DoneAt.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "hubmodel/error.h"

namespace bo {

// The run stopped because the user cancelled it.
extern const hubmodel::Error ErrManualCancel;     // "manual cancel"
// The run found nothing to do.
extern const hubmodel::Error ErrNoTaskToOperate;  // "没有可操作的任务"

// One item of a run that failed.
struct FailItem {
  int64_t Id = 0;       // the item's id (the user photo id for face runs)
  std::string Name;     // the file path
  int64_t ErrCode = 0;  // bus or business error code, -1 for other errors
  std::string ErrMsg;
  int Category = 0;     // a kind chosen by the job
};

class UserTask {
 public:
  using Clock = std::chrono::system_clock;
  // Starts the job again (the panel's retry).
  using RetryFunc = std::function<hubmodel::Status()>;

  UserTask(const UserTask&) = delete;
  UserTask& operator=(const UserTask&) = delete;

  // Cancelled by CancelFunc; the worker checks it between items.
  const std::stop_token Ctx;
  // Requests the stop of Ctx. Safe to call more than once.
  const std::function<void()> CancelFunc;

  // The owner, set by the store's Add; -1 for a task of the system.
  std::atomic<int64_t> UserId{0};
  const std::string Id;  // random UUID version 4, 36 characters
  const std::string Name;
  std::atomic<int32_t> Total{0};
  std::atomic<int32_t> SuccessCount{0};
  std::atomic<int32_t> FailCount{0};
  const bool Cancellable;
  const bool Retryable;  // true exactly when NewTaskFunc is set
  const Clock::time_point CreatedAt;
  const RetryFunc NewTaskFunc;  // empty when the task cannot be retried

  // Guards FailItemList; AddError and RemoveError take it themselves.
  std::mutex OperateLock;
  std::vector<FailItem> FailItemList;  // in the order added

  // The progress text of the running job; empty once done.
  std::string State() const;
  // The job has ended (success, failure or cancellation).
  bool Done() const;
  // The job ended because it was cancelled.
  bool Canceled() const;
  // The job's final error; std::nullopt when none.
  std::optional<hubmodel::Error> Err() const;
  // When the task became done; std::nullopt while it runs.
  std::optional<Clock::time_point> DoneAt() const;
  // A copy of FailItemList, taken under OperateLock.
  std::vector<FailItem> FailItems();

  // State, Done, Canceled, Err and DoneAt read together, so that a view
  // never mixes a running task's fields with a finished one's.
  struct Snapshot {
    std::string State;
    bool Done = false;
    bool Canceled = false;
    std::optional<hubmodel::Error> Err;
    std::optional<Clock::time_point> DoneAt;
  };
  Snapshot Read() const;

  // Sets State.
  void UpgradeState(std::string state);
  // Sets State unless the task is done (a done task keeps its empty State);
  // returns whether it did.
  bool UpgradeStateIfRunning(std::string state);
  // The first call sets Done, DoneAt (now), empties State and releases every
  // WaitForDone; later calls do nothing.
  void UpgradeAsDone();
  // Sets Err (also on a task already done), then UpgradeAsDone.
  void Error(const hubmodel::Error& err);
  // Sets Canceled, then UpgradeAsDone.
  void UpgradeAsCancel();
  // Ends the task with its run's result: ErrManualCancel (or an error wrapping
  // it) sets Canceled; ErrNoTaskToOperate is not recorded; any other error is
  // stored in Err; none leaves Err as it is. Then UpgradeAsDone.
  void HandleError(const std::optional<hubmodel::Error>& err);
  void HandleError(const hubmodel::Status& result);
  // Blocks until the task is done; returns at once when it already is.
  void WaitForDone();

  // Records a failed item and returns its error code: the Code and Message of
  // a bus RpcError the error carries, else those of a business error, else -1
  // and the error's text. Logs the failure at error level. The counters are
  // not touched: the caller adds to FailCount itself.
  int64_t AddError(int64_t id, std::string name, const hubmodel::Error& err, int category);
  // Removes every failed item with this id, keeping the order of the rest.
  void RemoveError(int64_t id);

 private:
  friend std::shared_ptr<UserTask> NewUserTask(std::string name, bool cancellable, RetryFunc retry);
  UserTask(std::stop_source source, std::string name, bool cancellable, RetryFunc retry);

  // Sets Done, DoneAt and State and releases the waiters, unless the task
  // is done already; mu_ must be held.
  void MarkDoneLocked();

  mutable std::mutex mu_;  // guards the fields below
  std::string state_;
  bool done_ = false;
  bool canceled_ = false;
  std::optional<hubmodel::Error> err_;
  std::optional<Clock::time_point> done_at_;
  std::latch wg_{1};  // counted down once, when the task becomes done
};

// A new running task with a fresh cancellable context, a new random Id, an
// empty State, CreatedAt now, no failed items and zero counters. Retryable
// exactly when `retry` is set. The task is in no store yet.
std::shared_ptr<UserTask> NewUserTask(std::string name, bool cancellable, UserTask::RetryFunc retry = nullptr);

}  // namespace bo
