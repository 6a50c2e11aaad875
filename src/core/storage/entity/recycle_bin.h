#pragma once
// The recycle bin: the record of a binned user photo (photo.db table
// "recycle_bin") and the snapshot it is restored from, kept as JSON text in
// its "recover_info" column.
//
// JSON. RecycleBinData: "userPhoto" (always written), "albumInfos" and
// "tagInfo" (left out when empty). RecycleBin: "id", "user_id",
// "user_photo_id", "photo_id", "live_video_id", "recover_info", "delete_at"
// and "data" (the decoded snapshot, no column). Encoding into
// nlohmann::ordered_json keeps the keys in that order. Reading leaves fields
// whose key is missing or null as they are, ignores unknown keys and throws
// nlohmann::json::type_error for a value of the wrong type.
//
// Plain values; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/storage/entity/album.h"
#include "core/storage/entity/tag.h"
#include "core/storage/entity/user_photo.h"
#include "hubdb/record.h"

namespace entity {

struct RecycleBinData {
  entity::UserPhoto UserPhoto;            // the removed user_photo row
  std::vector<AlbumUserPhoto> AlbumInfo;  // its album memberships
  std::vector<UserPhotoTagData> TagInfo;  // its tag links with the tag names

  bool operator==(const RecycleBinData&) const = default;
};

void to_json(nlohmann::json& j, const RecycleBinData& v);
void to_json(nlohmann::ordered_json& j, const RecycleBinData& v);
void from_json(const nlohmann::json& j, RecycleBinData& v);
void from_json(const nlohmann::ordered_json& j, RecycleBinData& v);

struct RecycleBin {
  int64_t Id = 0;
  int64_t UserId = 0;
  int64_t UserPhotoId = 0;  // the removed user photo
  int64_t PhotoId = 0;
  int64_t LiveVideoId = 0;  // the paired video's photo id, 0 when none
  std::string RecoverInfo;  // the snapshot as JSON text, kept unchanged by the stores
  int64_t DeleteAt = 0;     // Unix seconds
  RecycleBinData Data;      // the decoded snapshot; not stored

  static std::string TableName();  // "recycle_bin"
  static const hubdb::Schema<RecycleBin>& Schema();
  // Insert hook: DeleteAt becomes now in Unix seconds, whatever it held.
  void BeforeCreate();
};

void to_json(nlohmann::json& j, const RecycleBin& v);
void to_json(nlohmann::ordered_json& j, const RecycleBin& v);
void from_json(const nlohmann::json& j, RecycleBin& v);
void from_json(const nlohmann::ordered_json& j, RecycleBin& v);

}  // namespace entity
