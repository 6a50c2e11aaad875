#pragma once
// The login-token query of the platform's main service "com.vesk.main".

#include <string>

#include "hubmodel/error.h"
#include "veskrpc/token_query_resp.h"

namespace veskrpc {

// The platform user `token` belongs to. An unknown or expired token fails
// (the service answers uid 0xFFFFFFFF); the error text never holds the token.
hubmodel::Result<TokenQueryResp> TokenQuery(const std::string& token);

}  // namespace veskrpc
