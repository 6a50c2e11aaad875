#pragma once
// Handlers of the search routes under "/p/api/v1/search/", after the
// access-token check; the user is the request's. Every answer is the
// envelope.
//
// Safe from any number of request threads.

#include "hubweb/context.h"

namespace controller {

struct searchController {
  // GET "index": starts a rebuild of the user's index. Data "更新索引请求成功";
  // a rebuild already running answers 4016, any other failure goes through
  // FailWithErr.
  static void UpdatePhotoIndex(hubweb::Context& ctx);
  // GET "index/status": 4016 while the user's rebuild runs, else (the state
  // is cleared) data "更新索引成功".
  static void GetPhotoIndexStatus(hubweb::Context& ctx);
  // GET "debug": query user_photo_id (decimal; otherwise 400 "参数异常") and
  // update. The stored fields of the document in the user's index, or null.
  // With update exactly "1" (and not both ids 0) the user photo is re-indexed
  // through a photo change message.
  static void DebugPhotoIndex(hubweb::Context& ctx);
};

}  // namespace controller
