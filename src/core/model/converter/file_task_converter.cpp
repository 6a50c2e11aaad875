/*
 * Copies a file-manager task row into its view and turns the creation time into text; a null row
 * gives no view.
 */
#include "core/model/converter/file_task_converter.h"

#include <chrono>

#include "core/util/sdatetime/sdatetime.h"

namespace converter {

std::optional<vo::FileTask> FileTaskConverter::ConvertToVO(const entity::FileTask* task) {
  if (!task) return std::nullopt;
  vo::FileTask v;
  v.Id = task->Id;
  v.FileCount = task->FileCount;
  v.DoneCount = task->DoneCount;
  v.TargetDir = task->TargetDir;
  v.Action = task->Action;
  v.Status = task->Status;
  // The column counts seconds, unlike the recycle bin's milliseconds; 0 is formatted like any
  // other time and not left blank.
  v.CreatedAt = sdatetime::FromTime(sdatetime::Time(std::chrono::seconds(task->CreatedAt))).Content;
  return v;
}

}  // namespace converter
