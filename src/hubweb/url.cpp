/*
 * Turns URL text into plain bytes and back, splits query strings into pairs and looks for dot
 * segments in paths. The path and query decoders share one loop, Unescape, and differ in how they
 * treat "+". ParseQuery cuts at "&" and "=" before it decodes, so an escaped separator stays part
 * of its key or value. The segment checks compare the text as given, so "%2e%2e" matches only once
 * it has been through PathUnescape.
 */
#include "hubweb/url.h"

namespace hubweb {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4", i + 2 equals the size 2, so it fails
      // before any read past the end.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  return Unescape(text, false);
}

std::string PathEscape(std::string_view path) {
  static constexpr std::string_view kKept = "/-._~!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Unsigned, so that a byte from 0x80 on gives table indexes of 0 to 15: 0xE9 becomes "%E9".
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view text) { return Unescape(text, true); }

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Without the npos case amp + 1 would wrap to 0, and the last pair would be parsed forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : QueryUnescape(pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

const std::string* FirstValue(const Values& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

template <class Pred>
bool AnySegment(std::string_view path, Pred pred) {
  size_t start = 0;
  // "<=" also visits the empty segment of an empty path or after a final "/": "a/" gives "a" and
  // "".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (pred(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool HasDotDotSegment(std::string_view path) {
  return AnySegment(path, [](std::string_view s) { return s == ".."; });
}

bool HasDotSegment(std::string_view path) {
  return AnySegment(path, [](std::string_view s) { return s == "." || s == ".."; });
}

}  // namespace hubweb
