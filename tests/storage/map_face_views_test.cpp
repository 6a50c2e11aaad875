// The map and face view converters: coordinate texts, the display size and
// preview flag of map photos, face boxes, and the exact JSON of each view.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/converter/face_person_converter.h"
#include "core/model/converter/map_view_converter.h"

namespace {

using converter::facePersonConverter;
using converter::mapViewConverter;
using nlohmann::ordered_json;

// The four sides take different number forms: -0.5 and -33.86 have fractions, 120 must print
// without a decimal point, and 1e21 is large enough to print as "1e+21". Only the averages vary by
// caller; tests overwrite the other fields where they need to.
bo::MapItem Cluster(double avgLon, double avgLat) {
  bo::MapItem r;
  r.Id = 41;
  r.PhotoId = 9;
  r.DateTime = "2024:05:01 10:00:00";
  r.PhotoUUID = "u-41";
  r.Count = 3;
  r.Category = "photo";
  r.West = -0.5;
  r.South = -33.86;
  r.East = 120;
  r.North = 1e21;
  r.AvgLon = avgLon;
  r.AvgLat = avgLat;
  return r;
}

// PhotoId, DateTime and Category stay unset, so a point made here shows in its JSON what the
// converter writes for a missing date.
bo::MapPoint Point(int64_t id, const std::string& uuid, int64_t count, double lon, double lat) {
  bo::MapPoint r;
  r.Id = id;
  r.PhotoUUID = uuid;
  r.Count = count;
  r.Lon = lon;
  r.Lat = lat;
  return r;
}

// Person fields such as Name, PersonID and Total keep their defaults, which the JSON test below
// relies on for its nameless second face.
bo::FacePerson Face(int64_t faceId, const std::string& box, int64_t status) {
  bo::FacePerson r;
  r.FaceID = faceId;
  r.Bbox = box;
  r.Status = status;
  return r;
}

// Each value goes through all three converters, so they must agree on one text form. The sum 0.1 +
// 0.2 is the double just above 0.3 and needs 17 digits to be read back unchanged; formatting with
// a fixed six digits would give "0.3" and fail.
TEST(MapViews, CoordinatesAreTheShortestTextExponentBelowTenThousandth) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {116.4, "116.4"}, {0.00001, "1e-05"}, {0.0001, "0.0001"},   {-0.000012, "-1.2e-05"},
      {0, "0"},         {120, "120"},       {39.9042, "39.9042"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bo::MapItem cluster = Cluster(c.value, c.value);
    // Cluster() sets only the averages from its arguments, so the box sides are overwritten to
    // make all six texts come from the same value.
    cluster.West = cluster.South = cluster.East = cluster.North = c.value;
    const std::vector<bo::MapItem> rows = {cluster};
    const auto items = mapViewConverter::CovertMapItemBo2View(rows);
    ASSERT_EQ(items.size(), 1u);
    for (const std::string& text :
         {items[0].AvgLon, items[0].AvgLat, items[0].West, items[0].South, items[0].East, items[0].North}) {
      EXPECT_EQ(text, c.text);
    }
    const std::vector<bo::MapPoint> points = {Point(1, "u", 1, c.value, c.value)};
    const auto views = mapViewConverter::CovertMapPointBo2View(points);
    EXPECT_EQ(views[0].Lon, c.text);
    EXPECT_EQ(views[0].Lat, c.text);
    std::vector<bo::MapUserPhoto> photos(1);
    photos[0].Lon = photos[0].Lat = c.value;
    // The tag map is empty here: a photo with no entry in it must still be converted.
    const auto photoViews = mapViewConverter::CovertMapUserPhotoBo2View(photos, {});
    EXPECT_EQ(photoViews[0].Lon, c.text);
    EXPECT_EQ(photoViews[0].Lat, c.text);
  }
}

TEST(MapViews, ClustersAndPointsKeepRowOrderAndTheirJson) {
  std::vector<bo::MapItem> rows = {Cluster(116.4, 0.00001), Cluster(1, 2)};
  // The second row differs in id and category, which proves both the row order and that an empty
  // category drops its key from the poster.
  rows[1].Id = 42;
  rows[1].Category = "";
  const auto items = mapViewConverter::CovertMapItemBo2View(rows);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(ordered_json(items[0]).dump(),
            R"({"poster":{"id":41,"photoUUID":"u-41","dateTime":"2024:05:01 10:00:00","category":"photo"},)"
            R"("count":3,"avgLon":"116.4","avgLat":"1e-05","west":"-0.5","south":"-33.86","east":"120",)"
            R"("north":"1e+21"})");
  EXPECT_EQ(ordered_json(items[1].Poster).dump(), R"({"id":42,"photoUUID":"u-41","dateTime":"2024:05:01 10:00:00"})");

  std::vector<bo::MapPoint> points = {Point(7, "u-7", 12, 116.4, 39.9), Point(8, "u-8", 1, -0.00001, 0.0001)};
  // The photo id and the category set here must not show up in the JSON: a point's poster writes
  // only id, photoUUID and dateTime, while a cluster's poster also writes a category that is not
  // empty.
  points[0].PhotoId = 3;
  points[0].DateTime = "2023:01:02 03:04:05";
  points[0].Category = "video";
  const auto views = mapViewConverter::CovertMapPointBo2View(points);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(ordered_json(views).dump(),
            R"([{"poster":{"id":7,"photoUUID":"u-7","dateTime":"2023:01:02 03:04:05"},"count":12,)"
            R"("lon":"116.4","lat":"39.9"},)"
            R"({"poster":{"id":8,"photoUUID":"u-8","dateTime":""},"count":1,"lon":"-1e-05","lat":"0.0001"}])");
  // No rows give an empty list, not an error.
  EXPECT_TRUE(mapViewConverter::CovertMapItemBo2View({}).empty());
}

// Width 4000 and height 3000 differ on purpose, so an exchange of the two shows in the result.
// IsCanPreview and MediaDuration are left to the tests that need them.
bo::MapUserPhoto MapPhoto(int64_t id, const std::string& fileType, int64_t angle) {
  bo::MapUserPhoto r;
  r.Id = id;
  r.DateTime = "2024:02:03 04:05:06";
  r.PhotoUUID = "u-" + std::to_string(id);
  r.FileType = fileType;
  r.FilePath = "/vol1/1000/m/" + std::to_string(id) + "." + fileType;
  r.FileName = std::to_string(id) + "." + fileType;
  r.FileSize = "2048";
  r.PhotoAngle = angle;
  r.Lon = 116.4;
  r.Lat = 0.00001;
  r.Category = "photo";
  r.IsLive = 1;
  r.IsCollect = 1;
  r.Height = 3000;
  r.Width = 4000;
  return r;
}

entity::UserTag Tag(int64_t id, const std::string& name) {
  entity::UserTag t;
  t.Id = id;
  t.Name = name;
  return t;
}

// An angle of 90 or 270 exchanges the stored sides, so 4000 by 3000 comes out as 3000 by 4000,
// while 0 and 180 keep them. Rotation still reports the original angle after the exchange.
TEST(MapViews, MapPhotosTurnTheirSizeTakePreviewFromTheTypeAndTheirTags) {
  struct Case {
    const char* name;
    std::string fileType;
    int64_t angle;
    int64_t storedPreview;
    int64_t width, height, preview;
  } cases[] = {
      {"angle 270 exchanges", "jpg", 270, 0, 3000, 4000, 1},
      {"angle 90 exchanges", "heic", 90, 0, 3000, 4000, 1},
      {"angle 180 keeps", "png", 180, 0, 4000, 3000, 1},
      {"no angle keeps", "jpg", 0, 0, 4000, 3000, 1},
      {"a type outside the list is no preview whatever the column", "mpg", 0, 1, 4000, 3000, 0},
  };
  // The map is keyed by the Id of the row, and only id 1 has an entry. The second row of each case
  // therefore checks that tags do not spill over to a neighbour.
  const std::unordered_map<int64_t, std::vector<entity::UserTag>> tags = {{1, {Tag(5, "Trip"), Tag(6, "Beach")}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bo::MapUserPhoto> rows = {MapPhoto(1, c.fileType, c.angle), MapPhoto(2, c.fileType, c.angle)};
    // The stored flag is the opposite of the expected one in every case, so a converter that
    // merely copied the column would fail them all.
    rows[0].IsCanPreview = c.storedPreview;
    const auto views = mapViewConverter::CovertMapUserPhotoBo2View(rows, tags);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].Width, c.width);
    EXPECT_EQ(views[0].Height, c.height);
    EXPECT_EQ(views[0].Rotation, c.angle);
    EXPECT_EQ(views[0].IsCanPreview, c.preview);
    EXPECT_EQ(views[0].Tags, (std::vector<vo::UserTag>{{5, "Trip"}, {6, "Beach"}}));
    EXPECT_EQ(views[1].Id, 2);
    EXPECT_TRUE(views[1].Tags.empty());
  }
}

// The photo has no duration and its JSON lacks the mediaDuration key, while the video writes 12.
// Other empty or zero values stay: the video keeps "rotation":0 and "tags":[].
TEST(MapViews, MapPhotoJsonLeavesOutOnlyAZeroDuration) {
  std::vector<bo::MapUserPhoto> rows = {MapPhoto(1, "jpg", 270), MapPhoto(2, "mp4", 0)};
  rows[1].Category = "video";
  rows[1].MediaDuration = 12;
  const auto views = mapViewConverter::CovertMapUserPhotoBo2View(rows, {{1, {Tag(5, "Trip")}}});
  // The angle of 270 has already exchanged the sides here, hence height 4000 and width 3000. The
  // key order is part of the check, because ordered_json keeps the order in which keys were
  // written.
  EXPECT_EQ(ordered_json(views[0]).dump(),
            R"({"id":1,"dateTime":"2024:02:03 04:05:06","photoUUID":"u-1","isCanPreview":1,"rotation":270,)"
            R"("lon":"116.4","lat":"1e-05","category":"photo","fileType":"jpg","filePath":"/vol1/1000/m/1.jpg",)"
            R"("fileName":"1.jpg","fileSize":"2048","isCollect":1,"isLive":1,"height":4000,"width":3000,)"
            R"("tags":[{"id":5,"tagName":"Trip"}]})");
  EXPECT_EQ(ordered_json(views[1]).dump(),
            R"({"id":2,"dateTime":"2024:02:03 04:05:06","photoUUID":"u-2","isCanPreview":1,"rotation":0,)"
            R"("lon":"116.4","lat":"1e-05","category":"video","fileType":"mp4","filePath":"/vol1/1000/m/2.mp4",)"
            R"("fileName":"2.mp4","fileSize":"2048","isCollect":1,"isLive":1,"mediaDuration":12,"height":3000,)"
            R"("width":4000,"tags":[]})");
}

// The text is cut at every comma and each piece must be a finite number as a whole, otherwise it
// counts as 0. Pieces are never dropped, so positions hold: "0.5,x,,1" gives four numbers, "0.1,"
// gives two and the empty text gives one. A space around a number also makes it 0, as " 0.2,0.3 "
// shows.
TEST(FaceViews, BoxTextsBecomeNumbersWithZeroForWhatIsNoNumber) {
  struct Case {
    const char* text;
    std::vector<double> box;
  } cases[] = {
      {"0.1,0.2,0.3,0.4", {0.1, 0.2, 0.3, 0.4}},
      {"", {0}},
      {"0.5,x,,1", {0.5, 0, 0, 1}},
      {" 0.2,0.3 ", {0, 0}},
      {"1e-2,-0.25", {0.01, -0.25}},
      {"nan,inf,0.7", {0, 0, 0.7}},
      {"0.1,", {0.1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const bo::FacePerson row = Face(1, c.text, 0);
    const auto view = facePersonConverter::ConvertBo2Vo(&row);
    // The check must stop the test on failure, because the next line dereferences the view.
    ASSERT_TRUE(view);
    EXPECT_EQ(view->Bbox, c.box);
  }
}

// A null row gives an empty result instead of a view with default values.
TEST(FaceViews, FacesKeepOrderHideOnlyStatusOneAndWriteTheirJson) {
  EXPECT_FALSE(facePersonConverter::ConvertBo2Vo(nullptr));
  // Status 2 is there to show that hiding compares with 1 exactly; a test for any nonzero status
  // would hide face 13 too.
  std::vector<bo::FacePerson> rows = {Face(11, "0.1,0.2,0.3,0.4", 1), Face(12, "", 0), Face(13, "1,1,2,2", 2)};
  // UserID, PhotoCount and VideoCount are filled in although the expected JSON has no key for
  // them, so a field that leaks into the view breaks the comparison.
  rows[0].UserID = 3;
  rows[0].PersonID = 5;
  rows[0].Name = "Ann";
  rows[0].Birthday = "2020-01-25";
  rows[0].PhotoCount = 7;
  rows[0].VideoCount = 2;
  rows[0].Total = 9;
  const auto views = facePersonConverter::ConvertBoList2VoList(rows);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(ordered_json(views[0]).dump(),
            R"({"bbox":[0.1,0.2,0.3,0.4],"birthday":"2020-01-25","faceId":11,"isHide":true,"name":"Ann",)"
            R"("personId":5,"total":9})");
  // An empty box text becomes one zero, and the JSON library writes a whole double with a decimal
  // part, hence [0.0] and not [0].
  EXPECT_EQ(ordered_json(views[1]).dump(),
            R"({"bbox":[0.0],"birthday":"","faceId":12,"isHide":false,"name":"","personId":0,"total":0})");
  EXPECT_EQ(views[2].FaceId, 13);
  EXPECT_FALSE(views[2].IsHide);
  EXPECT_TRUE(facePersonConverter::ConvertBoList2VoList({}).empty());
}

}  // namespace
