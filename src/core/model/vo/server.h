#pragma once
// The views of the appliance around the library: volumes, folders and files
// the user may browse, and the platform's users and groups. Plain values;
// their JSON keeps the keys in the order written here, and every list is
// written as [] when empty, never null.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/vo/json_object.h"

namespace vo {

// One volume, folder or file. JSON: "name", "path", "isDir", "writeable",
// "readable", "mtim" (the modification time as the file store reports it).
struct FileInfo {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  bool Writeable = false;
  bool Readable = false;
  int64_t MTim = 0;

  bool operator==(const FileInfo&) const = default;
};

// One volume with the user's access to the home folder on it and the room
// left there in bytes. JSON: "name", "path", "writeable", "readable",
// "availableSpace".
struct PoolInfo {
  std::string Name;
  std::string Path;
  bool Writeable = false;
  bool Readable = false;
  int64_t AvailableSpace = 0;

  bool operator==(const PoolInfo&) const = default;
};

// Everything the folder picker shows. JSON: "myFile", "otherShared",
// "removables", "outsideMount" (always []), "myFavorites".
struct FileMgr {
  std::vector<FileInfo> MyFile;
  std::vector<FileInfo> OtherShared;
  std::vector<FileInfo> Removables;
  std::vector<FileInfo> MyFavorites;

  bool operator==(const FileMgr&) const = default;
};

// A platform user. JSON: "id" (the platform uid), "name".
struct SysUser {
  int64_t Id = 0;
  std::string Name;

  bool operator==(const SysUser&) const = default;
};

// A platform group and its members. JSON: "id" (the gid), "name", "users".
struct SysUserGroup {
  int64_t Id = 0;
  std::string Name;
  std::vector<SysUser> Users;

  bool operator==(const SysUserGroup&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const FileInfo& v) {
  JsonObject(j, 6)
      .Add("name", v.Name)
      .Add("path", v.Path)
      .Add("isDir", v.IsDir)
      .Add("writeable", v.Writeable)
      .Add("readable", v.Readable)
      .Add("mtim", v.MTim);
}

inline void to_json(nlohmann::ordered_json& j, const PoolInfo& v) {
  JsonObject(j, 5)
      .Add("name", v.Name)
      .Add("path", v.Path)
      .Add("writeable", v.Writeable)
      .Add("readable", v.Readable)
      .Add("availableSpace", v.AvailableSpace);
}

inline void to_json(nlohmann::ordered_json& j, const FileMgr& v) {
  JsonObject(j, 5)
      .Add("myFile", nlohmann::ordered_json(v.MyFile))
      .Add("otherShared", nlohmann::ordered_json(v.OtherShared))
      .Add("removables", nlohmann::ordered_json(v.Removables))
      .Add("outsideMount", nlohmann::ordered_json::array())
      .Add("myFavorites", nlohmann::ordered_json(v.MyFavorites));
}

inline void to_json(nlohmann::ordered_json& j, const SysUser& v) { JsonObject(j, 2).Add("id", v.Id).Add("name", v.Name); }

inline void to_json(nlohmann::ordered_json& j, const SysUserGroup& v) {
  JsonObject(j, 3).Add("id", v.Id).Add("name", v.Name).Add("users", nlohmann::ordered_json(v.Users));
}

}  // namespace vo
