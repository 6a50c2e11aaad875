#pragma once
// Handlers of the file manager's routes under "/p/api/v1/file/", after the
// access-token check (and, but for the two download routes, the signature
// check); the user is the request's. Bodies are bound as JSON, strictly: one
// that does not bind answers HTTP status 400 with {"code": 400, "msg":
// "bad request", "data": null}. Service errors go through FailWithErr.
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
  // POST "delete": body {ids, dirList, path}. Success: null.
  static void DeleteFiles(hubweb::Context& ctx);
  // POST "rename": body {Id, oldDirName, newName, path}. Success:
  // {"newPath": the new path}.
  static void RenameFile(hubweb::Context& ctx);
  // POST "download": body {ids, dirList, path, downType}; a body that does
  // not bind is also logged ("bind json error: %v"). Success: {"uuid": a
  // one-use download key of the requester}, valid for 300 s.
  static void GetTempDownloadId(hubweb::Context& ctx);
  // GET "download?uuid=key": the key's download itself (no envelope): one
  // id gives that file, anything else the selection's ZIP; nothing to send
  // is HTTP 404 without a body. A missing, spent, expired or dropped key answers 400
  // "bad request", another user's key 403 "forbidden" (the key stays).
  static void DownloadFiles(hubweb::Context& ctx);
};

}  // namespace controller
