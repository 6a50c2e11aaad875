#pragma once
// HTTP status codes and their standard reason phrases.

#include <string_view>

namespace hubweb {

// The standard reason phrase of `code` ("Not Found" for 404); empty for a
// code that is not a known HTTP status. Thread-safe.
std::string_view StatusText(int code);

}  // namespace hubweb
