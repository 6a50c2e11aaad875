#pragma once
// Records of the map view: the box of a user's geotagged photos, grid
// clusters, the photos of a box, and a point to leave out of a list.
// Coordinates are degrees, X = longitude, Y = latitude, as stored in
// photo.geom.
//
// Read-only result records (Schema() names no table; fields fill from the
// result columns named beside them). Plain values; Schema() is built once and
// safe to share between threads.

#include <cstdint>
#include <string>

#include "hubdb/record.h"

namespace bo {

// The bounding box of a user's geotagged photos; all zero when there is none.
struct MapBoundary {
  double MinLat = 0;  // min_lat
  double MaxLat = 0;  // max_lat
  double MinLon = 0;  // min_lon
  double MaxLon = 0;  // max_lon

  static const hubdb::Schema<MapBoundary>& Schema();
  bool operator==(const MapBoundary&) const = default;
};

// One grid cell: its newest user photo, the number of photos in it and the
// envelope of their points.
struct MapItem {
  int64_t Id = 0;  // the newest user photo of the cell
  int64_t PhotoId = 0;
  std::string DateTime;
  std::string PhotoUUID;  // photo_uuid
  int64_t Count = 0;
  std::string Category;
  double West = 0;
  double South = 0;
  double East = 0;
  double North = 0;
  double AvgLon = 0;  // avg_lon: the newest photo's own longitude
  double AvgLat = 0;  // avg_lat: its latitude

  static const hubdb::Schema<MapItem>& Schema();
  bool operator==(const MapItem&) const = default;
};

// One grid cell without its envelope.
struct MapPoint {
  int64_t Id = 0;
  int64_t PhotoId = 0;
  std::string DateTime;
  std::string PhotoUUID;  // photo_uuid
  int64_t Count = 0;
  std::string Category;
  double Lon = 0;  // the newest photo's point
  double Lat = 0;

  static const hubdb::Schema<MapPoint>& Schema();
  bool operator==(const MapPoint&) const = default;
};

// One user photo of a map list.
struct MapUserPhoto {
  int64_t Id = 0;  // user photo id
  std::string DateTime;
  std::string PhotoUUID;  // photo_uuid
  std::string FileType;
  std::string FilePath;
  std::string FileName;
  std::string FileSize;     // the size in bytes as decimal text
  std::string CountryCode;  // not selected by the map list
  int64_t IsCanPreview = 0;  // is_can_preview; not selected by the map list
  int64_t PhotoAngle = 0;    // photo_angle
  double Lon = 0;
  double Lat = 0;
  std::string Category;
  int64_t IsLive = 0;
  int64_t IsCollect = 0;
  int64_t Height = 0;
  int64_t Width = 0;
  int64_t MediaDuration = 0;

  static const hubdb::Schema<MapUserPhoto>& Schema();
  bool operator==(const MapUserPhoto&) const = default;
};

// A point to leave out of a map list (JSON "lon", "lat").
struct XPoint {
  double Lon = 0;
  double Lat = 0;
  bool operator==(const XPoint&) const = default;
};

// Defined here: scanning rows belongs to the storage layer (see user_photo.h).
inline const hubdb::Schema<MapBoundary>& MapBoundary::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<MapBoundary> s(
      "", {Field("min_lat", &MapBoundary::MinLat), Field("max_lat", &MapBoundary::MaxLat),
           Field("min_lon", &MapBoundary::MinLon), Field("max_lon", &MapBoundary::MaxLon)});
  return s;
}

inline const hubdb::Schema<MapItem>& MapItem::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<MapItem> s(
      "", {Field("id", &MapItem::Id), Field("photo_id", &MapItem::PhotoId), Field("date_time", &MapItem::DateTime),
           Field("photo_uuid", &MapItem::PhotoUUID), Field("count", &MapItem::Count),
           Field("category", &MapItem::Category), Field("west", &MapItem::West), Field("south", &MapItem::South),
           Field("east", &MapItem::East), Field("north", &MapItem::North), Field("avg_lon", &MapItem::AvgLon),
           Field("avg_lat", &MapItem::AvgLat)});
  return s;
}

inline const hubdb::Schema<MapPoint>& MapPoint::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<MapPoint> s(
      "", {Field("id", &MapPoint::Id), Field("photo_id", &MapPoint::PhotoId), Field("date_time", &MapPoint::DateTime),
           Field("photo_uuid", &MapPoint::PhotoUUID), Field("count", &MapPoint::Count),
           Field("category", &MapPoint::Category), Field("lon", &MapPoint::Lon), Field("lat", &MapPoint::Lat)});
  return s;
}

inline const hubdb::Schema<MapUserPhoto>& MapUserPhoto::Schema() {
  using hubdb::Field;
  static const hubdb::Schema<MapUserPhoto> s(
      "", {Field("id", &MapUserPhoto::Id), Field("date_time", &MapUserPhoto::DateTime),
           Field("photo_uuid", &MapUserPhoto::PhotoUUID), Field("file_type", &MapUserPhoto::FileType),
           Field("file_path", &MapUserPhoto::FilePath), Field("file_name", &MapUserPhoto::FileName),
           Field("file_size", &MapUserPhoto::FileSize), Field("country_code", &MapUserPhoto::CountryCode),
           Field("is_can_preview", &MapUserPhoto::IsCanPreview), Field("photo_angle", &MapUserPhoto::PhotoAngle),
           Field("lon", &MapUserPhoto::Lon), Field("lat", &MapUserPhoto::Lat),
           Field("category", &MapUserPhoto::Category), Field("is_live", &MapUserPhoto::IsLive),
           Field("is_collect", &MapUserPhoto::IsCollect), Field("height", &MapUserPhoto::Height),
           Field("width", &MapUserPhoto::Width), Field("media_duration", &MapUserPhoto::MediaDuration)});
  return s;
}

}  // namespace bo
