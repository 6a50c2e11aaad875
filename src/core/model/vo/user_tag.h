#pragma once
// A tag as the photo views show it. A plain value.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace vo {

struct UserTag {
  int64_t Id = 0;
  std::string TagName;

  bool operator==(const UserTag&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const UserTag& v) {
  j = nlohmann::ordered_json{{"id", v.Id}, {"tagName", v.TagName}};
}

}  // namespace vo
