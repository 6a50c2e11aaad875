#pragma once
// GET "/p/api/v1/user/info": the requesting user's local id and platform name.

#include "hubweb/context.h"

namespace controller {

struct UserController {
  // After the access-token check: {id, name (when known), photoCount null,
  // videoCount null, isAdmin, nasUid}; an unknown local user answers 404
  // "not found".
  static void GetInfo(hubweb::Context& ctx);
};

}  // namespace controller
