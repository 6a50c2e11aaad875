#pragma once
// Records of the users' library folders and the folder covers (photo.db
// tables "user_folder" and "folder_cover").
//
// Plain values; Schema() is built once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace entity {

struct UserFolder {
  int64_t Id = 0;
  int64_t UserId = 0;
  std::string FolderPath;  // absolute
  bool IsDefault = false;  // the user's default folder
  int64_t Status = 0;      // scan state
  int64_t Deleted = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static std::string TableName();  // "user_folder"
  static const hubdb::Schema<UserFolder>& Schema();
};

struct FolderCover {
  int64_t Id = 0;
  std::string FolderPath;
  int64_t UserPhotoId = 0;  // the cover photo

  static std::string TableName();  // "folder_cover"
  static const hubdb::Schema<FolderCover>& Schema();
};

}  // namespace entity
