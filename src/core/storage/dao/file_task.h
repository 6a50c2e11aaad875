#pragma once
// The file-manager tasks and their failed items (photo.db tables "file_task"
// and "err_item_log").
//
// Form of the housekeeping stores: each store is a stateless type named
// <Table>Store with one process-wide constant object under the name callers
// use (here `fileTask`); the object can be used from any thread. Statements run
// on the plain photo handle (dao::PhotoDB()), never inside a caller's
// transaction.
//
// Every operation of this store returns the database error; none raises.
// An id that names no task is no error: a read by id gives
// hubdb::ErrRecordNotFound(), a list leaves it out, a write by id changes
// nothing and succeeds. Task updates stamp `updated_at` with the current
// Unix time in seconds. The operations on a task's failed items are in
// err_item_log.h.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/storage/dao/err_item_log.h"
#include "core/storage/entity/file_task.h"
#include "hubdb/value.h"
#include "hubmodel/error.h"

namespace dao {

// Task status values of the file-manager service; a task is unfinished while
// its status is kFileTaskRunning or below.
inline constexpr int64_t kFileTaskCreated = 0;
inline constexpr int64_t kFileTaskRunning = 1;
inline constexpr int64_t kFileTaskFinished = 2;
inline constexpr int64_t kFileTaskCancelled = 3;

class FileTaskStore : public ErrItemLogStore {
 public:
  // Inserts `task` (its insert hook sets CreatedAt); on success task.Id is
  // the new row's id.
  hubmodel::Status CreateTask(entity::FileTask& task) const;
  // Every task of the user; empty when there is none.
  hubmodel::Result<std::vector<entity::FileTask>> GetFileTaskList(int64_t userId) const;
  // The task with this id; a missing task gives hubdb::ErrRecordNotFound().
  hubmodel::Result<entity::FileTask> GetFileTaskById(int64_t taskId) const;
  // The tasks among `taskIds` that exist; an empty list gives none.
  hubmodel::Result<std::vector<entity::FileTask>> ListFileTaskByIds(std::span<const int64_t> taskIds) const;
  // Sets the task's status; a missing task changes nothing.
  hubmodel::Status UpdateFileTaskStatus(int64_t taskId, int64_t status) const;
  // Sets the columns of `values` on the task. Only the columns a caller may
  // set are accepted: "file_count", "done_count", "time_used" (integers from
  // 0 to 2^32-1), "status" (an integer), "err_msg", "target_dir", "action"
  // (texts). Any other key or a value of the wrong kind is an error and
  // nothing is written. An empty map or a missing task writes nothing.
  hubmodel::Status UpdateFileTask(int64_t taskId, const std::map<std::string, hubdb::Arg>& values) const;
  // Sets the task's done count; a missing task changes nothing.
  hubmodel::Status UpdateDoneCount(int64_t taskId, uint32_t doneCount) const;
  // Deletes or cancels the user's task; a missing id or another user's task
  // id changes nothing and is no error.
  hubmodel::Status DeleteFileTask(int64_t userId, int64_t taskId) const;
  hubmodel::Status CancelTask(int64_t userId, int64_t taskId) const;
  // Marks every created or running task of every user as cancelled (start-up).
  hubmodel::Status CancelAllUndoneTask() const;
};

inline constexpr FileTaskStore fileTask{};

}  // namespace dao
