#pragma once
// The check of percent-encoded client text (search keywords) before it is
// decoded. Thread-safe, no state.

#include <string_view>

namespace common {

// True when every "%" in `text` is followed by two hexadecimal digits
// (0-9, A-F, a-f); "a%2Fb" passes, "a%2", "%zz" and "100%" do not.
bool IsValidPercentEncoding(std::string_view text);

}  // namespace common
