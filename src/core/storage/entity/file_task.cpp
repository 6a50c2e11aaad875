/*
 * Pairs the columns of file_task and err_item_log with their records and stamps the creation time
 * of both before an insert. An item points to its task through task_id.
 */
#include "core/storage/entity/file_task.h"

#include "hubdb/mapper.h"

namespace entity {

using hubdb::Field;

std::string FileTask::TableName() { return "file_task"; }

const hubdb::Schema<FileTask>& FileTask::Schema() {
  static const hubdb::Schema<FileTask> s(
      TableName(),
      {Field("id", &FileTask::Id), Field("user_id", &FileTask::UserId), Field("file_count", &FileTask::FileCount),
       Field("done_count", &FileTask::DoneCount), Field("err_msg", &FileTask::ErrMsg),
       Field("action", &FileTask::Action), Field("target_dir", &FileTask::TargetDir),
       Field("time_used", &FileTask::TimeUsed), Field("status", &FileTask::Status),
       Field("created_at", &FileTask::CreatedAt), Field("updated_at", &FileTask::UpdatedAt)});
  return s;
}

// Leaves UpdatedAt alone: in a fresh record it is still 0 after this hook.
void FileTask::BeforeCreate() { CreatedAt = hubdb::NowSeconds(); }

std::string ErrItemLog::TableName() { return "err_item_log"; }

const hubdb::Schema<ErrItemLog>& ErrItemLog::Schema() {
  static const hubdb::Schema<ErrItemLog> s(
      TableName(), {Field("id", &ErrItemLog::Id), Field("task_id", &ErrItemLog::TaskId),
                    Field("file_path", &ErrItemLog::FilePath), Field("err_code", &ErrItemLog::ErrCode),
                    Field("err_msg", &ErrItemLog::ErrMsg), Field("created_at", &ErrItemLog::CreatedAt)});
  return s;
}

// The row has no updated_at column; this time is the only one it carries, so a record reused for a
// second item gets a new one.
void ErrItemLog::BeforeCreate() { CreatedAt = hubdb::NowSeconds(); }

}  // namespace entity
