#pragma once
// Integer reading with automatic base detection, for numbers that arrive as
// text from clients (request signatures, path parameters):
//   "0x"/"0X" hexadecimal, "0o"/"0O" or a leading "0" octal, "0b"/"0B"
//   binary, else decimal; an optional "+" or "-" before all of it;
//   "_" only between digits or right after a base prefix ("1_000",
//   "0x_1F"), never first, last or doubled.
// Nothing else is allowed: no spaces, no other characters.
//
// All functions are pure and safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace hubutils::strconv {

// The whole of `text` as a 64-bit integer. nullopt when the text is
// not such a number or the value does not fit.
std::optional<int64_t> ParseInt64(std::string_view text);

// The lenient readings: a trailing "." followed only by zeros is dropped
// first ("123.00" reads as 123; "123." and "12.5" stay unreadable), then
// the text is read as above. Callers that count unreadable as 0 use
// value_or(0).
std::optional<int64_t> ToInt64(std::string_view text);

}  // namespace hubutils::strconv
