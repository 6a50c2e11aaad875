#pragma once
// The search-index document of one user photo, as read from the library
// (the fields without a column, country name, raw flag and persons, are
// filled by the index updater).
//
// A read-only result record: Schema() names no table. Integer columns land
// in the text fields as their decimal text. A plain value; Schema() is built
// once and safe to share between threads.

#include <cstdint>
#include <string>
#include <vector>

#include "hubdb/record.h"

namespace entity {

struct PhotoIndex {
  std::string UserPhotoId;  // user_photo_id
  std::string PhotoId;
  std::string IsCollect;  // "1" favourite, "0" not
  std::string DateTime;   // the user photo's StrDateTime text as stored
  std::string Geo;
  std::string PhotoYear;
  std::string PhotoMonth;
  std::string PhotoDay;
  std::string FileType;
  std::string CountryCode;
  std::string CountryName;  // no column: the "zh-CN" name of CountryCode
  std::string City;
  std::string Category;
  std::string IsRaw;   // no column: "1" for a raw file type, else empty
  std::string IsLive;  // "1" when IsLiveValue > 0, else empty
  std::vector<std::string> TagIds;
  std::string FileName;
  std::string ExposureTime;
  std::string ISOSpeedRatings;  // ISO_speed_ratings
  std::string FocalLength;
  std::string Fumber;
  std::string Model;
  std::string Make;
  std::vector<std::string> AlbumIds;
  std::string Description;
  std::string FileDir;
  std::vector<std::string> PersonIds;  // no column: the persons of its faces ("0" for none)
  bool HasAlbum = false;
  bool HasTag = false;
  bool HasGeo = false;

  // Not in the document.
  int64_t UserId = 0;
  int64_t IsLiveValue = 0;   // is_live as read
  std::string TagIdsText;    // tag_ids: comma-joined as read; cleared once TagIds is filled
  std::string AlbumIdsText;  // album_ids: likewise

  static const hubdb::Schema<PhotoIndex>& Schema();
  bool operator==(const PhotoIndex&) const = default;
};

}  // namespace entity
