/*
 * Answers with the service's record of the user, completed from the platform user attached to the
 * request.
 */
#include "core/web/controller/user_controller.h"

#include "core/service/user_service.h"
#include "core/web/controller/controller.h"

namespace controller {

void UserController::GetInfo(hubweb::Context& ctx) {
  auto info = service::UserService::Instance().GetInfo(GetUserId(ctx));
  if (!info) {
    FailWithErr(ctx, info.error());
    return;
  }
  auto nasUser = GetNasUserInfo(ctx);
  // Both fields overwrite whatever the service returned; any nonzero IsAdmin counts as true.
  info->IsAdmin = nasUser.IsAdmin != 0;
  info->NasUid = nasUser.Uid;
  Success(ctx, *info);
}

}  // namespace controller
