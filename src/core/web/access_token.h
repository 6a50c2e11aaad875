#pragma once
// The access-token check of the public engine and the administrator guard.
// Each middleware uses only its own request's context; both are safe from
// any number of request threads.

#include "hubweb/context.h"

namespace web {

// Takes the login token from the header "accessToken" (else the first
// "qelo-token" cookie), ties it to a platform user and a local user (made on
// first sight), stores "userId" (int64_t) and "nasUserInfo"
// (veskrpc::TokenQueryResp) in the context and runs the rest of the chain.
// No token, a failing token query, or a token of no user: 401, no body.
void checkAccessToken(hubweb::Context& ctx);

// After checkAccessToken: a platform user who is not an administrator (or
// none at all) gets 401 with no body.
void adminOnly(hubweb::Context& ctx);

}  // namespace web
