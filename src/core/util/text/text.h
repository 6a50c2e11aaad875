#pragma once
// Text conversions. Thread-safe, no state.

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// The pinyin form of `s` (the sort key of album names): every Han character
// becomes its first Mandarin reading in lower case without tone marks, "ü"
// written "v" (绿 → "lv"); the pieces are joined without separators
// ("宝宝2024" → "baobao2024"). A Latin vowel carrying a pinyin tone mark loses
// the mark ("ā" → "a"); every other character, and every byte that is not
// valid UTF-8, is kept as it is.
std::string ToPinyin(std::string_view s);

// `s` read as a decimal floating-point number and rounded to the nearest
// integer, halves away from zero ("12.5" → 13, "-12.5" → -13); values beyond
// the 64-bit range give its nearest end; 0 when `s` is not a number.
int64_t StringToIntRound(std::string_view s);

// Full Unicode lower-casing of the root locale ("ÉTÉ" gives "été", "照片"
// stays as it is); bytes that are not valid UTF-8 are copied unchanged.
std::string ToLower(std::string_view s);

}  // namespace text
