/*
 * Turns task-panel requests into calls on the TaskPanelService singleton, and the results into
 * answers. Every handler takes the user id from the request context through GetUserId, so a body
 * or query can name a task but not a user. Handlers with a body bind it first and stop when
 * binding fails, because the bind helper has already answered. Calls that yield just a status end
 * in Answer, while those that yield data write it themselves.
 */
#include "core/web/controller/task_panel_controller.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/service/task_panel_service.h"
#include "core/web/controller/controller.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubweb/binding.h"

namespace controller {
namespace {

using service::TaskPanelService;

struct TaskRef {
  std::string taskType;
  std::string taskId;
};

// The body of cancel, retry and delete; answers the failure itself.
bool BindTaskRef(hubweb::Context& ctx, TaskRef& ref) {
  // Field only ties a key to a member of ref; the members are filled when Bind runs, so read them
  // only after it succeeds.
  hubweb::Binder b(ctx);
  b.Field("taskType", ref.taskType).Required();
  b.Field("taskId", ref.taskId).Required();
  auto st = b.Bind();
  if (!st) FailWithErr(ctx, st.error());
  return static_cast<bool>(st);
}

struct ItemRef {
  int64_t id = 0;
  std::string taskId;
  std::string taskType;
};

// The body of retry one and skip one; answers the failure itself.
bool BindItemRef(hubweb::Context& ctx, ItemRef& ref) {
  hubweb::Binder b(ctx);
  // Unlike in BindTaskRef, none of these keys is marked Required.
  b.Field("id", ref.id);
  b.Field("taskId", ref.taskId);
  b.Field("taskType", ref.taskType);
  auto st = b.BindJSON();
  // The binder's own error is replaced by one fixed error here, whereas BindTaskRef passes its
  // error on.
  if (!st) FailWithErr(ctx, hubmodel::bizerror::ErrBadRequest);
  return static_cast<bool>(st);
}

// Shared ending of the calls that return no data. The early return keeps a failed request from
// getting a second, successful answer.
void Answer(hubweb::Context& ctx, const hubmodel::Status& st) {
  if (!st) {
    FailWithErr(ctx, st.error());
    return;
  }
  Success(ctx);
}

}  // namespace

void TaskPanelController::List(hubweb::Context& ctx) {
  auto tasks = TaskPanelService::Instance().ListTask(GetUserId(ctx));
  if (!tasks) {
    FailWithErr(ctx, tasks.error());
    return;
  }
  // The lambda holds tasks by reference, so it must not be kept beyond this call.
  SuccessWritten(ctx, [&](hubweb::JsonWriter& w) { vo::WriteTaskList(w, *tasks); });
}

void TaskPanelController::ClearDone(hubweb::Context& ctx) {
  Answer(ctx, TaskPanelService::Instance().ClearDone(GetUserId(ctx)));
}

void TaskPanelController::Cancel(hubweb::Context& ctx) {
  TaskRef ref;
  if (!BindTaskRef(ctx, ref)) return;
  Answer(ctx, TaskPanelService::Instance().Cancel(GetUserId(ctx), ref.taskType, ref.taskId));
}

void TaskPanelController::Retry(hubweb::Context& ctx) {
  TaskRef ref;
  if (!BindTaskRef(ctx, ref)) return;
  Answer(ctx, TaskPanelService::Instance().Retry(GetUserId(ctx), ref.taskType, ref.taskId));
}

void TaskPanelController::Delete(hubweb::Context& ctx) {
  TaskRef ref;
  if (!BindTaskRef(ctx, ref)) return;
  Answer(ctx, TaskPanelService::Instance().Delete(GetUserId(ctx), ref.taskType, ref.taskId));
}

void TaskPanelController::Detail(hubweb::Context& ctx) {
  // The query texts go to the service unchecked, so it is the service that decides what an empty
  // type or id means.
  auto view = TaskPanelService::Instance().Detail(GetUserId(ctx), ctx.Query("taskType"), ctx.Query("taskId"));
  if (!view) {
    FailWithErr(ctx, view.error());
    return;
  }
  SuccessWritten(ctx, [&](hubweb::JsonWriter& w) { vo::WriteJson(w, *view); });
}

void TaskPanelController::FailList(hubweb::Context& ctx) {
  auto list = TaskPanelService::Instance().FailList(GetUserId(ctx), ctx.Query("taskType"), ctx.Query("taskId"));
  if (!list) {
    FailWithErr(ctx, list.error());
    return;
  }
  // ordered_json keeps keys in the order they were inserted; plain nlohmann::json would sort them
  // by name.
  SuccessOrdered(ctx, nlohmann::ordered_json(*list));
}

void TaskPanelController::RetryFailOne(hubweb::Context& ctx) {
  ItemRef ref;
  if (!BindItemRef(ctx, ref)) return;
  // Type comes before id here, the reverse of the order in ItemRef. Both are strings, so swapping
  // them would still compile.
  Answer(ctx, TaskPanelService::Instance().RetryFailOne(GetUserId(ctx), ref.taskType, ref.taskId, ref.id));
}

void TaskPanelController::SkipFailOne(hubweb::Context& ctx) {
  ItemRef ref;
  if (!BindItemRef(ctx, ref)) return;
  Answer(ctx, TaskPanelService::Instance().SkipFailOne(GetUserId(ctx), ref.taskType, ref.taskId, ref.id));
}

}  // namespace controller
