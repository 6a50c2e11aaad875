#pragma once
// In-memory registries of user tasks, one per kind of job, each registered
// with the task panel under its type name. Tasks live until the panel
// deletes them or the process exits; nothing is kept on disk.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/model/bo/user_task.h"
#include "hubmodel/error.h"

namespace common {

// The type names the stores are registered under.
inline constexpr std::string_view kTaskTypeFolderScan = "folder-scan";
inline constexpr std::string_view kTaskTypeRecycleBin = "recycle-bin";
inline constexpr std::string_view kTaskTypeRepeatPhoto = "repeat-photo";
inline constexpr std::string_view kTaskTypeFixData = "fix-data";
inline constexpr std::string_view kTaskTypeFaceRec = "face-rec";
inline constexpr std::string_view kTaskTypeSmartRec = "smart-rec";
inline constexpr std::string_view kTaskTypeSmartRecVideo = "smart-rec-video";

using UserTaskPtr = std::shared_ptr<bo::UserTask>;

// What the task panel sees of a store. Implementations are thread-safe.
class UserTaskStorager {
 public:
  virtual ~UserTaskStorager() = default;

  // Removes the user's first task with this id. A user or id that is not
  // listed changes nothing and is no error. Does not cancel the task.
  virtual hubmodel::Status Delete(int64_t userId, std::string_view taskId) = 0;
  // The user's task with this id; null when there is none.
  virtual UserTaskPtr Detail(int64_t userId, std::string_view taskId) const = 0;
  // The user's tasks in the order added; empty (not an error) when none.
  virtual hubmodel::Result<std::vector<UserTaskPtr>> List(int64_t userId) const = 0;
  // True when some task of the user is not done.
  virtual bool UserHasRunning(int64_t userId) const = 0;
};

// Keeps each user's tasks in insertion order under one mutex. The mutex
// guards only the lists, never the tasks' own fields, and is held for one
// operation at a time.
class UserTaskMemoryStorager : public UserTaskStorager {
 public:
  // Sets the task's UserId to userId and appends it to that user's list;
  // `task` must not be null.
  void Add(int64_t userId, UserTaskPtr task);
  // True when some task of some user is not done.
  bool HasRunning() const;
  // Every user's tasks: the lists one after another, users in no particular
  // order, each list in insertion order. The error is always empty.
  hubmodel::Result<std::vector<UserTaskPtr>> ListAll() const;

  hubmodel::Status Delete(int64_t userId, std::string_view taskId) override;
  UserTaskPtr Detail(int64_t userId, std::string_view taskId) const override;
  hubmodel::Result<std::vector<UserTaskPtr>> List(int64_t userId) const override;
  bool UserHasRunning(int64_t userId) const override;

 private:
  mutable std::mutex lock_;
  std::map<int64_t, std::vector<UserTaskPtr>> userId2Tasks_;
};

// An empty store.
std::shared_ptr<UserTaskMemoryStorager> NewUserTaskMemoryStorager();

}  // namespace common
