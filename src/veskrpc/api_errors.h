#pragma once
// Sentinel errors of the typed operations; test with err.Is(ErrUserNotExists).

#include "hubmodel/error.h"

namespace veskrpc {

// The user service does not know the asked user (error number 0x20001).
extern const hubmodel::Error ErrUserNotExists;
// The main service does not know the login token, or it has expired.
extern const hubmodel::Error ErrTokenUnknown;
// The image service cannot read the file (error number 10001).
extern const hubmodel::Error ErrorNotSupported;

}  // namespace veskrpc
