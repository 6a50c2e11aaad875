#pragma once
// The map view's spatial queries over a user's geotagged photos (photo.geom,
// a SpatiaLite point, X = longitude, Y = latitude, SRID 4326): the bounding
// box, grid clusters of a visible box, and the photos, ids and day counts of
// a box or of one point.
//
// A stateless store with one process-wide constant object, `mapDao` (see
// file_task.h for the form); safe from any thread. Every operation runs one
// statement on the plain photo handle and returns the database's error (no
// rows with it); none raises. Without SpatiaLite every statement fails.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/model/bo/map.h"
#include "core/model/bo/stat.h"
#include "hubdb/value.h"
#include "hubmodel/error.h"

namespace dao {

// A visible box in degrees as the map service gives it. With `Crossing` the
// box crosses the 180° meridian: it runs from West eastwards to 180 and on
// from -180 to East (West > East then). West == East and South == North
// name a single point.
struct MapBox {
  bool Crossing = false;
  double West = 0;
  double South = 0;
  double East = 0;
  double North = 0;
};

class MapViewStore {
 public:
  // The box of the user's geotagged photos; all zero when there is none.
  hubmodel::Result<bo::MapBoundary> GetMapBoundary(int64_t userId) const;
  // One item per occupied cell of a grid of `gridSize` degrees (cells
  // centred on multiples of it) over the user's photos inside the box: the
  // cell's newest user photo (by date, ties to the higher photo id) with its
  // own point, the cell's count and the envelope of its points. No order.
  hubmodel::Result<std::vector<bo::MapItem>> ListAggregatedPhotos(int64_t userId, const MapBox& box,
                                                                 double gridSize) const;
  // As ListAggregatedPhotos without the envelope.
  hubmodel::Result<std::vector<bo::MapPoint>> ListAggregatedPhotosPoint(int64_t userId, const MapBox& box,
                                                                       double gridSize) const;
  // A page of the user's photos inside the box (a single point: exactly at
  // it) dated from `start` to `end` inclusive, leaving out the photos at
  // exactly the `excluded` points; newest first, `rows` from `offset`.
  hubmodel::Result<std::vector<bo::MapUserPhoto>> PhotoList(int64_t userId, const std::string& start,
                                                            const std::string& end, int64_t rows, int64_t offset,
                                                            const MapBox& box,
                                                            std::span<const bo::XPoint> excluded) const;
  // The user photo ids of the same selection, unpaged, in no order.
  hubmodel::Result<std::vector<int64_t>> GetIds(int64_t userId, const std::string& start, const std::string& end,
                                                const MapBox& box, std::span<const bo::XPoint> excluded) const;
  // The day counts of the selection without dates, newest day first.
  hubmodel::Result<std::vector<bo::TimelineStat>> StatTimeline(int64_t userId, const MapBox& box,
                                                              std::span<const bo::XPoint> excluded) const;
};

inline constexpr MapViewStore mapDao{};

namespace internal {

// The statement of a box list: `select` columns, the user and place
// condition, one exclusion per point, then `tail`; the arguments in
// placeholder order (user id, place values, longitude and latitude per
// excluded point), to which the caller appends the tail's. Exposed for the
// tests of the binding order.
struct BoxListStatement {
  std::string sql;
  hubdb::Args args;
};
BoxListStatement BoxList(std::string_view select, int64_t userId, const MapBox& box,
                         std::span<const bo::XPoint> excluded, std::string_view tail);

}  // namespace internal

}  // namespace dao
