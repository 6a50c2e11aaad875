#pragma once
// Handlers of the library-folder routes under "/p/api/v1/photo/folder/",
// after the access-token and signature checks; the user is the request's.
// Every answer is the envelope. The add, remove, scan and new bodies bind by
// content type, strictly: one that does not bind answers HTTP 400 with 4001
// "illegalParameters:" and the binding error's text.
//
// Safe from any number of request threads.

#include "hubweb/context.h"

namespace controller {

struct FolderController {
  // GET "list": request values orderBy (an integer, else 0) and desc (a
  // boolean, else false). {"list": [folder views]}.
  static void GetFolderList(hubweb::Context& ctx);
  // POST "add": body {folder_path, is_default, device_id}. A path that is
  // empty or not on a volume answers 4001 "illegalParameters"; with a
  // device_id the folder becomes that device's backup folder. Success:
  // {"folderId", "mergedFolder", "mergedFolderList"} (null when nothing was
  // merged); a service error is answered as it is.
  static void AddFolder(hubweb::Context& ctx);
  // POST "remove": body {folder_id}; 0 answers 4001 "illegalParameters", any
  // failure 4000 "something wrong". Success: null.
  static void RemoveFolder(hubweb::Context& ctx);
  // POST "scan": body {folder_id}; 0 answers 4001 "illegalParameters", a
  // service error as it is. Success: null.
  static void ScanUserFolder(hubweb::Context& ctx);
  // POST "scan/all": starts every folder's scan in the background. null.
  static void ScanAllUserFolder(hubweb::Context& ctx);
  // GET "view": {"myFile", "otherShared", "removables"}.
  static void GetFolderListView(hubweb::Context& ctx);
  // POST "new": body {path, folderName}, bound strictly by content type.
  // Makes the folder; success: "创建成功", a service error as it is.
  static void NewFolder(hubweb::Context& ctx);
  // GET "defaultInit": {"defaultBackupPath": the proposed default folder},
  // "" when the volume list cannot be read (still a success).
  static void DefaultInit(hubweb::Context& ctx);
  // POST "reconnect": body {oldDir, newDir, force} read as JSON whatever the
  // content type; one that does not bind answers 400 "params error" (HTTP
  // 200). The folder moves to newDir once the checks pass, without the
  // similarity test when `force`. Success: null; a service error as it is.
  static void Reconnect(hubweb::Context& ctx);
};

}  // namespace controller
