#pragma once
// Album views: the detail of one album (with the age and lunar birthday of a
// baby album), and the album base information other features show an album
// by. Plain values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vo {

// JSON (ordered_json): the keys below in this order; ownerName is left out
// when empty; grants, hasOtherUserPhoto and readableUsers are null until a
// caller sets them.
struct UserAlbumDetail {
  int64_t AlbumId = 0;
  std::string AlbumName;
  std::string Source;
  int64_t PhotoCount = 0;
  int64_t VideoCount = 0;
  std::string PosterUrl;
  std::string PosterImgUrl;
  std::string StartDateTime;
  std::string EndDateTime;
  int64_t Shared = 0;
  int64_t OwnerId = 0;
  std::string OwnerName;
  nlohmann::ordered_json Grants;  // the album's grant views; null unless set
  std::optional<bool> HasOtherUserPhoto;
  std::string GrantPermission;  // "add", "read" or empty
  std::optional<std::vector<std::string>> ReadableUsers;
  int64_t Category = 0;  // 0 ordinary, 1 baby, 2 share-link album
  std::string Birthday;
  int64_t DisplayType = 0;
  // Baby albums: the age today and the birthday in the lunar calendar.
  int BabyYear = 0;
  int BabyMonth = 0;
  int BabyDay = 0;
  std::string LunarMonth;
  std::string LunarDay;
  std::optional<std::vector<std::string>> SpecialNode;

  bool operator==(const UserAlbumDetail&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const UserAlbumDetail& v) {
  using J = nlohmann::ordered_json;
  j = J{{"albumId", v.AlbumId},         {"albumName", v.AlbumName},   {"source", v.Source},
        {"photoCount", v.PhotoCount},   {"videoCount", v.VideoCount}, {"posterUrl", v.PosterUrl},
        {"posterImgUrl", v.PosterImgUrl}, {"startDateTime", v.StartDateTime}, {"endDateTime", v.EndDateTime},
        {"shared", v.Shared},           {"ownerId", v.OwnerId}};
  if (!v.OwnerName.empty()) j["ownerName"] = v.OwnerName;
  j["grants"] = v.Grants;
  j["hasOtherUserPhoto"] = v.HasOtherUserPhoto ? J(*v.HasOtherUserPhoto) : J();
  j["grantPermission"] = v.GrantPermission;
  j["readableUsers"] = v.ReadableUsers ? J(*v.ReadableUsers) : J();
  j["category"] = v.Category;
  j["birthday"] = v.Birthday;
  j["displayType"] = v.DisplayType;
  j["babyYear"] = v.BabyYear;
  j["babyMonth"] = v.BabyMonth;
  j["babyDay"] = v.BabyDay;
  j["lunarMonth"] = v.LunarMonth;
  j["lunarDay"] = v.LunarDay;
  j["specialNode"] = v.SpecialNode ? J(*v.SpecialNode) : J();
}

// What share links and grant lists show of an album. Filled from the album
// statistics row; its JSON belongs to the album views.
struct UserAlbumBase {
  int64_t AlbumId = 0;
  std::string AlbumName;
  std::string Source;
  int64_t PhotoCount = 0;
  int64_t VideoCount = 0;
  int64_t PosterUpId = 0;   // user photo id of the cover, 0 when none
  std::string PosterUUID;   // UUID of the cover's photo, empty when none
  std::string StartDateTime;
  std::string EndDateTime;
  int64_t Shared = 0;
  int64_t OwnerId = 0;
  std::string OwnerName;
  int64_t Category = 0;
  std::string Birthday;
  int64_t DisplayType = 0;
};

}  // namespace vo
