#pragma once
// POST "/p/api/v1/fixer/photoType": the re-check of the caller's photo
// types, after the access-token and signature checks.

#include "hubweb/context.h"

namespace controller {

struct fixController {
  // No parameters. Starts FixAllUserPhotoTypeByUserId for the caller and
  // answers the data text "更新照片类型请求成功"; 4028 "task is running" while
  // the caller's re-check runs (FailWithErr).
  static void FixPhotoType(hubweb::Context& ctx);
};

}  // namespace controller
