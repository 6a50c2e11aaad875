#pragma once
// Handler of GET "/p/api/v1/app/version", after the access-token and
// signature checks. Safe from any number of request threads.

#include "hubweb/context.h"

namespace controller {

struct AppConfigController {
  // {"version": the environment variable VESK_APPVER, "" when unset}.
  static void GetVersion(hubweb::Context& ctx);
};

}  // namespace controller
