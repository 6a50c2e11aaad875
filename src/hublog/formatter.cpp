/*
 * Builds the text of one log entry from its level, message, fields and time. Format appends pair
 * after pair to one string, and each value passes through AppendValue, which either copies it or
 * has it quoted and escaped. Quoting decodes UTF-8 so that readable text survives while control
 * characters and broken bytes become escapes. The only state kept between calls is a per-thread
 * cache of the last formatted second.
 */
#include "hublog/formatter.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace hublog {
namespace {

// Space, '=', the quote and bytes from 0x80 up are outside the set, so a value holding one gets
// quoted and cannot be taken for the start of another pair.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of the well-formed UTF-8 sequence at the start of `s` (2..4) and its
// code point, or 0 when the bytes are not one.
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // The caller must pass at least one byte; only the later ones are checked against the length, by
  // cont.
  unsigned char c = b(0);
  // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII
  // characters.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t v = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Rejects overlong forms and surrogates: E0 80 AF would decode to 0x2F, which belongs in one
    // byte.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t v = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // The upper bound matters for lead byte 0xF4: F4 90 80 80 would give 0x110000, just past the
    // last code point.
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

void AppendQuoted(std::string* out, std::string_view v) {
  out->push_back('"');
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\a': out->append("\\a"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\v': out->append("\\v"); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(*out), "\\x{:02x}", c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = DecodeUtf8(v.substr(i), &cp);
    if (n == 0) {
      // Only the one bad byte is consumed, so a valid character right after it is still decoded
      // and kept.
      fmt::format_to(std::back_inserter(*out), "\\x{:02x}", c);
      ++i;
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      // Control and line-breaking code points would let a value break the line.
      fmt::format_to(std::back_inserter(*out), "\\u{:04x}", static_cast<uint32_t>(cp));
      i += n;
    } else {
      out->append(v.substr(i, n));
      i += n;
    }
  }
  out->push_back('"');
}

void AppendPair(std::string* out, std::string_view key, std::string_view value) {
  if (!out->empty()) out->push_back(' ');
  out->append(key);
  out->push_back('=');
  CustomFormatter::AppendValue(out, value);
}

}  // namespace

void CustomFormatter::AppendValue(std::string* out, std::string_view value) {
  // An empty value has no character that needs quoting: it is written bare.
  if (std::all_of(value.begin(), value.end(), [](char c) {
        return IsBareChar(static_cast<unsigned char>(c));
      })) {
    out->append(value);
  } else {
    AppendQuoted(out, value);
  }
}

std::string CustomFormatter::FormatTime(std::chrono::system_clock::time_point when) {
  // Lines come many per second: the text of the last second is kept per thread.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  // Flooring first gives all instants within one second the same cache key, whatever rounding
  // to_time_t applies.
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(when));
  if (t != cached_second) {
    std::tm tm{};
    localtime_r(&t, &tm);
    cached_text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cached_text += 'Z';
    } else {
      char sign = off < 0 ? '-' : '+';
      // The sign is split off before dividing, so an offset of -12600 seconds gives '-', 3 and 30,
      // written "-03:30".
      off = off < 0 ? -off : off;
      fmt::format_to(std::back_inserter(cached_text), "{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
    }
    cached_second = t;
  }
  return cached_text;
}

std::string CustomFormatter::Format(Level level, const Fields& fields, std::string_view message,
                                    std::chrono::system_clock::time_point when) {
  std::string out;
  out.reserve(64 + message.size());
  AppendPair(&out, "time", FormatTime(when));
  AppendPair(&out, "level", LevelName(level));
  if (!message.empty()) AppendPair(&out, "msg", message);

  // Pointers are sorted instead of copies of the strings, so `fields` must stay unchanged until
  // the loop below is done.
  std::vector<const Fields::value_type*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  // Stability keeps equal keys in the order they were added, which the duplicate check relies on:
  // a=1, b=2, a=3 sorts to a=1, a=3, b=2 and is written as a=3 b=2.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;  // a later value wins
    AppendPair(&out, sorted[i]->first, sorted[i]->second);
  }
  out.push_back('\n');
  return out;
}

}  // namespace hublog
