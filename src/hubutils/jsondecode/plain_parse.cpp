#include "hubutils/jsondecode/plain_parse.h"

#include <charconv>
#include <cstdint>

namespace hubutils::jsondecode {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> Whole() {
    Json out;
    if (!Value(out, 0)) return std::nullopt;
    SkipSpace();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  void SkipSpace() {
    const char* p = p_;
    while (p != end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    p_ = p;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool String(std::string& out) {
    ++p_;  // the opening quote
    const char* start = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.assign(start, p_);
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    return false;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // The end of a run of digits from `p`.
  const char* Digits(const char* p) const {
    while (p != end_ && Digit(*p)) ++p;
    return p;
  }

  // The grammar's number; an integer is unsigned, or signed when negative,
  // and a double when it does not fit, as nlohmann reads them. The cursor
  // is kept in a local: a vector answer is mostly digits.
  bool Number(Json& out) {
    const char* const start = p_;
    const char* p = start;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_) return false;
    if (*p == '0') {
      ++p;
    } else if (Digit(*p)) {
      p = Digits(p + 1);
    } else {
      return false;
    }
    bool integer = true;
    if (p != end_ && *p == '.') {
      integer = false;
      ++p;
      if (p == end_ || !Digit(*p)) return false;
      p = Digits(p + 1);
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !Digit(*p)) return false;
      p = Digits(p + 1);
    }
    p_ = p;
    if (integer) {
      if (negative) {
        int64_t v = 0;
        if (auto r = std::from_chars(start, p, v); r.ec == std::errc() && r.ptr == p) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        if (auto r = std::from_chars(start, p, v); r.ec == std::errc() && r.ptr == p) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p, d);
    if (r.ec != std::errc() || r.ptr != p) return false;  // beyond double's range: nlohmann's own rounding
    out = d;
    return true;
  }

  bool Value(Json& out, int depth) {
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': out = true; return Literal("true");
      case 'f': out = false; return Literal("false");
      case 'n': out = nullptr; return Literal("null");
      default: return Number(out);
    }
  }

  bool Array(Json& out, int depth) {
    if (depth > kPlainMaxDepth) return false;
    ++p_;
    out = Json::array();
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!Value(out.emplace_back(), depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool Object(Json& out, int depth) {
    if (depth > kPlainMaxDepth) return false;
    ++p_;
    out = Json::object();
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    while (true) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"' || !String(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      Json& member = out[key];
      member = Json();
      if (!Value(member, depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<Json> ParsePlain(std::string_view text) { return Reader(text).Whole(); }

namespace {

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
