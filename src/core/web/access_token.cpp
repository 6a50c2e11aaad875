/*
 * Admits requests by access token. The token is resolved to a user, who is stored in the request
 * context before the next handler runs. adminOnly reads the NAS user from that context, so it
 * belongs after the token check.
 */
#include "core/web/access_token.h"

#include <string>

#include "core/service/user_service.h"
#include "core/web/inactivity_monitor.h"
#include "core/web/request_keys.h"

namespace web {
namespace {

void CheckAccessToken(service::UserService& users, hubweb::Context& ctx) {
  std::string token(ctx.Header("accessToken"));
  // The cookie is consulted when the header is absent or empty.
  if (token.empty()) token = ctx.Cookie("qelo-token").value_or("");
  if (token.empty()) {
    ctx.AbortWithStatus(401);
    return;
  }
  auto user = users.RegisterIfAbsentByNasToken(token);
  if (!user || user->UserId <= 0) {
    ctx.AbortWithStatus(401);
    return;
  }
  updateLastRequestTime();
  SetUserId(ctx, user->UserId);
  SetNasUser(ctx, *user->NasUser);
  ctx.Next();
}

}  // namespace

hubweb::Handler MakeCheckAccessToken(service::UserService& users) {
  // Captures by reference, so `users` must outlive the handler.
  return [&users](hubweb::Context& ctx) { CheckAccessToken(users, ctx); };
}

void checkAccessToken(hubweb::Context& ctx) { CheckAccessToken(service::UserService::Instance(), ctx); }

void adminOnly(hubweb::Context& ctx) {
  auto nasUser = NasUser(ctx);
  if (!nasUser || nasUser->IsAdmin == 0) {
    ctx.AbortWithStatus(401);
    return;
  }
  ctx.Next();
}

}  // namespace web
