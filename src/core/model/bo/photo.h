#pragma once
// Result rows of the photo store's reads that are no table record: plain
// values, filled by column name. Their field tables are defined inline so
// that only code linking the database layer instantiates them; each is built
// once and safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace bo {

// A photo below a renamed folder whose new path is already taken by another
// photo row.
struct PhotoMergePair {
  int64_t OldID = 0;
  int64_t NewID = 0;
  std::string OldPath;
  std::string NewPath;

  static const hubdb::Schema<PhotoMergePair>& Schema() {
    static const hubdb::Schema<PhotoMergePair> s(
        "", {hubdb::Field("old_id", &PhotoMergePair::OldID), hubdb::Field("new_id", &PhotoMergePair::NewID),
             hubdb::Field("old_path", &PhotoMergePair::OldPath), hubdb::Field("new_path", &PhotoMergePair::NewPath)});
    return s;
  }
};

// One folder cover: a user photo with the thumbnail name of its photo.
struct ThumbInfo {
  int64_t Id = 0;  // the user photo id
  int64_t PhotoId = 0;
  std::string UUID;
  std::string FileDir;

  static const hubdb::Schema<ThumbInfo>& Schema() {
    static const hubdb::Schema<ThumbInfo> s(
        "", {hubdb::Field("id", &ThumbInfo::Id), hubdb::Field("photo_id", &ThumbInfo::PhotoId),
             hubdb::Field("uuid", &ThumbInfo::UUID), hubdb::Field("file_dir", &ThumbInfo::FileDir)});
    return s;
  }
};

// The id range of the photos below a path; both 0 when there is none.
struct PhotoStat {
  int64_t MinId = 0;
  int64_t MaxId = 0;

  static const hubdb::Schema<PhotoStat>& Schema() {
    static const hubdb::Schema<PhotoStat> s(
        "", {hubdb::Field("min_id", &PhotoStat::MinId), hubdb::Field("max_id", &PhotoStat::MaxId)});
    return s;
  }
};

}  // namespace bo
