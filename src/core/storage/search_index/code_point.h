#pragma once
// Stepping through UTF-8 text one code point at a time, for the segmenter and
// the tokenizers.

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace search_index {

struct CodePoint {
  UChar32 c = -1;  // negative: a byte that is not part of valid UTF-8
  size_t len = 1;  // bytes taken from the text; 1 for an invalid byte
};

// The code point that starts at byte `at` (< text.size()).
inline CodePoint NextCodePoint(std::string_view text, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data() + at);
  int32_t len = static_cast<int32_t>(std::min<size_t>(text.size() - at, U8_MAX_LENGTH));
  int32_t taken = 0;
  UChar32 c;
  U8_NEXT(p, taken, len, c);
  if (c < 0) return {};
  return {c, static_cast<size_t>(taken)};
}

}  // namespace search_index
