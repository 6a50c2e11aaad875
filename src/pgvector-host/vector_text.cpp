/*
 * Turns float spans into bracketed text and back. Encoding runs the length and finiteness check
 * first, so the text is built from accepted values only. Decoding moves one cursor from the
 * opening to the closing bracket, alternating between a number and a comma, and stops at the first
 * thing that does not fit.
 */
#include "pgvector-host/vector_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace pgvector_host {

using hubmodel::Error;
using hubmodel::Fail;

namespace {

Error Malformed(std::string_view reason) { return Error("malformed vector text: " + std::string(reason)); }

bool StartsNumber(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

hubmodel::Status CheckVector(std::span<const float> v, std::size_t dim) {
  if (v.size() != dim) {
    return Fail(Error("vector has " + std::to_string(v.size()) + " values, want " + std::to_string(dim)));
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) return Fail(Error("vector value " + std::to_string(i) + " is not finite"));
  }
  return {};
}

hubmodel::Result<std::string> EncodeVector(std::span<const float> v, std::size_t dim) {
  if (auto st = CheckVector(v, dim); !st) return Fail(st.error());
  std::string out;
  // Twelve bytes a value is an estimate, not a limit: -1.1754944e-38 takes 14, and the string then
  // grows.
  out.reserve(v.size() * 12 + 2);
  out.push_back('[');
  char buf[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v[i]);
    out.append(buf, end);
  }
  out.push_back(']');
  return out;
}

hubmodel::Result<std::vector<float>> DecodeVector(std::string_view text) {
  // The shortest accepted text is "[1]", so "[]" is refused here.
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return Fail(Malformed("not in brackets"));
  std::vector<float> out;
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size() - 1;
  while (true) {
    // from_chars would also take "inf", "nan" and hexadecimal-free forms the
    // server never writes: only digits, a sign or a point may start a value.
    if (p == end || !StartsNumber(*p)) return Fail(Malformed("value " + std::to_string(out.size()) + " missing"));
    float f = 0;
    auto [next, ec] = std::from_chars(p, end, f);
    if (ec == std::errc::result_out_of_range) return Fail(Malformed("value out of range"));
    if (ec != std::errc() || !std::isfinite(f)) return Fail(Malformed("bad value " + std::to_string(out.size())));
    out.push_back(f);
    p = next;
    // The loop ends only right after a value. In "[1,]" the comma is skipped, the cursor meets the
    // end and the next turn reports value 1 missing.
    if (p == end) break;
    if (*p != ',') return Fail(Malformed("expected ','"));
    ++p;
  }
  return out;
}

}  // namespace pgvector_host
