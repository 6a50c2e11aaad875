#pragma once
// One entry of the recycle bin as the client lists it. A plain value.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/vo/user_tag.h"

namespace vo {

// JSON (ordered_json): the keys below in this order; dateTime, createdAt
// and fileSize are left out when empty or 0, deleteAt when 0.
struct RecycleBinItem {
  int64_t Id = 0;  // the binned user photo
  int64_t OwnerId = 0;
  std::string OwnerName;
  std::string DateTime;
  std::string CreatedAt;  // StrDateTime text
  std::string FileType;
  std::string Category;
  std::string FileName;
  int64_t FileSize = 0;
  int64_t IsCollect = 0;
  int64_t IsLive = 0;
  std::string PhotoUUID;
  std::string FilePath;
  int64_t Height = 0;
  int64_t Width = 0;
  std::string City;
  int64_t MediaDuration = 0;
  int64_t Rotation = 0;
  int IsCanPreview = 0;
  std::vector<UserTag> Tags;
  int64_t DeleteAt = 0;  // Unix seconds

  bool operator==(const RecycleBinItem&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const RecycleBinItem& v) {
  using J = nlohmann::ordered_json;
  j = J{{"id", v.Id}, {"ownerId", v.OwnerId}, {"ownerName", v.OwnerName}};
  if (!v.DateTime.empty()) j["dateTime"] = v.DateTime;
  if (!v.CreatedAt.empty()) j["createdAt"] = v.CreatedAt;
  j["fileType"] = v.FileType;
  j["category"] = v.Category;
  j["fileName"] = v.FileName;
  if (v.FileSize != 0) j["fileSize"] = v.FileSize;
  j["isCollect"] = v.IsCollect;
  j["isLive"] = v.IsLive;
  j["photoUUID"] = v.PhotoUUID;
  j["filePath"] = v.FilePath;
  j["height"] = v.Height;
  j["width"] = v.Width;
  j["city"] = v.City;
  j["mediaDuration"] = v.MediaDuration;
  j["rotation"] = v.Rotation;
  j["isCanPreview"] = v.IsCanPreview;
  j["tags"] = v.Tags;
  if (v.DeleteAt != 0) j["deleteAt"] = v.DeleteAt;
}

}  // namespace vo
