/*
 * Scans the text once and stops at the first bad escape.
 */
#include "core/common/percent_encoding.h"

namespace common {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool IsValidPercentEncoding(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
    // Lands on the second digit; the loop's ++i then passes it.
    i += 2;
  }
  return true;
}

}  // namespace common
