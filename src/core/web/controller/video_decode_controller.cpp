/*
 * Hands the request to the shared media-service proxy, holding its pointer locally so that a
 * replacement meanwhile cannot destroy it mid-request.
 */
#include "core/web/controller/video_decode_controller.h"

#include "core/web/controller/controller.h"
#include "core/web/forward/forwarders.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubmodel/error.h"

namespace controller {

void videoDecode::ProxyStream(hubweb::Context& ctx) {
  auto proxy = forward::MediaServiceProxy();
  if (!proxy) {
    FailWithErr(ctx, hubmodel::Error(hubmodel::bizerror::ErrSystemBusy));
    return;
  }
  proxy->Serve(ctx);
}

}  // namespace controller
