#include "core/web/access_token.h"

#include <cstdint>
#include <string>

#include "core/service/user_service.h"
#include "core/web/inactivity_monitor.h"
#include "veskrpc/token_query_resp.h"

namespace web {

void checkAccessToken(hubweb::Context& ctx) {
  std::string token(ctx.Header("accessToken"));
  if (token.empty()) token = ctx.Cookie("qelo-token").value_or("");
  if (token.empty()) {
    ctx.AbortWithStatus(401);
    return;
  }
  auto user = service::userService.RegisterIfAbsentByNasToken(token);
  if (!user || user->UserId <= 0) {
    ctx.AbortWithStatus(401);
    return;
  }
  updateLastRequestTime();
  ctx.Set("userId", int64_t{user->UserId});
  ctx.Set("nasUserInfo", *user->NasUser);
  ctx.Next();
}

void adminOnly(hubweb::Context& ctx) {
  const auto* nasUser = ctx.GetAs<veskrpc::TokenQueryResp>("nasUserInfo");
  if (!nasUser || nasUser->IsAdmin == 0) {
    ctx.AbortWithStatus(401);
    return;
  }
  ctx.Next();
}

}  // namespace web
