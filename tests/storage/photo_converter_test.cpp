// The photo record made from a metadata record: the field table, the size as
// displayed, the date taken from a file name, the datum and thumbnail rules.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/model/converter/photo_converter.h"

namespace {

using converter::PhotoConverter;
using converter::validateAndConvertTimeFromFilename;

// The base record of these tests. Each test takes a fresh copy and changes only the fields it is
// about, so what it doesn't set keeps the values here. Rotation is left at its default, which
// leaves width and height unswapped.
exif::ExIf Record() {
  exif::ExIf e;
  e.DateTime = sdatetime::Of("2023:05:01 10:00:00").value();
  e.FileSize = 123456;
  e.ImageSize = "4032x3024";
  e.FileType = "jpeg";
  e.Make = "Cam";
  e.Model = "X1";
  e.LensModel = "lens";
  e.FNumber = "1.8";
  e.ExposureTime = "1/125";
  e.ISO = "100";
  e.FocalLength = "4.2";
  e.ExposureProgram = "Program AE";
  e.MeteringMode = "Multi-segment";
  e.Flash = 1;
  e.MediaDuration = 7;
  e.Latitude = "31.209600";
  e.Longitude = "121.466944";
  e.LivePhotoVideoIndex = 3;
  e.ContentIdentifier = "CID";
  e.MediaGroupUUID = "MGU";
  e.GPSStandard = "WGS-84";
  return e;
}

TEST(PhotoConverterTest, EveryFieldOfTheTableAndNothingElse) {
  entity::Photo p = PhotoConverter::ToEntity(Record(), "/vol1/1000/Photos/a/IMG_1.JPG", "hash-1", "uuid-1");
  EXPECT_EQ(p.FilePath, "/vol1/1000/Photos/a/IMG_1.JPG");
  // The folder is kept without its trailing slash.
  EXPECT_EQ(p.FileDir, "/vol1/1000/Photos/a");
  EXPECT_EQ(p.FileName, "IMG_1.JPG");
  EXPECT_EQ(p.FileType, "jpeg");
  EXPECT_EQ(p.Category, "photo");
  EXPECT_EQ(p.Width, 4032);
  EXPECT_EQ(p.Height, 3024);
  EXPECT_EQ(p.DateTime, "2023:05:01 10:00:00");
  EXPECT_EQ(p.Model, "X1");
  EXPECT_EQ(p.Fumber, "1.8");
  EXPECT_EQ(p.ExposureTime, "1/125");
  EXPECT_EQ(p.ISOSpeedRatings, "100");
  EXPECT_EQ(p.FocalLength, "4.2");
  EXPECT_EQ(p.Make, "Cam");
  EXPECT_EQ(p.ExposureProgram, "Program AE");
  EXPECT_EQ(p.MeteringMode, "Multi-segment");
  // The number 1 is stored as text.
  EXPECT_EQ(p.Flash, "1");
  EXPECT_EQ(p.FileSize, 123456);
  EXPECT_EQ(p.UUID, "uuid-1");
  EXPECT_EQ(p.MediaDuration, 7);
  EXPECT_EQ(p.Latitude, "31.209600");
  EXPECT_EQ(p.Longitude, "121.466944");
  EXPECT_EQ(p.FileHash, "hash-1");
  EXPECT_EQ(p.LivePhotoVideoIndex, 3);
  EXPECT_EQ(p.ContentIdentifier, "CID");
  EXPECT_EQ(p.Angle, 0);
  // For "jpeg" the state starts at -1. Types such as "nrw" start at 0, as the type table further
  // down shows.
  EXPECT_EQ(p.HasThumbnail, -1);
  EXPECT_EQ(p.GpsStandard, 0u);
  // Left for the builder.
  EXPECT_EQ(p.Id, 0);
  // Only FileSize and FileHash are filled from the input. The two Original fields stay at their
  // defaults although a size and a hash were at hand.
  EXPECT_EQ(p.OriginalSize, 0);
  EXPECT_EQ(p.OriginalHash, "");
  EXPECT_EQ(p.Geo, "");
  EXPECT_EQ(p.CountryCode, "");
  EXPECT_EQ(p.City, "");
  EXPECT_EQ(p.MotionType, 0);
  EXPECT_EQ(p.ModTime, 0);
  EXPECT_EQ(p.CreatedAt, 0);
  EXPECT_EQ(p.UpdatedAt, 0);
  // The coordinates are carried over as texts only. No point is made from them at this stage.
  EXPECT_TRUE(p.Geom.bytes.empty());
}

TEST(PhotoConverterTest, SizeIsStoredAsDisplayed) {
  // A rotation of 90 or 270 swaps the two sides, and 0 or 180 keeps them. An unreadable side
  // counts as 0: "640x" is 640 by 0, and turned by 90 it becomes 0 by 640. A third part is
  // ignored, as in "640x480x3", while a size without any "x" gives 0 by 0.
  struct Case {
    std::string size;
    int rotation;
    int64_t width, height;
  } cases[] = {
      {"4032x3024", 0, 4032, 3024}, {"4032x3024", 90, 3024, 4032}, {"4032x3024", 180, 4032, 3024},
      {"4032x3024", 270, 3024, 4032}, {"", 0, 0, 0},               {"", 90, 0, 0},
      {"x", 0, 0, 0},                 {"640x", 90, 0, 640},        {"axb", 0, 0, 0},
      {"640x480x3", 0, 640, 480},     {"640", 0, 0, 0},
  };
  for (const Case& c : cases) {
    exif::ExIf e = Record();
    e.ImageSize = c.size;
    e.Rotation = c.rotation;
    entity::Photo p = PhotoConverter::ToEntity(e, "/a/b.jpg", "", "u");
    EXPECT_EQ(p.Width, c.width) << "'" << c.size << "' rotation " << c.rotation;
    EXPECT_EQ(p.Height, c.height) << "'" << c.size << "' rotation " << c.rotation;
  }
}

TEST(PhotoConverterTest, FileNameGivesTheDateOnlyWhenTheRecordHasNone) {
  // The date 2024-02-29 exists and is taken; 2023-02-29 does not, and the field stays empty with
  // no error reaching the caller. In "VID20230405_083015" the digits follow a letter directly, so
  // no date is read. The name that is used twice shows that a date in the record wins over the one
  // in the name.
  struct Case {
    std::string name;
    bool recordHasDate;
    std::string want;
  } cases[] = {
      {"Screenshot_20240229_235959.png", false, "2024:02:29 23:59:59"},
      {"Screenshot_20230229_235959.png", false, ""},
      {"IMG_20230405_083015.jpg", false, "2023:04:05 08:30:15"},
      {"20230405_083015.mp4", false, "2023:04:05 08:30:15"},
      {"VID20230405_083015.mp4", false, ""},
      {"IMG_20230405_083015.jpg", true, "2023:05:01 10:00:00"},
      {"holiday.jpg", false, ""},
  };
  for (const Case& c : cases) {
    exif::ExIf e = Record();
    // Record() always carries a date, so it has to be removed for the file name to be consulted.
    if (!c.recordHasDate) e.DateTime.reset();
    EXPECT_EQ(PhotoConverter::ToEntity(e, "/vol1/1000/" + c.name, "", "u").DateTime, c.want) << c.name;
  }
}

TEST(PhotoConverterTest, DateFromFileNameAnswersWhyItHasNone) {
  // There are three ways to fail: no run of eight digits, underscore and six digits in the
  // expected place, a year outside 1970 to 2100, or a date or time that does not exist. Both end
  // years are accepted. Hour 24 and second 60 are refused, not carried over into the next day or
  // minute.
  struct Case {
    std::string name;
    std::string want;  // the date, or the error text
    bool ok;
  } cases[] = {
      {"IMG_20230405_083015.jpg", "2023:04:05 08:30:15", true},
      {"a_b_19700101_000000", "1970:01:01 00:00:00", true},
      {"x_21001231_235959_y", "2100:12:31 23:59:59", true},
      // The first run decides, even when a later one would read.
      {"IMG_20231332_000000_20230101_000000.jpg", "时间无效: invalid date time", false},
      {"IMG_2023040_083015.jpg", "文件名不符合预期格式", false},
      {"IMG-20230405_083015.jpg", "文件名不符合预期格式", false},
      {"IMG_20230405-083015.jpg", "文件名不符合预期格式", false},
      {"", "文件名不符合预期格式", false},
      {"IMG_19691231_235959.jpg", "年份超出有效范围: 1969", false},
      {"IMG_21010101_000000.jpg", "年份超出有效范围: 2101", false},
      {"IMG_20231301_000000.jpg", "时间无效: invalid date time", false},
      {"IMG_20230230_000000.jpg", "时间无效: invalid date time", false},
      {"IMG_20230101_240000.jpg", "时间无效: invalid date time", false},
      {"IMG_20230101_235960.jpg", "时间无效: invalid date time", false},
  };
  for (const Case& c : cases) {
    auto r = validateAndConvertTimeFromFilename(c.name);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    // One comparison serves both outcomes: the date on success, the error text on failure.
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.name;
  }
}

TEST(PhotoConverterTest, DatumFollowsTheRecordThenTheMake) {
  // "GCJ-02" gives 1 and "WGS-84" gives 0, whatever the make. Any other text, including the empty
  // one and "Tokyo", leaves the choice to the make. Both comparisons are case-sensitive: "gcj-02"
  // is not recognised and falls through to "Cam", which gives 0, and the lower-case make gives 0
  // as well.
  struct Case {
    std::string datum, make;
    uint32_t want;
  } cases[] = {
      {"GCJ-02", "Cam", 1},     {"GCJ-02", "OnePlus", 1}, {"WGS-84", "OnePlus", 0}, {"WGS-84", "Cam", 0},
      {"", "OnePlus", 1},       {"", "oneplus", 0},       {"", "Cam", 0},           {"Tokyo", "OnePlus", 1},
      {"gcj-02", "Cam", 0},
  };
  for (const Case& c : cases) {
    exif::ExIf e = Record();
    e.GPSStandard = c.datum;
    e.Make = c.make;
    EXPECT_EQ(PhotoConverter::ToEntity(e, "/a.jpg", "", "u").GpsStandard, c.want) << c.datum << " / " << c.make;
  }
}

TEST(PhotoConverterTest, TypeDecidesCategoryAndThumbnailState) {
  // The two results are independent: "nrw" is a photo and "3gp" a video, yet both start at 0 and
  // not at -1. Types are matched in lower case, so "JPEG" gets no category although "jpeg" is a
  // photo.
  struct Case {
    std::string type, category;
    int64_t hasThumbnail;
  } cases[] = {
      {"livp", "photo", -1}, {"heic", "photo", -1}, {"mov", "video", -1}, {"nrw", "photo", 0},
      {"3gp", "video", 0},   {"docx", "", 0},       {"", "", 0},          {"JPEG", "", 0},
  };
  for (const Case& c : cases) {
    exif::ExIf e = Record();
    // The path "/a" has no extension, so the answer can come only from FileType.
    e.FileType = c.type;
    entity::Photo p = PhotoConverter::ToEntity(e, "/a", "", "u");
    EXPECT_EQ(p.Category, c.category) << c.type;
    EXPECT_EQ(p.HasThumbnail, c.hasThumbnail) << c.type;
  }
}

TEST(PhotoConverterTest, IdentifierFlashAndUuidFallBacks) {
  exif::ExIf e = Record();
  // With no content identifier the media group UUID takes its place. When that is empty too,
  // further down, the field stays empty.
  e.ContentIdentifier = "";
  e.Flash = -1;
  // A path without a slash gives an empty folder and the whole text as the name. The empty last
  // argument asks for a generated UUID.
  entity::Photo p = PhotoConverter::ToEntity(e, "nofolder.jpg", "", "");
  EXPECT_EQ(p.ContentIdentifier, "MGU");
  EXPECT_EQ(p.Flash, "-1");
  EXPECT_EQ(p.FileDir, "");
  EXPECT_EQ(p.FileName, "nofolder.jpg");
  // The fixed 4 is the version digit of a random UUID, and the digit that opens the fourth group
  // has to be 8, 9, a or b. Only lower-case digits match.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(p.UUID, v4)) << p.UUID;
  EXPECT_NE(PhotoConverter::ToEntity(e, "nofolder.jpg", "", "").UUID, p.UUID) << "a fresh UUID for every record";

  e.MediaGroupUUID = "";
  // A flash of 0 is a value like any other and must come out as "0", not as an empty text.
  e.Flash = 0;
  p = PhotoConverter::ToEntity(e, "/a.jpg", "", "u");
  EXPECT_EQ(p.ContentIdentifier, "");
  EXPECT_EQ(p.Flash, "0");
}

}  // namespace
