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
#include <utility>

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

  static Arg Number(Kind kind, const char* type, int64_t i) {
    Arg a;
    a.kind = kind;
    a.type = type;
    a.i = i;
    return a;
  }
  static Arg Borrowed(std::string_view text) {
    Arg a;
    a.text = text;
    return a;
  }
  static Arg Owned(std::string text, const char* type) {
    Arg a;
    a.owned = std::move(text);
    a.owns = true;
    a.type = type;
    return a;
  }
};

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Arg::Number(Arg::Kind::Bool, "bool", v ? 1 : 0);
  } else if constexpr ((std::is_integral_v<U> && std::is_signed_v<U>) || std::is_enum_v<U>) {
    return Arg::Number(Arg::Kind::Int, "int", static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    Arg a = Arg::Number(Arg::Kind::Uint, "uint", 0);
    a.u = v;
    return a;
  } else if constexpr (std::is_floating_point_v<U>) {
    Arg a = Arg::Number(Arg::Kind::Float, "float64", 0);
    a.f = static_cast<double>(v);
    return a;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return Arg::Borrowed(v ? std::string_view(v) : std::string_view("<nil>"));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Arg::Borrowed(std::string_view(v));
  } else if constexpr (requires { std::string_view(v.Text()); }) {
    return Arg::Owned(std::string(v.Text()), "error");
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return Arg::Owned(v.what(), "error");
  } else if constexpr (std::is_pointer_v<U>) {
    Arg a = Arg::Number(Arg::Kind::Pointer, "pointer", 0);
    a.u = reinterpret_cast<uintptr_t>(v);
    return a;
  } else {
    static_assert(fmt::is_formattable<U>::value, "no way to print this type");
    return Arg::Owned(fmt::format("{}", v), "value");
  }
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
