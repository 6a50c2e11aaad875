/*
 * Passes the caller's user id to FixService and turns the returned status into an error answer or
 * a fixed success text.
 */
#include "core/web/controller/fix_controller.h"

#include "core/service/fix_service.h"
#include "core/web/controller/controller.h"

namespace controller {

void fixController::FixPhotoType(hubweb::Context& ctx) {
  if (auto st = service::FixService::Instance().FixAllUserPhotoTypeByUserId(GetUserId(ctx)); !st) {
    FailWithErr(ctx, st.error());
    return;
  }
  Success(ctx, "更新照片类型请求成功");
}

}  // namespace controller
