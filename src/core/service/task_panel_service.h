#pragma once
// The task panel: the registry of task types (one task store per type) and
// what clients do with the tasks in them: list, inspect, cancel, retry,
// delete, clear the finished ones, read a task's failed items, retry or skip
// one failed item.
//
// A task's owner is the user id its store lists it under; owner
// kSystemUserId marks a system task, which every user's list shows and every
// user may delete or clear once done. Cancel, retry, detail, the failed
// items and retry/skip one look at the caller's own tasks only.
//
// The registry is filled once at start-up, before any request (each job
// registers its store under its common::kTaskType* key), and only read
// afterwards: registration is not safe concurrently with anything else; all
// other operations are safe from any number of threads (the stores and tasks
// guard themselves). Errors of the operations are business errors:
//   400 "unknown task type"        a key nobody registered
//   404 "task not found"           Delete, Retry, RetryFailOne, SkipFailOne
//   404 "not found"                Cancel, Detail, FailList
//   4028 "task is running"         Delete, Retry, RetryFailOne, SkipFailOne
//   400 "task can not be retried"  Retry, RetryFailOne, SkipFailOne
//   -1 "task can not be canceled"  Cancel
//   400 "task type can not retry one item" / "task type can not skip one item"
// A store's or a job's own error passes through unchanged.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/user_task_storager.h"
#include "core/model/vo/user_task.h"
#include "hubmodel/error.h"

namespace service {

// The owner of a system task.
inline constexpr int64_t kSystemUserId = -1;

// Retries (or skips) one failed item of a finished task: user id, item id,
// task id.
using RetryFailOneFunc = std::function<hubmodel::Status(int64_t userId, int64_t itemId, std::string_view taskId)>;
using SkipFailOneFunc = std::function<hubmodel::Status(int64_t userId, int64_t itemId, std::string_view taskId)>;

class TaskPanelService {
 public:
  // The process-wide registry that the routes use.
  static TaskPanelService& Instance();

  // Registers `store` (not null) under `key`. A key registered before
  // throws hubmodel::Error "user task exists, task type: %s", which ends
  // start-up. Types are listed in registration order.
  void registerTaskSrv(std::string_view key, std::shared_ptr<common::UserTaskStorager> store);
  // Registers the retry-one function of `key`; a second one throws
  // "user task retry func exists, task type: %s".
  void registerRetryFailOne(std::string_view key, RetryFailOneFunc fn);
  // Registers the skip-one function of `key`; a second one throws
  // "user task skip func exists, task type: %s".
  void registerSkipFailOne(std::string_view key, SkipFailOneFunc fn);
  // Forgets every registration. Tests only, while no request runs.
  void ResetForTest();

  // The user's tasks and the system tasks of every type (types in
  // registration order, each the user's tasks then the system's, each in
  // store order), the unfinished ones first, then the finished ones, each
  // group keeping that order. A store's list error is returned.
  hubmodel::Result<std::vector<vo::UserTask>> ListTask(int64_t userId) const;

  // Deletes, in every store, the user's finished tasks and then the
  // finished system tasks (for every user, then). Running tasks stay. The
  // first list or delete error ends the clearing and is returned.
  hubmodel::Status ClearDone(int64_t userId) const;

  // Deletes a finished task of the user's or of the system's.
  hubmodel::Status Delete(int64_t userId, std::string_view key, std::string_view taskId) const;

  // Deletes the user's finished retryable task and starts the job again
  // through its NewTaskFunc (whose error is returned); the job makes a new
  // task with a new id.
  hubmodel::Status Retry(int64_t userId, std::string_view key, std::string_view taskId) const;

  // Cancels the user's running cancellable task: logs "cancel task: %s",
  // sets its state to "canceling", calls its CancelFunc and blocks until
  // the job marks the task done (no lock is held meanwhile; a job that never
  // marks it done keeps the caller waiting). A finished task succeeds at
  // once.
  hubmodel::Status Cancel(int64_t userId, std::string_view key, std::string_view taskId) const;

  // The view of the user's task.
  hubmodel::Result<vo::UserTask> Detail(int64_t userId, std::string_view key, std::string_view taskId) const;

  // The failed items of the user's task (converter::UserTaskConverter::
  // GetFailList; its database failure raises).
  hubmodel::Result<vo::TaskFailItemList> FailList(int64_t userId, std::string_view key,
                                                  std::string_view taskId) const;

  // Calls the type's retry-one (skip-one) function with (user id, item id,
  // task id) for the user's finished retryable task and returns its error.
  hubmodel::Status RetryFailOne(int64_t userId, std::string_view key, std::string_view taskId, int64_t itemId) const;
  hubmodel::Status SkipFailOne(int64_t userId, std::string_view key, std::string_view taskId, int64_t itemId) const;

 private:
  struct TaskType {
    std::string key;
    std::shared_ptr<common::UserTaskStorager> store;
  };

  // The store of `key`; null when nobody registered it.
  common::UserTaskStorager* Store(std::string_view key) const;
  // The user's own finished, retryable task: the checks Retry, RetryFailOne
  // and SkipFailOne share.
  hubmodel::Result<common::UserTaskPtr> FinishedRetryable(common::UserTaskStorager& store, int64_t userId,
                                                          std::string_view taskId) const;

  std::vector<TaskType> types_;
  std::map<std::string, RetryFailOneFunc, std::less<>> retryOne_;
  std::map<std::string, SkipFailOneFunc, std::less<>> skipOne_;
};

}  // namespace service
