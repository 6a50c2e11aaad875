/*
 * Turns copy and move requests into background tasks: a request is checked, stored as a task row,
 * expanded into a queue of single-item operations and worked off by a detached thread of its own.
 * Queue, stop token and done counter sit in a shared TaskInstance, which the registry hands to
 * cancel, delete and list calls while the worker keeps its own reference. An operation judges
 * access again, locks its paths, marks them as in work and does the file step; a failed step
 * becomes an error item and the task goes on. Registry, paths in work and worker count have
 * separate mutexes, never held together here.
 */
#include "core/service/file_task_service.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/common/path_check.h"
#include "core/locks/locks.h"
#include "core/model/converter/file_task_converter.h"
#include "core/mq/events/photo_change.h"
#include "core/service/background_pool.h"
#include "core/service/file_ops.h"
#include "core/service/path_access.h"
#include "core/service/photo_records.h"
#include "core/service/photo_service.h"
#include "core/service/user_config_service.h"
#include "core/storage/dao/file_task.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "core/util/fileutil/fileutil.h"
#include "hubdb/errors.h"
#include "hubdb/sqlite.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"

namespace service {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;
using hubmodel::Status;
namespace bizerror = hubmodel::bizerror;

// The answer when a request expands to no operation at all, for instance when none of the named
// ids belongs to the user and no folder names were given.
const bizerror::BizError kErrNoFile = bizerror::NotFound("找不到文件");

// ---- Process-wide state: the live tasks, the paths in work, the workers ----

std::mutex registryMu;
// A worker that ends does not take its entry out. Entries leave through DeleteTasks, or through
// GetTaskList once the stored count has reached the file count, so a final count can still be read
// from here.
std::unordered_map<int64_t, std::shared_ptr<TaskInstance>> registry;

// Hands out a shared reference, so the instance stays valid for the caller even if another thread
// drops the entry right after the lock is released.
std::shared_ptr<TaskInstance> LiveTask(int64_t taskId) {
  std::lock_guard lk(registryMu);
  auto it = registry.find(taskId);
  return it == registry.end() ? nullptr : it->second;
}

void DropLiveTask(int64_t taskId) {
  std::lock_guard lk(registryMu);
  registry.erase(taskId);
}

// A path may be in work twice at once (a copy's target that a rename also
// names), so each entry counts its holders.
std::mutex pathsMu;
std::map<std::string, int, std::less<>> pathsInWork;

std::mutex workersMu;
std::condition_variable workersIdle;
// Raised by createTask before the thread starts and lowered by WorkerExit, both under workersMu.
int workersRunning = 0;

// ---- Paths and access ----

// The cleaned form of an absolute path on a data volume; none otherwise.
std::optional<std::string> CleanVolumePath(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto cleaned = common::CleanPath(path);
  // The volume test must see the cleaned form, since that is the form later stored, compared and
  // joined with names.
  if (!cleaned || !common::IsValidDir(*cleaned)) return std::nullopt;
  return cleaned;
}

// `path` with the links of its deepest existing ancestor resolved and the
// missing rest appended; `path` itself when nothing resolves.
std::string ResolveExisting(const std::string& path) {
  // Walks up from the full path, moving one component at a time from head to tail until realpath
  // succeeds. With /vol1/a a link to /vol2/x and b missing, /vol1/a/b/c becomes head /vol1/a and
  // tail /b/c after two steps, and the answer is /vol2/x/b/c.
  std::string head = path;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string resolved(buf);
      // Appending to the root as it stands would double the slash ("/" and "/b" giving "//b"), so
      // the tail alone is the path here.
      if (resolved == "/") return tail.empty() ? resolved : tail;
      return resolved + tail;
    }
    // Only a missing component, or one below a non-folder, can be cured by going up. With other
    // failures, such as a link loop or a folder that may not be searched, the path comes back
    // unresolved.
    if (errno != ENOENT && errno != ENOTDIR) return path;
    const auto slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return path;
    tail = head.substr(slash) + tail;
    // For "/a" the slash is at 0 and the parent is the root; a plain substr would give an empty
    // head.
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// Write access on the target folder, as named and where its links lead:
// a folder named inside one's own space may be a link into another's. A
// target still missing (made by the copy) is judged where its deepest
// existing folder leads.
bool CanWriteTarget(uint32_t nasUid, const std::string& dir) {
  // A grant or a refusal is final. Other errors mean the judgement could not be made, and of those
  // only a missing folder gets the second way below.
  auto judged = JudgedPath::Judge(nasUid, dir, hasFileWriteAccess, JudgedPath::Last::kFollow);
  if (judged || JudgedPath::IsRefusal(judged.error())) return judged.has_value();
  // The missing folder must be granted under its given name first; the resolved name is a further
  // condition, not a substitute.
  if (fileutil::ErrnoOf(judged.error()) != ENOENT || !hasFileWriteAccess(nasUid, dir)) return false;
  const std::string resolved = ResolveExisting(dir);
  return resolved == dir || hasFileWriteAccess(nasUid, resolved);
}

// Whether `check` grants `path` where it leads; `last` as JudgedPath takes it.
bool Grants(uint32_t nasUid, const std::string& path, AccessCheck check, JudgedPath::Last last) {
  auto judged = JudgedPath::Judge(nasUid, path, check, last);
  if (!judged) hublog::Errorf("access refused, path: %s, err: %v", path, judged.error());
  return judged.has_value();
}

// `base` + "/" + `name` cleaned, when it lies strictly below `base` on whole
// components; none otherwise. An empty base takes `name` as absolute.
std::optional<std::string> JoinBelow(const std::string& base, const std::string& name) {
  // There is no base to compare with here, so the name itself must be absolute and must not clean
  // to the root.
  if (base.empty()) {
    auto cleaned = common::CleanPath(name);
    if (!cleaned || name.empty() || name.front() != '/' || *cleaned == "/") return std::nullopt;
    return cleaned;
  }
  auto cleanBase = common::CleanPath(base);
  auto joined = common::CleanPath(base + "/" + name);
  // Equality is refused because an item must not stand for the base itself, as the name "." would.
  // Whole components matter too: with base /vol1/a, a joined path of /vol1/ab shares the text but
  // does not lie below it.
  if (!cleanBase || !joined || *joined == *cleanBase || !common::PathWithin(*joined, *cleanBase)) return std::nullopt;
  return joined;
}

// The request with its paths cleaned, once its names and paths are found
// sound and the target lies outside every named folder.
Result<req::CopyFilesReq> Accept(const req::CopyFilesReq& in) {
  req::CopyFilesReq a = in;
  // Zero and negative ids refuse the whole request instead of being skipped, before any row is
  // written.
  for (int64_t id : in.Ids) {
    if (id <= 0) return Fail(bizerror::ErrBadRequest);
  }
  for (const auto& name : in.DirNames) {
    // A name with a separator could point outside PathFrom once it is joined to it, and the
    // containment test below relies on the plain join.
    if (!common::IsOneComponent(name)) return Fail(bizerror::ErrBadRequest);
  }
  auto to = CleanVolumePath(in.PathTo);
  if (!to) return Fail(bizerror::ErrBadRequest);
  a.PathTo = *to;
  // A request by photo ids alone needs no source folder. PathFrom then stays empty, and
  // StartRequest takes that as the sign to skip the check of the source folder.
  if (in.PathFrom.empty()) {
    if (!in.DirNames.empty()) return Fail(bizerror::ErrBadRequest);
    return a;
  }
  auto from = CleanVolumePath(in.PathFrom);
  if (!from) return Fail(bizerror::ErrBadRequest);
  a.PathFrom = *from;
  if (a.PathFrom == a.PathTo) return Fail(bizerror::ErrNameExists);
  for (const auto& name : in.DirNames) {
    // Copying /vol1/a/b into /vol1/a/b/c would make the target part of its own source, so it is
    // refused before a task exists. This compares names only; a target that leads into the source
    // through a link is caught by CopyDir.
    if (common::PathWithin(a.PathTo, a.PathFrom + "/" + name)) return Fail(bizerror::ErrSameDirectory);
  }
  return a;
}

// The business error a failed file step is recorded as, by its errno.
Error MapFileError(const Error& err) {
  // Works on the errno, so wrapped errors map as well: a full disk and an exceeded quota both
  // become ErrInsufficientStorage. Errors outside the listed cases keep their own text.
  switch (fileutil::ErrnoOf(err)) {
    case ENOENT:
      return bizerror::ErrNotExistOrNoPermission;
    case ENOSPC:
    case EDQUOT:
      return bizerror::ErrInsufficientStorage;
    default:
      return err;
  }
}

// Whether `path` is a folder that can be read and holds an entry.
bool HasEntries(const std::string& path) {
  // A folder that cannot be opened answers false just like an empty one. The list builder then
  // keeps it as an operation of its own, and the copy handler passes it to CopyDir, where the
  // failure can be reported.
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // readdir also returns the folder itself and its parent, which do not count as content.
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The path locks of an operation, taken in byte order of their keys
// whatever order the operation names its paths in.
std::vector<locks::Guard> LockPaths(std::vector<std::string> paths) {
  // The set sorts the paths and folds equal ones, so a path named twice is locked once. The common
  // order prevents deadlock: a move from A to B and one from B to A at the same time both ask for
  // A first.
  std::set<std::string> ordered(paths.begin(), paths.end());
  std::vector<locks::Guard> held;
  held.reserve(ordered.size());
  for (const auto& p : ordered) held.emplace_back(locks::FileNameLock(p));
  return held;
}

// Ends one worker on every way out of its thread.
struct WorkerExit {
  // Must be the first object in the thread function: it is then destroyed last, after the worker
  // has released its locks, so a waiter that sees zero finds the operations done.
  ~WorkerExit() {
    std::lock_guard lk(workersMu);
    if (--workersRunning == 0) workersIdle.notify_all();
  }
};

}  // namespace

// The constructor keeps the list so that the destructor lowers exactly the counters raised here,
// even when a path occurs twice in it.
PathsInWork::PathsInWork(std::vector<std::string> paths) : paths_(std::move(paths)) {
  std::lock_guard lk(pathsMu);
  for (const auto& p : paths_) ++pathsInWork[p];
}

PathsInWork::~PathsInWork() {
  std::lock_guard lk(pathsMu);
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
    auto found = pathsInWork.find(*it);
    // A path held by two operations goes from 2 to 1 and stays listed; only the last holder
    // removes the entry, which IsSelfRunningTask tests by presence alone.
    if (found != pathsInWork.end() && --found->second == 0) pathsInWork.erase(found);
  }
}

// Cancel captures a copy of the stop source. Copies share one stop state, so calling it stops the
// token in Ctx, and repeated calls are harmless. source_ has to be initialised before Ctx and
// Cancel, which both read it.
TaskInstance::TaskInstance(std::deque<FileOperate> operations)
    : Ctx(source_.get_token()),
      FC(std::move(operations)),
      Cancel([source = source_]() mutable { source.request_stop(); }),
      DoneCount(std::make_shared<std::atomic<uint32_t>>(0)) {}

// ---- Acceptance ----

namespace {

// The path from request to running worker, shared by both actions. Everything that can refuse the
// request comes before CreateTask, so a refused one leaves no row; createTask then needs the new
// row's id for its updates.
Result<int64_t> StartRequest(int64_t userId, uint32_t nasUid, const req::CopyFilesReq& in, std::string_view action) {
  auto accepted = Accept(in);
  if (!accepted) return Fail(accepted.error());
  req::CopyFilesReq& r = *accepted;
  const bool copy = action == kFileActionCopy;
  // Covers the named folder items only. Photos given by id get their source check in
  // CheckOperation, when the worker reaches them.
  if (!r.PathFrom.empty()) {
    // A move removes its source and therefore asks for write access where a copy is content with
    // read access.
    const bool allowed = copy ? fileTask.batchCheckReadAccess(nasUid, r.PathFrom, r.DirNames)
                              : fileTask.batchCheckWriteAccess(nasUid, r.PathFrom, r.DirNames);
    if (!allowed) return Fail(bizerror::ErrNotExistOrNoPermission);
  }
  if (!CanWriteTarget(nasUid, r.PathTo)) return Fail(bizerror::ErrNotExistOrNoPermission);
  // The user's stored strategy is only a fallback; a strategy named in the request wins.
  if (r.Overwrite.empty()) r.Overwrite = userConfig.getOverwriteStrategyConfig(userId);
  entity::FileTask row;
  row.UserId = userId;
  row.TargetDir = r.PathTo;
  row.Action = std::string(action);
  row.Status = dao::kFileTaskCreated;
  if (auto st = dao::fileTask.CreateTask(row); !st) {
    hublog::Errorf("%s CreateTask err: %v", copy ? "CopyFiles" : "MoveFiles", st.error());
    return Fail(st.error());
  }
  if (auto st = fileTask.createTask(nasUid, userId, row.Id, r, action); !st) return Fail(st.error());
  return row.Id;
}

}  // namespace

Result<int64_t> FileTaskService::CopyFiles(int64_t userId, uint32_t nasUid, const req::CopyFilesReq& req) const {
  // Callers get failures as a Result, so an Error thrown further down is turned into one here.
  // Other exception types pass through.
  try {
    return StartRequest(userId, nasUid, req, kFileActionCopy);
  } catch (const Error& e) {
    return Fail(e);
  }
}

Result<int64_t> FileTaskService::MoveFiles(int64_t userId, uint32_t nasUid, const req::MoveFilesReq& req) const {
  try {
    return StartRequest(userId, nasUid, req, kFileActionMove);
  } catch (const Error& e) {
    return Fail(e);
  }
}

namespace {

// The folder where it leads, each item as the entry itself (a link is
// copied or moved as a link).
bool BatchGrants(uint32_t nasUid, const std::string& dir, std::span<const std::string> names, AccessCheck check) {
  // The folder is judged even when the list of names is empty. One refused item refuses the whole
  // batch, so no partly allowed task is started.
  if (!Grants(nasUid, dir, check, JudgedPath::Last::kFollow)) return false;
  for (const auto& name : names) {
    auto path = JoinBelow(dir, name);
    if (!path || !Grants(nasUid, *path, check, JudgedPath::Last::kEntry)) return false;
  }
  return true;
}

}  // namespace

bool FileTaskService::batchCheckReadAccess(uint32_t nasUid, const std::string& dir,
                                           std::span<const std::string> names) const {
  return BatchGrants(nasUid, dir, names, hasFileReadAccess);
}

bool FileTaskService::batchCheckWriteAccess(uint32_t nasUid, const std::string& dir,
                                            std::span<const std::string> names) const {
  return BatchGrants(nasUid, dir, names, hasFileWriteAccess);
}

// ---- The operation list ----

std::vector<FileOperate> FileTaskService::buildFileOperateList(uint32_t nasUid, int64_t userId,
                                                               const req::CopyFilesReq& req,
                                                               std::string_view operateType) const {
  FileOperate base;
  base.NasUid = nasUid;
  base.UserId = userId;
  base.ToPath = req.PathTo;
  base.OperateType = std::string(operateType);
  base.Overwrite = req.Overwrite;
  std::vector<FileOperate> ops;

  if (!req.Ids.empty()) {
    // Keyed by id because the database answer may come in another order than the request; the loop
    // over req.Ids below restores the requested order.
    std::unordered_map<int64_t, bo::UserPhoto> kept;
    std::vector<int64_t> liveIds;
    try {
      for (auto& up : dao::UserPhotoDao.ListPhotoBaseByIds(req.Ids)) {
        // Photos of other users are left out silently, so their ids behave like ids that do not
        // exist.
        if (up.UserId != userId) continue;
        if (up.LiveVideoId > 0) liveIds.push_back(up.LiveVideoId);
        kept.emplace(up.Id, std::move(up));
      }
    } catch (const Error& e) {
      // A failed read does not fail the request: the photos are missing from the list, and the
      // folder names are still expanded.
      hublog::Errorf("buildFileOperateList ListPhotoBaseByIds err: %v", e);
    }
    std::unordered_map<int64_t, entity::Photo> videos;
    if (!liveIds.empty()) {
      try {
        for (auto& p : dao::PhotoDao.ListByIds(liveIds)) videos.emplace(p.Id, std::move(p));
      } catch (const Error& e) {
        hublog::Errorf("buildFileOperateList ListByIds err: %v", e);
      }
    }
    for (int64_t id : req.Ids) {
      auto it = kept.find(id);
      if (it == kept.end()) continue;
      FileOperate op = base;
      // From here on the operation carries the id of the photo record, not the user photo id the
      // request named.
      op.PhotoId = it->second.PhotoId;
      op.FromPath = it->second.PhotoFileDir;
      op.FileName = it->second.PhotoFileName;
      ops.push_back(op);
      // The video of a live photo is a separate file with its own record, so it gets a second
      // operation right after the still. The first was copied into the list, so op can be reused
      // with only id, folder and name changed.
      if (it->second.LiveVideoId <= 0) continue;
      auto video = videos.find(it->second.LiveVideoId);
      if (video == videos.end()) continue;
      op.PhotoId = video->second.Id;
      op.FromPath = video->second.FileDir;
      op.FileName = video->second.FileName;
      ops.push_back(std::move(op));
    }
  }

  // Holds the full paths already turned into operations, so a name given twice yields its items
  // once, and the check after the walk can tell whether the root itself is covered.
  std::set<std::string> collected;
  const std::string prefix = req.PathFrom + "/";
  for (const auto& name : req.DirNames) {
    const std::string root = prefix + name;
    auto walked = fileutil::WalkNoFollow(
        root, [&](const std::string& path, const struct stat* info, const Error* err) -> Status {
          if (err != nullptr) return Fail(*err);
          const bool dir = S_ISDIR(info->st_mode);
          // A folder with content is skipped because its items bring it along: their targets keep
          // the relative path, and missing target folders are created. Only empty folders need an
          // operation to exist at the target.
          if (dir && HasEntries(path)) return {};
          if (!collected.insert(path).second) return {};
          FileOperate op = base;
          op.FromPath = req.PathFrom;
          // Keeps the part below PathFrom: with prefix /vol1/a/, the path /vol1/a/b/c.jpg gives
          // b/c.jpg, which the handlers join to ToPath so the tree keeps its shape.
          op.FileName = path.substr(prefix.size());
          op.IsDir = dir;
          ops.push_back(std::move(op));
          return {};
        });
    // Operations collected before the failure stay in the list; the failing root then still gets
    // its closing operation below, unless it is already covered.
    if (!walked) hublog::Errorf("filepath.Walk dir:%s err: %v", root, walked.error());
    // A root that is a file, a link or an empty folder is already in the set. A root with content
    // gets a closing operation after its items: b holding x and y gives b/x, b/y, b. The order
    // matters for a move, where the last step clears out the folders the earlier ones emptied.
    if (collected.contains(root)) continue;
    FileOperate op = base;
    op.FromPath = req.PathFrom;
    op.FileName = name;
    op.IsDir = true;
    ops.push_back(std::move(op));
  }
  return ops;
}

// ---- Creation and the worker ----

Status FileTaskService::createTask(uint32_t nasUid, int64_t userId, int64_t taskId, const req::CopyFilesReq& req,
                                   std::string_view operateType) const {
  std::vector<FileOperate> ops = buildFileOperateList(nasUid, userId, req, operateType);
  // The row already exists at this point, so it is closed as finished with zero files rather than
  // left in its created state.
  if (ops.empty()) {
    (void)dao::fileTask.UpdateFileTask(taskId, {{"file_count", int64_t{0}}, {"status", dao::kFileTaskFinished}});
    return Fail(kErrNoFile);
  }
  // Written before the thread starts; otherwise a fast worker could store its final status first
  // and have it overwritten with running.
  if (auto st = dao::fileTask.UpdateFileTask(
          taskId, {{"file_count", static_cast<int64_t>(ops.size())}, {"status", dao::kFileTaskRunning}});
      !st) {
    hublog::Errorf("createTask UpdateFileTask err: %v", st.error());
    return st;
  }
  auto task = std::make_shared<TaskInstance>(std::deque<FileOperate>(ops.begin(), ops.end()));
  {
    // Registered before the thread starts, so a cancel finds the instance even while the worker
    // still waits for its user lock.
    std::lock_guard lk(registryMu);
    registry[taskId] = task;
  }
  {
    // Counted here and not inside the thread: a wait begun right after this call would otherwise
    // see zero and return before the worker had started.
    std::lock_guard lk(workersMu);
    ++workersRunning;
  }
  // The captured shared pointer keeps the instance alive for the worker after DeleteTasks or
  // GetTaskList has dropped it from the registry.
  std::thread([nasUid, task, userId, taskId] {
    WorkerExit exit;
    fileTask.consumeFileOperateChannel(nasUid, task, userId, taskId);
  }).detach();
  return {};
}

void FileTaskService::consumeFileOperateChannel(uint32_t nasUid, const std::shared_ptr<TaskInstance>& task,
                                                int64_t userId, int64_t taskId) const {
  (void)nasUid;  // every operation carries the requester itself
  // Held until the worker ends, so tasks of one user run one after another. A waiting task already
  // shows as running, with a done count of 0.
  locks::Guard userLock(locks::UserFileOperateLock(userId));
  // Taken now because the loop empties the queue, and the final row update needs the original
  // number.
  const auto total = static_cast<uint32_t>(task->FC.size());
  auto cancelled = [&] {
    if (auto st = dao::fileTask.UpdateFileTaskStatus(taskId, dao::kFileTaskCancelled); !st) {
      hublog::Errorf("taskId:%d cancel task err: %v", taskId, st.error());
    }
    task->FC.clear();
    // A task deleted while an operation ran: what that operation recorded
    // after the delete must not outlive the task.
    if (auto row = dao::fileTask.GetFileTaskById(taskId); !row && row.error().Is(hubdb::ErrRecordNotFound())) {
      (void)dao::fileTask.DeleteErrorItemByTaskId(taskId);
    }
  };
  // A cancel is looked at before each operation, so one that is ready
  // together with an operation wins.
  while (true) {
    if (task->Ctx.stop_requested()) return cancelled();
    if (task->FC.empty()) break;
    FileOperate op = std::move(task->FC.front());
    task->FC.pop_front();
    handleEvent(task->Ctx, taskId, op);
    // Counts operations dealt with, not successes: a failed one has left its error item and still
    // moves the progress on.
    task->DoneCount->fetch_add(1);
  }
  // Catches a cancel that arrived during the last operation, which the loop's own check no longer
  // sees before the finished status is written.
  if (task->Ctx.stop_requested()) return cancelled();
  if (auto st = dao::fileTask.UpdateFileTask(
          taskId, {{"done_count", static_cast<int64_t>(total)}, {"status", dao::kFileTaskFinished}});
      !st) {
    hublog::Errorf("taskId:%d updateFileTaskStatus err: %v", taskId, st.error());
  }
  // A cancel between the look above and the write has its own status write
  // coming (CancelTask); a stop seen now must not be overwritten by ours.
  if (task->Ctx.stop_requested()) cancelled();
}

void FileTaskService::handleEvent(std::stop_token ctx, int64_t taskId, const FileOperate& op) const {
  if (ctx.stop_requested()) return;
  // An exception leaving a detached thread would end the process. Caught here, it costs one
  // operation and the worker goes on with the next.
  try {
    if (op.OperateType == kFileActionCopy) {
      handleCpEvent(ctx, taskId, op);
    } else if (op.OperateType == kFileActionMove) {
      handleMvEvent(ctx, taskId, op);
    }
  } catch (const Error& e) {
    hublog::Errorf("handleEvent recover err: %v", e);
  } catch (const std::exception& e) {
    hublog::Errorf("handleEvent recover err: %v", e.what());
  } catch (...) {
    hublog::Errorf("handleEvent recover err: %v", "unknown panic");
  }
}

// Stores the failure for the task list under the path the user knows. The error is mapped first,
// so a full disk reads as insufficient storage and not as a system call message.
Status FileTaskService::handleError(int64_t taskId, const std::string& path, const Error& err) const {
  const Error mapped = MapFileError(err);
  entity::ErrItemLog item;
  item.TaskId = taskId;
  item.FilePath = path;
  item.ErrMsg = mapped.Text();
  item.ErrCode = 0;
  if (auto st = dao::fileTask.AddErrorItem(item); !st) {
    hublog::Errorf("handleError AddErrorItem failed, err: %v", st.error());
    return st;
  }
  return {};
}

// ---- The copy and move handlers ----

namespace {

struct OperationPaths {
  std::string src;   // S: the item, strictly below FromPath
  std::string real;  // S judged: its folders' links resolved
  std::string dst;   // T: its target, strictly below ToPath
};

// The checks both handlers start with, made again for each item when the
// worker reaches it (a link may have been made since the task was
// accepted); a failure is recorded and gives none.
std::optional<OperationPaths> CheckOperation(int64_t taskId, const FileOperate& op, AccessCheck sourceAccess) {
  const std::string from = op.FromPath.empty() ? "" : common::CleanPath(op.FromPath).value_or(op.FromPath);
  // Accept compares only PathFrom with the target. A photo operation brings the folder from its
  // own record, so a photo that already lies in the target folder is first noticed here.
  if (from == op.ToPath) {
    (void)fileTask.handleError(taskId, op.ToPath, bizerror::ErrSameDirectory);
    return std::nullopt;
  }
  auto src = JoinBelow(from, op.FileName);
  auto dst = JoinBelow(op.ToPath, op.FileName);
  std::optional<JudgedPath> judged;
  // The source folder is judged where its links lead, the item as the entry itself, matching
  // BatchGrants. An empty source folder has nothing to judge; the item's own judgement below still
  // applies.
  if (src && dst && (from.empty() || Grants(op.NasUid, from, sourceAccess, JudgedPath::Last::kFollow))) {
    if (auto j = JudgedPath::Judge(op.NasUid, *src, sourceAccess, JudgedPath::Last::kEntry)) {
      judged = std::move(*j);
    } else {
      hublog::Errorf("access refused, path: %s, err: %v", *src, j.error());
    }
  }
  if (!judged) {
    (void)fileTask.handleError(taskId, src.value_or(op.FromPath + "/" + op.FileName),
                               bizerror::ErrNotExistOrNoPermission);
    return std::nullopt;
  }
  if (!CanWriteTarget(op.NasUid, op.ToPath)) {
    (void)fileTask.handleError(taskId, op.ToPath, bizerror::ErrNotExistOrNoPermission);
    return std::nullopt;
  }
  // Both forms of the source are needed: the named path serves locks, record lookup and error
  // items, while the judged one goes to the file steps, which refuse links on the way.
  return OperationPaths{std::move(*src), judged->Real(), std::move(*dst)};
}

}  // namespace

void FileTaskService::handleCpEvent(std::stop_token ctx, int64_t taskId, const FileOperate& op) const {
  hublog::Debugf("handleEvent cp file, event: %v", op.FromPath + " " + op.FileName + " -> " + op.ToPath);
  auto paths = CheckOperation(taskId, op, hasFileReadAccess);
  if (!paths) return;
  const bool overwrite = op.Overwrite == kOverwriteStrategy;
  {
    auto held = LockPaths({paths->dst});
    // Declared after the locks and so destroyed before them: the path stops counting as in work
    // while it is still locked.
    PathsInWork inWork({paths->dst});
    // The items of a folder that has any were operations of their own, with
    // their own checks: its operation only makes the folder, so nothing is
    // copied twice and no refused item comes along.
    Status copied = !op.IsDir ? CopyFile(ctx, op.NasUid, paths->real, paths->dst, overwrite)
                    : HasEntries(paths->real)
                        ? CreateDirAndSetPermissions(paths->dst, op.NasUid, !common::IsRemovableVolume(paths->dst))
                        : CopyDir(ctx, op.NasUid, paths->real, paths->dst, overwrite);
    if (!copied) {
      hublog::Errorf(op.IsDir ? "handleEvent copy dir failed, err: %v" : "handleEvent copy file failed, err: %v",
                     copied.error());
      (void)handleError(taskId, paths->src, copied.error());
    }
  }
  // Indexing takes the target's path lock itself, so it runs after ours is
  // released; a cancel of the task does not interrupt it.
  const auto& records = PhotoRecords::Instance();
  if (op.IsDir) {
    if (auto st = records.findNewPhotoByScanDir(std::stop_token{}, op.UserId, op.NasUid, paths->dst); !st) {
      hublog::Errorf("findNewPhotoByScanDir dir failed, err: %v", st.error());
      (void)handleError(taskId, paths->src, st.error());
    }
    return;
  }
  if (auto st = records.newPhotoByPath(paths->dst, overwrite); !st) {
    const auto* biz = st.error().Biz();
    // A copied file that indexing turns down for its format is a successful copy, so no error item
    // is written.
    if (biz != nullptr && *biz == bizerror::ErrEditFormatNotSupported) return;
    hublog::Errorf("consumeFileOperateChannel create photo failed, err: %v", st.error());
    (void)handleError(taskId, paths->src, st.error());
  }
}

void FileTaskService::handleMvEvent(std::stop_token ctx, int64_t taskId, const FileOperate& op) const {
  auto paths = CheckOperation(taskId, op, hasFileWriteAccess);
  if (!paths) return;
  const bool overwrite = op.Overwrite == kOverwriteStrategy;
  // A move changes both ends, so both are locked and marked, unlike a copy, which locks its target
  // alone.
  auto held = LockPaths({paths->src, paths->dst});
  PathsInWork inWork({paths->src, paths->dst});
  Status moved;
  try {
    int64_t photoId = op.PhotoId;
    // Operations that come from folder names carry no photo id. The record has to be looked up by
    // path first, since it decides between the move that updates a record and the plain one.
    if (!op.IsDir && photoId == 0) {
      if (auto photo = dao::SelectPhotoByPath(paths->src)) photoId = photo->Id;
    }
    if (op.IsDir) {
      // The operations for the items ran earlier. Folders that still hold something, such as a
      // file whose move failed, stay in place.
      moved = MoveEmptyDir(op.NasUid, paths->real, paths->dst);
    } else if (photoId != 0) {
      moved = MoveFileAndUpdatePhoto(ctx, op.NasUid, photoId, paths->real, paths->dst, overwrite);
      // The id is captured by value because the job may run after this handler has returned.
      MessagePool().Submit([photoId] { sendPhotoUpdatedMsgByPhotoId(photoId, events::kSourceFileManagerMove); });
    } else {
      moved = MoveOnlyFile(ctx, op.NasUid, paths->real, paths->dst, overwrite);
    }
  } catch (const Error& e) {
    moved = Fail(e);
  }
  if (!moved) {
    hublog::Errorf("handleEvent move failed, err: %v", moved.error());
    (void)handleError(taskId, paths->src, moved.error());
  }
}

// ---- Cancel, delete, list ----

Status FileTaskService::CancelTask(int64_t userId, uint32_t nasUid, int64_t taskId) const {
  (void)nasUid;
  auto row = dao::fileTask.GetFileTaskById(taskId);
  if (!row) {
    hublog::Errorf("CancelTask get record failed,taskId:%d err: %v", taskId, row.error());
    return Fail(row.error());
  }
  // Ownership is settled before the stop signal, so a user cannot stop another user's task by its
  // id.
  if (row->UserId != userId) return Fail(bizerror::ErrNotExistOrNoPermission);
  // Signals the worker before the row is written. Without a live instance, as after a process
  // restart, only the row changes.
  if (auto task = LiveTask(taskId)) task->Cancel();
  if (auto st = dao::fileTask.CancelTask(userId, taskId); !st) {
    hublog::Errorf("CancelTask cancel record failed,taskId:%d err: %v", taskId, st.error());
    return st;
  }
  return {};
}

Status FileTaskService::DeleteTasks(int64_t userId, uint32_t nasUid, std::span<const int64_t> taskIds) const {
  (void)nasUid;
  auto rows = dao::fileTask.ListFileTaskByIds(taskIds);
  if (!rows) {
    hublog::Errorf("DeleteTask ListFileTaskByIds failed, err: %v", rows.error());
    return Fail(rows.error());
  }
  for (const auto& row : *rows) {
    if (row.UserId != userId) return Fail(bizerror::ErrNotExistOrNoPermission);
    if (auto task = LiveTask(row.Id)) task->Cancel();
    DropLiveTask(row.Id);
    // The error items go before the row: if either delete fails, the row is still there and the
    // call can be repeated. Items a running operation adds later are removed by the worker when it
    // finds the row gone.
    if (auto st = dao::fileTask.DeleteErrorItemByTaskId(row.Id); !st) {
      hublog::Errorf("DeleteTask DeleteErrorItemByTaskId failed,taskId:%d err: %v", row.Id, st.error());
      return st;
    }
    if (auto st = dao::fileTask.DeleteFileTask(userId, row.Id); !st) {
      hublog::Errorf("DeleteTask DeleteTask failed,taskId:%d err: %v", row.Id, st.error());
      return st;
    }
  }
  return {};
}

Result<std::vector<vo::FileTask>> FileTaskService::GetTaskList(int64_t userId) const {
  auto rows = dao::fileTask.GetFileTaskList(userId);
  if (!rows) {
    hublog::Errorf("GetTaskList GetFileTaskList, err: %v", rows.error());
    return Fail(rows.error());
  }
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) ids.push_back(row.Id);
  // One query for the error items of all listed tasks instead of one for each row.
  auto items = dao::fileTask.ListErrorItemMapByTaskIds(ids);
  if (!items) {
    hublog::Errorf("GetTaskList CountErrorItem, err: %v", items.error());
    return Fail(items.error());
  }
  std::vector<vo::FileTask> views;
  std::vector<int64_t> finished;
  for (const auto& row : *rows) {
    auto view = converter::FileTaskConverter::ConvertToVO(&row);
    if (!view) continue;
    if (auto found = items->find(row.Id); found != items->end()) {
      std::vector<vo::FileTaskErrItem> errs;
      for (const auto& item : found->second) errs.push_back({item.FilePath, item.ErrCode, item.ErrMsg});
      view->ErrItems = std::move(errs);
    }
    // The live counter is fresher than the row, so it is shown and stored. The test for completion
    // uses the row as read before this update: with 3 files and a stored 2, a live 3 is written
    // now and the task is dropped by the next listing, which reads 3.
    if (auto task = LiveTask(row.Id)) {
      view->DoneCount = task->DoneCount->load();
      if (auto st = dao::fileTask.UpdateDoneCount(row.Id, view->DoneCount); !st) {
        hublog::Errorf("GetTaskList UpdateDoneCount, err: %v", st.error());
      } else if (row.DoneCount >= row.FileCount) {
        finished.push_back(row.Id);
      }
    }
    views.push_back(std::move(*view));
  }
  for (int64_t id : finished) DropLiveTask(id);
  return views;
}

// ---- Process start and end ----

void FileTaskService::CancelAllFileTask() const {
  // Runs in a thread of its own, so the caller does not wait for the database writes.
  std::thread([] {
    std::vector<std::pair<int64_t, std::shared_ptr<TaskInstance>>> live;
    {
      std::lock_guard lk(registryMu);
      // Copies the entries so that cancelling and the database writes happen without registryMu,
      // which other calls need meanwhile.
      live.assign(registry.begin(), registry.end());
    }
    for (const auto& [id, task] : live) {
      hublog::Infof("CancelAllFileTask %v", id);
      task->Cancel();
      // Stores the progress reached so far, since the live counter is lost when the process ends.
      if (auto st = dao::fileTask.UpdateDoneCount(id, task->DoneCount->load()); !st) {
        hublog::Errorf("CancelAllFileTask UpdateDoneCount taskId:%d err: %v", id, st.error());
      }
    }
  }).detach();
}

void FileTaskService::CleanUpFileTask() const {
  // A new library has no task table before its schema scripts: no task left.
  if (auto st = dao::fileTask.CancelAllUndoneTask(); !st && !hubdb::IsMissingTable(st.error())) {
    hublog::Errorf("CleanUpFileTask CancelAllUndoneTask failed, err: %v", st.error());
  }
}

bool FileTaskService::IsSelfRunningTask(const std::string& path) const {
  std::lock_guard lk(pathsMu);
  // Matches the exact path an operation named as source or target; a path inside a folder that is
  // in work does not match.
  if (!pathsInWork.contains(path)) return false;
  hublog::Debugf("IsSelfRunningTask is running, filePath: %v", path);
  return true;
}

void FileTaskService::WaitWorkersForTest() const {
  std::unique_lock lk(workersMu);
  // The predicate is tested under the mutex before waiting, so a worker that ended earlier is not
  // missed.
  workersIdle.wait(lk, [] { return workersRunning == 0; });
}

bool FileTaskService::IsLiveForTest(int64_t taskId) const { return LiveTask(taskId) != nullptr; }

}  // namespace service
