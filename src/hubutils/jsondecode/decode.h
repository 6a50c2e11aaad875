#pragma once
// Strict decoding of JSON into typed records: members that are not expected
// are ignored, a missing or null member leaves its field as it was (zero in a
// fresh record), and a member of another type (or an integer out of the
// field's range) is a DecodeError. Stateless; safe from any thread.
//
// A record type R provides `void Value(const Json&, R&)` in its own namespace
// (found by argument-dependent lookup) that checks for an object (IsRecord or
// ExpectObject) and reads its members with Field.

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace hubutils::jsondecode {

using Json = nlohmann::json;

// What a mismatched value should have been.
enum class Want { kText, kBool, kInteger, kUnsigned, kSmallerInteger, kNumber, kList, kObject };

// what() is "expected <want>, got <JSON type>" ("expected a text, got
// number"); the parts are kept so that a caller can word its own text.
class DecodeError : public std::runtime_error {
 public:
  DecodeError(Want want, Want item, const char* got, std::string key);

  Want Wanted() const { return want_; }
  // For a list: what its items are (kObject for records).
  Want Item() const { return item_; }
  // The JSON type name of the value found ("number", "null", ...).
  const std::string& Got() const { return got_; }
  // The key of the innermost member being read; "" for a value outside any
  // member.
  const std::string& Key() const { return key_; }
  void SetKeyIfNone(const char* key) {
    if (key_.empty()) key_ = key;
  }

 private:
  Want want_, item_;
  std::string got_, key_;
};

// Throws the DecodeError for `got` where `want` was expected.
[[noreturn]] void Mismatch(const Json& got, Want want, Want item = Want::kObject, std::string key = {});

// What a value of type T is in JSON: the item kind of a list's mismatch.
template <class T>
constexpr Want kWantOf = std::is_same_v<T, std::string> ? Want::kText
                         : std::is_same_v<T, bool>      ? Want::kBool
                         : std::is_integral_v<T>        ? Want::kInteger
                         : std::is_floating_point_v<T>  ? Want::kNumber
                                                        : Want::kObject;
template <class T>
constexpr Want kWantOf<std::vector<T>> = Want::kList;

// How a list treats its null items: kZero keeps a zero value for each,
// kStrict hands them to the item's decoder like any other value (so they
// fail unless the item type takes null).
enum class NullItems { kZero, kStrict };

inline void Value(const Json& j, std::string& out) {
  if (!j.is_string()) Mismatch(j, Want::kText);
  out = j.get_ref<const std::string&>();
}

inline void Value(const Json& j, bool& out) {
  if (!j.is_boolean()) Mismatch(j, Want::kBool);
  out = j.get<bool>();
}

inline void Value(const Json& j, double& out) {
  if (!j.is_number()) Mismatch(j, Want::kNumber);
  out = j.get<double>();
}

// The nearest float, as a JSON number read into a 32-bit field is.
inline void Value(const Json& j, float& out) {
  if (!j.is_number()) Mismatch(j, Want::kNumber);
  out = static_cast<float>(j.get<double>());
}

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
void Value(const Json& j, T& out) {
  if (!j.is_number_integer()) Mismatch(j, Want::kInteger);
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) Mismatch(j, Want::kSmallerInteger);
    out = static_cast<T>(v);
  } else {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) Mismatch(j, Want::kUnsigned);
      if (static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) Mismatch(j, Want::kSmallerInteger);
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        Mismatch(j, Want::kSmallerInteger);
      }
    }
    out = static_cast<T>(v);
  }
}

template <class T>
void Value(const Json& j, std::vector<T>& out, NullItems nulls = NullItems::kZero);
template <class T>
void Value(const Json& j, std::map<std::string, T>& out, NullItems nulls = NullItems::kZero);

// A present value: an optional is set even when it decodes to zero.
template <class T>
void Value(const Json& j, std::optional<T>& out) {
  T v{};
  Value(j, v);
  out = std::move(v);
}

// Reads member `key` of `obj` into `out`; absent or null leaves `out` as it
// is. A DecodeError from inside names `key` unless an inner member already
// does. `nulls` applies when `out` is a list or map.
template <class T>
void Field(const Json& obj, const char* key, T& out, NullItems nulls = NullItems::kZero) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  try {
    if constexpr (requires { Value(*it, out, nulls); }) {
      Value(*it, out, nulls);
    } else {
      Value(*it, out);
    }
  } catch (DecodeError& e) {
    e.SetKeyIfNone(key);
    throw;
  }
}

namespace detail {
template <class T>
void Item(const Json& e, T& v, NullItems nulls) {
  if (e.is_null() && nulls == NullItems::kZero) return;
  if constexpr (requires { Value(e, v, nulls); }) {
    Value(e, v, nulls);
  } else {
    Value(e, v);
  }
}
}  // namespace detail

template <class T>
void Value(const Json& j, std::vector<T>& out, NullItems nulls) {
  if (j.is_null()) return;
  if (!j.is_array()) Mismatch(j, Want::kList, kWantOf<T>);
  out.clear();
  out.reserve(j.size());
  for (const auto& e : j) {
    T v{};
    detail::Item(e, v, nulls);
    out.push_back(std::move(v));
  }
}

template <class T>
void Value(const Json& j, std::map<std::string, T>& out, NullItems nulls) {
  if (j.is_null()) return;
  if (!j.is_object()) Mismatch(j, Want::kObject);
  for (const auto& [k, v] : j.items()) {
    T item{};
    detail::Item(v, item, nulls);
    out[k] = std::move(item);
  }
}

// False for null (the caller leaves its record zero), true for an object;
// throws for anything else.
bool IsRecord(const Json& j);
// Throws unless `j` is an object (null included).
void ExpectObject(const Json& j);

// The member `key` of `obj`; a null value when `obj` is not an object or has
// no such member. (operator[] on a const Json with a missing key is
// undefined behaviour.) The reference lives as long as `obj`.
inline const Json& Member(const Json& obj, const char* key) {
  static const Json kAbsent;
  if (!obj.is_object()) return kAbsent;
  auto it = obj.find(key);
  return it == obj.end() ? kAbsent : *it;
}

}  // namespace hubutils::jsondecode
