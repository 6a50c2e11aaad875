#pragma once
// Percent-decoding and query-string parsing shared by the request context,
// request binding and the signature check.
//
// All functions are pure and safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hubweb {

// Ordered key/value pairs of a query string or form body; keys may repeat.
using Values = std::vector<std::pair<std::string, std::string>>;

// Decodes the percent escapes of a URL path ("+" stays "+"). Returns nullopt
// when an escape is malformed ("%zz", a "%" near the end).
std::optional<std::string> PathUnescape(std::string_view text);

// Percent-escapes what a path cannot carry as it is: every byte but letters,
// digits, "/" and -._~!$&'()*+,;=:@ ("%" and "?" included), so that
// PathUnescape gives `path` back.
std::string PathEscape(std::string_view path);

// Decodes a query component: percent escapes, and "+" as a space. Returns
// nullopt when an escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view text);

// Parses "a=1&b=2&a=3" into decoded pairs in their order. Empty pairs are
// skipped, a key without "=" has the value "", and a pair with a malformed
// escape is left out.
Values ParseQuery(std::string_view raw);

// The first value of `key`; null when the key is absent. The pointer lives as
// long as `values` is unchanged.
const std::string* FirstValue(const Values& values, std::string_view key);

// Whether a "/"-separated path has a segment that is exactly "..".
bool HasDotDotSegment(std::string_view path);

// Whether a "/"-separated path has a segment that is exactly "." or "..".
bool HasDotSegment(std::string_view path);

}  // namespace hubweb
