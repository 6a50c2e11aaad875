#pragma once
// The benchmarks' stand-in for the login-token check: no platform to ask,
// the same work on the context (a header read, the two values handlers use).

#include "hubweb/context.h"
#include "veskrpc/token_query_resp.h"

namespace bench {

inline void StandInTokenCheck(hubweb::Context& ctx) {
  if (ctx.Header("accessToken").empty()) {
    ctx.AbortWithStatus(401);
    return;
  }
  ctx.Set("userId", int64_t{1000});
  ctx.Set("nasUserInfo", veskrpc::TokenQueryResp{1000, "alice", 1});
  ctx.Next();
}

}  // namespace bench
