#include "hubutils/strconv/parse_int.h"

#include <limits>

#include "hubutils/strings/ascii.h"

namespace hubutils::strconv {
namespace {

using hubutils::strings::AsciiLower;

// Whether every "_" of an unsigned number (prefix included) sits between
// digits, a base prefix counting as a digit.
bool UnderscoresOk(std::string_view s) {
  enum { Start, Digit, Underscore, Other } saw = Start;
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
    i = 2;
    saw = Digit;
    hex = AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = AsciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = Digit;
    } else if (c == '_') {
      if (saw != Digit) return false;
      saw = Underscore;
    } else {
      if (saw == Underscore) return false;
      saw = Other;
    }
  }
  return saw != Underscore;
}

// The magnitude of an unsigned number; nullopt on a syntax error or when it
// exceeds `max`.
std::optional<uint64_t> ParseMagnitude(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it: "0x" alone is octal
    // "0" followed by "x", which is no number.
    char p = s.size() >= 3 ? AsciiLower(s[1]) : '\0';
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (char ch : s) {
    if (ch == '_') {
      underscores = true;
      continue;
    }
    char c = AsciiLower(ch);
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (n > (max - d) / base) {
      overflow = true;
    } else {
      n = n * base + d;
    }
  }
  if (underscores && !UnderscoresOk(whole)) return std::nullopt;
  if (overflow) return std::nullopt;
  return n;
}

std::optional<int64_t> ParseSigned(std::string_view text, int bits) {
  const uint64_t max_pos = (uint64_t{1} << (bits - 1)) - 1;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto n = ParseMagnitude(text, negative ? max_pos + 1 : max_pos);
  if (!n) return std::nullopt;
  if (!negative) return static_cast<int64_t>(*n);
  // -(max_pos + 1) is the one magnitude whose negation overflows int64_t.
  if (*n == max_pos + 1) return -static_cast<int64_t>(max_pos) - 1;
  return -static_cast<int64_t>(*n);
}

// "12.00" reads as 12; "12." keeps its point (no zeros follow it).
std::string_view TrimZeroDecimal(std::string_view text) {
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == text.size()) return text;
  if (text.find_first_not_of('0', dot + 1) != std::string_view::npos) return text;
  return text.substr(0, dot);
}

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view text) { return ParseSigned(text, 64); }

std::optional<int64_t> ToInt64(std::string_view text) { return ParseInt64(TrimZeroDecimal(text)); }

}  // namespace hubutils::strconv
