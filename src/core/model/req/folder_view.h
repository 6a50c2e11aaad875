#pragma once
// The folder view's cover requests (JSON keys in the comments). Plain values.

#include <cstdint>
#include <string>
#include <vector>

namespace req {

// The covers of the folders `DirNames` inside `CurrentPath`.
struct ListFolderCoverReq {
  std::string CurrentPath;            // "currentPath"
  std::vector<std::string> DirNames;  // "dirNames"

  bool operator==(const ListFolderCoverReq&) const = default;
};

// The cover chosen for a folder: user photo ids, at most four.
struct FolderCoverSetting {
  std::string FolderPath;    // "folderPath"
  std::vector<int64_t> Ids;  // "ids"

  bool operator==(const FolderCoverSetting&) const = default;
};

}  // namespace req
