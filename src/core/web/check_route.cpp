/*
 * Answers browsers' cross-origin preflight requests and a health probe. InitCheckRoute installs
 * Cors as middleware before it registers the health route, and Cors hands every request other than
 * OPTIONS on through ctx.Next().
 */
#include "core/web/check_route.h"

#include <unistd.h>

#include <string>

namespace web {
namespace {

const std::string kPid = std::to_string(::getpid());

}  // namespace

void Cors(hubweb::Context& ctx) {
  ctx.SetHeader("Access-Control-Allow-Origin", "*");
  ctx.SetHeader("Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token, Authorization");
  ctx.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
  ctx.SetHeader("Access-Control-Expose-Headers",
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
  ctx.SetHeader("Access-Control-Allow-Credentials", "true");
  if (ctx.Method() == "OPTIONS") {
    // The headers are set before this branch, so the preflight answer carries them too.
    ctx.AbortWithStatus(204);
    return;
  }
  ctx.Next();
}

void Health(hubweb::Context& ctx) { ctx.String(200, kPid); }

void InitCheckRoute(hubweb::Engine& engine) {
  engine.Use(Cors);
  engine.GET("/p/api/v1/health", Health);
}

}  // namespace web
