#pragma once
// Error values shared by several media packages; test with err.Is(...).

#include "hubmodel/error.h"

namespace common {

// Business error 405 "not supported yet" (bizerror::ErrNotSupportedYet): a
// thumbnail maker or a file edit cannot handle this file. Every such maker
// answers this one value, so that callers tell "no thumbnail possible" from a
// failure by identity (err.Is(ErrNotSupportedYet())); an error made afresh
// from the business error is a different value. Made on first use, so it is
// safe from static initialisers too.
const hubmodel::Error& ErrNotSupportedYet();

}  // namespace common
