/*
 * Splits unmatched requests by path: the API prefix gets a JSON 501, the rest the client page.
 */
#include "core/web/no_route.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace web {

bool IsApiPath(std::string_view path) { return path.starts_with("/p/api/"); }

void NoRouteApi(hubweb::Context& ctx) {
  if (!IsApiPath(ctx.Path())) return;
  ctx.JSON(501, nlohmann::json{{"message", "The route you are looking for is not found."}});
  // Without this the page handler behind it would run too and answer a second time.
  ctx.Abort();
}

void SetPageFallback(hubweb::Engine& engine, std::string index, std::string cacheControl) {
  engine.NoRoute(NoRouteApi, [index = std::move(index), cacheControl = std::move(cacheControl)](hubweb::Context& ctx) {
    ctx.SetHeader("Cache-Control", cacheControl);
    ctx.File(index);
  });
}

}  // namespace web
