#pragma once
// Building the JSON objects of large views: ordered_json's own insertion
// looks each key up among those already there, which dominates a list of
// thousands of small objects. Keys added here must be distinct.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

namespace vo {

class JsonObject {
 public:
  // Makes `j` an empty object with room for `keys` members.
  JsonObject(nlohmann::ordered_json& j, std::size_t keys) {
    j = nlohmann::ordered_json::object();
    members_ = &j.get_ref<nlohmann::ordered_json::object_t&>();
    members_->reserve(keys);
  }
  // Appends the member `key` (not yet in the object).
  template <class V>
  JsonObject& Add(const char* key, V&& value) {
    members_->emplace_back(key, std::forward<V>(value));
    return *this;
  }

 private:
  nlohmann::ordered_json::object_t* members_;
};

}  // namespace vo
