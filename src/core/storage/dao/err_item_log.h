#pragma once
// The items that failed in a file-manager task (photo.db table
// "err_item_log"). These operations belong to the `fileTask` store (see
// file_task.h), which inherits them; like its other operations they return
// the database error and never raise. Stateless, safe from any thread.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/storage/entity/file_task.h"
#include "hubmodel/error.h"

namespace dao {

class ErrItemLogStore {
 public:
  // Inserts `item` (its insert hook sets CreatedAt); item.Id is the new id.
  hubmodel::Status AddErrorItem(entity::ErrItemLog& item) const;
  hubmodel::Status DeleteErrorItemByTaskId(int64_t taskId) const;
  // The failed items of `taskIds` by task id, each list in row order; a task
  // without items has no key.
  hubmodel::Result<std::map<int64_t, std::vector<entity::ErrItemLog>>> ListErrorItemMapByTaskIds(
      std::span<const int64_t> taskIds) const;
};

}  // namespace dao
