#pragma once
// The cover list record of the folder view: a cover row of a folder path
// with the photo behind its user photo.
//
// A read-only result record (see bo/user_photo.h for the form). A cover
// whose user photo or photo is gone reads PhotoId 0 and UUID "".

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace bo {

struct FolderCoverWithUUID {
  std::string FolderPath;
  int64_t PhotoId = 0;
  int64_t UserPhotoId = 0;
  std::string UUID;  // names the photo's thumbnails

  static const hubdb::Schema<FolderCoverWithUUID>& Schema();
  bool operator==(const FolderCoverWithUUID&) const = default;
};

inline const hubdb::Schema<FolderCoverWithUUID>& FolderCoverWithUUID::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<FolderCoverWithUUID> s(
      "", {Field("folder_path", &FolderCoverWithUUID::FolderPath), Field("photo_id", &FolderCoverWithUUID::PhotoId),
           Field("user_photo_id", &FolderCoverWithUUID::UserPhotoId), Field("uuid", &FolderCoverWithUUID::UUID)});
  return s;
}

}  // namespace bo
