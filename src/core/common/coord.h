#pragma once
// Map positions: the shift of GPS (WGS-84) positions to the GCJ-02 datum the
// map tiles use, and the check of position texts sent by clients.
// Thread-safe, no state.

#include <string>
#include <string_view>

namespace common {

struct LatLon {
  double latitude = 0;
  double longitude = 0;
};

// The position shifted to GCJ-02. Positions outside mainland China (Hong Kong,
// Macau and Taiwan included) come back unchanged.
LatLon Wgs84ToGcj02(double latitude, double longitude);

// The value with exactly six decimals ("39.901404").
std::string FormatCoord(double value);

// True when both texts are decimal numbers with the latitude in [-90, 90] and
// the longitude in [-180, 180]. A text that is not a finite number gives false
// silently; a number out of range gives false and logs at error level.
bool CheckLonLatStrValid(std::string_view latitude, std::string_view longitude);

}  // namespace common
