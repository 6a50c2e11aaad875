#pragma once
// A fast reader for the plain JSON most peers send: ASCII strings without
// escapes, at most 64 levels. nlohmann's parser spends about 0.4 µs per
// number (a vector answer holds hundreds); this one builds the same value
// several times faster.
//
// ParsePlain gives exactly what Json::parse gives for the same text (the
// same types: unsigned, signed or floating numbers as nlohmann picks them;
// the last of duplicate keys) or std::nullopt, never a wrong value. Nullopt
// means "not plain or not valid": an escape, a byte outside printable ASCII
// in a string, a number beyond double's range, deeper nesting, or any
// syntax error. The caller then parses with nlohmann for its exact value or
// error. Pure; safe from any thread.

#include <optional>
#include <string_view>

#include "hubutils/jsondecode/decode.h"

namespace hubutils::jsondecode {

inline constexpr int kPlainMaxDepth = 64;

std::optional<Json> ParsePlain(std::string_view text);

// The pieces of plain JSON as ParsePlain reads them, for a reader that goes
// straight to its own values. Each Take... skips the space before its piece
// and takes it whole, or fails leaving the cursor where it may be.
class PlainCursor {
 public:
  explicit PlainCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipSpace() {
    const char* p = p_;
    while (p != end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    p_ = p;
  }
  // The next byte after any space; '\0' at the end.
  char Next() {
    SkipSpace();
    return p_ == end_ ? '\0' : *p_;
  }
  // True at the end, space aside.
  bool AtEnd() { return Next() == '\0' && p_ == end_; }
  // Takes `c` when it comes next.
  bool Take(char c);
  // Takes `word` (true, false, null) when it comes next.
  bool TakeLiteral(std::string_view word);
  // A text without escapes, of printable ASCII: its contents.
  bool TakeText(std::string_view& contents);
  // A number of the grammar: its characters, and whether it is an integer
  // (no fraction, no exponent).
  bool TakeNumber(std::string_view& token, bool& integer);

 private:
  const char* Digits(const char* p) const {
    const char* const end = end_;
    while (p != end && static_cast<unsigned char>(*p - '0') < 10) ++p;
    return p;
  }

  const char* p_;
  const char* end_;
};

// Empties `value` from its innermost levels out, so that what is left for
// its destructor is an empty list or object. nlohmann's own teardown first
// moves every nested value onto a stack of its own, several times the cost
// of reading a number of a vector answer. Levels past kPlainMaxDepth are
// left to that teardown, so any value is safe here.
void Discard(Json& value);

}  // namespace hubutils::jsondecode
