#pragma once
// The file manager's copy, move and task requests (JSON keys in the
// comments). Plain values.

#include <cstdint>
#include <string>
#include <vector>

namespace req {

// A selection out of one folder for a copy or a move.
struct CopyFilesReq {
  std::vector<int64_t> Ids;           // "ids": user photo ids of single files
  std::vector<std::string> DirNames;  // "dirNames": folders directly inside PathFrom
  std::string PathFrom;               // "pathFrom"
  std::string PathTo;                 // "pathTo"
  std::string Overwrite;              // "overwrite": "overwrite", "skip" or empty (the stored strategy)

  bool operator==(const CopyFilesReq&) const = default;
};

// A move carries the same fields as a copy.
using MoveFilesReq = CopyFilesReq;

struct CancelTaskReq {
  int64_t TaskId = 0;  // "taskId"
};

struct DeleteTasksReq {
  std::vector<int64_t> TaskIds;  // "taskIds"
};

}  // namespace req
