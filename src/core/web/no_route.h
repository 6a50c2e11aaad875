#pragma once
// The answer to requests that match no route.

#include <string_view>

#include "hubweb/context.h"

namespace web {

// Whether a path belongs to the API ("/p/api/...").
bool IsApiPath(std::string_view path);

// No-route handler: an API path is answered 501 with
// {"message": "The route you are looking for is not found."}; any other path
// is left to the handlers after it (the engine answers 404 when none writes).
void NoRouteApi(hubweb::Context& ctx);

}  // namespace web
