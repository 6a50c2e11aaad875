#pragma once
// The requests of the appliance routes (JSON keys in the comments). Plain
// values.

#include <cstdint>
#include <string>
#include <vector>

namespace req {

// The entries of one folder; all of them when IsAll, else those the file
// store shows in folder pickers.
struct FileListReq {
  std::string Path;    // "path", required
  bool IsAll = false;  // "isAll"

  bool operator==(const FileListReq&) const = default;
};

// The names of these platform users.
struct SysUsersReq {
  std::vector<int64_t> Ids;  // "ids", required

  bool operator==(const SysUsersReq&) const = default;
};

}  // namespace req
