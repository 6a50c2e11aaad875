#pragma once
// Handlers of the settings routes under "/p/api/v1/sys_config/": the list
// after the access-token check, the rest after the administrator check too.
// Every answer is the envelope; service errors go through FailWithErr.
//
// Safe from any number of request threads.

#include "hubweb/context.h"

namespace controller {

class sysConfig {
 public:
  // GET "list": {"shareLinkPurview"}.
  static void List(hubweb::Context& ctx);
  // POST "setting": JSON body {"shareLinkPurview"}; null data.
  static void Setting(hubweb::Context& ctx);
  // GET "video_decode": {"allowCpuDecoding", "allowGpuDecoding",
  // "selectedGpuSequence"}.
  static void ListVideoDecodeSetting(hubweb::Context& ctx);
  // GET "video_decode/list_gpu": {"list": [{"sequence", "model"}]}.
  static void ListVideoDecodeGPU(hubweb::Context& ctx);
  // POST "video_decode": JSON body {"selectedGpuSequence",
  // "allowCpuDecoding", "allowGpuDecoding"}; null data.
  //
  // A body of either POST that does not bind (not JSON, a key of the wrong
  // type) is logged and answered 400 "bad request" with HTTP status 200.
  static void SetVideoDecodeSetting(hubweb::Context& ctx);
};

}  // namespace controller
