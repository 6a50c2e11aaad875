#include "core/common/coord.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace common {
namespace {

// Expected values computed independently from the published formulas in
// double precision (Python).
TEST(Wgs84ToGcj02Test, ShiftsMainlandPositions) {
  struct Case {
    double lat, lon, want_lat, want_lon;
  } cases[] = {
      {39.9, 116.4, 39.901403529849, 116.406242784911},        // Beijing: ~160 m north, ~530 m east
      {31.2304, 121.4737, 31.228457737577, 121.478223059277},  // Shanghai: south of its input
      {22.6, 114.17, 22.597237879963, 114.174983409362},       // Shenzhen, just north of Hong Kong
      {30.0, 105.0, 29.997324375217, 105.003005558133},        // x = 0: the square root of 0
      {22.1332, 113.8167, 22.130336004307, 113.821717374853},  // just below the Hong Kong box
  };
  for (const Case& c : cases) {
    LatLon got = Wgs84ToGcj02(c.lat, c.lon);
    EXPECT_NEAR(got.latitude, c.want_lat, 1e-9) << c.lat << "," << c.lon;
    EXPECT_NEAR(got.longitude, c.want_lon, 1e-9) << c.lat << "," << c.lon;
  }
}

TEST(Wgs84ToGcj02Test, PositionsOutsideTheMainlandStay) {
  struct Case {
    double lat, lon;
  } cases[] = {
      {22.3, 114.17},        // Hong Kong
      {22.1333, 113.8167},   // Hong Kong box corner: bounds are inclusive
      {22.5833, 114.5167},   // the opposite corner
      {22.15, 113.55},       // Macau
      {25.0, 121.5},         // Taiwan
      {51.5, -0.12},         // London
      {0.8292, 110.0},       // south of the latitude range
      {55.8272, 110.0},      // north of it
      {40.0, 72.003},        // west of the longitude range
      {40.0, 137.8348},      // east of it
  };
  for (const Case& c : cases) {
    LatLon got = Wgs84ToGcj02(c.lat, c.lon);
    EXPECT_EQ(got.latitude, c.lat) << c.lat << "," << c.lon;
    EXPECT_EQ(got.longitude, c.lon) << c.lat << "," << c.lon;
  }
}

TEST(FormatCoordTest, SixDecimals) {
  EXPECT_EQ(FormatCoord(39.901403529849), "39.901404");
  EXPECT_EQ(FormatCoord(116.4), "116.400000");
  EXPECT_EQ(FormatCoord(-0.12), "-0.120000");
  EXPECT_EQ(FormatCoord(0), "0.000000");
  EXPECT_EQ(FormatCoord(-179.9999995), "-180.000000");
}

TEST(CheckLonLatStrValidTest, Table) {
  struct Case {
    const char* lat;
    const char* lon;
    bool want;
  } cases[] = {
      {"39.9", "116.4", true},
      {"-90", "-180", true},
      {"90", "180", true},
      {"+45.5", "+1e2", true},
      {"0", "0", true},
      {"1e-400", "0", true},  // too small for a double: zero
      {"90.0000001", "0", false},
      {"-90.0000001", "0", false},
      {"0", "180.0000001", false},
      {"0", "-181", false},
      {"95", "200", false},  // the longitude is checked first
      {"", "116.4", false},
      {"39.9", "", false},
      {"abc", "116.4", false},
      {"39.9x", "116.4", false},
      {" 39.9", "116.4", false},
      {"39.9 ", "116.4", false},
      {"39,9", "116.4", false},
      {"+-1", "0", false},
      {"++1", "0", false},
      {"nan", "0", false},
      {"0", "NaN", false},
      {"inf", "0", false},
      {"0", "-Infinity", false},
      {"1e400", "0", false},
      {"0x10", "0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckLonLatStrValid(c.lat, c.lon), c.want) << "'" << c.lat << "', '" << c.lon << "'";
  }
}

}  // namespace
}  // namespace common
