#pragma once
// printf-style formatting with the verbs the service's message texts use:
// %v and %s (any value), %d %x %X %o %b %c (integers), %f %e %g (floats),
// %t (booleans), %q (quoted text), %p, %% and the flags - + # 0 space, width
// and precision. It never throws: a verb that does not fit its value is
// written "%!d(string=abc)", a missing value "%!d(MISSING)", values left
// over "%!(EXTRA int=1)".
//
// Any value prints with %v: numbers, booleans, texts, pointers, types with a
// Text() member (hubmodel::Error, BizError), std::exception, and whatever fmt
// can format. Thread-safe.

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace hubfmt {

struct Arg {
  enum class Kind { Int, Uint, Float, Bool, Text, Pointer };
  Kind kind = Kind::Text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view text;  // the caller's text, when not `owns`
  std::string owned;      // a text made from the value, when `owns`
  bool owns = false;
  const char* type = "string";  // named in mismatch notes

  std::string_view View() const { return owns ? std::string_view(owned) : text; }
};

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::Kind::Bool;
    a.i = v ? 1 : 0;
    a.type = "bool";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::Kind::Int;
    a.i = v;
    a.type = "int";
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::Kind::Uint;
    a.u = v;
    a.type = "uint";
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = Arg::Kind::Int;
    a.i = static_cast<int64_t>(v);
    a.type = "int";
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::Float;
    a.f = static_cast<double>(v);
    a.type = "float64";
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    a.text = v ? std::string_view(v) : std::string_view("<nil>");
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.text = std::string_view(v);
  } else if constexpr (requires { std::string_view(v.Text()); }) {
    a.owned = std::string(v.Text());
    a.owns = true;
    a.type = "error";
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    a.owned = v.what();
    a.owns = true;
    a.type = "error";
  } else if constexpr (std::is_pointer_v<U>) {
    a.kind = Arg::Kind::Pointer;
    a.u = reinterpret_cast<uintptr_t>(v);
    a.type = "pointer";
  } else {
    static_assert(fmt::is_formattable<U>::value, "no way to print this type");
    a.owned = fmt::format("{}", v);
    a.owns = true;
    a.type = "value";
  }
  return a;
}

// Formats `format` with `args` (see above).
std::string Format(std::string_view format, std::span<Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, {});
  } else {
    Arg converted[] = {MakeArg(args)...};
    return Format(format, converted);
  }
}

}  // namespace hubfmt
