#pragma once
// The view of a file-manager task row.
//
// Thread-safe, no state of its own.

#include <optional>

#include "core/model/vo/file_task.h"
#include "core/storage/entity/file_task.h"

namespace converter {

class FileTaskConverter {
 public:
  // The row's id, counts, target directory, action and status, and its
  // created_at (Unix seconds) as a local StrDateTime text; errItems is left
  // null for the caller. std::nullopt for a null row.
  static std::optional<vo::FileTask> ConvertToVO(const entity::FileTask* task);
};

}  // namespace converter
