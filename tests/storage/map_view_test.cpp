// The map view's spatial queries with SpatiaLite, over generated positions:
// the poles, both sides of 180°, the equator.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/storage/dao/map_view.h"
#include "hubdb/common.h"
#include "photo_seed.h"
#include "storage_fixture.h"

namespace {

using dao::MapBox;
using dao::mapDao;
using Ids = std::vector<int64_t>;

// Seeds positioned photos and turns the query results into sets of user photo ids. Tests keep the
// ids that Place() returns and compare them with what a box finds.
class MapView : public storagetest::LibraryTest {
 protected:
  // A user photo of a new photo at (lon, lat) dated `date`.
  int64_t Place(int64_t userId, double lon, double lat, const std::string& date = "2024-01-01 00:00:00") {
    // The counter makes each path unique within a test and starts at 0, so the first placed photo
    // is 0.jpg. One test below depends on that numbering.
    auto p = storagetest::AddPlacedPhoto(*photo_, "/vol1/1000/m/" + std::to_string(next_++) + ".jpg", lon, lat);
    return storagetest::AddUserPhoto(*photo_, userId, p.Id, [&](entity::UserPhoto& up) {
             up.DateTime = date;
             // Year, month and day are cut from fixed positions so that they agree with the date
             // text: "2024-01-05 12:00:00" gives 2024, 1 and 5. A date in another layout makes
             // std::stoi or substr throw or yields wrong parts.
             up.Year = std::stoi(date.substr(0, 4));
             up.Month = std::stoi(date.substr(5, 2));
             up.Day = std::stoi(date.substr(8, 2));
           })
        .Id;
  }
  // Sets make the comparisons independent of the order in which rows arrive.
  static std::set<int64_t> Set(const Ids& ids) { return {ids.begin(), ids.end()}; }
  std::set<int64_t> IdsIn(const MapBox& box, const std::vector<bo::XPoint>& excluded = {}) {
    // The limits are compared as text, and "2024-..." sorts between "2000" and "3000", so the date
    // range lets every seeded photo through and only the box and the excluded points decide.
    auto ids = mapDao.GetIds(1, "2000", "3000", box, excluded);
    EXPECT_TRUE(ids) << ids.error().Text();
    return Set(*ids);
  }
  int next_ = 0;
};

TEST_F(MapView, BoundaryOfTheUsersPointsOrZeros) {
  storagetest::AddPhoto(*photo_, "/vol1/1000/m/none.jpg");
  // The user photo refers to photo id 1, the first photo added. It has no position, so the user
  // owns a photo but still gets a boundary of zeros.
  storagetest::AddUserPhoto(*photo_, 1, 1);
  EXPECT_EQ(mapDao.GetMapBoundary(1).value(), bo::MapBoundary{});
  Place(1, -170.5, -89.0);
  Place(1, 175.25, 10.0);
  // Latitude 90 would raise MaxLat above the expected 10 if the query mixed users.
  Place(2, 0, 90);  // another user's
  auto b = mapDao.GetMapBoundary(1).value();
  EXPECT_DOUBLE_EQ(b.MinLon, -170.5);
  EXPECT_DOUBLE_EQ(b.MaxLon, 175.25);
  EXPECT_DOUBLE_EQ(b.MinLat, -89.0);
  EXPECT_DOUBLE_EQ(b.MaxLat, 10.0);
}

TEST_F(MapView, BoxesPointsAndTheAntimeridian) {
  int64_t east = Place(1, 175, 0);
  int64_t west = Place(1, -175, 0);
  int64_t middle = Place(1, 0, 0);
  int64_t beside = Place(1, 160, 0);
  int64_t at = Place(1, 116, 40);
  int64_t near = Place(1, 116.000001, 40);
  int64_t north = Place(1, 10, 90);
  Place(2, 175, 0);  // another user's

  // A crossing box runs from its west side over 180° to its east side. From 170 to -170 it holds
  // 175 and -175, but neither 160 nor 0.
  EXPECT_EQ(IdsIn({true, 170, -10, -170, 10}), (std::set<int64_t>{east, west}));
  EXPECT_EQ(IdsIn({false, -180, -90, 180, 90}), (std::set<int64_t>{east, west, middle, beside, at, near, north}));
  // The neighbour at 116.000001 must stay out. The gap is smaller than the step between 32-bit
  // floats near 116, about 0.0000076, so the final comparison needs full doubles.
  EXPECT_EQ(IdsIn({false, 116, 40, 116, 40}), std::set<int64_t>{at});  // a single point, exactly
  // The pole lies on the box's upper edge, so edges count as inside.
  EXPECT_EQ(IdsIn({false, 5, 85, 15, 90}), std::set<int64_t>{north});
}

// A point is left out by its numbers: whole degrees and small values, whose
// point texts ("POINT(116 40)", "1e-05") differ from the bound REAL's text,
// are left out too; longitude and latitude are not swapped.
TEST_F(MapView, ExcludedPointsAreComparedAsNumbers) {
  int64_t whole = Place(1, 116, 40);
  int64_t tiny = Place(1, 0.00001, 0.00002);
  // This point lies at (40, 16), the mirror image of the excluded (16, 40) below.
  int64_t swapped = Place(1, 40, 116 - 100);
  int64_t kept = Place(1, 116.5, 40);
  MapBox world{false, -180, -90, 180, 90};
  EXPECT_EQ(IdsIn(world), (std::set<int64_t>{whole, tiny, swapped, kept}));
  // Clients send back the coordinates a list gave them.
  bo::XPoint tiny_at;
  // Reads the tiny position back through the list, so the exclusion is tried with the very numbers
  // a client would have received.
  auto listed = mapDao.PhotoList(1, "2000", "3000", 10, 0, world, {});
  ASSERT_TRUE(listed);
  for (const auto& p : *listed) {
    if (p.Id == tiny) tiny_at = {p.Lon, p.Lat};
  }
  ASSERT_NEAR(tiny_at.Lon, 0.00001, 1e-12);
  // (116, 40) removes the first point and tiny_at the second. (16, 40) matches no row, and would
  // remove the point at (40, 16) only if the axes were exchanged.
  EXPECT_EQ(IdsIn(world, {{116, 40}, tiny_at, {16, 40}}), (std::set<int64_t>{swapped, kept}));
  auto days = mapDao.StatTimeline(1, world, std::vector<bo::XPoint>{{116, 40}}).value();
  ASSERT_EQ(days.size(), 1u);
  // All four photos share one date, and leaving out the one at (116, 40) leaves 3.
  EXPECT_EQ(days[0].Count, 3);
}

TEST_F(MapView, PhotoListBindsInTextOrderAndPages) {
  std::vector<bo::XPoint> out{{1.5, 2.5}, {3.5, 4.5}};
  MapBox box{false, -10, -20, 30, 40};
  // The arguments follow the placeholders: user, west, south, east, north, then longitude and
  // latitude of each excluded point. The two dates of the tail are not among them, so a caller has
  // to append their values last.
  auto st = dao::internal::BoxList("SELECT up.id", 9, box, out, "AND up.date_time BETWEEN ? AND ?");
  EXPECT_EQ(st.args, hubdb::MakeArgs(int64_t{9}, -10.0, -20.0, 30.0, 40.0, 1.5, 2.5, 3.5, 4.5));

  std::vector<int64_t> ids;
  for (int d = 1; d <= 5; ++d) ids.push_back(Place(1, d, d, "2024-01-0" + std::to_string(d) + " 00:00:00"));
  // Inside the dates and the box, this would be the newest row if the exclusion failed, and would
  // shift the page by one.
  Place(1, 1.5, 2.5, "2024-01-05 12:00:00");  // left out
  Place(1, 50, 50, "2024-01-08 00:00:00");    // outside the box
  // The upper limit works as text: "2024-01-05 99" sorts after every time of that day. Days 2 to 5
  // qualify; a limit of 2 after an offset of 1 skips day 5 and returns days 4 and 3.
  auto page = mapDao.PhotoList(1, "2024-01-02", "2024-01-05 99", 2, 1, box, out).value();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].Id, ids[3]);  // newest first: 5 is skipped by the offset
  EXPECT_EQ(page[1].Id, ids[2]);
  EXPECT_DOUBLE_EQ(page[0].Lon, 4);
  // Day 4 was the fourth photo placed, and the path counter starts at 0.
  EXPECT_EQ(page[0].FileName, "3.jpg");
  EXPECT_EQ(page[0].Category, "photo");
}

// Grid clusters against a grouping in C++ over the same rows: per cell the
// count, the envelope and the newest user photo, ties to the higher photo id.
TEST_F(MapView, ClustersEqualABruteForceGrouping) {
  // The fixed seed repeats the same spots on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
  std::vector<std::pair<double, double>> spots = {{180, 0}, {-180, 0}, {179.9, 89.9}, {-179.9, -89.9}, {0, 90},
                                                  {0, -90}, {12.3, 0},  {-12.3, 0}};
  for (int i = 0; i < 120; ++i) spots.emplace_back(lon(rng), lat(rng));
  for (size_t i = 0; i < spots.size(); ++i) {
    // Few dates, so that ties on the date happen.
    Place(1, spots[i].first, spots[i].second, "2024-01-0" + std::to_string(1 + i % 3) + " 00:00:00");
    // For i = 5 both rows at the spot carry 2024-01-03, since 5 % 3 is 2, so the photo id has to
    // decide between them.
    if (i % 5 == 0) Place(1, spots[i].first, spots[i].second, "2024-01-03 00:00:00");  // same spot again
  }
  // The date of 2030 would make this the newest photo of its cell if users were mixed.
  Place(2, 1, 1, "2030-01-01 00:00:00");  // another user's

  struct Seen {
    int64_t id, photo_id;
    std::string date;
    double x, y;
  };
  std::vector<Seen> rows;
  // Positions are read back from the database, so the expected clusters are built from the stored
  // numbers that the queries under test also see.
  ASSERT_TRUE(hubdb::Client(*photo_).Query(
      "select up.id, p.id, up.date_time, ST_X(p.geom), ST_Y(p.geom) from user_photo up join photo p on p.id = "
      "up.photo_id where up.user_id = 1",
      {}, [&](const hubdb::Row& r) {
        rows.push_back({r.Int(0), r.Int(1), std::string(r.Text(2)), r.Double(3), r.Double(4)});
        return true;
      }));

  for (double grid : {10.0, 45.0}) {
    for (MapBox box : {MapBox{false, -180, -90, 180, 90}, MapBox{true, 150, -90, -150, 90}}) {
      SCOPED_TRACE(testing::Message() << "grid " << grid << " crossing " << box.Crossing);
      auto inside = [&](const Seen& s) {
        if (box.Crossing) return s.x >= box.West || s.x <= box.East;
        // The other box covers the whole world, so nothing needs filtering.
        return true;
      };
      std::map<std::pair<long, long>, bo::MapItem> want;
      for (const auto& s : rows) {
        if (!inside(s)) continue;
        // Cells are centred on multiples of the grid, with halves rounded away from zero. With
        // grid 10, 12.3 falls in cell 1 and -12.3 in cell -1. 180 and -180 give cells 18 and -18,
        // so the two sides of the antimeridian stay separate clusters.
        auto key = std::make_pair(std::lround(s.x / grid), std::lround(s.y / grid));
        auto [it, fresh] = want.try_emplace(key);
        bo::MapItem& m = it->second;
        // A fresh cell takes its first row without comparing, as its item holds no real photo yet.
        bool newer = fresh || s.date > m.DateTime || (s.date == m.DateTime && s.photo_id > m.PhotoId);
        // The envelope must start at a real point; otherwise the item's initial values would take
        // part in the minimum and maximum.
        if (fresh) {
          m.West = m.East = s.x;
          m.South = m.North = s.y;
        }
        m.West = std::min(m.West, s.x);
        m.East = std::max(m.East, s.x);
        m.South = std::min(m.South, s.y);
        m.North = std::max(m.North, s.y);
        ++m.Count;
        if (newer) {
          m.Id = s.id;
          m.PhotoId = s.photo_id;
          m.DateTime = s.date;
          // Despite their names, AvgLon and AvgLat hold the newest photo's position, not a mean.
          m.AvgLon = s.x;
          m.AvgLat = s.y;
        }
      }
      auto items = mapDao.ListAggregatedPhotos(1, box, grid);
      ASSERT_TRUE(items) << items.error().Text();
      auto points = mapDao.ListAggregatedPhotosPoint(1, box, grid);
      ASSERT_TRUE(points) << points.error().Text();
      ASSERT_EQ(items->size(), want.size());
      ASSERT_EQ(points->size(), want.size());
      std::map<int64_t, bo::MapItem> by_id;
      // Each row falls into one cell, so the newest photo's id identifies its cluster. Matching by
      // it avoids relying on the order of the results.
      for (const auto& [key, m] : want) by_id[m.Id] = m;
      for (const auto& got : *items) {
        ASSERT_TRUE(by_id.count(got.Id)) << got.Id;
        const auto& m = by_id[got.Id];
        EXPECT_EQ(got.Count, m.Count);
        EXPECT_EQ(got.PhotoId, m.PhotoId);
        EXPECT_DOUBLE_EQ(got.West, m.West);
        EXPECT_DOUBLE_EQ(got.East, m.East);
        EXPECT_DOUBLE_EQ(got.South, m.South);
        EXPECT_DOUBLE_EQ(got.North, m.North);
        EXPECT_DOUBLE_EQ(got.AvgLon, m.AvgLon);
        EXPECT_DOUBLE_EQ(got.AvgLat, m.AvgLat);
      }
      for (const auto& got : *points) {
        ASSERT_TRUE(by_id.count(got.Id)) << got.Id;
        EXPECT_EQ(got.Count, by_id[got.Id].Count);
        EXPECT_DOUBLE_EQ(got.Lon, by_id[got.Id].AvgLon);
      }
    }
  }
}

}  // namespace
