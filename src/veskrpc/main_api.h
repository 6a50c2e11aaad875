#pragma once
// The login-token query of the platform's main service "com.vesk.main".

#include <string>

#include "hubmodel/error.h"
#include "veskrpc/token_query_resp.h"

namespace veskrpc {

// The platform user `token` belongs to. An unknown or expired token fails
// with an error that Is(ErrTokenUnknown) (the service answers uid
// 0xFFFFFFFF); any other failure is the platform's (the bus, the service, a
// garbled reply). The error text never holds the token.
hubmodel::Result<TokenQueryResp> TokenQuery(const std::string& token);

}  // namespace veskrpc
