#pragma once
// Case handling of ASCII text (header names, tokens, extensions, setting
// values, hex digests), independent of the locale.

#include <algorithm>
#include <string>
#include <string_view>

namespace hubutils::strings {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with its ASCII letters in lower case; other bytes unchanged.
inline std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Whether `a` and `b` are equal when ASCII letters are compared without case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace hubutils::strings
