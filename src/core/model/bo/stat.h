#pragma once
// Statistics records of the library listings; each field fills from the
// result column of the same name in snake case.
//
// Read-only result records (Schema() names no table). Plain values; Schema()
// is built once and safe to share between threads.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "hubdb/record.h"

namespace bo {

// The number of user photos of one day (a timeline's day counts).
struct TimelineStat {
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;
  int64_t Count = 0;

  static const hubdb::Schema<TimelineStat>& Schema();
  bool operator==(const TimelineStat&) const = default;
};

// The user photos of one city (explore's places).
struct GeoStat {
  std::string CountryCode;
  std::string City;
  int64_t ItemCount = 0;
  int64_t FirstUserPhotoId = 0;  // the city's newest user photo

  static const hubdb::Schema<GeoStat>& Schema();
  bool operator==(const GeoStat&) const = default;
};

// The tagged user photos of one tag.
struct UserTagStat {
  int64_t Id = 0;  // tag id
  std::string Name;
  int64_t FirstUserPhotoId = 0;  // the tag's newest user photo
  int64_t ItemCount = 0;

  static const hubdb::Schema<UserTagStat>& Schema();
  bool operator==(const UserTagStat&) const = default;
};

// The media counts of one user's library (not the user table's record).
struct User {
  int64_t PhotoCount = 0;
  int64_t VideoCount = 0;
  int64_t LiveCount = 0;
  int64_t GifCount = 0;
  int64_t RawCount = 0;

  static const hubdb::Schema<User>& Schema();
  bool operator==(const User&) const = default;
};

// The photos and videos of one folder.
struct PhotoDirStat {
  std::string FileDir;
  int64_t PhotoCount = 0;
  int64_t VideoCount = 0;

  static const hubdb::Schema<PhotoDirStat>& Schema();
  bool operator==(const PhotoDirStat&) const = default;
};

// One row with the five media-category counts and each category's cover
// (its newest user photo; id 0 and empty uuid when the category is empty).
struct MediaAgg {
  int64_t PhotoCount = 0;
  int64_t VideoCount = 0;
  int64_t LiveCount = 0;
  int64_t GIFCount = 0;
  int64_t RAWCount = 0;
  int64_t PhotoCoverID = 0;
  int64_t VideoCoverID = 0;
  int64_t LiveCoverID = 0;
  int64_t GIFCoverID = 0;
  int64_t RAWCoverID = 0;
  std::string PhotoCoverUUID;
  std::string VideoCoverUUID;
  std::string LiveCoverUUID;
  std::string GIFCoverUUID;
  std::string RAWCoverUUID;

  static const hubdb::Schema<MediaAgg>& Schema();
};

// The media categories of the statistics, in their fixed order.
enum MediaCategory : int64_t {
  kMediaPhoto = 1,
  kMediaVideo = 2,
  kMediaLive = 3,
  kMediaGif = 4,
  kMediaRaw = 5,
};

// One media category with its count and cover. JSON keys "id", "category",
// "uuid", "count".
struct MediaCategoryStatisticItem {
  int64_t Id = 0;        // user photo id of the cover, 0 when none
  int64_t Category = 0;  // MediaCategory
  std::string UUID;      // the cover's photo uuid
  int64_t Count = 0;

  bool operator==(const MediaCategoryStatisticItem&) const = default;
};

void to_json(nlohmann::json& j, const MediaCategoryStatisticItem& v);

// The user photos of one smart category and its closest one.
struct UserPhotoCategoryStat {
  std::string CategoryName;
  int64_t Cnt = 0;
  int64_t MinDistanceUserPhotoId = 0;

  static const hubdb::Schema<UserPhotoCategoryStat>& Schema();
  bool operator==(const UserPhotoCategoryStat&) const = default;
};

// Defined here: scanning rows belongs to the storage layer (see user_photo.h).
inline const hubdb::Schema<TimelineStat>& TimelineStat::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<TimelineStat> s(
      "", {Field("year", &TimelineStat::Year), Field("month", &TimelineStat::Month), Field("day", &TimelineStat::Day),
           Field("count", &TimelineStat::Count)});
  return s;
}

inline const hubdb::Schema<GeoStat>& GeoStat::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<GeoStat> s(
      "", {Field("country_code", &GeoStat::CountryCode), Field("city", &GeoStat::City),
           Field("item_count", &GeoStat::ItemCount), Field("first_user_photo_id", &GeoStat::FirstUserPhotoId)});
  return s;
}

inline const hubdb::Schema<UserTagStat>& UserTagStat::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<UserTagStat> s(
      "", {Field("id", &UserTagStat::Id), Field("name", &UserTagStat::Name),
           Field("first_user_photo_id", &UserTagStat::FirstUserPhotoId), Field("item_count", &UserTagStat::ItemCount)});
  return s;
}

inline const hubdb::Schema<User>& User::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<User> s(
      "", {Field("photo_count", &User::PhotoCount), Field("video_count", &User::VideoCount),
           Field("live_count", &User::LiveCount), Field("gif_count", &User::GifCount),
           Field("raw_count", &User::RawCount)});
  return s;
}

inline const hubdb::Schema<PhotoDirStat>& PhotoDirStat::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<PhotoDirStat> s(
      "", {Field("file_dir", &PhotoDirStat::FileDir), Field("photo_count", &PhotoDirStat::PhotoCount),
           Field("video_count", &PhotoDirStat::VideoCount)});
  return s;
}

inline const hubdb::Schema<MediaAgg>& MediaAgg::Schema() {
  using hubdb::Field;
  using M = MediaAgg;
  static const hubdb::Schema<M> s(
      "", {Field("photo_count", &M::PhotoCount),         Field("video_count", &M::VideoCount),
           Field("live_count", &M::LiveCount),           Field("gif_count", &M::GIFCount),
           Field("raw_count", &M::RAWCount),             Field("photo_cover_id", &M::PhotoCoverID),
           Field("video_cover_id", &M::VideoCoverID),    Field("live_cover_id", &M::LiveCoverID),
           Field("gif_cover_id", &M::GIFCoverID),        Field("raw_cover_id", &M::RAWCoverID),
           Field("photo_cover_uuid", &M::PhotoCoverUUID), Field("video_cover_uuid", &M::VideoCoverUUID),
           Field("live_cover_uuid", &M::LiveCoverUUID),  Field("gif_cover_uuid", &M::GIFCoverUUID),
           Field("raw_cover_uuid", &M::RAWCoverUUID)});
  return s;
}

inline const hubdb::Schema<UserPhotoCategoryStat>& UserPhotoCategoryStat::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<UserPhotoCategoryStat> s(
      "", {Field("category_name", &UserPhotoCategoryStat::CategoryName), Field("cnt", &UserPhotoCategoryStat::Cnt),
           Field("min_distance_user_photo_id", &UserPhotoCategoryStat::MinDistanceUserPhotoId)});
  return s;
}

}  // namespace bo
