/*
 * Reads JSON text in one forward pass and, separately, empties finished values. ParsePlain gives
 * the text to a Reader, whose Value looks at the next byte and picks the method for it; Array and
 * Object call Value again for their elements. They all advance the same PlainCursor, so each step
 * starts where the last one stopped. A false from any step ends the whole parse as nullopt, which
 * is why half-filled values need no undoing.
 */
#include "hubutils/jsondecode/plain_parse.h"

#include <charconv>
#include <cstdint>

namespace hubutils::jsondecode {

bool PlainCursor::Take(char c) {
  // Next() also gives '\0' at the end, so the end is tested apart from the byte.
  if (Next() != c || p_ == end_) return false;
  ++p_;
  return true;
}

bool PlainCursor::TakeLiteral(std::string_view word) {
  SkipSpace();
  // The length is compared first, so the view never reaches past the end: "tru" has 3 bytes left
  // against 4.
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool PlainCursor::TakeText(std::string_view& contents) {
  if (Next() != '"') return false;
  const char* const start = p_ + 1;
  for (const char* p = start; p != end_; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      // The view points into the caller's text, so it holds only as long as that text does.
      contents = std::string_view(start, static_cast<size_t>(p - start));
      p_ = p + 1;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) return false;
  }
  return false;
}

// The cursor is kept in a local: a vector answer is mostly digits.
bool PlainCursor::TakeNumber(std::string_view& token, bool& integer) {
  SkipSpace();
  const char* const start = p_;
  const char* p = start;
  if (p != end_ && *p == '-') ++p;
  if (p == end_) return false;
  // A leading zero stands alone: "012" gives the token "0" and leaves "12", which the caller's
  // next Take or AtEnd refuses.
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    p = Digits(p + 1);
  } else {
    return false;
  }
  integer = true;
  if (p != end_ && *p == '.') {
    integer = false;
    ++p;
    // A point needs a digit after it, so "1." and "1.e5" fail.
    if (p == end_ || *p < '0' || *p > '9') return false;
    p = Digits(p + 1);
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || *p < '0' || *p > '9') return false;
    p = Digits(p + 1);
  }
  token = std::string_view(start, static_cast<size_t>(p - start));
  p_ = p;
  return true;
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}

  std::optional<Json> Whole() {
    Json out;
    // Text after the value, as in "1 2", fails the parse.
    if (!Value(out, 0) || !in_.AtEnd()) return std::nullopt;
    return out;
  }

 private:
  // An integer is unsigned, or signed when negative, and a double when it
  // does not fit, as nlohmann reads them.
  bool Number(Json& out) {
    std::string_view token;
    bool integer = false;
    if (!in_.TakeNumber(token, integer)) return false;
    const char* const first = token.data();
    const char* const last = first + token.size();
    // An integer that does not fit falls through to the double below: 18446744073709551615 stays
    // unsigned, while 18446744073709551616 becomes a double.
    if (integer) {
      if (token.front() == '-') {
        int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) return false;  // beyond double's range: nlohmann's own rounding
    out = d;
    return true;
  }

  bool Value(Json& out, int depth) {
    switch (in_.Next()) {
      // The outermost list or object gets depth 1, so 64 nested levels pass and the 65th is
      // refused.
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string_view text;
        if (!in_.TakeText(text)) return false;
        out = std::string(text);
        return true;
      }
      case 't': out = true; return in_.TakeLiteral("true");
      case 'f': out = false; return in_.TakeLiteral("false");
      case 'n': out = nullptr; return in_.TakeLiteral("null");
      // The end of the text and stray bytes come here too; TakeNumber refuses them.
      default: return Number(out);
    }
  }

  bool Array(Json& out, int depth) {
    if (depth > kPlainMaxDepth || !in_.Take('[')) return false;
    out = Json::array();
    if (in_.Take(']')) return true;
    do {
      // The element is built in place. After a comma a value must follow, so "[1,]" fails when ']'
      // is read as a number.
      if (!Value(out.emplace_back(), depth)) return false;
    } while (in_.Take(','));
    return in_.Take(']');
  }

  bool Object(Json& out, int depth) {
    if (depth > kPlainMaxDepth || !in_.Take('{')) return false;
    out = Json::object();
    if (in_.Take('}')) return true;
    std::string_view key;
    do {
      if (!in_.TakeText(key) || !in_.Take(':')) return false;
      // A repeated key finds the earlier member, which is reset before the later value is read:
      // {"a":[1],"a":2} ends with 2.
      Json& member = out[std::string(key)];
      member = Json();
      if (!Value(member, depth)) return false;
    } while (in_.Take(','));
    return in_.Take('}');
  }

  PlainCursor in_;
};

}  // namespace

std::optional<Json> ParsePlain(std::string_view text) { return Reader(text).Whole(); }

namespace {

// Empties the children before clearing their container, so clear() meets only scalars and empty
// containers, except below the depth limit, which also bounds the recursion.
void DiscardFrom(Json& value, int depth) {
  if (depth > kPlainMaxDepth) return;
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) {
      if (item.is_structured()) DiscardFrom(item, depth + 1);
    }
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& [key, member] : members) {
      if (member.is_structured()) DiscardFrom(member, depth + 1);
    }
    members.clear();
  }
}

}  // namespace

void Discard(Json& value) { DiscardFrom(value, 0); }

}  // namespace hubutils::jsondecode
