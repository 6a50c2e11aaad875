#pragma once
// The joined user photo: one user's entry (table user_photo) with the
// columns of its photo (table photo), the result of every joined listing of
// the stores; and the small records of the user-photo duplicate and hash
// reads.
//
// Read-only result records: Schema() names no table and maps each field to
// the result column of the same name (photo columns carry the prefix
// "photo_", see core/storage/dao/photo_columns.h). A column a statement does
// not select leaves its field at the zero value. Plain values; Schema() is
// built once and safe to share between threads.

#include <cstdint>
#include <string>
#include <vector>

#include "hubdb/record.h"

namespace bo {

struct UserPhoto {
  // The user photo.
  int64_t Id = 0;
  int64_t PhotoId = 0;
  int64_t UserId = 0;
  std::string Description;
  int64_t IsCollect = 0;  // 1: a favourite
  std::string DateTime;   // StrDateTime form
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;
  std::string Source;       // "folder", "monitor" or "upload"
  int64_t LiveVideoId = 0;  // photo id of the paired live video, 0 when none
  int64_t IsLive = 0;
  int64_t CreatedAt = 0;

  // Its photo (columns photo_<name> unless noted).
  std::string PhotoFilePath;
  std::string PhotoFileDir;
  std::string PhotoDateTime;
  std::string PhotoFileType;
  std::string PhotoCategory;  // "photo" or "video"
  std::string PhotoModel;
  std::string PhotoFumber;
  std::string PhotoExposureTime;
  std::string PhotoISOSpeedRatings;  // photo_iso_speed_ratings
  std::string PhotoFocalLength;
  int64_t PhotoFileSize = 0;
  int64_t PhotoOriginalSize = 0;
  std::string PhotoFileName;
  int64_t PhotoWidth = 0;
  int64_t PhotoHeight = 0;
  std::string PhotoMake;
  std::string PhotoExposureProgram;
  std::string PhotoMeteringMode;
  std::string PhotoFlash;
  std::string PhotoGeo;
  std::string PhotoUUID;
  int64_t PhotoMediaDuration = 0;
  std::string PhotoLatitude;   // column latitude: the text as read
  std::string PhotoLongitude;  // column longitude
  std::string GeoLatitude;     // geo_latitude: Y of the map point
  std::string GeoLongitude;    // geo_longitude: X of the map point
  std::string PhotoCountryCode;  // column country_code
  std::string PhotoCity;
  std::string PhotoFileHash;
  std::string PhotoOriginalHash;
  int64_t PhotoLivePhotoVideoIndex = 0;  // selected by no statement
  std::string PhotoContentIdentifier;
  int64_t PhotoAngle = 0;
  int64_t PhotoHasThumbnail = 0;  // 1 made, 0 impossible, -1 pending
  int64_t PhotoModTime = 0;

  static const hubdb::Schema<UserPhoto>& Schema();
  bool operator==(const UserPhoto&) const = default;
};

// One user photo with the hashes and folder of its photo (background walks
// over a user's library).
struct UserPhotoHash {
  int64_t Id = 0;  // user photo id
  std::string OriginalHash;
  std::string ContentIdentifier;
  std::string FileDir;

  static const hubdb::Schema<UserPhotoHash>& Schema();
  bool operator==(const UserPhotoHash&) const = default;
};

// A user who holds one photo more than once.
struct RepeatUserPhoto {
  int64_t UserID = 0;   // user_id
  int64_t PhotoID = 0;  // photo_id
  std::string IDs;      // ids: the user photo ids, comma-separated, ascending
  std::vector<int64_t> IdList;  // no column; the callers parse IDs into it

  static const hubdb::Schema<RepeatUserPhoto>& Schema();
  bool operator==(const RepeatUserPhoto&) const = default;
};

// Schema() is defined here, not in a .cpp of this layer: scanning rows
// belongs to the storage layer, which links below it, and only the stores
// use it.
inline const hubdb::Schema<UserPhoto>& UserPhoto::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<UserPhoto> s(
      "", {Field("id", &UserPhoto::Id),
           Field("photo_id", &UserPhoto::PhotoId),
           Field("user_id", &UserPhoto::UserId),
           Field("description", &UserPhoto::Description),
           Field("is_collect", &UserPhoto::IsCollect),
           Field("date_time", &UserPhoto::DateTime),
           Field("year", &UserPhoto::Year),
           Field("month", &UserPhoto::Month),
           Field("day", &UserPhoto::Day),
           Field("source", &UserPhoto::Source),
           Field("live_video_id", &UserPhoto::LiveVideoId),
           Field("is_live", &UserPhoto::IsLive),
           Field("created_at", &UserPhoto::CreatedAt),
           Field("photo_file_path", &UserPhoto::PhotoFilePath),
           Field("photo_file_dir", &UserPhoto::PhotoFileDir),
           Field("photo_date_time", &UserPhoto::PhotoDateTime),
           Field("photo_file_type", &UserPhoto::PhotoFileType),
           Field("photo_category", &UserPhoto::PhotoCategory),
           Field("photo_model", &UserPhoto::PhotoModel),
           Field("photo_fumber", &UserPhoto::PhotoFumber),
           Field("photo_exposure_time", &UserPhoto::PhotoExposureTime),
           Field("photo_iso_speed_ratings", &UserPhoto::PhotoISOSpeedRatings),
           Field("photo_focal_length", &UserPhoto::PhotoFocalLength),
           Field("photo_file_size", &UserPhoto::PhotoFileSize),
           Field("photo_original_size", &UserPhoto::PhotoOriginalSize),
           Field("photo_file_name", &UserPhoto::PhotoFileName),
           Field("photo_width", &UserPhoto::PhotoWidth),
           Field("photo_height", &UserPhoto::PhotoHeight),
           Field("photo_make", &UserPhoto::PhotoMake),
           Field("photo_exposure_program", &UserPhoto::PhotoExposureProgram),
           Field("photo_metering_mode", &UserPhoto::PhotoMeteringMode),
           Field("photo_flash", &UserPhoto::PhotoFlash),
           Field("photo_geo", &UserPhoto::PhotoGeo),
           Field("photo_uuid", &UserPhoto::PhotoUUID),
           Field("photo_media_duration", &UserPhoto::PhotoMediaDuration),
           Field("latitude", &UserPhoto::PhotoLatitude),
           Field("longitude", &UserPhoto::PhotoLongitude),
           Field("geo_latitude", &UserPhoto::GeoLatitude),
           Field("geo_longitude", &UserPhoto::GeoLongitude),
           Field("country_code", &UserPhoto::PhotoCountryCode),
           Field("photo_city", &UserPhoto::PhotoCity),
           Field("photo_file_hash", &UserPhoto::PhotoFileHash),
           Field("photo_original_hash", &UserPhoto::PhotoOriginalHash),
           Field("photo_content_identifier", &UserPhoto::PhotoContentIdentifier),
           Field("photo_angle", &UserPhoto::PhotoAngle),
           Field("photo_has_thumbnail", &UserPhoto::PhotoHasThumbnail),
           Field("photo_mod_time", &UserPhoto::PhotoModTime)});
  return s;
}

inline const hubdb::Schema<UserPhotoHash>& UserPhotoHash::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<UserPhotoHash> s(
      "", {Field("id", &UserPhotoHash::Id), Field("original_hash", &UserPhotoHash::OriginalHash),
           Field("content_identifier", &UserPhotoHash::ContentIdentifier),
           Field("file_dir", &UserPhotoHash::FileDir)});
  return s;
}

inline const hubdb::Schema<RepeatUserPhoto>& RepeatUserPhoto::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<RepeatUserPhoto> s(
      "", {Field("user_id", &RepeatUserPhoto::UserID), Field("photo_id", &RepeatUserPhoto::PhotoID),
           Field("ids", &RepeatUserPhoto::IDs)});
  return s;
}

}  // namespace bo
