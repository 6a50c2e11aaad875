/*
 * Runs the listener's reload within the request and answers success once that call returns.
 */
#include "core/web/controller/test_tool_controller.h"

#include "core/service/file_event_listener.h"
#include "core/web/controller/controller.h"

namespace controller {

void TestToolController::ReloadFileMonitor(hubweb::Context& ctx) {
  service::FileEventListener::Instance().Reload();
  Success(ctx);
}

}  // namespace controller
