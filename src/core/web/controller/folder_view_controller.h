#pragma once
// Handlers of the folder-view routes under "/p/api/v1/folder_view/", after
// the access-token and signature checks; the user and platform uid are the
// request's. Every answer is the envelope, with HTTP status 200 except where
// a strictly bound body does not decode (HTTP 400 with 400 "bad request",
// the binding error logged "bind json error: %v"). Service errors go
// through FailWithErr.
//
// Safe from any number of request threads; the handlers hold no state.

#include "hubweb/context.h"

namespace controller {

struct FolderViewController {
  // GET "getFileList": query folderPath, orderBy (integer), desc (boolean),
  // limit (0 or below reads 100), offset. {"list": [folder-view photos],
  // "total": all the user's photos in the folder}.
  static void ListFile(hubweb::Context& ctx);
  // GET "getFolderList": query folderPath, desc. {"list": [{name, path}],
  // "total"}; 4023 outside the user's library folders or when the listing
  // fails.
  static void ListFolder(hubweb::Context& ctx);
  // GET "cover": query currentPath and dirNames, a JSON array of texts; an
  // empty or malformed dirNames answers 400 "bad request" (HTTP 200).
  // {"list": [one cover per name]}.
  static void ListFolderCoverGet(hubweb::Context& ctx);
  // POST "cover": body {currentPath, dirNames}, bound strictly as JSON.
  // Answers as ListFolderCoverGet.
  static void ListFolderCoverPost(hubweb::Context& ctx);
  // POST "cover/setting": body {folderPath, ids}, bound strictly as JSON;
  // more than 4 ids answer 400 "bad request" (HTTP 200). Success: {}.
  static void SetFolderCover(hubweb::Context& ctx);
  // GET "checkFolderAccess": query folderPath. {"hasWriteAccess": whether
  // the platform uid may write it}; a failed access query reads false.
  static void CheckFolderAccess(hubweb::Context& ctx);
};

}  // namespace controller
