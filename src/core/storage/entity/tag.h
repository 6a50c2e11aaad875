#pragma once
// Records of the users' tags, the links of tags to user photos and the
// smart categories of user photos (photo.db tables "user_tag",
// "user_photo_tag" and "user_photo_category").
//
// UserPhotoTagData JSON (the recycle-bin snapshot): the link's field names
// ("Id", "UserPhotoId", "TagId", "CreatedAt", "UpdatedAt") and "tagName";
// reading leaves fields whose key is missing or null as they are, ignores
// unknown keys and throws nlohmann::json::type_error for a value of the
// wrong type.
//
// Plain values; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct UserTag {
  int64_t Id = 0;
  int64_t UserId = 0;
  std::string Name;
  int64_t UseTime = 0;  // last use
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "user_tag"
  static const hubdb::Schema<UserTag>& Schema();
};

struct UserPhotoTag {
  int64_t Id = 0;
  int64_t UserPhotoId = 0;
  int64_t TagId = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "user_photo_tag"
  static const hubdb::Schema<UserPhotoTag>& Schema();
  bool operator==(const UserPhotoTag&) const = default;
};

// A tag link with its tag's name, read from joins with user_tag (column
// "tag_name"); no table of its own.
struct UserPhotoTagData : UserPhotoTag {
  std::string TagName;

  static std::string TableName();  // "user_photo_tag"
  static const hubdb::Schema<UserPhotoTagData>& Schema();
  bool operator==(const UserPhotoTagData&) const = default;
};

void to_json(nlohmann::json& j, const UserPhotoTagData& v);
void to_json(nlohmann::ordered_json& j, const UserPhotoTagData& v);
void from_json(const nlohmann::json& j, UserPhotoTagData& v);
void from_json(const nlohmann::ordered_json& j, UserPhotoTagData& v);

struct UserPhotoCategory {
  int64_t Id = 0;
  int64_t UserId = 0;
  int64_t UserPhotoId = 0;
  std::string CategoryName{};
  std::string MainCategoryName{};
  double Distance = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "user_photo_category"
  static const hubdb::Schema<UserPhotoCategory>& Schema();
};

}  // namespace entity
