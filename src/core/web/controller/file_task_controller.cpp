/*
 * Serves the file manager's requests by binding JSON bodies and passing them to the task, file and
 * download services together with the caller's ids. Copy and move share BindSelection and
 * AnswerTaskId; handlers without result data end in Answer. A download takes two requests:
 * GetTempDownloadId stores the selection in the process-wide Keys() and answers a key, and
 * DownloadFiles exchanges that key for the selection and streams it. The keys live in this
 * process's memory, so both requests must reach the same process.
 */
#include "core/web/controller/file_task_controller.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/model/req/file_manage.h"
#include "core/model/req/file_task.h"
#include "core/service/download_service.h"
#include "core/service/file_manage_service.h"
#include "core/service/file_task_service.h"
#include "core/web/controller/controller.h"
#include "hublog/log.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubweb/binding.h"

namespace controller {
namespace {

using service::fileManage;
using service::fileTask;
namespace bizerror = hubmodel::bizerror;

// The download keys of the process; never destroyed, as requests may still
// run at exit.
service::DownloadKeys& Keys() {
  // The first call builds the object, and the language runs this initialisation once even when
  // several requests arrive together. Only the pointer is static, so no destructor runs at exit.
  static auto* keys = new service::DownloadKeys();
  return *keys;
}

// The JSON body into the declared fields; a body that does not bind is
// answered here, under HTTP status 400.
bool BindBody(hubweb::Context& ctx, hubweb::Binder& b) {
  if (b.BindJSON()) return true;
  // Abort stops the handlers further down the chain; the false returned below is what makes the
  // calling handler stop.
  ctx.Abort();
  // The status is fixed before the envelope is written, and the content
  // type with it.
  ctx.SetHeader("Content-Type", "application/json; charset=utf-8");
  ctx.WriteHeader(400);
  Fail(ctx, bizerror::ErrBadRequest.Code, bizerror::ErrBadRequest.Message);
  return false;
}

// Fills and checks the body for both copy and move; MoveFiles can pass its own request type
// because it is accepted as a CopyFilesReq reference. On false the answer has already been sent,
// so the caller must only return.
bool BindSelection(hubweb::Context& ctx, req::CopyFilesReq& r) {
  hubweb::Binder b(ctx);
  b.Field("ids", r.Ids);
  b.Field("dirNames", r.DirNames);
  b.Field("pathFrom", r.PathFrom);
  b.Field("pathTo", r.PathTo);
  b.Field("overwrite", r.Overwrite);
  if (!BindBody(ctx, b)) return false;
  // One kind of entry is enough: no ids with one directory name passes, and only a body with both
  // lists empty is refused.
  if (r.Ids.empty() && r.DirNames.empty()) {
    FailWithErr(ctx, bizerror::ErrBadRequest);
    return false;
  }
  return true;
}

// The answer goes out as soon as the service returns the id, so it says nothing about how the task
// ends.
void AnswerTaskId(hubweb::Context& ctx, const hubmodel::Result<int64_t>& taskId) {
  if (!taskId) {
    FailWithErr(ctx, taskId.error());
    return;
  }
  nlohmann::ordered_json data;
  data["taskId"] = *taskId;
  SuccessOrdered(ctx, data);
}

void Answer(hubweb::Context& ctx, const hubmodel::Status& st) {
  if (!st) {
    FailWithErr(ctx, st.error());
    return;
  }
  Success(ctx);
}

}  // namespace

void FileTaskController::CopyFiles(hubweb::Context& ctx) {
  req::CopyFilesReq r;
  if (!BindSelection(ctx, r)) return;
  // The service gets two identities, the local user id and the platform Uid, which are different
  // numbers and must not be swapped.
  AnswerTaskId(ctx, fileTask.CopyFiles(GetUserId(ctx), GetNasUserInfo(ctx).Uid, r));
}

void FileTaskController::MoveFiles(hubweb::Context& ctx) {
  req::MoveFilesReq r;
  if (!BindSelection(ctx, r)) return;
  AnswerTaskId(ctx, fileTask.MoveFiles(GetUserId(ctx), GetNasUserInfo(ctx).Uid, r));
}

void FileTaskController::CancelTask(hubweb::Context& ctx) {
  req::CancelTaskReq r;
  hubweb::Binder b(ctx);
  b.Field("taskId", r.TaskId);
  if (!BindBody(ctx, b)) return;
  Answer(ctx, fileTask.CancelTask(GetUserId(ctx), GetNasUserInfo(ctx).Uid, r.TaskId));
}

void FileTaskController::DeleteTasks(hubweb::Context& ctx) {
  req::DeleteTasksReq r;
  hubweb::Binder b(ctx);
  b.Field("taskIds", r.TaskIds);
  if (!BindBody(ctx, b)) return;
  Answer(ctx, fileTask.DeleteTasks(GetUserId(ctx), GetNasUserInfo(ctx).Uid, r.TaskIds));
}

void FileTaskController::GetTaskList(hubweb::Context& ctx) {
  auto views = fileTask.GetTaskList(GetUserId(ctx));
  if (!views) {
    // FailWithErr logs errors that are not business errors, so such an error is logged twice,
    // while a business error is logged only here.
    hublog::Errorf("get task list error: %v", views.error());
    FailWithErr(ctx, views.error());
    return;
  }
  SuccessOrdered(ctx, nlohmann::ordered_json(*views));
}

void FileTaskController::DeleteFiles(hubweb::Context& ctx) {
  req::DeleteFilesReq r;
  hubweb::Binder b(ctx);
  b.Field("ids", r.Ids);
  b.Field("dirList", r.DirList);
  b.Field("path", r.Path);
  if (!BindBody(ctx, b)) return;
  Answer(ctx, fileManage.DeleteFiles(GetUserId(ctx), GetNasUserInfo(ctx).Uid, r));
}

void FileTaskController::RenameFile(hubweb::Context& ctx) {
  req::RenameReq r;
  hubweb::Binder b(ctx);
  // This key has a capital letter, unlike "ids" in the other bodies; it is part of the request
  // format that clients send.
  b.Field("Id", r.Id);
  b.Field("oldDirName", r.OldDirName);
  b.Field("newName", r.NewName);
  b.Field("path", r.Path);
  if (!BindBody(ctx, b)) return;
  auto newPath = fileManage.RenameFile(GetUserId(ctx), GetNasUserInfo(ctx).Uid, r);
  if (!newPath) {
    FailWithErr(ctx, newPath.error());
    return;
  }
  nlohmann::ordered_json data;
  data["newPath"] = *newPath;
  SuccessOrdered(ctx, data);
}

void FileTaskController::GetTempDownloadId(hubweb::Context& ctx) {
  req::DownloadFilesReq r;
  hubweb::Binder b(ctx);
  b.Field("ids", r.Ids);
  b.Field("dirList", r.DirList);
  b.Field("path", r.Path);
  b.Field("downType", r.DownType);
  // Binds directly instead of through BindBody so that the error's text can be logged; the answer
  // sent is the same.
  if (auto bound = b.BindJSON(); !bound) {
    hublog::Errorf("bind json error: %v", bound.error());
    FailBadBody(ctx, bizerror::ErrBadRequest.Code, bizerror::ErrBadRequest.Message);
    return;
  }
  // The key is tied to this user id, and DownloadFiles hands the id of its own caller to Take for
  // comparison.
  auto key = Keys().Issue(GetUserId(ctx), r);
  if (!key) {
    FailWithErr(ctx, key.error());
    return;
  }
  nlohmann::ordered_json data;
  data["uuid"] = *key;
  SuccessOrdered(ctx, data);
}

void FileTaskController::DownloadFiles(hubweb::Context& ctx) {
  const int64_t userId = GetUserId(ctx);
  // The key is checked before any file data is written, so a refusal can still go out as an
  // envelope.
  auto r = Keys().Take(ctx.Query("uuid"), userId);
  if (!r) {
    FailWithErr(ctx, r.error());
    return;
  }
  if (r->SingleFile) {
    // front() needs at least one id, so SingleFile may only be set for a selection whose Ids is
    // not empty.
    service::PhotoDownloadService::Instance().DownloadOne(ctx, userId, r->Req.Ids.front(), r->Req.DownType);
    return;
  }
  // On success the service has written the response itself and nothing may be added; only a failed
  // status is answered here.
  if (auto st = fileManage.DownloadFiles(ctx, r->Req); !st) FailWithErr(ctx, st.error());
}

}  // namespace controller
