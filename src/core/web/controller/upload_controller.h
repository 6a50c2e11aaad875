#pragma once
// Handlers of the three upload notices, after the access-token and
// signature checks; the user and platform uid are the request's. Every
// answer is the envelope; service errors go through FailWithErr.
//
// Safe from any number of request threads; the handlers hold no state.

#include "hubweb/context.h"

namespace controller {

struct UploadController {
  // POST "/p/api/v1/photo/upload/notice": the upload notice as JSON. A body
  // that does not bind is logged "upload notice bind error: %v" and answers
  // 400 "invalid params", an empty "files" 400 "files can not be empty"
  // (both HTTP 200). Success: the BatchUploadResult.
  static void UploadNotice(hubweb::Context& ctx);
  // POST "/p/api/v1/folder_view/upload/notice": {file_list, folder_path,
  // album_id, album_name} bound strictly as JSON (a body that does not
  // decode: logged "bind json error: %v", HTTP 400 with 400 "bad request").
  // A service error is logged "upload2folder error: %v". Success: {"list":
  // [item results], "albumRes": the album result or null}.
  static void FolderUploadNotice(hubweb::Context& ctx);
  // POST "/p/api/v1/folder_view/upload/device_notice": {file_list,
  // folder_path, device_album_names, rename_strategy}, bound and answered as
  // FolderUploadNotice; success {"list": [item results]}.
  static void DeviceUploadNotice(hubweb::Context& ctx);
};

}  // namespace controller
