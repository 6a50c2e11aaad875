#pragma once
// The values middleware hands on to handlers through the request context,
// one typed setter and getter per value. The context keys stay inside
// request_keys.cpp, so a value is always stored and read with one type.
//
// Each function uses only the given request's context (see hubweb::Context
// for its threading). A setter replaces an earlier value; a getter gives
// none when the value was never set on this request.

#include <cstdint>
#include <optional>
#include <string>

#include "hubweb/context.h"
#include "veskrpc/token_query_resp.h"

namespace web {

// The local user id of the caller (or of a share link's owner).
void SetUserId(hubweb::Context& ctx, int64_t id);
std::optional<int64_t> UserId(const hubweb::Context& ctx);

// The platform user of the caller's token (or the share link's owner).
void SetNasUser(hubweb::Context& ctx, veskrpc::TokenQueryResp user);
std::optional<veskrpc::TokenQueryResp> NasUser(const hubweb::Context& ctx);

// The share link a share-link request came through.
void SetShareId(hubweb::Context& ctx, std::string id);
std::optional<std::string> ShareId(const hubweb::Context& ctx);

}  // namespace web
