#pragma once
// Record of a user's entry for one photo (photo.db table "user_photo");
// albums, tags, faces, smart categories and duplicate groups refer to its id.
//
// JSON (the recycle-bin snapshot): the keys are the field names ("Id",
// "PhotoId", ...). Reading leaves fields whose key is missing or null as they
// are, ignores unknown keys and throws nlohmann::json::type_error for a value
// of the wrong type.
//
// A plain value; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct UserPhoto {
  int64_t Id = 0;
  int64_t PhotoId = 0;
  int64_t UserId = 0;
  std::string Description;
  int64_t IsCollect = 0;  // 1: a favourite
  std::string DateTime;   // StrDateTime form
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;
  std::string Source;       // "folder", "monitor" or "upload"
  int64_t LiveVideoId = 0;  // photo id of the paired live video, 0 when none
  int64_t IsLive = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "user_photo"
  static const hubdb::Schema<UserPhoto>& Schema();
  bool operator==(const UserPhoto&) const = default;
};

void to_json(nlohmann::json& j, const UserPhoto& v);
void to_json(nlohmann::ordered_json& j, const UserPhoto& v);
void from_json(const nlohmann::json& j, UserPhoto& v);
void from_json(const nlohmann::ordered_json& j, UserPhoto& v);

}  // namespace entity
