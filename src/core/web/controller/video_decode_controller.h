#pragma once
// Handlers of the video-decode routes.

#include "hubweb/context.h"

namespace controller {

class videoDecode {
 public:
  // GET "/p/api/v1/video/decode/stream/*path": the request and its answer
  // pass through the media-service proxy (forward::MediaServiceProxy). Before
  // that proxy exists, answers ErrSystemBusy through FailWithErr.
  // Safe from any number of request threads.
  static void ProxyStream(hubweb::Context& ctx);
};

}  // namespace controller
