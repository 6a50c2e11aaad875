#pragma once
// The answer to requests that match no route.

#include <string>
#include <string_view>

#include "hubweb/context.h"
#include "hubweb/engine.h"

namespace web {

// Whether a path belongs to the API ("/p/api/...").
bool IsApiPath(std::string_view path);

// No-route handler: an API path is answered 501 with
// {"message": "The route you are looking for is not found."}; any other path
// is left to the handlers after it (the engine answers 404 when none writes).
void NoRouteApi(hubweb::Context& ctx);

// Sets the no-route handlers of an engine that serves a single-page web
// client: NoRouteApi, then for every other path the header Cache-Control
// `cacheControl` and the file `index` (its page, so client-side routes load
// the client).
void SetPageFallback(hubweb::Engine& engine, std::string index, std::string cacheControl);

}  // namespace web
