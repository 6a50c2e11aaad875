/*
 * Keeps a list of shared task pointers per user and finds tasks by walking it. Every method of the
 * store holds the same mutex for its whole run. That mutex is not recursive, so Done(), which is
 * called under it, must not call back into the store. Callers get shared pointers, so a task they
 * hold outlives its removal here.
 */
#include "core/common/user_task_storager.h"

#include <algorithm>
#include <utility>

namespace common {

namespace {

bool AnyRunning(const std::vector<UserTaskPtr>& tasks) {
  return std::any_of(tasks.begin(), tasks.end(), [](const UserTaskPtr& t) { return !t->Done(); });
}

}  // namespace

std::shared_ptr<UserTaskMemoryStorager> NewUserTaskMemoryStorager() {
  return std::make_shared<UserTaskMemoryStorager>();
}

void UserTaskMemoryStorager::Add(int64_t userId, UserTaskPtr task) {
  std::lock_guard guard(lock_);
  // Must come before the push_back, which moves `task` away and leaves it null.
  task->UserId = userId;
  userId2Tasks_[userId].push_back(std::move(task));
}

bool UserTaskMemoryStorager::HasRunning() const {
  std::lock_guard guard(lock_);
  return std::any_of(userId2Tasks_.begin(), userId2Tasks_.end(),
                     [](const auto& entry) { return AnyRunning(entry.second); });
}

bool UserTaskMemoryStorager::UserHasRunning(int64_t userId) const {
  std::lock_guard guard(lock_);
  auto it = userId2Tasks_.find(userId);
  return it != userId2Tasks_.end() && AnyRunning(it->second);
}

UserTaskPtr UserTaskMemoryStorager::Detail(int64_t userId, std::string_view taskId) const {
  std::lock_guard guard(lock_);
  auto it = userId2Tasks_.find(userId);
  if (it == userId2Tasks_.end()) return nullptr;
  for (const UserTaskPtr& t : it->second)
    if (t->Id == taskId) return t;
  return nullptr;
}

hubmodel::Result<std::vector<UserTaskPtr>> UserTaskMemoryStorager::List(int64_t userId) const {
  std::lock_guard guard(lock_);
  auto it = userId2Tasks_.find(userId);
  if (it == userId2Tasks_.end()) return std::vector<UserTaskPtr>{};
  // Copies the pointers, so later Add and Delete calls do not change the caller's list.
  return it->second;
}

hubmodel::Result<std::vector<UserTaskPtr>> UserTaskMemoryStorager::ListAll() const {
  std::lock_guard guard(lock_);
  std::vector<UserTaskPtr> all;
  for (const auto& [userId, tasks] : userId2Tasks_) all.insert(all.end(), tasks.begin(), tasks.end());
  return all;
}

hubmodel::Status UserTaskMemoryStorager::Delete(int64_t userId, std::string_view taskId) {
  std::lock_guard guard(lock_);
  auto it = userId2Tasks_.find(userId);
  if (it == userId2Tasks_.end()) return {};
  auto& tasks = it->second;
  auto found = std::find_if(tasks.begin(), tasks.end(), [&](const UserTaskPtr& t) { return t->Id == taskId; });
  // A list emptied this way stays in the map; List then returns the same empty result as for an
  // unknown user.
  if (found != tasks.end()) tasks.erase(found);
  return {};
}

}  // namespace common
