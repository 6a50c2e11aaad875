#pragma once
// Handler of GET "/test_tool/reload_file_monitor". Safe from any number of
// request threads (reloads are serialised by the listener).

#include "hubweb/context.h"

namespace controller {

struct TestToolController {
  // Brings the file monitor's watch list in line with the library folders
  // (FileEventListener::Reload) and answers null data.
  static void ReloadFileMonitor(hubweb::Context& ctx);
};

}  // namespace controller
