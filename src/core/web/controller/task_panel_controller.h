#pragma once
// Handlers of the task-panel routes under "/p/api/v1/task-panel/", after
// the access-token and signature checks; the user is the request's. Every
// answer is the envelope; service errors go through FailWithErr.
//
// Safe from any number of request threads.

#include "hubweb/context.h"

namespace controller {

struct TaskPanelController {
  // GET "list": {"list": [task views]} ([] when none).
  static void List(hubweb::Context& ctx);
  // POST "clear-done": null.
  static void ClearDone(hubweb::Context& ctx);
  // POST "cancel", "retry", "delete": body {taskType, taskId}, both required
  // texts, bound by content type; a body that does not bind is logged with
  // the request URI and answered 1001. Success: null. Cancel answers only
  // once the job has stopped.
  static void Cancel(hubweb::Context& ctx);
  static void Retry(hubweb::Context& ctx);
  static void Delete(hubweb::Context& ctx);
  // GET "detail" and "fail": query taskType and taskId (missing ones are
  // empty texts). The task view, or {"list": [failed items]}.
  static void Detail(hubweb::Context& ctx);
  static void FailList(hubweb::Context& ctx);
  // POST "retry-one", "skip-one": JSON body {id, taskId, taskType}; a body
  // that does not bind answers 400 "bad request". Success: null.
  static void RetryFailOne(hubweb::Context& ctx);
  static void SkipFailOne(hubweb::Context& ctx);
};

}  // namespace controller
