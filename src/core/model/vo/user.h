#pragma once
// The user-information answer of GET "/p/api/v1/user/info".

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vo {

struct User {
  int64_t Id = 0;
  std::string Name;  // platform user name; left out of the JSON when empty
  std::optional<int64_t> PhotoCount;
  std::optional<int64_t> VideoCount;
  bool IsAdmin = false;
  uint32_t NasUid = 0;
};

inline void to_json(nlohmann::json& j, const User& u) {
  j = nlohmann::json::object();
  j["id"] = u.Id;
  if (!u.Name.empty()) j["name"] = u.Name;
  j["photoCount"] = u.PhotoCount ? nlohmann::json(*u.PhotoCount) : nlohmann::json(nullptr);
  j["videoCount"] = u.VideoCount ? nlohmann::json(*u.VideoCount) : nlohmann::json(nullptr);
  j["isAdmin"] = u.IsAdmin;
  j["nasUid"] = u.NasUid;
}

}  // namespace vo
