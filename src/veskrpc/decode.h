#pragma once
// Strict decoding of the services' replies into typed records: members that
// are not expected are ignored, a missing or null member leaves its field
// zero, and a member of another type (or an integer out of the field's range)
// is a decoding failure.

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "hubmodel/error.h"

namespace veskrpc::decode {

using Json = nlohmann::json;

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Mismatch(const Json& j, const char* want);

inline void Value(const Json& j, std::string& out) {
  if (!j.is_string()) Mismatch(j, "a text");
  out = j.get_ref<const std::string&>();
}

inline void Value(const Json& j, double& out) {
  if (!j.is_number()) Mismatch(j, "a number");
  out = j.get<double>();
}

template <class T>
  requires std::is_integral_v<T>
void Value(const Json& j, T& out) {
  if (!j.is_number_integer()) Mismatch(j, "an integer");
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) Mismatch(j, "a smaller integer");
    out = static_cast<T>(v);
  } else {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) Mismatch(j, "an unsigned integer");
      if (static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) Mismatch(j, "a smaller integer");
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) Mismatch(j, "a smaller integer");
    }
    out = static_cast<T>(v);
  }
}

template <class T>
void Value(const Json& j, std::vector<T>& out);
template <class T>
void Value(const Json& j, std::map<std::string, T>& out);

// A record type R provides `void Value(const Json&, R&)` that checks for an
// object and reads its members with Field.
template <class T>
void Field(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  Value(*it, out);
}

template <class T>
void Value(const Json& j, std::vector<T>& out) {
  if (j.is_null()) return;
  if (!j.is_array()) Mismatch(j, "a list");
  out.clear();
  out.reserve(j.size());
  for (const auto& e : j) {
    T v{};
    if (!e.is_null()) Value(e, v);
    out.push_back(std::move(v));
  }
}

template <class T>
void Value(const Json& j, std::map<std::string, T>& out) {
  if (j.is_null()) return;
  if (!j.is_object()) Mismatch(j, "an object");
  for (const auto& [k, v] : j.items()) {
    T item{};
    if (!v.is_null()) Value(v, item);
    out[k] = std::move(item);
  }
}

// Throws unless `j` is an object (or null, which the caller treats as empty).
bool IsRecord(const Json& j);

// The member "data" of the reply object text, decoded into T; zero values
// when there is no "data".
template <class T>
hubmodel::Result<T> parseData(const std::string& replyObject) {
  Json j = Json::parse(replyObject, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return hubmodel::Fail(hubmodel::Error("decode reply: not a JSON object"));
  T out{};
  try {
    Field(j, "data", out);
  } catch (const DecodeError& e) {
    return hubmodel::Fail(hubmodel::Error(std::string("decode reply data: ") + e.what()));
  }
  return out;
}

// The payload text (the first object or list after "data") decoded into T;
// zero values when the reply has no payload.
template <class T>
hubmodel::Result<T> parsePayload(const std::string& payload) {
  T out{};
  if (payload.empty()) return out;
  Json j = Json::parse(payload, nullptr, false);
  if (j.is_discarded()) return hubmodel::Fail(hubmodel::Error("decode reply payload: not JSON"));
  try {
    if (!j.is_null()) Value(j, out);
  } catch (const DecodeError& e) {
    return hubmodel::Fail(hubmodel::Error(std::string("decode reply payload: ") + e.what()));
  }
  return out;
}

}  // namespace veskrpc::decode
