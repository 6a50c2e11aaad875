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

// Empties `value` from its innermost levels out, so that what is left for
// its destructor is an empty list or object. nlohmann's own teardown first
// moves every nested value onto a stack of its own, several times the cost
// of reading a number of a vector answer. Levels past kPlainMaxDepth are
// left to that teardown, so any value is safe here.
void Discard(Json& value);

}  // namespace hubutils::jsondecode
