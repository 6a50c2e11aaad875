#pragma once
// The file manager's rename, delete and download requests (JSON keys in the
// comments). Plain values.

#include <cstdint>
#include <string>
#include <vector>

namespace req {

// One file (by its user photo) or one folder (by its name inside Path).
struct RenameReq {
  int64_t Id = 0;          // "Id": the user photo of a file rename
  std::string OldDirName;  // "oldDirName": a folder rename when not empty
  std::string NewName;     // "newName"
  std::string Path;        // "path": the folder that holds the item
};

struct DeleteFilesReq {
  std::vector<int64_t> Ids;          // "ids": user photo ids
  std::vector<std::string> DirList;  // "dirList": folder names inside Path
  std::string Path;                  // "path"
};

struct DownloadFilesReq {
  int64_t UserId = 0;                // "userId": always the requester's, whatever the body says
  std::vector<int64_t> Ids;          // "ids": user photo ids
  std::vector<std::string> DirList;  // "dirList": folder names inside Path
  std::string Path;                  // "path"
  std::string DownType;              // "downType": "compress" asks for reduced pictures

  bool operator==(const DownloadFilesReq&) const = default;
};

}  // namespace req
