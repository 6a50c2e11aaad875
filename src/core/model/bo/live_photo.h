#pragma once
// A live-photo pairing candidate: a user photo with the folder, date, kind
// and pairing fields of its photo (CheckLivePhotosByContentId).
//
// Read-only result record (Schema() names no table; fields fill from the
// result columns of the same name). A plain value; Schema() is built once and
// safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace bo {

struct LivePhoto {
  int64_t Id = 0;  // user photo id
  int64_t PhotoId = 0;
  int64_t UserId = 0;
  std::string FileDir;
  std::string DateTime;  // the photo's date, StrDateTime form
  std::string FileType;
  std::string Category;  // "photo" or "video"
  std::string ContentIdentifier;
  int64_t LiveVideoId = 0;  // 0: not paired
  int64_t MotionType = 0;

  static const hubdb::Schema<LivePhoto>& Schema();
  bool operator==(const LivePhoto&) const = default;
};

// Defined here: scanning rows belongs to the storage layer (see user_photo.h).
inline const hubdb::Schema<LivePhoto>& LivePhoto::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<LivePhoto> s(
      "", {Field("id", &LivePhoto::Id), Field("photo_id", &LivePhoto::PhotoId), Field("user_id", &LivePhoto::UserId),
           Field("file_dir", &LivePhoto::FileDir), Field("date_time", &LivePhoto::DateTime),
           Field("file_type", &LivePhoto::FileType), Field("category", &LivePhoto::Category),
           Field("content_identifier", &LivePhoto::ContentIdentifier),
           Field("live_video_id", &LivePhoto::LiveVideoId), Field("motion_type", &LivePhoto::MotionType)});
  return s;
}

}  // namespace bo
