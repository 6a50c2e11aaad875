#pragma once
// Records of the file tasks (copy, move, ...) and the items that failed in
// them (photo.db tables "file_task" and "err_item_log").
//
// Plain values; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct FileTask {
  int64_t Id = 0;
  int64_t UserId = 0;
  uint32_t FileCount = 0;
  uint32_t DoneCount = 0;
  std::string ErrMsg;
  std::string Action;
  std::string TargetDir;
  uint32_t TimeUsed = 0;
  int64_t Status = 0;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t UpdatedAt = 0;  // Unix seconds, stamped by the mapper on every update

  static std::string TableName();  // "file_task"
  static const hubdb::Schema<FileTask>& Schema();
  // Insert hook: CreatedAt becomes now in Unix seconds, whatever it held.
  void BeforeCreate();
};

struct ErrItemLog {
  int64_t Id = 0;
  int64_t TaskId = 0;  // the file_task row
  std::string FilePath;
  int64_t ErrCode = 0;
  std::string ErrMsg;
  int64_t CreatedAt = 0;  // Unix seconds

  static std::string TableName();  // "err_item_log"
  static const hubdb::Schema<ErrItemLog>& Schema();
  // Insert hook: CreatedAt becomes now in Unix seconds, whatever it held.
  void BeforeCreate();
};

}  // namespace entity
