/*
 * Fills a handler's variables from an HTTP request and checks them against rules. The handler
 * registers each target with Field, which records its kind, and chains rules on the FieldRules it
 * gets back; then it calls one of the Bind methods. JSON bodies go through AssignJson, while
 * query, form and path values go through BindValues and AssignText. A field is marked present once
 * its value is stored, and input that was read without error ends in Check, which tests that mark
 * and the stored value. The first failure is returned, and targets filled before it keep their new
 * values.
 */
#include "hubweb/binding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "hubutils/strings/ascii.h"

namespace hubweb {
namespace {

using hubutils::strings::EqualFold;
using Kind = FieldRules::Kind;
using hubmodel::Error;
using hubmodel::Status;

// Min and Max are accepted, and compared in Check, for these kinds alone.
bool IsNumber(Kind k) { return k == Kind::Int64 || k == Kind::Int32 || k == Kind::Uint32 || k == Kind::Double; }
bool IsList(Kind k) { return k == Kind::Int64List || k == Kind::StringList; }

std::string Quote(std::string_view name) { return "field \"" + std::string(name) + "\""; }

// Gives binding errors one shape, for example: field "age": must be at least 18.
std::unexpected<Error> FieldError(std::string_view name, std::string_view what) {
  return hubmodel::Fail(Error(Quote(name) + ": " + std::string(what)));
}

std::string FormatBound(long double v) {
  // Whole bounds print without a fraction: 10 gives "10", while 0.5 goes on to fmt. The 1e18 limit
  // keeps the cast within long long, whose range ends near 9.2e18.
  if (v == std::floor(v) && std::fabs(v) < 1e18L) return std::to_string(static_cast<long long>(v));
  return fmt::format("{}", static_cast<double>(v));
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and add 0; other bytes add 1. "é" is C3 A9, so
  // it counts 1 + 0 = 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// ---- text input ----

bool ParseSigned(std::string_view s, int64_t* out) {
  // from_chars accepts a leading "-" but no "+", so the plus is removed by hand.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // from_chars would take the "-" of "+-5".
    if (s.starts_with('-')) return false;
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be used up: "12a" parses as 12 with r.ptr at the "a" and is refused.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Reads decimal digits with an optional "+"; "-5", "+-5" and a lone "+" are refused, as is a value
// above UINT64_MAX.
bool ParseUnsigned(std::string_view s, uint64_t* out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Empty text gives 0 without a range check, so [lo, hi] should include 0, as it does for the
// callers here. In a list, an empty item therefore becomes an element 0.
Status IntFromText(std::string_view name, std::string_view text, int64_t lo, int64_t hi, int64_t* out) {
  if (text.empty()) {
    *out = 0;
    return {};
  }
  int64_t v = 0;
  if (!ParseSigned(text, &v)) return FieldError(name, "\"" + std::string(text) + "\" is not an integer");
  if (v < lo || v > hi) return FieldError(name, std::string(text) + " is out of range");
  *out = v;
  return {};
}

// `target` must point to the type that belongs to `kind`, since the casts are unchecked. Nothing
// is stored when an error is returned.
Status AssignText(const FieldRules::Kind kind, void* target, std::string_view name,
                  const std::vector<std::string_view>& texts) {
  // Scalar kinds use the first text and ignore repeats: a=1&a=2 gives 1. `texts` must not be
  // empty; BindValues skips fields that have no text.
  std::string_view first = texts.front();
  switch (kind) {
    case Kind::Int64: {
      int64_t v;
      if (auto st = IntFromText(name, first, INT64_MIN, INT64_MAX, &v); !st) return st;
      *static_cast<int64_t*>(target) = v;
      return {};
    }
    case Kind::Int32: {
      int64_t v;
      // Parsing into 64 bits lets the range be checked before the cast narrows: 3000000000 fits
      // int64_t but exceeds INT32_MAX.
      if (auto st = IntFromText(name, first, INT32_MIN, INT32_MAX, &v); !st) return st;
      *static_cast<int32_t*>(target) = static_cast<int32_t>(v);
      return {};
    }
    case Kind::Uint32: {
      uint64_t v = 0;
      if (!first.empty() && !ParseUnsigned(first, &v)) {
        return FieldError(name, "\"" + std::string(first) + "\" is not an unsigned integer");
      }
      if (v > UINT32_MAX) return FieldError(name, std::string(first) + " is out of range");
      *static_cast<uint32_t*>(target) = static_cast<uint32_t>(v);
      return {};
    }
    case Kind::Bool: {
      // Matching is exact, so "tRUE" or "yes" is an error.
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
      bool& b = *static_cast<bool*>(target);
      if (std::find(std::begin(kTrue), std::end(kTrue), first) != std::end(kTrue)) {
        b = true;
      } else if (std::find(std::begin(kFalse), std::end(kFalse), first) != std::end(kFalse)) {
        b = false;
      } else {
        return FieldError(name, "\"" + std::string(first) + "\" is not a boolean");
      }
      return {};
    }
    case Kind::Double: {
      if (first.empty()) {
        *static_cast<double*>(target) = 0;
        return {};
      }
      // strtod needs a terminating NUL, which a string_view does not promise.
      std::string s(first);
      char* end = nullptr;
      // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE
      // would be taken for a new one.
      errno = 0;
      double v = std::strtod(s.c_str(), &end);
      // strtod skips leading white space and reads "inf" and "nan"; all of these are refused here.
      // An overflow such as "1e999" also yields infinity but sets ERANGE, so it goes on to the
      // range message below.
      if (end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s.front())) ||
          (!std::isfinite(v) && errno != ERANGE)) {
        return FieldError(name, "\"" + s + "\" is not a number");
      }
      if (errno == ERANGE) return FieldError(name, s + " is out of range");
      *static_cast<double*>(target) = v;
      return {};
    }
    case Kind::String: *static_cast<std::string*>(target) = std::string(first); return {};
    case Kind::Int64List: {
      // Collected aside, so that a bad element leaves the target list unchanged.
      std::vector<int64_t> out;
      for (std::string_view t : texts) {
        int64_t v;
        if (auto st = IntFromText(name, t, INT64_MIN, INT64_MAX, &v); !st) return st;
        out.push_back(v);
      }
      *static_cast<std::vector<int64_t>*>(target) = std::move(out);
      return {};
    }
    case Kind::StringList:
      *static_cast<std::vector<std::string>*>(target) = std::vector<std::string>(texts.begin(), texts.end());
      return {};
    // The text becomes a JSON string and is not parsed: [1,2] in a query is stored as the string
    // "[1,2]".
    case Kind::Json: *static_cast<nlohmann::json*>(target) = std::string(first); return {};
  }
  return {};
}

// ---- JSON input ----

std::string Got(const nlohmann::json& v) {
  // type_name() is "number" for integers and fractions alike, so a fraction also shows its value:
  // "number 1.5".
  if (v.is_number_float()) return "number " + v.dump();
  return v.type_name();
}

// Fractions are refused even when whole, such as 5.0. `lo` must be 0 or less and `hi` 0 or more,
// because unsigned values are compared with `hi` alone.
Status JsonInt(std::string_view name, const nlohmann::json& v, int64_t lo, int64_t hi, int64_t* out) {
  // Must come before the is_number_integer test, which is true for unsigned values too:
  // get<int64_t>() would turn 18446744073709551615 into -1, which an Int64 field would accept.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return FieldError(name, v.dump() + " is out of range");
    *out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return FieldError(name, v.dump() + " is out of range");
    *out = i;
    return {};
  }
  return FieldError(name, "expected an integer, got " + Got(v));
}

// `v` is left moved-from when it is taken whole (a nlohmann::json field).
Status AssignJson(FieldRules::Kind kind, void* target, std::string_view name, nlohmann::json& v) {
  // Types are not converted: a quoted "5" is no integer and 1 is no boolean. A Double field does
  // take integers as well as fractions.
  switch (kind) {
    case Kind::Int64: {
      int64_t i;
      if (auto st = JsonInt(name, v, INT64_MIN, INT64_MAX, &i); !st) return st;
      *static_cast<int64_t*>(target) = i;
      return {};
    }
    case Kind::Int32: {
      int64_t i;
      if (auto st = JsonInt(name, v, INT32_MIN, INT32_MAX, &i); !st) return st;
      *static_cast<int32_t*>(target) = static_cast<int32_t>(i);
      return {};
    }
    case Kind::Uint32: {
      int64_t i;
      if (auto st = JsonInt(name, v, 0, UINT32_MAX, &i); !st) return st;
      *static_cast<uint32_t*>(target) = static_cast<uint32_t>(i);
      return {};
    }
    case Kind::Bool:
      if (!v.is_boolean()) return FieldError(name, "expected a boolean, got " + Got(v));
      *static_cast<bool*>(target) = v.get<bool>();
      return {};
    case Kind::Double:
      if (!v.is_number()) return FieldError(name, "expected a number, got " + Got(v));
      *static_cast<double*>(target) = v.get<double>();
      return {};
    case Kind::String:
      if (!v.is_string()) return FieldError(name, "expected a string, got " + Got(v));
      *static_cast<std::string*>(target) = v.get<std::string>();
      return {};
    case Kind::Int64List: {
      if (!v.is_array()) return FieldError(name, "expected an array, got " + Got(v));
      std::vector<int64_t> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        int64_t i;
        // Tested ahead of JsonInt so that the message says an element is wrong, not the field as a
        // whole.
        if (!e.is_number_integer()) return FieldError(name, "expected an array of integers, got " + Got(e) + " in it");
        if (auto st = JsonInt(name, e, INT64_MIN, INT64_MAX, &i); !st) return st;
        out.push_back(i);
      }
      *static_cast<std::vector<int64_t>*>(target) = std::move(out);
      return {};
    }
    case Kind::StringList: {
      if (!v.is_array()) return FieldError(name, "expected an array, got " + Got(v));
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        if (!e.is_string()) return FieldError(name, "expected an array of strings, got " + Got(e) + " in it");
        out.push_back(e.get<std::string>());
      }
      *static_cast<std::vector<std::string>*>(target) = std::move(out);
      return {};
    }
    // Moved, not copied: a copy recurses into every level.
    case Kind::Json: *static_cast<nlohmann::json*>(target) = std::move(v); return {};
  }
  return {};
}

// Deeper documents are refused before one is built: nlohmann::json copies,
// compares and prints recursively, and a deep enough one overflows a stack.
constexpr int kMaxJsonDepth = 512;

// Whether the brackets of a JSON text nest deeper than `limit`; brackets in
// strings do not count.
bool NestedDeeperThan(std::string_view text, int limit) {
  // A single pass without recursion, so the scan needs no stack per level. It does not validate;
  // malformed text is left to the parser. With a limit of 512, the 513th open bracket answers
  // true.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string and an escaped
        // backslash does not hide the quote after it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // Surplus closing brackets must not push the depth below 0, or later brackets could nest
        // deeper than the limit unnoticed.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

// ---- rules ----

long double NumberOf(Kind kind, const void* target) {
  // long double gives the numeric kinds one type to compare with the bounds. The callers pass
  // numeric kinds only, so they do not reach the default.
  switch (kind) {
    case Kind::Int64: return static_cast<long double>(*static_cast<const int64_t*>(target));
    case Kind::Int32: return *static_cast<const int32_t*>(target);
    case Kind::Uint32: return *static_cast<const uint32_t*>(target);
    case Kind::Double: return *static_cast<const double*>(target);
    default: return 0;
  }
}

// Decides what Required refuses besides a missing field, such as 0, false and an empty list. A
// required number therefore cannot be 0, nor a required Bool false.
bool IsZero(Kind kind, const void* target) {
  switch (kind) {
    case Kind::Int64:
    case Kind::Int32:
    case Kind::Uint32:
    case Kind::Double: return NumberOf(kind, target) == 0;
    case Kind::Bool: return !*static_cast<const bool*>(target);
    case Kind::String: return static_cast<const std::string*>(target)->empty();
    case Kind::Int64List: return static_cast<const std::vector<int64_t>*>(target)->empty();
    case Kind::StringList: return static_cast<const std::vector<std::string>*>(target)->empty();
    case Kind::Json: {
      const auto& j = *static_cast<const nlohmann::json*>(target);
      return j.is_null() || ((j.is_array() || j.is_object() || j.is_string()) && j.empty());
    }
  }
  return false;
}

// The values a OneOf rule compares, as text.
std::vector<std::string> TextsOf(Kind kind, const void* target) {
  // Numbers are compared in plain decimal form, so a query value of "+07" is stored as 7 and
  // matches an allowed "7".
  switch (kind) {
    case Kind::Int64: return {std::to_string(*static_cast<const int64_t*>(target))};
    case Kind::Int32: return {std::to_string(*static_cast<const int32_t*>(target))};
    case Kind::Uint32: return {std::to_string(*static_cast<const uint32_t*>(target))};
    case Kind::String: return {*static_cast<const std::string*>(target)};
    case Kind::Int64List: {
      std::vector<std::string> out;
      for (int64_t v : *static_cast<const std::vector<int64_t>*>(target)) out.push_back(std::to_string(v));
      return out;
    }
    case Kind::StringList: return *static_cast<const std::vector<std::string>*>(target);
    // SetOneOf refuses Bool, Double and Json, so Check does not come here.
    default: return {};
  }
}

// Strings are measured in UTF-8 code points and lists in elements, the units of MinLen and MaxLen.
size_t LengthOf(Kind kind, const void* target) {
  switch (kind) {
    case Kind::String: return Utf8Length(*static_cast<const std::string*>(target));
    case Kind::Int64List: return static_cast<const std::vector<int64_t>*>(target)->size();
    case Kind::StringList: return static_cast<const std::vector<std::string>*>(target)->size();
    default: return 0;
  }
}

// Removes spaces and tabs only; line breaks stay.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A parameter of a header value such as `multipart/form-data; boundary=x`.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view param) {
  // What precedes the first ";" is no parameter and is skipped, so a header without ";" gives
  // nullopt.
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view item = Trim(rest.substr(0, next));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = Trim(item.substr(0, eq));
      if (EqualFold(key, param)) {
        std::string_view value = Trim(item.substr(eq + 1));
        // The size test keeps a lone quote from counting as both the opening and the closing one,
        // where size() - 2 would wrap around.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
    // Turns `next`, an index into `rest`, back into one of `header`. In "a; b=1; c=2" the first
    // ";" is at 1 and `next` is 4, so pos becomes 1 + 1 + 4 = 6.
    pos = next == std::string_view::npos ? std::string_view::npos : pos + 1 + next;
  }
  return std::nullopt;
}

// "application/json; charset=utf-8" gives "application/json". The result is a view into the
// argument.
std::string_view MediaType(std::string_view content_type) {
  return Trim(content_type.substr(0, content_type.find(';')));
}

// Walks from delimiter to delimiter and keeps the text fields in body order, repeated names as
// separate entries. A structural error fails the whole parse, so no partial list is returned.
hubmodel::Result<Values> ParseMultipart(std::string_view body, const std::string& boundary) {
  auto bad = [](std::string_view why) { return hubmodel::Fail(Error("invalid multipart body: " + std::string(why))); };
  if (boundary.empty()) return bad("no boundary");
  const std::string delim = "--" + boundary;
  Values out;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return bad("boundary not found");
  pos += delim.size();
  // Each round starts with `pos` just behind a delimiter, where "--" ends the body and CRLF opens
  // another part. Whatever follows the closing "--" is ignored.
  for (;;) {
    if (body.substr(pos, 2) == "--") return out;
    if (body.substr(pos, 2) != "\r\n") return bad("malformed boundary line");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return bad("part headers do not end");
    std::string_view headers = body.substr(pos, head_end - pos);
    size_t content_start = head_end + 4;
    // The CRLF before a delimiter belongs to the delimiter and is left out of the content; a line
    // break that ends the value itself is kept. For an empty value content_end equals
    // content_start.
    size_t content_end = body.find("\r\n" + delim, content_start);
    if (content_end == std::string_view::npos) return bad("part does not end");
    std::optional<std::string> name;
    bool is_file = false;
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      // The last header line has no CRLF within `headers`, since head_end lies before it; the view
      // is then emptied, which ends the loop.
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !EqualFold(Trim(line.substr(0, colon)), "Content-Disposition")) continue;
      std::string_view value = line.substr(colon + 1);
      name = HeaderParam(value, "name");
      is_file = HeaderParam(value, "filename").has_value();
    }
    // A part with a filename parameter, even an empty one, counts as an upload and is dropped, as
    // is a part without a name.
    if (name && !is_file) out.emplace_back(*name, std::string(body.substr(content_start, content_end - content_start)));
    // Steps over the CRLF (2) and the delimiter, to the position the next round expects.
    pos = content_end + 2 + delim.size();
  }
}

}  // namespace

// ---- FieldRules ----

FieldRules& FieldRules::Required() {
  required_ = true;
  return *this;
}

FieldRules& FieldRules::SetBound(bool is_min, long double v) {
  // Throws at once, because Check would silently ignore a bound on a field of another kind.
  if (!IsNumber(kind_)) throw std::logic_error("Min/Max on the non-numeric field " + name_);
  (is_min ? has_min_ : has_max_) = true;
  (is_min ? min_ : max_) = v;
  return *this;
}

FieldRules& FieldRules::SetOneOf(std::vector<std::string> allowed) {
  if (kind_ == Kind::Bool || kind_ == Kind::Double || kind_ == Kind::Json) {
    throw std::logic_error("OneOf on the field " + name_ + " of a type without it");
  }
  // An empty list sets no restriction, since Check skips it.
  one_of_ = std::move(allowed);
  return *this;
}

FieldRules& FieldRules::MinLen(size_t n) {
  // LengthOf answers 0 for other kinds, so a positive minimum on them could not be met.
  if (kind_ != Kind::String && !IsList(kind_)) throw std::logic_error("MinLen on the field " + name_);
  has_min_len_ = true;
  min_len_ = n;
  return *this;
}

FieldRules& FieldRules::MaxLen(size_t n) {
  if (kind_ != Kind::String && !IsList(kind_)) throw std::logic_error("MaxLen on the field " + name_);
  has_max_len_ = true;
  max_len_ = n;
  return *this;
}

// ---- Binder ----

Binder::Binder(Context& ctx) : ctx_(ctx) {}
Binder::~Binder() = default;

FieldRules& Binder::Add(std::string name, FieldRules::Kind kind, void* target) {
  // Each rule object has its own allocation, so the reference handed out for chaining stays valid
  // when later fields make the vector grow.
  fields_.push_back(std::unique_ptr<FieldRules>(new FieldRules(std::move(name), kind, target)));
  return *fields_.back();
}

// The overload derives the kind from the target's type, which keeps the void* casts correct. Only
// the address is stored, so the variable must live until binding is done.
FieldRules& Binder::Field(std::string name, int64_t& t) { return Add(std::move(name), Kind::Int64, &t); }
FieldRules& Binder::Field(std::string name, int32_t& t) { return Add(std::move(name), Kind::Int32, &t); }
FieldRules& Binder::Field(std::string name, uint32_t& t) { return Add(std::move(name), Kind::Uint32, &t); }
FieldRules& Binder::Field(std::string name, bool& t) { return Add(std::move(name), Kind::Bool, &t); }
FieldRules& Binder::Field(std::string name, double& t) { return Add(std::move(name), Kind::Double, &t); }
FieldRules& Binder::Field(std::string name, std::string& t) { return Add(std::move(name), Kind::String, &t); }
FieldRules& Binder::Field(std::string name, std::vector<int64_t>& t) {
  return Add(std::move(name), Kind::Int64List, &t);
}
FieldRules& Binder::Field(std::string name, std::vector<std::string>& t) {
  return Add(std::move(name), Kind::StringList, &t);
}
FieldRules& Binder::Field(std::string name, nlohmann::json& t) { return Add(std::move(name), Kind::Json, &t); }

// Goes through the fields in registration order and reports the first broken rule.
Status Binder::Check() {
  for (const auto& f : fields_) {
    if (f->required_ && (!f->present_ || IsZero(f->kind_, f->target_))) {
      return hubmodel::Fail(Error(Quote(f->name_) + " is required"));
    }
    // An absent optional field passes whatever its other rules say, so a default outside Min and
    // Max is not reported.
    if (!f->present_) continue;
    if (IsNumber(f->kind_)) {
      long double v = NumberOf(f->kind_, f->target_);
      if (f->has_min_ && v < f->min_) return FieldError(f->name_, "must be at least " + FormatBound(f->min_));
      if (f->has_max_ && v > f->max_) return FieldError(f->name_, "must be at most " + FormatBound(f->max_));
    }
    // Every element of a list must be allowed; an empty list has none to test and passes.
    if (!f->one_of_.empty()) {
      for (const std::string& v : TextsOf(f->kind_, f->target_)) {
        if (std::find(f->one_of_.begin(), f->one_of_.end(), v) == f->one_of_.end()) {
          std::string allowed;
          for (const auto& a : f->one_of_) allowed += (allowed.empty() ? "" : " ") + a;
          return FieldError(f->name_, "must be one of [" + allowed + "]");
        }
      }
    }
    if (f->has_min_len_ || f->has_max_len_) {
      size_t n = LengthOf(f->kind_, f->target_);
      if (f->has_min_len_ && n < f->min_len_) {
        return FieldError(f->name_, "length must be at least " + std::to_string(f->min_len_));
      }
      if (f->has_max_len_ && n > f->max_len_) {
        return FieldError(f->name_, "length must be at most " + std::to_string(f->max_len_));
      }
    }
  }
  return {};
}

Status Binder::BindJSON() {
  const std::string& body = ctx_.Body();
  if (ctx_.BodyTooLarge()) return hubmodel::Fail(Error("request body too large"));
  if (body.find_first_not_of(" \t\r\n") == std::string::npos)
    return hubmodel::Fail(Error("invalid JSON body: empty body"));
  if (NestedDeeperThan(body, kMaxJsonDepth)) {
    return hubmodel::Fail(Error("invalid JSON body: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Cuts the library's tag from the message: "[json.exception.parse_error.101] parse error at
    // ..." becomes "parse error at ...".
    std::string_view what = e.what();
    if (size_t close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return hubmodel::Fail(Error("invalid JSON body: " + std::string(what)));
  }
  // A body of null is treated like an object without members: no target is written, but Required
  // rules still apply.
  if (doc.is_null()) return Check();
  if (!doc.is_object()) return hubmodel::Fail(Error("invalid JSON body: expected an object, got " + Got(doc)));
  for (auto& f : fields_) {
    auto it = doc.find(f->name_);
    if (it == doc.end()) {
      // An exact key wins; otherwise the first key equal without case is taken. Keys are iterated
      // in sorted order, so for the field "id" a document with "Id" and "ID" gives "ID".
      for (auto i = doc.begin(); i != doc.end(); ++i) {
        if (EqualFold(i.key(), f->name_)) {
          it = i;
          break;
        }
      }
    }
    // A null member counts as absent: the target keeps its value and the field is not marked
    // present.
    if (it == doc.end() || it->is_null()) continue;
    if (auto st = AssignJson(f->kind_, f->target_, f->name_, *it); !st) return st;
    f->present_ = true;
  }
  return Check();
}

// Names are matched exactly, case included, and the texts of one name keep their order in
// `values`, which decides the value a scalar gets.
Status Binder::BindValues(const Values& values) {
  std::vector<std::string_view> texts;
  for (auto& f : fields_) {
    texts.clear();
    for (const auto& [k, v] : values) {
      if (k == f->name_) texts.push_back(v);
    }
    if (texts.empty()) continue;
    if (auto st = AssignText(f->kind_, f->target_, f->name_, texts); !st) return st;
    f->present_ = true;
  }
  return Check();
}

Status Binder::BindQuery() { return BindValues(ctx_.QueryValues()); }

Status Binder::BindForm() {
  auto form = ParseForm(ctx_);
  if (!form) return hubmodel::Fail(form.error());
  const Values& query = ctx_.QueryValues();
  // Query values go behind the form's, so the form wins for scalars, while lists take both: ids=1
  // in the form and ids=2 in the query give [1, 2].
  form->insert(form->end(), query.begin(), query.end());
  return BindValues(*form);
}

Status Binder::BindUri() {
  Values values;
  for (const auto& f : fields_) {
    std::string_view v = ctx_.Param(f->name_);
    // An empty path parameter counts as absent, so it leaves the target alone and fails Required.
    if (!v.empty()) values.emplace_back(f->name_, std::string(v));
  }
  return BindValues(values);
}

Status Binder::Bind() {
  // The body of a GET request is not looked at, whatever its Content-Type says.
  if (ctx_.Method() == "GET") return BindQuery();
  if (EqualFold(MediaType(ctx_.Header("Content-Type")), "application/json")) return BindJSON();
  // Also takes requests whose body is neither JSON nor a form: ParseForm gives no values for them,
  // so the query alone is bound.
  return BindForm();
}

hubmodel::Result<Values> ParseForm(Context& ctx) {
  std::string_view content_type = ctx.Header("Content-Type");
  std::string_view media = MediaType(content_type);
  const bool urlencoded = EqualFold(media, "application/x-www-form-urlencoded");
  // Another media type is no error and returns before the body is asked for.
  if (!urlencoded && !EqualFold(media, "multipart/form-data")) return Values{};
  const std::string& body = ctx.Body();
  if (ctx.BodyTooLarge()) return hubmodel::Fail(Error("request body too large"));
  if (urlencoded) return ParseQuery(body);
  return ParseMultipart(body, HeaderParam(content_type, "boundary").value_or(""));
}

}  // namespace hubweb
