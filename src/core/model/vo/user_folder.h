#pragma once
// The views of library folders: one folder with its counts and the default
// folder's quota, and the folders grouped by where they lie. Plain values;
// their JSON keeps the keys in the order the clients know.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/vo/json_object.h"

namespace vo {

// The quota and write access of a folder; zero unless filled.
struct FolderAccessInfo {
  int64_t quotaCurr = 0;
  int64_t quotaMax = 0;
  bool hasWriteAccess = false;

  bool operator==(const FolderAccessInfo&) const = default;
};

struct UserFolder {
  int64_t folderId = 0;
  std::string folderPath;
  int64_t photoCount = 0;
  int64_t videoCount = 0;
  int64_t status = 0;
  bool isDefault = false;
  FolderAccessInfo hasWriteAccess;  // always written
  std::string mountFrom;            // omitted when empty

  bool operator==(const UserFolder&) const = default;
};

// Each list is written as [] when empty, never null.
struct UserFoldersView {
  std::vector<UserFolder> myFile;
  std::vector<UserFolder> otherShared;
  std::vector<UserFolder> removables;

  bool operator==(const UserFoldersView&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const FolderAccessInfo& v) {
  JsonObject(j, 3).Add("quotaCurr", v.quotaCurr).Add("quotaMax", v.quotaMax).Add("hasWriteAccess", v.hasWriteAccess);
}

inline void to_json(nlohmann::ordered_json& j, const UserFolder& v) {
  JsonObject o(j, 8);
  o.Add("folderId", v.folderId)
      .Add("folderPath", v.folderPath)
      .Add("photoCount", v.photoCount)
      .Add("videoCount", v.videoCount)
      .Add("status", v.status)
      .Add("isDefault", v.isDefault)
      .Add("hasWriteAccess", nlohmann::ordered_json(v.hasWriteAccess));
  if (!v.mountFrom.empty()) o.Add("mountFrom", v.mountFrom);
}

inline void to_json(nlohmann::ordered_json& j, const UserFoldersView& v) {
  JsonObject(j, 3)
      .Add("myFile", nlohmann::ordered_json(v.myFile))
      .Add("otherShared", nlohmann::ordered_json(v.otherShared))
      .Add("removables", nlohmann::ordered_json(v.removables));
}

}  // namespace vo
