#pragma once
// The views of the map: clusters of photos, single places, and the photos
// of an area. Coordinates are texts (see converter/map_view_converter.h).
// Plain values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/vo/json_object.h"
#include "core/model/vo/user_tag.h"

namespace vo {

// The photo that stands for a cluster or place. JSON (ordered_json): "id",
// "photoUUID", "dateTime", and "category" only when not empty.
struct MapItemPoster {
  int64_t Id = 0;  // user photo id
  std::string PhotoUUID;
  std::string DateTime;
  std::string Category;

  bool operator==(const MapItemPoster&) const = default;
};

// A cluster of photos. JSON (ordered_json): "poster", "count", "avgLon",
// "avgLat", "west", "south", "east", "north", always written.
struct MapItem {
  MapItemPoster Poster;
  int64_t Count = 0;
  std::string AvgLon;
  std::string AvgLat;
  std::string West;
  std::string South;
  std::string East;
  std::string North;

  bool operator==(const MapItem&) const = default;
};

// A place with photos. JSON (ordered_json): "poster" (its Category is
// left empty), "count", "lon", "lat", always written.
struct MapPoint {
  MapItemPoster Poster;
  int64_t Count = 0;
  std::string Lon;
  std::string Lat;

  bool operator==(const MapPoint&) const = default;
};

// One photo of a map area. JSON (ordered_json): the keys in the order of
// the fields, all written but "mediaDuration", which is left out when 0.
struct MapUserPhoto {
  int64_t Id = 0;  // user photo id
  std::string DateTime;
  std::string PhotoUUID;
  int64_t IsCanPreview = 0;
  int64_t Rotation = 0;
  std::string Lon;
  std::string Lat;
  std::string Category;
  std::string FileType;
  std::string FilePath;
  std::string FileName;
  std::string FileSize;  // decimal text
  int64_t IsCollect = 0;
  int64_t IsLive = 0;
  int64_t MediaDuration = 0;
  int64_t Height = 0;  // display size
  int64_t Width = 0;
  std::vector<UserTag> Tags;

  bool operator==(const MapUserPhoto&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const MapItemPoster& v) {
  JsonObject o(j, 4);
  o.Add("id", v.Id).Add("photoUUID", v.PhotoUUID).Add("dateTime", v.DateTime);
  if (!v.Category.empty()) o.Add("category", v.Category);
}

inline void to_json(nlohmann::ordered_json& j, const MapItem& v) {
  JsonObject(j, 8)
      .Add("poster", nlohmann::ordered_json(v.Poster))
      .Add("count", v.Count)
      .Add("avgLon", v.AvgLon)
      .Add("avgLat", v.AvgLat)
      .Add("west", v.West)
      .Add("south", v.South)
      .Add("east", v.East)
      .Add("north", v.North);
}

inline void to_json(nlohmann::ordered_json& j, const MapPoint& v) {
  JsonObject(j, 4)
      .Add("poster", nlohmann::ordered_json(v.Poster))
      .Add("count", v.Count)
      .Add("lon", v.Lon)
      .Add("lat", v.Lat);
}

inline void to_json(nlohmann::ordered_json& j, const MapUserPhoto& v) {
  JsonObject o(j, 18);
  o.Add("id", v.Id)
      .Add("dateTime", v.DateTime)
      .Add("photoUUID", v.PhotoUUID)
      .Add("isCanPreview", v.IsCanPreview)
      .Add("rotation", v.Rotation)
      .Add("lon", v.Lon)
      .Add("lat", v.Lat)
      .Add("category", v.Category)
      .Add("fileType", v.FileType)
      .Add("filePath", v.FilePath)
      .Add("fileName", v.FileName)
      .Add("fileSize", v.FileSize)
      .Add("isCollect", v.IsCollect)
      .Add("isLive", v.IsLive);
  if (v.MediaDuration != 0) o.Add("mediaDuration", v.MediaDuration);
  o.Add("height", v.Height).Add("width", v.Width).Add("tags", nlohmann::ordered_json(v.Tags));
}

}  // namespace vo
