#include "core/web/no_route.h"

#include <nlohmann/json.hpp>

namespace web {

bool IsApiPath(std::string_view path) { return path.starts_with("/p/api/"); }

void NoRouteApi(hubweb::Context& ctx) {
  if (!IsApiPath(ctx.Path())) return;
  ctx.JSON(501, nlohmann::json{{"message", "The route you are looking for is not found."}});
  ctx.Abort();
}

}  // namespace web
