#pragma once
// Stateless helpers shared by many features. Thread-safe.

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "hubmodel/error.h"

namespace common {

// Turns a failure caught by a catch-all handler into an error:
//   catch (...) { if (auto err = ErrFromRecover(std::current_exception())) ... }
// None (a null pointer) gives std::nullopt and logs nothing. A thrown text
// (std::string, std::string_view, const char*) becomes an error with that
// text; a hubmodel::Error stays itself; a BizError or std::exception becomes
// an error with its text; anything else gives "unknown panic". Every error is
// logged at error level with up to 2048 bytes of the calling thread's stack.
std::optional<hubmodel::Error> ErrFromRecover(std::exception_ptr caught);

// The value's JSON text, for log lines. Bytes that are not UTF-8 become
// U+FFFD, so a file name in another encoding does not cost the whole value;
// "" when the value cannot be encoded at all.
std::string ToJson(const nlohmann::json& value);

// `text` when it already ends with `suffix`, else text + suffix.
std::string EnsureSuffix(std::string_view text, std::string_view suffix);

}  // namespace common
