// Pinyin sort keys and JSON log text of arbitrary bytes (file names in any
// encoding), and the rounding number reader.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/common/common.h"
#include "core/util/text/text.h"
#include "fuzz_check.h"

namespace {

// Splits the input into a short key and a text, then checks pinyin conversion and JSON writing on
// them. The two local helpers decide how much is demanded: ASCII text must come through conversion
// unchanged, and valid UTF-8 must stay valid.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte: for n = 3 the mask is 0x0F.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Smallest code point for each length, which rejects overlong forms: C0 80 gives cp 0 with n =
    // 2, below 0x80.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool Ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string key = in.ConsumeRandomLengthString(32);
  std::string s = in.ConsumeRemainingBytesAsString();

  std::string pinyin = text::ToPinyin(s);
  FUZZ_CHECK(text::ToPinyin(pinyin) == pinyin);
  if (Ascii(s)) FUZZ_CHECK(pinyin == s);
  if (ValidUtf8(s)) FUZZ_CHECK(ValidUtf8(pinyin));

  (void)text::StringToIntRound(s);

  nlohmann::json value = {{key, s}, {"list", {s, key, 1}}};
  std::string json = common::ToJson(value);
  FUZZ_CHECK(!json.empty() && ValidUtf8(json));
  nlohmann::json back = nlohmann::json::parse(json, nullptr, false);
  // Compared with value's own size, not with 2, because a key equal to "list" leaves one entry.
  FUZZ_CHECK(back.is_object() && back.size() == value.size());
  // Invalid bytes cannot come back unchanged, since the JSON must be valid UTF-8 whatever went in.
  if (ValidUtf8(s) && ValidUtf8(key)) FUZZ_CHECK(back == value);
  return 0;
}
