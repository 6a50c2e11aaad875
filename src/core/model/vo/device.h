#pragma once
// The views of a path's quota and write access, of a device's backup folder,
// and of the files a backing-up client already sent. Plain values; their
// JSON keeps the keys in the order the clients know, lists as [] when empty.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/vo/json_object.h"

namespace vo {

struct PathAccessInfo {
  std::string path;
  int64_t quotaCurr = 0;
  int64_t quotaMax = 0;
  bool hasAccess = false;

  bool operator==(const PathAccessInfo&) const = default;
};

struct DeviceBackupInfo {
  std::string tmpPath;
  std::string displayPath;
  int64_t quotaCurr = 0;
  int64_t quotaMax = 0;
  bool hasAccess = false;

  bool operator==(const DeviceBackupInfo&) const = default;
};

struct BackupIdentifierInfo {
  int64_t id = 0;  // the user photo id
  std::string fileHash;

  bool operator==(const BackupIdentifierInfo&) const = default;
};

struct BackupIdentifierList {
  std::vector<BackupIdentifierInfo> list;

  bool operator==(const BackupIdentifierList&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const PathAccessInfo& v) {
  JsonObject(j, 4)
      .Add("path", v.path)
      .Add("quotaCurr", v.quotaCurr)
      .Add("quotaMax", v.quotaMax)
      .Add("hasAccess", v.hasAccess);
}

inline void to_json(nlohmann::ordered_json& j, const DeviceBackupInfo& v) {
  JsonObject(j, 5)
      .Add("tmpPath", v.tmpPath)
      .Add("displayPath", v.displayPath)
      .Add("quotaCurr", v.quotaCurr)
      .Add("quotaMax", v.quotaMax)
      .Add("hasAccess", v.hasAccess);
}

inline void to_json(nlohmann::ordered_json& j, const BackupIdentifierInfo& v) {
  JsonObject(j, 2).Add("id", v.id).Add("fileHash", v.fileHash);
}

inline void to_json(nlohmann::ordered_json& j, const BackupIdentifierList& v) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.get_ref<nlohmann::ordered_json::array_t&>().reserve(v.list.size());
  for (const BackupIdentifierInfo& item : v.list) list.push_back(item);
  JsonObject(j, 1).Add("list", std::move(list));
}

}  // namespace vo
