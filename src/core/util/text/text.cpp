/*
 * Lower-cases text, spells it in pinyin and reads rounded integers from it. ToLower leaves the
 * work to ICU. ToPinyin decodes one UTF-8 sequence at a time and looks it up first among the Han
 * readings, then among the toned vowels, copying whatever neither table holds. StringToIntRound
 * parses a double, rounds it and clamps it to 64 bits. Both lookups are binary searches, so their
 * tables must stay sorted by code point.
 */
#include "core/util/text/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>

#include "core/util/text/pinyin_table.h"

namespace text {

namespace {

struct Decoded {
  char32_t cp;
  size_t len;
};

// One well-formed UTF-8 sequence at the start of `s` (no overlong forms, no
// surrogates); nullopt when the first byte does not start one.
std::optional<Decoded> DecodeUtf8(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // `s` must not be empty; ToPinyin's loop condition guarantees it. The unsigned cast matters
  // because plain char may be negative for bytes from 0x80 up.
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return Decoded{b0, 1};
  size_t len;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length; anything lower is an overlong form
    // and is rejected below. C3 BC gives 3 << 6 | 0x3C = 0xFC, which passes.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

const char* ReadingOf(char32_t cp) {
  using namespace pinyin_table;
  const char32_t* end = kCodepoints + kCodepointCount;
  const char32_t* it = std::lower_bound(kCodepoints, end, cp);
  if (it == end || *it != cp) return nullptr;
  // The position in kCodepoints selects a reading index, which selects an offset into the blob.
  // The pointer refers to the table itself, so nothing is freed.
  return kBlob + kReadingOffsets[kReadingOf[it - kCodepoints]];
}

// The Latin vowels with pinyin tone marks and their plain forms.
struct Toned {
  char32_t cp;
  const char* plain;
};
// Keep ascending by code point, as PlainVowel searches by halving. A toned ü loses its tone but
// stays "ü"; it does not become "v" as in Han readings.
constexpr Toned kTonedVowels[] = {
    {U'À', "A"}, {U'Á', "A"}, {U'È', "E"}, {U'É', "E"}, {U'Ì', "I"}, {U'Í', "I"}, {U'Ò', "O"}, {U'Ó', "O"},
    {U'Ù', "U"}, {U'Ú', "U"}, {U'à', "a"}, {U'á', "a"}, {U'è', "e"}, {U'é', "e"}, {U'ì', "i"}, {U'í', "i"},
    {U'ò', "o"}, {U'ó', "o"}, {U'ù', "u"}, {U'ú', "u"}, {U'Ā', "A"}, {U'ā', "a"}, {U'Ē', "E"}, {U'ē', "e"},
    {U'Ě', "E"}, {U'ě', "e"}, {U'Ī', "I"}, {U'ī', "i"}, {U'Ō', "O"}, {U'ō', "o"}, {U'Ū', "U"}, {U'ū', "u"},
    {U'Ǎ', "A"}, {U'ǎ', "a"}, {U'Ǐ', "I"}, {U'ǐ', "i"}, {U'Ǒ', "O"}, {U'ǒ', "o"}, {U'Ǔ', "U"}, {U'ǔ', "u"},
    {U'Ǖ', "Ü"}, {U'ǖ', "ü"}, {U'Ǘ', "Ü"}, {U'ǘ', "ü"}, {U'Ǚ', "Ü"}, {U'ǚ', "ü"}, {U'Ǜ', "Ü"}, {U'ǜ', "ü"},
};

const char* PlainVowel(char32_t cp) {
  auto it = std::lower_bound(std::begin(kTonedVowels), std::end(kTonedVowels), cp,
                             [](const Toned& t, char32_t c) { return t.cp < c; });
  return it != std::end(kTonedVowels) && it->cp == cp ? it->plain : nullptr;
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, err);
  // If ICU reports an error, the caller gets the input back unchanged rather than partial output.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

std::string ToPinyin(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  while (!s.empty()) {
    auto d = DecodeUtf8(s);
    if (!d) {
      // Skips a single byte, so decoding picks up again at the next valid sequence.
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    const char* replacement = d->cp < 0x80 ? nullptr : ReadingOf(d->cp);
    if (!replacement && d->cp >= 0x80) replacement = PlainVowel(d->cp);
    if (replacement) {
      out += replacement;
    } else {
      out.append(s.substr(0, d->len));
    }
    s.remove_prefix(d->len);
  }
  return out;
}

int64_t StringToIntRound(std::string_view s) {
  // from_chars does not accept a leading plus, so one is removed. "+-5" keeps its plus and
  // therefore fails to parse, instead of being read as -5.
  if (s.starts_with('+') && !s.substr(1).starts_with('-')) s.remove_prefix(1);
  if (s.empty()) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be a number: "12abc" and " 12" give 0.
  if (end != s.data() + s.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    // Well-formed but beyond a double: strtod gives the signed infinity or
    // the tiny value nearest to it.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return 0;
  }
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // Clamping comes before the cast, because converting an out-of-range double is undefined. -2^63
  // itself fits, hence `<` below but `>=` here.
  if (r >= kLimit) return std::numeric_limits<int64_t>::max();
  if (r < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace text
