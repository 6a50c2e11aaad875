#pragma once
// Handlers of the file manager's task routes under "/p/api/v1/file/", after
// the access-token and signature checks; the user is the request's. Bodies
// are bound as JSON, strictly: one that does not bind answers HTTP status
// 400 with {"code": 400, "msg": "bad request", "data": null}. Service errors
// go through FailWithErr.
//
// Safe from any number of request threads.

#include "hubweb/context.h"

namespace controller {

struct FileTaskController {
  // POST "copy", "move": body {ids, dirNames, pathFrom, pathTo, overwrite}.
  // Neither ids nor dirNames: 400 "bad request" (HTTP 200). Success:
  // {"taskId": id}; the task runs in the background.
  static void CopyFiles(hubweb::Context& ctx);
  static void MoveFiles(hubweb::Context& ctx);
  // POST "task/cancel": body {taskId}. Success: null.
  static void CancelTask(hubweb::Context& ctx);
  // POST "task/delete": body {taskIds}. Success: null.
  static void DeleteTasks(hubweb::Context& ctx);
  // GET "task/list": the user's file-task views, [] when none.
  static void GetTaskList(hubweb::Context& ctx);
};

}  // namespace controller
