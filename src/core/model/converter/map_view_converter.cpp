/*
 * Builds the map's clusters, places and photos from query rows, one output per row and in the same
 * order. All three conversions send their coordinates through one helper, so equal positions read
 * as equal text in each of them. The photo conversion also works out the preview flag and the
 * upright size, and joins in the tags that the caller has already loaded.
 */
#include "core/model/converter/map_view_converter.h"

#include <string>

#include "core/common/file_types.h"
#include "hubfmt/printf.h"

namespace converter {
namespace {

std::string coordinate(double x) { return hubfmt::Sprintf("%v", x); }

}  // namespace

std::vector<vo::MapItem> mapViewConverter::CovertMapItemBo2View(std::span<const bo::MapItem> rows) {
  std::vector<vo::MapItem> out;
  out.reserve(rows.size());
  for (const bo::MapItem& r : rows) {
    // The poster is filled by position, so its four values must stay in the order in which the
    // poster type declares its fields.
    out.push_back(vo::MapItem{.Poster = {r.Id, r.PhotoUUID, r.DateTime, r.Category},
                              .Count = r.Count,
                              .AvgLon = coordinate(r.AvgLon),
                              .AvgLat = coordinate(r.AvgLat),
                              .West = coordinate(r.West),
                              .South = coordinate(r.South),
                              .East = coordinate(r.East),
                              .North = coordinate(r.North)});
  }
  return out;
}

std::vector<vo::MapPoint> mapViewConverter::CovertMapPointBo2View(std::span<const bo::MapPoint> rows) {
  std::vector<vo::MapPoint> out;
  out.reserve(rows.size());
  for (const bo::MapPoint& r : rows) {
    // The empty last value stands for the category, which these rows do not supply.
    out.push_back(vo::MapPoint{.Poster = {r.Id, r.PhotoUUID, r.DateTime, ""},
                               .Count = r.Count,
                               .Lon = coordinate(r.Lon),
                               .Lat = coordinate(r.Lat)});
  }
  return out;
}

std::vector<vo::MapUserPhoto> mapViewConverter::CovertMapUserPhotoBo2View(
    std::span<const bo::MapUserPhoto> rows, const std::unordered_map<int64_t, std::vector<entity::UserTag>>& tags) {
  std::vector<vo::MapUserPhoto> out;
  out.reserve(rows.size());
  for (const bo::MapUserPhoto& r : rows) {
    // A quarter turn swaps the sides: a 4000 wide, 3000 high photo at angle 90 is given as 3000
    // wide, 4000 high. The angle is still passed on in Rotation, so Width and Height already
    // describe the turned picture. Only exactly 90 and 270 count; -90 or 450 would leave the sides
    // as stored.
    const bool turned = r.PhotoAngle == 90 || r.PhotoAngle == 270;
    vo::MapUserPhoto v{.Id = r.Id,
                       .DateTime = r.DateTime,
                       .PhotoUUID = r.PhotoUUID,
                       .IsCanPreview = common::IsPreviewable(r.FileType) ? 1 : 0,
                       .Rotation = r.PhotoAngle,
                       .Lon = coordinate(r.Lon),
                       .Lat = coordinate(r.Lat),
                       .Category = r.Category,
                       .FileType = r.FileType,
                       .FilePath = r.FilePath,
                       .FileName = r.FileName,
                       .FileSize = r.FileSize,
                       .IsCollect = r.IsCollect,
                       .IsLive = r.IsLive,
                       .MediaDuration = r.MediaDuration,
                       .Height = turned ? r.Width : r.Height,
                       .Width = turned ? r.Height : r.Width,
                       .Tags = {}};
    // The map is keyed by the row's id. A photo without an entry is normal and keeps its empty tag
    // list; find is used because operator[] does not work on a const map.
    if (auto t = tags.find(r.Id); t != tags.end()) {
      v.Tags.reserve(t->second.size());
      for (const entity::UserTag& tag : t->second) v.Tags.push_back(vo::UserTag{tag.Id, tag.Name});
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace converter
