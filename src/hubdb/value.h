#pragma once
// Statement arguments and the conversions of C++ values into them.
//
// A list argument (a vector or span of integers or texts) bound to one "?"
// expands to a parenthesised list of placeholders, one per element; written
// "in (?)" the statement's own parentheses stay. An empty list expands to
// "(NULL)", which matches no row.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace hubdb {

// Raw bytes of a BLOB column (SpatiaLite geometries, for example).
struct Blob {
  std::vector<uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

using Arg = std::variant<std::monostate, int64_t, double, std::string, Blob, std::vector<int64_t>,
                         std::vector<std::string>>;
using Args = std::vector<Arg>;

namespace internal {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace internal

template <class T>
Arg ToArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Arg>) {
    return v;
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate>) {
    return std::monostate{};
  } else if constexpr (std::is_same_v<U, bool>) {
    return int64_t{v ? 1 : 0};
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Blob>) {
    return v;
  } else if constexpr (internal::IsOptional<U>::value) {
    return v ? ToArg(*v) : Arg{};
  } else {
    // A range: integers or texts.
    using E = std::remove_cvref_t<decltype(*std::begin(v))>;
    if constexpr (std::is_integral_v<E> || std::is_enum_v<E>) {
      std::vector<int64_t> out;
      out.reserve(std::size(v));
      for (const auto& e : v) out.push_back(static_cast<int64_t>(e));
      return out;
    } else {
      static_assert(std::is_convertible_v<const E&, std::string_view>, "unsupported statement argument");
      std::vector<std::string> out;
      out.reserve(std::size(v));
      for (const auto& e : v) out.emplace_back(std::string_view(e));
      return out;
    }
  }
}

template <class... A>
Args MakeArgs(const A&... a) {
  Args out;
  out.reserve(sizeof...(A));
  (out.push_back(ToArg(a)), ...);
  return out;
}

}  // namespace hubdb
