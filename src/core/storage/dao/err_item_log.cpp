/*
 * Records, deletes and groups the failed items of file tasks, with one statement per call on the
 * plain photo handle. Database errors are handed back as values, so callers must check each
 * result.
 */
#include "core/storage/dao/err_item_log.h"

#include "core/storage/dao/handles.h"
#include "hubdb/common.h"
#include "hubdb/mapper.h"

namespace dao {

using entity::ErrItemLog;

hubmodel::Status ErrItemLogStore::AddErrorItem(ErrItemLog& item) const {
  return hubdb::Insert(PhotoClient(), item);
}

hubmodel::Status ErrItemLogStore::DeleteErrorItemByTaskId(int64_t taskId) const {
  auto r = PhotoClient().Exec("DELETE FROM err_item_log WHERE task_id = ?", hubdb::MakeArgs(taskId));
  if (!r) return hubmodel::Fail(r.error());
  return {};
}

hubmodel::Result<std::map<int64_t, std::vector<ErrItemLog>>> ErrItemLogStore::ListErrorItemMapByTaskIds(
    std::span<const int64_t> taskIds) const {
  auto rows = hubdb::QueryRows<ErrItemLog>(PhotoClient(), "SELECT * FROM err_item_log WHERE task_id IN ?",
                                           taskIds);
  if (!rows) return hubmodel::Fail(rows.error());
  std::map<int64_t, std::vector<ErrItemLog>> byTask;
  // The first item of a task creates its list and later ones append: rows of tasks 7, 9, 7 give
  // two items under 7 and one under 9.
  for (auto& item : *rows) byTask[item.TaskId].push_back(std::move(item));
  return byTask;
}

}  // namespace dao
