#pragma once
// The file manager's copy and move tasks: acceptance of a request, its list
// of operations, the per-task worker, cancel, delete and the task list.
//
// Every request becomes a `file_task` row and a list of operations that a
// worker thread of its own carries out; the workers of one user run one
// after another ("user_file_operate:%d"), those of different users side by
// side. Failed operations become `err_item_log` rows and never stop a task.
//
// `fileTask` is the one process-wide instance; it has no state of its own:
// the registry of live tasks and the set of paths in work are process-wide
// and guarded inside. Every operation is safe from any thread.
//
// Lock order of an operation: the user's file-operation lock (held by the
// worker), then the path locks (FileNameLock, several in byte order of
// their keys), then the photo locks taken by the file steps.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/req/file_task.h"
#include "core/model/vo/file_task.h"
#include "hubmodel/error.h"

namespace service {

inline constexpr std::string_view kFileActionCopy = "cp";
inline constexpr std::string_view kFileActionMove = "mv";
// The conflict strategy that replaces an existing target; any other value
// leaves it untouched.
inline constexpr std::string_view kOverwriteStrategy = "overwrite";

// One operation of a task, passed by value.
struct FileOperate {
  uint32_t NasUid = 0;      // the requester on the platform: access checks and ownership
  int64_t PhotoId = 0;      // the photo moved or copied; 0 for an item found by a folder walk
  int64_t UserId = 0;
  std::string FromPath;     // the folder the item lies in
  std::string ToPath;       // the target folder
  std::string FileName;     // the item's name, or its path relative to FromPath
  bool IsDir = false;
  std::string OperateType;  // "cp" or "mv"
  std::string Overwrite;    // the conflict strategy

  bool operator==(const FileOperate&) const = default;
};

// The live part of a started task, shared by the registry and its worker.
struct TaskInstance {
  explicit TaskInstance(std::deque<FileOperate> operations);
  TaskInstance(const TaskInstance&) = delete;
  TaskInstance& operator=(const TaskInstance&) = delete;

 private:
  std::stop_source source_;

 public:
  const std::stop_token Ctx;           // stopped by Cancel
  std::deque<FileOperate> FC;          // the operations not yet taken; the worker's alone
  const std::function<void()> Cancel;  // safe to call more than once, from any thread
  const std::shared_ptr<std::atomic<uint32_t>> DoneCount;  // operations handled so far
};

// Puts paths into the set of paths in work (IsSelfRunningTask) for the
// guard's lifetime, in the order given, and takes them out in reverse order
// on every way out. Several guards may hold one path at once. The file
// manager's own operations hold their paths here while they change them, so
// the file-monitor listener passes over their events.
class PathsInWork {
 public:
  explicit PathsInWork(std::vector<std::string> paths);
  PathsInWork(const PathsInWork&) = delete;
  PathsInWork& operator=(const PathsInWork&) = delete;
  ~PathsInWork();

 private:
  std::vector<std::string> paths_;
};

class FileTaskService {
 public:
  // Accepts a copy (read access on the source) or a move (write access) of
  // the selection into req.PathTo and starts its task; the new task id.
  // Errors, none of which leaves a row: 400 "bad request" for a `dirNames`
  // entry that is not one plain name, a `dirNames` without `pathFrom`, a
  // path that is not absolute or not on a data volume, or a non-positive
  // id; 4020 when the cleaned source and target are one folder; 4022 when
  // the target is a named folder or below it; 4023 for a refused access.
  // A request with nothing to do leaves its row at status 2 with
  // file_count 0 and answers 404 "找不到文件"; a failed row write is the
  // database error.
  hubmodel::Result<int64_t> CopyFiles(int64_t userId, uint32_t nasUid, const req::CopyFilesReq& req) const;
  hubmodel::Result<int64_t> MoveFiles(int64_t userId, uint32_t nasUid, const req::MoveFilesReq& req) const;

  // Cancels the user's task (a done one too: its status becomes 3). Another
  // user's task is 4023; a missing one the read error.
  hubmodel::Status CancelTask(int64_t userId, uint32_t nasUid, int64_t taskId) const;
  // Stops and deletes the user's tasks with their failed items, in the
  // order read; ids that do not exist are passed over. Another user's task
  // ends the call with 4023, the ones before it being already deleted.
  hubmodel::Status DeleteTasks(int64_t userId, uint32_t nasUid, std::span<const int64_t> taskIds) const;
  // The user's tasks with their failed items; a live task shows its
  // counter, which is written to its row, and leaves the registry once its
  // row counted all its operations. Empty when there is none.
  hubmodel::Result<std::vector<vo::FileTask>> GetTaskList(int64_t userId) const;

  // Shutdown: cancels every live task and writes its counter, on a thread
  // of its own; returns at once.
  void CancelAllFileTask() const;
  // Start-up: every created or running row becomes cancelled (a missing
  // table is a new library's, with no rows; another failure is logged).
  void CleanUpFileTask() const;
  // True while a copy, move or rename works on exactly this path.
  bool IsSelfRunningTask(const std::string& path) const;

  // ---- The steps, for the service's own use and its tests ----

  // Builds the operations of a recorded request and starts its worker
  // (status 1); none: status 2, file_count 0 and 404 "找不到文件".
  hubmodel::Status createTask(uint32_t nasUid, int64_t userId, int64_t taskId, const req::CopyFilesReq& req,
                              std::string_view operateType) const;
  // The single files of `req.Ids` that the user holds (each followed by its
  // live video), then per folder of `req.DirNames` its files and empty
  // sub-folders in walk order (links not followed) and the folder itself.
  std::vector<FileOperate> buildFileOperateList(uint32_t nasUid, int64_t userId, const req::CopyFilesReq& req,
                                                std::string_view operateType) const;
  // Records a failed operation under `path`: ENOENT becomes 4023, ENOSPC and
  // EDQUOT 4024, anything else keeps its text. The insert's error.
  hubmodel::Status handleError(int64_t taskId, const std::string& path, const hubmodel::Error& err) const;
  // True when the user may read (write) `dir` and each of dir + "/" + name;
  // the first refusal ends the check.
  bool batchCheckReadAccess(uint32_t nasUid, const std::string& dir, std::span<const std::string> names) const;
  bool batchCheckWriteAccess(uint32_t nasUid, const std::string& dir, std::span<const std::string> names) const;
  // One operation: skipped once `ctx` is stopped; failures become failed
  // items; nothing escapes.
  void handleEvent(std::stop_token ctx, int64_t taskId, const FileOperate& op) const;
  void handleCpEvent(std::stop_token ctx, int64_t taskId, const FileOperate& op) const;
  void handleMvEvent(std::stop_token ctx, int64_t taskId, const FileOperate& op) const;
  // The worker of one task, run on a thread of its own.
  void consumeFileOperateChannel(uint32_t nasUid, const std::shared_ptr<TaskInstance>& task, int64_t userId,
                                 int64_t taskId) const;

  // Blocks until no worker runs (workers started meanwhile included).
  void WaitWorkersForTest() const;
  // Whether the registry holds the task.
  bool IsLiveForTest(int64_t taskId) const;
};

inline constexpr FileTaskService fileTask{};

}  // namespace service
