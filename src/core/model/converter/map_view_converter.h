#pragma once
// The map views of vo/map.h from the rows of the map queries (bo/map.h).
//
// Coordinates are written as the shortest decimal text that reads back to
// the same double, in exponent form below 0.0001 in size ("116.4",
// "0.0001", "1e-05").
//
// Thread-safe, no state of its own; every result is a new value.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/model/bo/map.h"
#include "core/model/vo/map.h"
#include "core/storage/entity/tag.h"

namespace converter {

struct mapViewConverter {
  // One cluster per row, in order; the poster is the row's user photo
  // (id, photo UUID, date time, category).
  static std::vector<vo::MapItem> CovertMapItemBo2View(std::span<const bo::MapItem> rows);
  // One place per row, in order; the poster has no category.
  static std::vector<vo::MapPoint> CovertMapPointBo2View(std::span<const bo::MapPoint> rows);
  // One photo per row, in order: isCanPreview 1 when the file type is one of
  // common::PreviewableTypes() (the row's own column plays no part),
  // rotation the angle, width and height exchanged for angles 90 and 270,
  // tags those of `tags` under the row's id ([] when it has none).
  static std::vector<vo::MapUserPhoto> CovertMapUserPhotoBo2View(
      std::span<const bo::MapUserPhoto> rows, const std::unordered_map<int64_t, std::vector<entity::UserTag>>& tags);
};

}  // namespace converter
