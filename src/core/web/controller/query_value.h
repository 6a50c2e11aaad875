#pragma once
// Query values read the lenient way of the browsing routes: a number that
// does not parse reads 0, a boolean is true only for the spellings below.
// No state, thread-safe.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace controller {

// The whole text as a decimal integer of type Int (an optional sign); none
// for anything else, out-of-range values included.
template <std::integral Int>
std::optional<Int> ParseInt(std::string_view text) {
  Int value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [stop, ec] = std::from_chars(begin, end, value);
  if (begin == end || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// ParseInt, with 0 for what does not parse.
template <std::integral Int>
Int ParseIntOrZero(std::string_view text) {
  return ParseInt<Int>(text).value_or(0);
}

// True for "1", "t", "T", "true", "TRUE" and "True"; false for anything else.
inline bool ParseBoolOrFalse(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True";
}

}  // namespace controller
