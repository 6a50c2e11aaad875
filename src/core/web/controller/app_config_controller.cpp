/*
 * Reads the version from the environment on each request and answers it, mapping getenv's null for
 * an unset variable to an empty text.
 */
#include "core/web/controller/app_config_controller.h"

#include <cstdlib>

#include "core/model/vo/sys_config.h"
#include "core/web/controller/controller.h"

namespace controller {

void AppConfigController::GetVersion(hubweb::Context& ctx) {
  const char* version = std::getenv("VESK_APPVER");
  SuccessOrdered(ctx, vo::AppVersion{version ? version : ""});
}

}  // namespace controller
