#pragma once
// JSON helpers of this package's .cpp files (not for other packages).

#include <nlohmann/json.hpp>

namespace entity::internal {

// Reads `key` of the object `j` into `out` when present and not null; a key
// that is missing keeps `out` as it is. A value of the wrong type throws
// nlohmann::json::type_error. Extra keys are ignored.
template <class J, class V>
void ReadKey(const J& j, const char* key, V& out) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace entity::internal

// The four to_json/from_json overloads of a record, for nlohmann::json and
// nlohmann::ordered_json (which keeps the written key order), forwarding to
// the templates WriteJson(J&, const T&) and ReadJson(const J&, T&).
#define ENTITY_JSON_OVERLOADS(T)                                           \
  void to_json(nlohmann::json& j, const T& v) { WriteJson(j, v); }         \
  void to_json(nlohmann::ordered_json& j, const T& v) { WriteJson(j, v); } \
  void from_json(const nlohmann::json& j, T& v) { ReadJson(j, v); }        \
  void from_json(const nlohmann::ordered_json& j, T& v) { ReadJson(j, v); }
