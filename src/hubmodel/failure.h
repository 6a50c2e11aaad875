#pragma once
// What a caught failure (a thrown value) says, for the catch-all handlers of
// start-up, background work and recovery.

#include <exception>
#include <string>

#include "hubmodel/error.h"

namespace hubmodel {

struct Failure {
  enum class Kind {
    Error,  // a hubmodel::Error, a BizError or a std::exception
    Text,   // a thrown std::string, std::string_view or const char*
    Other,  // any other value
  };
  Kind kind = Kind::Other;
  // The error for Kind::Error (a BizError stays one), the text's error for
  // Kind::Text, and "unknown panic" for Kind::Other.
  Error error{"unknown panic"};
};

// Describes `caught`, which must not be null.
Failure DescribeFailure(const std::exception_ptr& caught);

}  // namespace hubmodel
