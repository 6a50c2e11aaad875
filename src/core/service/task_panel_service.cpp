/*
 * Runs a panel over several kinds of user tasks, each kind kept in its own store registered under
 * a key. A request finds the store by key, looks the task up in it and checks the task's state
 * before acting; listing and clearing walk through the registered stores in turn. Retrying or
 * skipping a single failed item goes to a function registered for the key. Nothing here locks the
 * registrations, so they must be finished before requests arrive on other threads.
 */
#include "core/service/task_panel_service.h"

#include <algorithm>
#include <utility>

#include "core/model/converter/user_task_converter.h"
#include "hubfmt/printf.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {
namespace {

namespace bizerror = hubmodel::bizerror;
using common::UserTaskPtr;
using hubmodel::Fail;

hubmodel::Error UnknownTaskType() { return bizerror::BadRequest("unknown task type"); }
// A missing task has two texts: Delete and the retry and skip calls say "task not found", while
// Cancel, Detail and FailList say "not found".
hubmodel::Error TaskNotFound() { return bizerror::NotFound("task not found"); }
hubmodel::Error NotFound() { return bizerror::NotFound("not found"); }
hubmodel::Error TaskIsRunning() { return bizerror::Of(4028, "task is running"); }
hubmodel::Error CanNotRetry() { return bizerror::BadRequest("task can not be retried"); }
hubmodel::Error CanNotCancel() { return bizerror::Of(-1, "task can not be canceled"); }
hubmodel::Error CanNotRetryOne() { return bizerror::BadRequest("task type can not retry one item"); }
hubmodel::Error CanNotSkipOne() { return bizerror::BadRequest("task type can not skip one item"); }

// A second registration of `key` in `funcs` throws `duplicate`.
template <class F>
void RegisterOnce(std::map<std::string, F, std::less<>>& funcs, std::string_view key, F fn, const char* duplicate) {
  // Checked first because emplace would silently keep the old function and drop the new one.
  // `duplicate` is a format with one %s for the key.
  if (funcs.contains(key)) throw hubmodel::Error(hubfmt::Sprintf(duplicate, key));
  funcs.emplace(std::string(key), std::move(fn));
}

}  // namespace

TaskPanelService& TaskPanelService::Instance() {
  static TaskPanelService panel;
  return panel;
}

void TaskPanelService::registerTaskSrv(std::string_view key, std::shared_ptr<common::UserTaskStorager> store) {
  // Store returns the first match, so a second store under the same key could never be reached.
  // The order of registration is also the order in which ListTask and ClearDone visit the stores.
  if (Store(key)) throw hubmodel::Error(hubfmt::Sprintf("user task exists, task type: %s", key));
  types_.push_back(TaskType{std::string(key), std::move(store)});
}

void TaskPanelService::registerRetryFailOne(std::string_view key, RetryFailOneFunc fn) {
  RegisterOnce(retryOne_, key, std::move(fn), "user task retry func exists, task type: %s");
}

void TaskPanelService::registerSkipFailOne(std::string_view key, SkipFailOneFunc fn) {
  RegisterOnce(skipOne_, key, std::move(fn), "user task skip func exists, task type: %s");
}

void TaskPanelService::ResetForTest() {
  types_.clear();
  retryOne_.clear();
  skipOne_.clear();
}

// The pointer is borrowed: the panel's shared_ptr keeps the store alive while it is registered. An
// unknown key gives null, which callers must check.
common::UserTaskStorager* TaskPanelService::Store(std::string_view key) const {
  auto it = std::ranges::find(types_, key, &TaskType::key);
  return it == types_.end() ? nullptr : it->store.get();
}

hubmodel::Result<std::vector<vo::UserTask>> TaskPanelService::ListTask(int64_t userId) const {
  // Two lists put unfinished tasks ahead of finished ones and keep the visiting order within each:
  // A running, B done, C running comes out as A, C, B.
  std::vector<vo::UserTask> running, done;
  for (const auto& type : types_) {
    for (int64_t owner : {userId, kSystemUserId}) {
      auto tasks = type.store->List(owner);
      // One failing store fails the whole list; what was gathered so far is dropped.
      if (!tasks) return Fail(tasks.error());
      for (const auto& task : *tasks) {
        auto view = converter::UserTaskConverter::ToVO(type.key, task);
        if (!view) continue;
        (view->Done ? done : running).push_back(std::move(*view));
      }
    }
  }
  running.insert(running.end(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
  return running;
}

// Covers the system user's finished tasks as well as the caller's own. The first failure ends the
// walk, and tasks deleted before it stay deleted.
hubmodel::Status TaskPanelService::ClearDone(int64_t userId) const {
  for (const auto& type : types_) {
    for (int64_t owner : {userId, kSystemUserId}) {
      auto tasks = type.store->List(owner);
      if (!tasks) return Fail(tasks.error());
      for (const auto& task : *tasks) {
        if (!task->Done()) continue;
        if (auto st = type.store->Delete(owner, task->Id); !st) return st;
      }
    }
  }
  return {};
}

hubmodel::Status TaskPanelService::Delete(int64_t userId, std::string_view key, std::string_view taskId) const {
  auto* store = Store(key);
  if (!store) return Fail(UnknownTaskType());
  UserTaskPtr task = store->Detail(userId, taskId);
  // The caller's own task is tried first, then one of the system user with the same id.
  if (!task) task = store->Detail(kSystemUserId, taskId);
  if (!task) return Fail(TaskNotFound());
  if (!task->Done()) return Fail(TaskIsRunning());
  // The owner is taken from the task, not from `userId`, because the task may have been found
  // under the system user.
  return store->Delete(task->UserId, task->Id);
}

// Shared gate of Retry, RetryFailOne and SkipFailOne; it looks only among the tasks of `userId`,
// without falling back to the system user. Retryable is tested before Done, so a running task that
// is not retryable gives "task can not be retried", not 4028.
hubmodel::Result<UserTaskPtr> TaskPanelService::FinishedRetryable(common::UserTaskStorager& store, int64_t userId,
                                                                   std::string_view taskId) const {
  UserTaskPtr task = store.Detail(userId, taskId);
  if (!task) return Fail(TaskNotFound());
  if (!task->Retryable) return Fail(CanNotRetry());
  if (!task->Done()) return Fail(TaskIsRunning());
  return task;
}

hubmodel::Status TaskPanelService::Retry(int64_t userId, std::string_view key, std::string_view taskId) const {
  auto* store = Store(key);
  if (!store) return Fail(UnknownTaskType());
  auto task = FinishedRetryable(*store, userId, taskId);
  if (!task) return Fail(task.error());
  // The finished task leaves the store before its successor is started; if the deletion fails,
  // nothing new starts. NewTaskFunc is then called through the pointer still held here.
  if (auto st = store->Delete((*task)->UserId, (*task)->Id); !st) return st;
  return (*task)->NewTaskFunc();
}

hubmodel::Status TaskPanelService::Cancel(int64_t userId, std::string_view key, std::string_view taskId) const {
  hublog::Infof("cancel task: %s", taskId);
  auto* store = Store(key);
  if (!store) return Fail(UnknownTaskType());
  UserTaskPtr task = store->Detail(userId, taskId);
  if (!task) return Fail(NotFound());
  if (!task->Cancellable) return Fail(CanNotCancel());
  // A task that ends meanwhile keeps its empty state; waiting on it then
  // returns at once.
  if (!task->UpgradeStateIfRunning("canceling")) return {};
  // The cancel request must come before the wait, which would otherwise last until the task ended
  // by itself. The caller is blocked until the task is done.
  task->CancelFunc();
  task->WaitForDone();
  return {};
}

hubmodel::Result<vo::UserTask> TaskPanelService::Detail(int64_t userId, std::string_view key,
                                                        std::string_view taskId) const {
  auto* store = Store(key);
  if (!store) return Fail(UnknownTaskType());
  // The looked-up task is passed on without a null check, so this relies on ToVO giving no view
  // for a missing task.
  auto view = converter::UserTaskConverter::ToVO(key, store->Detail(userId, taskId));
  if (!view) return Fail(NotFound());
  return std::move(*view);
}

hubmodel::Result<vo::TaskFailItemList> TaskPanelService::FailList(int64_t userId, std::string_view key,
                                                                  std::string_view taskId) const {
  auto* store = Store(key);
  if (!store) return Fail(UnknownTaskType());
  // No state check follows, so the failures of a task still running can be read too.
  UserTaskPtr task = store->Detail(userId, taskId);
  if (!task) return Fail(NotFound());
  return converter::UserTaskConverter::GetFailList(*task);
}

hubmodel::Status TaskPanelService::RetryFailOne(int64_t userId, std::string_view key, std::string_view taskId,
                                                int64_t itemId) const {
  auto* store = Store(key);
  if (!store) return Fail(UnknownTaskType());
  auto task = FinishedRetryable(*store, userId, taskId);
  if (!task) return Fail(task.error());
  // Looked up only after the task has passed its checks, so a missing or running task is reported
  // before a type that has no such function. The task is not deleted here; the function gets its
  // id.
  auto fn = retryOne_.find(key);
  if (fn == retryOne_.end()) return Fail(CanNotRetryOne());
  return fn->second(userId, itemId, taskId);
}

// Follows the same steps as RetryFailOne, so skipping an item also needs a finished task marked
// Retryable.
hubmodel::Status TaskPanelService::SkipFailOne(int64_t userId, std::string_view key, std::string_view taskId,
                                               int64_t itemId) const {
  auto* store = Store(key);
  if (!store) return Fail(UnknownTaskType());
  auto task = FinishedRetryable(*store, userId, taskId);
  if (!task) return Fail(task.error());
  auto fn = skipOne_.find(key);
  if (fn == skipOne_.end()) return Fail(CanNotSkipOne());
  return fn->second(userId, itemId, taskId);
}

}  // namespace service
