/*
 * Shifts positions between map datums and validates position texts. The shift computes offsets in
 * metres from the distance to a reference point, then converts them to degrees with the
 * ellipsoid's local radii. Validation parses both texts strictly before it looks at their ranges.
 */
#include "core/common/coord.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "hubfmt/printf.h"
#include "hublog/log.h"

namespace common {

namespace {

constexpr double kPi = 3.141592653589793;
// Equatorial radius in metres; kEe is the squared eccentricity. Both feed the radius formulas in
// Wgs84ToGcj02.
constexpr double kA = 6378245.0;
constexpr double kEe = 0.00669342162296594323;

bool Within(double v, double lo, double hi) { return v >= lo && v <= hi; }

bool OutsideMainland(double lat, double lon) {
  if (lon < 72.004 || lon > 137.8347 || lat < 0.8293 || lat > 55.8271) return true;
  return (Within(lon, 113.8167, 114.5167) && Within(lat, 22.1333, 22.5833)) ||  // Hong Kong
         (Within(lon, 113.52, 113.68) && Within(lat, 22.06, 22.23)) ||          // Macau
         (Within(lon, 119.99, 122.06) && Within(lat, 20.41, 26.72));            // Taiwan
}

// Northward offset in metres; x and y are degrees east of 105 and north of 35. At x = y = 0 the
// sines vanish and -100 remains, against 300 in ShiftLon.
double ShiftLat(double x, double y) {
  double d = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::abs(x));
  d += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
  d += (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
  d += (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y / 30.0 * kPi)) * 2.0 / 3.0;
  return d;
}

double ShiftLon(double x, double y) {
  double d = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::abs(x));
  d += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
  d += (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0;
  d += (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0;
  return d;
}

// The text as a finite double; std::nullopt for anything else (blanks, a
// trailing rest, "inf", "nan", hexadecimal, values beyond the double range).
// Values too small for a double read as zero.
std::optional<double> ParseDecimal(std::string_view s) {
  // from_chars rejects a leading plus, so one is dropped. The sign test keeps "+-5" from turning
  // into a valid "-5".
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Long double parsing tells overflow (too big to keep) from underflow (zero).
  long double wide = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), wide, std::chars_format::general);
  // The end check rejects trailing text, including hexadecimal such as "0x10", where parsing stops
  // at the x.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(wide) || std::fabs(wide) > std::numeric_limits<double>::max()) return std::nullopt;
  double value = 0;
  auto narrow = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Overflow was excluded above, so out of range here can only mean a value too small for a
  // double.
  if (narrow.ec == std::errc::result_out_of_range) return 0.0;
  if (narrow.ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

LatLon Wgs84ToGcj02(double latitude, double longitude) {
  if (OutsideMainland(latitude, longitude)) return {latitude, longitude};
  double x = longitude - 105.0;
  double y = latitude - 35.0;
  double d_lat = ShiftLat(x, y);
  double d_lon = ShiftLon(x, y);
  double r = latitude / 180.0 * kPi;
  // The radius along the meridian is kA * (1 - kEe) / (m * s), and that of the parallel is kA / s
  // * cos(r). Dividing metres by radius times pi / 180 gives degrees: latitude 35, longitude 105
  // becomes about 34.9991, 105.0033.
  double m = 1.0 - kEe * std::sin(r) * std::sin(r);
  double s = std::sqrt(m);
  return {latitude + d_lat * 180.0 / ((kA * (1.0 - kEe)) / (m * s) * kPi),
          longitude + d_lon * 180.0 / (kA / s * std::cos(r) * kPi)};
}

std::string FormatCoord(double value) { return hubfmt::Sprintf("%.6f", value); }

bool CheckLonLatStrValid(std::string_view latitude, std::string_view longitude) {
  std::optional<double> lat = ParseDecimal(latitude);
  std::optional<double> lon = ParseDecimal(longitude);
  if (!lat || !lon) return false;
  // Longitude is tested first, so when both values are out of range only the longitude is logged.
  if (*lon < -180 || *lon > 180) {
    hublog::Errorf("longitude out of range");
    return false;
  }
  if (*lat < -90 || *lat > 90) {
    hublog::Errorf("latitude out of range");
    return false;
  }
  return true;
}

}  // namespace common
