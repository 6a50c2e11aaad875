/*
 * Checks how ExifTool's tags become a photo record, first on tag sets made by hand and then on
 * real media files read through the process pool. The first half builds a FileMetadata in memory
 * and hands it to the converters, one by one or through FromFileMetadata, so it needs no pool. The
 * second half tags generated pictures and videos, reads them back with GetExIf and its narrower
 * siblings, and compares the results. Its fixture moves into a scratch directory, starts the pool
 * there and shuts it down before leaving. Expected dates assume UTC+8, set by a scoped time zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/exif/exif.h"
#include "core/util/exif/pool.h"
#include "core/util/fileutil/fileutil.h"
#include "exif_media.h"
#include "support/scoped_env.h"

namespace exif {
namespace {

using exifdriver::FileMetadata;
using nlohmann::json;

// Wraps hand-made tags as if ExifTool had replied with them. The path is a fixed label, and the
// file size reaches FromFileMetadata as a separate argument.
FileMetadata Meta(json fields) {
  FileMetadata m;
  m.File = "/vol1/1000/Photos/a";
  m.Fields = std::move(fields);
  return m;
}

// The marker keeps a missing date apart from a date whose text is empty, and lets one string
// column hold both kinds of expectation.
std::string Content(const std::optional<sdatetime::StrDateTime>& d) { return d ? d->Content : "<none>"; }

// Dates depend on the local zone: every test here runs at UTC+8.
class ExifRecordZoned : public testing::Test {
 protected:
  // Shanghai has no summer time on the dates used here, so each conversion is a plain shift of
  // eight hours.
  testproc::ScopedTimeZone zone_{"Asia/Shanghai"};
};

// Three questions decide a date: which tag is taken, which offset applies to it, and what is
// assumed without one. An offset written in the tag itself beats the file's offset tags, and a tag
// that has one beats earlier tags that do not. With no offset at all, a picture's time is kept as
// it stands and a video's is read as UTC.
TEST_F(ExifRecordZoned, CaptureDateRules) {
  struct Case {
    const char* name;
    json fields;
    const char* want;
  };
  // Converted rows go through UTC: 10:00 at +02:00 is 08:00 UTC and 16:00 here. Minutes of an
  // offset are dropped, so +05:30 counts as +5 and 10:00 becomes 05:00 UTC and then 13:00. A tag's
  // own offset works alike: 18:00+05:00 is 13:00 UTC, hence 21:00. Dates that are zero, before
  // 1970 or impossible are passed over for the next tag.
  const std::vector<Case> cases = {
      {"picture without offsets keeps its wall time",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "2023:05:01 10:00:00"}},
       "2023:05:01 10:00:00"},
      {"offset tag +08:00 is the local zone",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "2023:05:01 10:00:00"}, {"OffsetTime", "+08:00"}},
       "2023:05:01 10:00:00"},
      {"offset tag +02:00 converts",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "2023:05:01 10:00:00"}, {"OffsetTime", "+02:00"}},
       "2023:05:01 16:00:00"},
      {"negative offset",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "2023:05:01 10:00:00"}, {"OffsetTime", "-03:00"}},
       "2023:05:01 21:00:00"},
      {"offset minutes are ignored",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "2023:05:01 10:00:00"}, {"OffsetTime", "+05:30"}},
       "2023:05:01 13:00:00"},
      {"first non-empty offset tag decides",
       {{"FileType", "JPEG"},
        {"DateTimeOriginal", "2023:05:01 10:00:00"},
        {"OffsetTime", ""},
        {"OffsetTimeOriginal", "+02:00"}},
       "2023:05:01 16:00:00"},
      {"malformed first offset means no offset",
       {{"FileType", "JPEG"},
        {"DateTimeOriginal", "2023:05:01 10:00:00"},
        {"OffsetTime", "local"},
        {"OffsetTimeOriginal", "+02:00"}},
       "2023:05:01 10:00:00"},
      {"video without offsets is UTC",
       {{"FileType", "MP4"}, {"CreateDate", "2023:05:01 10:00:00"}},
       "2023:05:01 18:00:00"},
      {"video with malformed offset is still UTC",
       {{"FileType", "MOV"}, {"CreateDate", "2023:05:01 10:00:00"}, {"OffsetTime", "?"}},
       "2023:05:01 18:00:00"},
      {"video with an offset tag uses it",
       {{"FileType", "MOV"}, {"CreateDate", "2023:05:01 10:00:00"}, {"OffsetTime", "+02:00"}},
       "2023:05:01 16:00:00"},
      {"video date crosses the year",
       {{"FileType", "MOV"}, {"CreateDate", "2023:12:31 20:00:00"}},
       "2024:01:01 04:00:00"},
      {"extended webp is a picture",
       {{"FileType", "Extended WEBP"}, {"DateTimeOriginal", "2023:05:01 10:00:00"}},
       "2023:05:01 10:00:00"},
      {"zero date skipped for the next tag",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "0000:00:00 00:00:00"}, {"CreateDate", "2023:05:02 08:00:00"}},
       "2023:05:02 08:00:00"},
      {"year before 1970 skipped",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "1969:12:31 23:59:59"}, {"CreateDate", "2023:05:02 08:00:00"}},
       "2023:05:02 08:00:00"},
      {"a later tag with its own offset wins",
       {{"FileType", "JPEG"},
        {"DateTimeOriginal", "2023:05:01 10:00:00"},
        {"CreationDate", "2023:05:01 18:00:00+05:00"}},
       "2023:05:01 21:00:00"},
      {"a tag's own offset wins over the file's",
       {{"FileType", "JPEG"},
        {"DateTimeOriginal", "2023:05:01 10:00:00-01:00"},
        {"OffsetTime", "+02:00"}},
       "2023:05:01 19:00:00"},
      {"without offsets the earliest tag in the list wins",
       {{"FileType", "JPEG"}, {"CreateDate", "2022:01:01 00:00:00"}, {"DateTimeOriginal", "2023:05:01 10:00:00"}},
       "2023:05:01 10:00:00"},
      {"fraction and offset",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "2023:05:01 10:00:00.123+02:00"}},
       "2023:05:01 16:00:00"},
      {"fraction is dropped",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "2023:05:01 10:00:00.5"}},
       "2023:05:01 10:00:00"},
      {"impossible day skipped",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "2023:02:30 10:00:00"}, {"CreateDate", "2023:05:02 08:00:00"}},
       "2023:05:02 08:00:00"},
      {"no readable date",
       {{"FileType", "JPEG"}, {"DateTimeOriginal", "yesterday"}, {"CreateDate", 2023}},
       "<none>"},
      {"no date tags", {{"FileType", "MP4"}}, "<none>"},
  };
  for (const auto& c : cases) {
    ExIf e = FromFileMetadata(Meta(c.fields), 0);
    // The row's name goes into the message, and EXPECT lets the remaining rows run after a
    // failure.
    EXPECT_EQ(Content(e.DateTime), c.want) << c.name;
  }
}

TEST_F(ExifRecordZoned, DateCarriesItsPartsAndModifyDateFollowsTheSameRules) {
  ExIf e = FromFileMetadata(Meta({{"FileType", "MOV"},
                                  {"CreateDate", "2023:12:31 20:00:00"},
                                  {"FileModifyDate", "2023:05:01 02:00:00+00:00"}}),
                            0);
  ASSERT_TRUE(e.DateTime);
  // The parts come from the converted time, not from the tag's text: 20:00 UTC on 31 December is
  // 04:00 on 1 January here, so year, month and day all differ from what the file says.
  EXPECT_EQ(e.DateTime->Year, 2024);
  EXPECT_EQ(e.DateTime->Month, 1);
  EXPECT_EQ(e.DateTime->Day, 1);
  // The tag's own +00:00 applies, so 02:00 becomes 10:00.
  EXPECT_EQ(Content(e.ModifyDateTime), "2023:05:01 10:00:00");

  // getDateTime takes the list it is given, in its order.
  FileMetadata m = Meta({{"FileType", "JPEG"}, {"A", "2020:01:01 00:00:00"}, {"B", "2021:01:01 00:00:00"}});
  // Neither tag has an offset, so the first name in the list wins although its date is the later
  // one. An empty list has nothing to try and gives no date.
  EXPECT_EQ(Content(getDateTime(m, {"B", "A"})), "2021:01:01 00:00:00");
  EXPECT_EQ(Content(getDateTime(m, {})), "<none>");
}

TEST(ExifRecord, ZoneOffsetOfText) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  // An offset is a sign, two digits, a colon and two digits, alone or at the end of a full date.
  // The hours are the result and the minutes are dropped, so "-00:30" gives 0, which is still an
  // offset and not the same as none. The plain date has a colon where the sign would be and is
  // refused.
  const std::vector<Case> cases = {
      {"+08:00", 8},
      {"-03:00", -3},
      {"+05:30", 5},
      {"-09:30", -9},
      {"-00:30", 0},
      {"2023:05:01 10:00:00+09:00", 9},
      {"2023:05:01 10:00:00", std::nullopt},
      {"+8:00", std::nullopt},
      {"+0800", std::nullopt},
      {"x+0800", std::nullopt},
      {"+08-00", std::nullopt},
      {"+ab:00", std::nullopt},
      {"*08:00", std::nullopt},
      {"Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTimeZoneOffset(c.text), c.want) << c.text;

  EXPECT_EQ(getTimeZoneOffset(Meta({{"OffsetTimeDigitized", "-04:00"}})), -4);
  // A null tag is skipped like an absent one, while in the next check a malformed text ends the
  // search with no offset, even though a good tag follows.
  EXPECT_EQ(getTimeZoneOffset(Meta({{"OffsetTime", nullptr}, {"OffsetTimeOriginal", "+01:00"}})), 1);
  EXPECT_EQ(getTimeZoneOffset(Meta({{"OffsetTime", "bad"}, {"OffsetTimeOriginal", "+01:00"}})), std::nullopt);
  EXPECT_EQ(getTimeZoneOffset(Meta(json::object())), std::nullopt);
}

TEST(ExifRecord, VideoTypesComeFromTheSharedSet) {
  struct Case {
    json type;
    bool video;
  };
  // Type names are found in upper and lower case alike. An empty, null or missing type is not a
  // video, which matters for dates, because videos without an offset are read as UTC.
  const std::vector<Case> cases = {{"MP4", true},   {"MOV", true},  {"M2TS", true},       {"rmvb", true},
                                   {"JPEG", false}, {"HEIC", false}, {"Extended WEBP", false},
                                   {"MP3", false},  {"", false},    {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(isVideo(Meta({{"FileType", c.type}})), c.video) << c.type.dump();
  EXPECT_FALSE(isVideo(Meta(json::object())));
}

TEST(ExifRecord, Rotation) {
  struct Case {
    json fields;
    int want;
  };
  // Tags give clockwise turns and the result is counter-clockwise, so 90 becomes 360 - 90 = 270
  // and 270 becomes 90, while 180 stays. Mirroring is ignored. Orientation is asked first, and
  // Rotation counts only when the first is missing, empty or zero.
  const std::vector<Case> cases = {
      {{{"Orientation", "Horizontal (normal)"}}, 0},
      {{{"Orientation", "Rotate 90 CW"}}, 270},
      {{{"Orientation", "Rotate 270 CW"}}, 90},
      {{{"Orientation", "Rotate 180"}}, 180},
      {{{"Orientation", "Mirror vertical"}}, 0},
      {{{"Orientation", "Mirror horizontal and rotate 270 CW"}}, 90},
      {{{"Orientation", "Mirror horizontal and rotate 90 CW"}}, 270},
      // Numeric 0 and empty texts pass the turn to Rotation.
      {{{"Orientation", 0}, {"Rotation", 180}}, 180},
      {{{"Orientation", "0"}, {"Rotation", "90"}}, 270},
      {{{"Orientation", ""}, {"Rotation", 270}}, 90},
      {{{"Rotation", 90}}, 270},
      // A present orientation without an angle does not fall through.
      {{{"Orientation", "Unknown (9)"}, {"Rotation", 90}}, 0},
      // Whole words only.
      {{{"Orientation", "Rotate 1800"}}, 0},
      {{{"Orientation", "x90"}}, 0},
      {{{"Orientation", "90deg"}}, 0},
      {{{"Orientation", "turn (180)"}}, 180},
      {{{"Rotation", 45}}, 0},
      {json::object(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(getRotation(Meta(c.fields)), c.want) << c.fields.dump();
}

TEST(ExifRecord, Flash) {
  struct Case {
    json value;
    int want;
  };
  // The text is searched for "off", then for "on", in either case; 1 and 0 work as numbers and as
  // text. "Auto, Fired" contains neither word and gives -1, the value for unknown, which callers
  // must keep apart from 0 for a flash that did not fire.
  const std::vector<Case> cases = {
      {"Off, Did not fire", 0},
      {"  On, Fired  ", 1},
      {"Auto, Fired", -1},
      {"No Flash", -1},
      {"On, then off", 0},  // "off" is looked for first
      {"Auto, Did not fire, Red-eye reduction", 1},  // "on" inside a word counts
      {"1", 1},
      {"0", 0},
      {1, 1},
      {0, 0},
      {" ", -1},
      {"", -1},
      {nullptr, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(getFlash(Meta({{"Flash", c.value}})), c.want) << c.value.dump();
  EXPECT_EQ(getFlash(Meta(json::object())), -1);
}

TEST(ExifRecord, DurationTexts) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Two forms are read: hours, minutes and seconds with colons, and seconds with a decimal part
  // and an "s". 12:34:56.78 is 43200 + 2040 + 56 = 45296, with the fraction dropped. The decimal
  // part is required in the second form, so "12 s" gives 0. Hours too large for the integer also
  // give 0, so 0 can mean either no length or an unreadable text.
  const std::vector<Case> cases = {
      {"0:01:05", 65},
      {"1:00:00", 3600},
      {"00:00:09", 9},
      {"12:34:56.78", 45296},
      {"100:00:00", 360000},
      {"12.53 s", 12},
      {"12.53s", 12},
      {"3.00 s", 3},
      {"0.99 s", 0},
      // Read as a 32-bit float: 16777217 is not representable there.
      {"16777217.00 s", 16777216},
      {"12 s", 0},
      {"12.5  s", 0},
      {".5 s", 0},
      {"0:1:05", 0},
      {"0:01:05 ", 0},
      {"0:01:05.", 0},
      {"1:02", 0},
      {"99999999999999999999:00:00", 0},
      {"abc", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDurationString(c.text), c.want) << c.text;
}

TEST(ExifRecord, DurationTakesTheLargestOfBothTags) {
  struct Case {
    json fields;
    int64_t want;
  };
  // Each tag is parsed first and the larger result is kept: 65 against 70.5 gives 70 after
  // truncation, and 65 against 12.53 gives 65. A missing or broken tag counts as 0, so it never
  // hides a good one.
  const std::vector<Case> cases = {
      {{{"MediaDuration", "0:01:05"}, {"Duration", "70.5 s"}}, 70},
      {{{"MediaDuration", "0:01:05"}, {"Duration", "12.53 s"}}, 65},
      {{{"MediaDuration", "0.00 s"}, {"Duration", "3.00 s"}}, 3},
      {{{"Duration", "0:00:40"}}, 40},
      {{{"MediaDuration", "broken"}}, 0},
      {json::object(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FromFileMetadata(Meta(c.fields), 0).MediaDuration, c.want) << c.fields.dump();
}

TEST(ExifRecord, GPSPositionHemispheresAndBounds) {
  struct Case {
    const char* position;
    const char* lat;
    const char* lon;
  };
  // Degrees are summed as d + m/60 + s/3600 and printed with six decimals: 31 + 13/60 + 48/3600 =
  // 31.230000. South and west turn the sign. The limits 90 and 180 are themselves allowed, and
  // zero in the south or west must not print as "-0.000000".
  const std::vector<Case> cases = {
      {R"(31 deg 13' 48.00" N, 121 deg 28' 12.00" E)", "31.230000", "121.470000"},
      {R"(33 deg 52' 4.80" S, 151 deg 12' 36.00" E)", "-33.868000", "151.210000"},
      {R"(40 deg 42' 46.08" N, 74 deg 0' 21.60" W)", "40.712800", "-74.006000"},
      {R"(22 deg 54' 30.00" S, 43 deg 10' 48.00" W)", "-22.908333", "-43.180000"},
      {R"(90 deg 0' 0.00" N, 180 deg 0' 0.00" W)", "90.000000", "-180.000000"},
      {R"(0 deg 0' 0.00" S, 0 deg 0' 0.00" W)", "0.000000", "0.000000"},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one tells whether the text could be read, the inner one
    // whether there was a position at all. Both need checking before the fields are used.
    auto got = getGPSPosition(Meta({{"GPSPosition", c.position}, {"GPSMapDatum", "WGS-84"}}));
    ASSERT_TRUE(got.has_value()) << c.position << ": " << got.error().Text();
    ASSERT_TRUE(got->has_value()) << c.position;
    EXPECT_EQ((*got)->latitude, c.lat) << c.position;
    EXPECT_EQ((*got)->longitude, c.lon) << c.position;
    EXPECT_EQ((*got)->mapDatum, "WGS-84");
  }

  // A missing datum does not spoil the position; it comes back as an empty text.
  auto noDatum = getGPSPosition(Meta({{"GPSPosition", cases[0].position}}));
  ASSERT_TRUE(noDatum && *noDatum);
  EXPECT_EQ((*noDatum)->mapDatum, "");

  // A null or empty position is a normal answer without a value, not an error, and a datum alone
  // does not make one.
  for (json absent : {json(nullptr), json("")}) {
    auto got = getGPSPosition(Meta({{"GPSPosition", absent}, {"GPSMapDatum", "WGS-84"}}));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
}

TEST(ExifRecord, GPSPositionErrors) {
  struct Case {
    const char* position;
    const char* error;
  };
  // The range rows sit just past the edge: 0.36 seconds is 0.0001 degrees, so 90.0001 is refused.
  // The range is judged after the sign is applied, which is why the message shows a negative
  // number for south and west. The format must match from the first character to the last, so a
  // leading minus or a trailing space fails, and the message quotes the text with its inner quotes
  // escaped.
  const std::vector<Case> cases = {
      {R"(91 deg 0' 0.00" N, 10 deg 0' 0.00" E)", "latitude out of range: 91.000000"},
      {R"(90 deg 0' 0.36" S, 10 deg 0' 0.00" E)", "latitude out of range: -90.000100"},
      {R"(10 deg 0' 0.00" N, 180 deg 0' 36.00" E)", "longitude out of range: 180.010000"},
      {R"(10 deg 0' 0.00" N, 200 deg 0' 0.00" W)", "longitude out of range: -200.000000"},
      // The latitude is judged first.
      {R"(95 deg 0' 0.00" S, 200 deg 0' 0.00" W)", "latitude out of range: -95.000000"},
      {"31.23, 121.47", R"(unexpected GPSPosition format: "31.23, 121.47")"},
      {R"(31 deg 13' 48.00" E, 121 deg 28' 12.00" N)",
       R"(unexpected GPSPosition format: "31 deg 13' 48.00\" E, 121 deg 28' 12.00\" N")"},
      {R"(31 deg 13' 48.00" N, 121 deg 28' 12.00" E )",
       R"(unexpected GPSPosition format: "31 deg 13' 48.00\" N, 121 deg 28' 12.00\" E ")"},
      {R"(31 deg 13' 48.00" N,121 deg 28' 12.00" E)",
       R"(unexpected GPSPosition format: "31 deg 13' 48.00\" N,121 deg 28' 12.00\" E")"},
      {R"(-31 deg 13' 48.00" N, 121 deg 28' 12.00" E)",
       R"(unexpected GPSPosition format: "-31 deg 13' 48.00\" N, 121 deg 28' 12.00\" E")"},
  };
  for (const auto& c : cases) {
    auto got = getGPSPosition(Meta({{"GPSPosition", c.position}}));
    ASSERT_FALSE(got.has_value()) << c.position;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // Passes the pattern but the seconds are no number.
  EXPECT_FALSE(getGPSPosition(Meta({{"GPSPosition", R"(31 deg 13' 1.2.3" N, 121 deg 28' 12.00" E)"}})));
  EXPECT_FALSE(getGPSPosition(Meta({{"GPSPosition", R"(31 deg 13' ." N, 121 deg 28' 12.00" E)"}})));
  // Degrees with too many digits for the number type must end as an error too, not as some other
  // value within range.
  EXPECT_FALSE(
      getGPSPosition(Meta({{"GPSPosition", R"(99999999999999999999 deg 13' 1.0" N, 121 deg 28' 12.00" E)"}})));
}

TEST(ExifRecord, PositionInTheRecord) {
  ExIf good = FromFileMetadata(
      Meta({{"GPSPosition", R"(31 deg 13' 48.00" N, 121 deg 28' 12.00" E)"}, {"GPSMapDatum", "GCJ-02"}}), 0);
  EXPECT_EQ(good.Latitude, "31.230000");
  EXPECT_EQ(good.Longitude, "121.470000");
  EXPECT_EQ(good.GPSStandard, "GCJ-02");

  // A position out of range does not fail the whole record; it leaves the position fields empty.
  // The datum is blanked along with them, since it would describe coordinates that are not there.
  ExIf bad = FromFileMetadata(
      Meta({{"GPSPosition", R"(91 deg 0' 0.00" N, 10 deg 0' 0.00" E)"}, {"GPSMapDatum", "WGS-84"}}), 0);
  EXPECT_EQ(bad.Latitude, "");
  EXPECT_EQ(bad.Longitude, "");
  EXPECT_EQ(bad.GPSStandard, "");

  // The same holds when the position is missing: the datum tag is present but is not carried into
  // the record.
  ExIf none = FromFileMetadata(Meta({{"GPSMapDatum", "WGS-84"}}), 0);
  EXPECT_EQ(none.Latitude, "");
  EXPECT_EQ(none.GPSStandard, "");
}

TEST(ExifRecord, FieldRules) {
  struct Case {
    const char* name;
    json fields;
    // Picks the field a row is about, so one table can cover many fields. Each row still runs the
    // full conversion.
    std::function<std::string(const ExIf&)> field;
    std::string want;
  };
  auto fNumber = [](const ExIf& e) { return e.FNumber; };
  auto exposure = [](const ExIf& e) { return e.ExposureTime; };
  auto iso = [](const ExIf& e) { return e.ISO; };
  auto focal = [](const ExIf& e) { return e.FocalLength; };
  auto make = [](const ExIf& e) { return e.Make; };
  auto model = [](const ExIf& e) { return e.Model; };
  auto size = [](const ExIf& e) { return e.ImageSize; };
  auto type = [](const ExIf& e) { return e.FileType; };
  // Turned into text so that it fits the table's string column like the others.
  auto index = [](const ExIf& e) { return std::to_string(e.LivePhotoVideoIndex); };
  // Text that does not have a field's expected form becomes empty and is not passed on: an
  // exposure must be a fraction, an ISO a single number, and a focal length may end in a unit
  // after a space. Make and Model fall back to the Android tags when empty, null or missing. The
  // size is put together from width and height and ignores the ImageSize tag. A live photo index
  // that is negative or not a number becomes 0.
  const std::vector<Case> cases = {
      {"FNumber number", {{"FNumber", 1.8}}, fNumber, "1.8"},
      {"FNumber whole", {{"FNumber", 2}}, fNumber, "2"},
      {"FNumber text", {{"FNumber", "f/1.8"}}, fNumber, ""},
      {"FNumber trailing point", {{"FNumber", "1."}}, fNumber, ""},
      {"ExposureTime fraction", {{"ExposureTime", "1/125"}}, exposure, "1/125"},
      {"ExposureTime number", {{"ExposureTime", 2}}, exposure, ""},
      {"ExposureTime decimal", {{"ExposureTime", "0.5"}}, exposure, ""},
      {"ISO number", {{"ISO", 100}}, iso, "100"},
      {"ISO list", {{"ISO", "100, 200"}}, iso, ""},
      {"FocalLength with unit", {{"FocalLength", "4.2 mm"}}, focal, "4.2"},
      {"FocalLength number", {{"FocalLength", 50}}, focal, "50"},
      {"FocalLength glued unit", {{"FocalLength", "4.2mm"}}, focal, ""},
      {"FocalLength unit alone", {{"FocalLength", "mm"}}, focal, ""},
      {"Make first", {{"Make", "Canon"}, {"AndroidManufacturer", "Xiaomi"}}, make, "Canon"},
      {"Make empty falls back", {{"Make", ""}, {"AndroidManufacturer", "Xiaomi"}}, make, "Xiaomi"},
      {"Make null falls back", {{"Make", nullptr}, {"AndroidManufacturer", "Xiaomi"}}, make, "Xiaomi"},
      {"Model falls back", {{"AndroidModel", "23049RAD8C"}}, model, "23049RAD8C"},
      {"size both", {{"ImageWidth", 4032}, {"ImageHeight", 3024}}, size, "4032x3024"},
      {"size width only", {{"ImageWidth", 64}}, size, "64x"},
      {"size neither", {{"ImageSize", "64x48"}}, size, "x"},
      {"type lower case", {{"FileType", "JPEG"}}, type, "jpeg"},
      {"type extended webp", {{"FileType", "Extended WEBP"}}, type, "webp"},
      {"type missing", json::object(), type, ""},
      {"live index positive", {{"LivePhotoVideoIndex", 3}}, index, "3"},
      {"live index text", {{"LivePhotoVideoIndex", "7"}}, index, "7"},
      {"live index negative", {{"LivePhotoVideoIndex", -1}}, index, "0"},
      {"live index garbage", {{"LivePhotoVideoIndex", "12a"}}, index, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.field(FromFileMetadata(Meta(c.fields), 0)), c.want) << c.name;
}

TEST(ExifRecord, PlainFieldsAndEmptyRecord) {
  ExIf e = FromFileMetadata(Meta({{"LensModel", "iPhone 14 back camera 5.7mm f/1.5"},
                                  {"ExposureProgram", "Program AE"},
                                  {"MeteringMode", "Multi-segment"},
                                  {"ContentIdentifier", "7A2C9F4E-1B3D-4C5E-8F6A-9B0C1D2E3F40"},
                                  {"MediaGroupUUID", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}}),
                             12345);
  // The size is the second argument as given; no tag takes part in it.
  EXPECT_EQ(e.FileSize, 12345);
  EXPECT_EQ(e.LensModel, "iPhone 14 back camera 5.7mm f/1.5");
  EXPECT_EQ(e.ExposureProgram, "Program AE");
  EXPECT_EQ(e.MeteringMode, "Multi-segment");
  EXPECT_EQ(e.ContentIdentifier, "7A2C9F4E-1B3D-4C5E-8F6A-9B0C1D2E3F40");
  EXPECT_EQ(e.MediaGroupUUID, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

  // Shows what a file without tags yields. Note that Flash is -1 and not 0, and that the size is
  // "x", not empty, so a check for an empty ImageSize does not detect a missing one.
  ExIf empty = FromFileMetadata(Meta(json::object()), 0);
  EXPECT_FALSE(empty.DateTime);
  EXPECT_FALSE(empty.ModifyDateTime);
  EXPECT_EQ(empty.Flash, -1);
  EXPECT_EQ(empty.Rotation, 0);
  EXPECT_EQ(empty.ImageSize, "x");
  EXPECT_EQ(empty.Make, "");
  EXPECT_EQ(empty.ContentIdentifier, "");
}

// ---- Real files through the pool ----

class ExifRecordFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The pool records its processes in the working directory.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(media_.Path());
    // One process is started and a second is allowed. The reads here follow one another, so one is
    // normally enough.
    initExifToolPool(1, std::chrono::seconds(60), 2);
  }
  // Shutdown comes first, while the directory with the process list is still current. The scratch
  // files go only after this, when media_ is destroyed.
  void TearDown() override {
    Shutdown();
    std::filesystem::current_path(old_cwd_);
  }

  // Every lease went back: nothing stays lent after a read.
  void ExpectNothingLent() {
    // current_size counts lent and idle processes together, so it equals idle only when none is
    // out.
    PoolStats s = Stats();
    EXPECT_EQ(s.idle, s.current_size);
  }

  exiftest::MediaDir media_;
  // Members are constructed before SetUp runs, so the zone is in force by the time the pool starts
  // its process.
  testproc::ScopedTimeZone zone_{"Asia/Shanghai"};
  std::filesystem::path old_cwd_;
};

TEST_F(ExifRecordFiles, DatesOfPicturesAndVideos) {
  struct Case {
    const char* name;
    bool video;
    std::vector<std::string> tags;
    const char* want;
  };
  // The same rules as in the tables above, now with tags that ExifTool wrote and read back.
  // 10:00:00.5+02:00 in XMP loses its fraction and becomes 16:00. A QuickTime date without an
  // offset is taken as UTC, so 10:00 becomes 18:00.
  const std::vector<Case> cases = {
      {"jpeg-offset.jpg", false, {"-DateTimeOriginal=2023:05:01 10:00:00", "-OffsetTime=+02:00"}, "2023:05:01 16:00:00"},
      {"jpeg-plain.jpg", false, {"-DateTimeOriginal=2023:05:01 10:00:00"}, "2023:05:01 10:00:00"},
      {"jpeg-xmp.jpg", false, {"-XMP-exif:DateTimeOriginal=2023:05:01 10:00:00.5+02:00"}, "2023:05:01 16:00:00"},
      {"jpeg-create.jpg", false, {"-CreateDate=2023:05:02 08:00:00"}, "2023:05:02 08:00:00"},
      {"video-utc.mp4", true, {"-QuickTime:CreateDate=2023:05:01 10:00:00"}, "2023:05:01 18:00:00"},
      {"video-creation.mp4", true, {"-Keys:CreationDate=2023:05:01 18:00:00+05:00"}, "2023:05:01 21:00:00"},
  };
  for (const auto& c : cases) {
    std::string path = c.video ? media_.Mp4(c.name) : media_.Jpeg(c.name);
    // An empty path means the media file could not be made, so the test stops here instead of
    // blaming the reader.
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(exiftest::Tag(path, c.tags));
    auto e = GetExIf(path);
    ASSERT_TRUE(e.has_value()) << c.name << ": " << e.error().Text();
    EXPECT_EQ(Content(e->DateTime), c.want) << c.name;
  }
}

// GetCaptureDate reads a handful of tags instead of all: on every kind of
// file it must give the date the whole record gives, duplicates across
// groups, ExifTool's complaints and files without a date included.
TEST_F(ExifRecordFiles, TheCaptureDateAloneIsTheRecordsDate) {
  struct Case {
    const char* name;
    // Makes the file under the given name, so that each row can choose its own kind of media.
    std::function<std::string(const std::string&)> make;
    std::vector<std::string> tags;
    const char* want;
  };
  auto jpeg = [&](const std::string& n) { return media_.Jpeg(n); };
  auto mp4 = [&](const std::string& n) { return media_.Mp4(n); };
  // Two sources for one tag are the risky rows: a short read that asked for tags differently could
  // show the other group's date. Conversions follow the usual path, as in own-offset.jpg, where
  // 18:00+09:00 is 09:00 UTC and 17:00 here.
  const std::vector<Case> cases = {
      {"plain.jpg", jpeg, {"-DateTimeOriginal=2023:05:01 10:00:00"}, "2023:05:01 10:00:00"},
      {"file-offset.jpg", jpeg, {"-DateTimeOriginal=2023:05:01 10:00:00", "-OffsetTimeOriginal=+02:00"},
       "2023:05:01 16:00:00"},
      {"own-offset.jpg", jpeg, {"-XMP-xmp:CreateDate=2023:05:01 18:00:00+09:00"}, "2023:05:01 17:00:00"},
      // ExifTool shows one CreateDate of the two: EXIF's, in a JPEG.
      {"exif-and-xmp.jpg", jpeg, {"-EXIF:CreateDate=2019:01:01 01:01:01", "-XMP-xmp:CreateDate=2021:02:03 04:05:06"},
       "2019:01:01 01:01:01"},
      {"no-date.jpg", jpeg, {"-Make=Canon"}, "<none>"},
      {"utc.mp4", mp4, {"-QuickTime:CreateDate=2023:05:01 10:00:00"}, "2023:05:01 18:00:00"},
      // Here the XMP CreateDate is the one shown, and still read as UTC.
      {"quicktime-and-xmp.mp4", mp4,
       {"-QuickTime:CreateDate=2020:01:02 03:04:05", "-XMP-xmp:CreateDate=2017:01:01 00:00:00"},
       "2017:01:01 08:00:00"},
      {"creation.mp4", mp4, {"-Keys:CreationDate=2023:05:01 18:00:00+05:00", "-QuickTime:CreateDate=2020:01:01 00:00:00"},
       "2023:05:01 21:00:00"},
      {"png.png", [&](const std::string& n) { return media_.PngAlpha(n); }, {"-DateTimeOriginal=2023:05:01 10:00:00"},
       "2023:05:01 10:00:00"},
      // ExifTool warns about this file's EXIF header.
      {"warned.webp", [&](const std::string& n) { return media_.Webp(n); },
       {"-DateTimeOriginal=2023:05:01 10:00:00", "-OffsetTimeOriginal=+02:00"}, "2023:05:01 16:00:00"},
      // No format ExifTool knows: its error is a tag of the reply, as in a
      // whole read, and no failure.
      {"not-media.jpg", [&](const std::string& n) { return media_.Sized(n, 3000); }, {}, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make(c.name);
    ASSERT_FALSE(path.empty());
    // A row without tags is left as made, since ExifTool cannot write to a format it does not
    // know.
    if (!c.tags.empty()) {
      ASSERT_TRUE(exiftest::Tag(path, c.tags));
    }
    // Both reads are held against the same fixed date, not merely against each other, so a mistake
    // they share would still show.
    auto whole = GetExIf(path);
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    EXPECT_EQ(Content(whole->DateTime), c.want);
    auto alone = GetCaptureDate(path);
    ASSERT_TRUE(alone.has_value()) << alone.error().Text();
    EXPECT_EQ(Content(*alone), c.want);
  }
  ExpectNothingLent();
}

TEST_F(ExifRecordFiles, ModifyDateIsTheFileTimeInLocalTime) {
  std::string path = media_.Jpeg("mtime.jpg");
  // FileModifyDate sets the file's own time on disk, not a tag inside it. It is given in UTC, so
  // 02:00 is expected back as 10:00.
  ASSERT_TRUE(exiftest::Tag(path, {"-FileModifyDate=2023:05:01 02:00:00+00:00"}));
  auto e = GetExIf(path);
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(Content(e->ModifyDateTime), "2023:05:01 10:00:00");
  // The file time is no substitute for a capture date: without a date tag that field stays empty.
  EXPECT_FALSE(e->DateTime);
}

TEST_F(ExifRecordFiles, PictureRecord) {
  std::string path = media_.Jpeg("camera.jpg", 64, 48);
  // A "#" after a tag name makes ExifTool take the raw number instead of the printed text, so 2 is
  // stored and comes back as "Program AE".
  ASSERT_TRUE(exiftest::Tag(path, {"-Make=Canon", "-Model=EOS R6", "-LensModel=RF24-105mm F4 L IS USM",
                                   "-FNumber=1.8", "-ExposureTime=1/125", "-ISO=200", "-FocalLength=4.2",
                                   "-ExposureProgram#=2", "-MeteringMode#=5", "-Flash#=16"}));
  auto e = GetExIf(path);
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  // Taken from disk after tagging, because writing the tags changes the size of the file.
  EXPECT_EQ(e->FileSize, static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(e->FileType, "jpeg");
  EXPECT_EQ(e->ImageSize, "64x48");
  EXPECT_EQ(e->Make, "Canon");
  EXPECT_EQ(e->Model, "EOS R6");
  EXPECT_EQ(e->LensModel, "RF24-105mm F4 L IS USM");
  EXPECT_EQ(e->FNumber, "1.8");
  EXPECT_EQ(e->ExposureTime, "1/125");
  EXPECT_EQ(e->ISO, "200");
  EXPECT_EQ(e->FocalLength, "4.2");
  EXPECT_EQ(e->ExposureProgram, "Program AE");
  EXPECT_EQ(e->MeteringMode, "Multi-segment");
  EXPECT_EQ(e->Flash, 0);  // "Off, Did not fire"
  EXPECT_EQ(e->MediaDuration, 0);
  ExpectNothingLent();
}

TEST_F(ExifRecordFiles, OrientationsOneToEight) {
  // EXIF orientation codes and the counter-clockwise angle each stands for.
  const int want[] = {0, 0, 0, 180, 0, 90, 270, 270, 90};
  // The table's entry 0 is padding so that a code can index it directly. Code 6 reads as "Rotate
  // 90 CW" and gives 270; code 5 is mirrored and turned 270 clockwise, and gives 90 because the
  // mirroring is ignored.
  for (int code = 1; code <= 8; ++code) {
    std::string path = media_.Jpeg("o" + std::to_string(code) + ".jpg");
    ASSERT_TRUE(exiftest::Tag(path, {"-Orientation#=" + std::to_string(code)}));
    auto e = GetExIf(path);
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ(e->Rotation, want[code]) << "orientation " << code << ": " << exiftest::ReadTag(path, "Orientation");
  }
}

TEST_F(ExifRecordFiles, GPSInAllFourHemispheres) {
  struct Case {
    const char* lat;
    const char* latRef;
    const char* lon;
    const char* lonRef;
    const char* wantLat;
    const char* wantLon;
  };
  // EXIF keeps coordinates without a sign and the hemisphere in a separate reference tag, so
  // 33.868 with "S" must come back as -33.868000.
  const std::vector<Case> cases = {
      {"31.23", "N", "121.47", "E", "31.230000", "121.470000"},
      {"33.868", "S", "151.21", "E", "-33.868000", "151.210000"},
      {"40.7128", "N", "74.006", "W", "40.712800", "-74.006000"},
      {"22.9", "S", "43.18", "W", "-22.900000", "-43.180000"},
  };
  // Gives each case a file of its own, so no tag from an earlier case remains.
  int n = 0;
  for (const auto& c : cases) {
    std::string path = media_.Jpeg("gps" + std::to_string(n++) + ".jpg");
    ASSERT_TRUE(exiftest::Tag(path, {std::string("-GPSLatitude=") + c.lat, std::string("-GPSLatitudeRef=") + c.latRef,
                                     std::string("-GPSLongitude=") + c.lon,
                                     std::string("-GPSLongitudeRef=") + c.lonRef, "-GPSMapDatum=WGS-84"}));
    auto e = GetExIf(path);
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ(e->Latitude, c.wantLat) << exiftest::ReadTag(path, "GPSPosition");
    EXPECT_EQ(e->Longitude, c.wantLon) << exiftest::ReadTag(path, "GPSPosition");
    EXPECT_EQ(e->GPSStandard, "WGS-84");

    // The direct lookup must agree with the full record, as both are checked against the same
    // texts.
    auto pos = GetFileGPSPosition(path);
    ASSERT_TRUE(pos.has_value()) << pos.error().Text();
    EXPECT_EQ(pos->latitude, c.wantLat);
    EXPECT_EQ(pos->longitude, c.wantLon);
    EXPECT_EQ(pos->mapDatum, "WGS-84");
  }
}

TEST_F(ExifRecordFiles, OutOfRangeAndMissingPositions) {
  std::string far = media_.Jpeg("far.jpg");
  ASSERT_TRUE(exiftest::Tag(far, {"-GPSLatitude=91", "-GPSLatitudeRef=N", "-GPSLongitude=10", "-GPSLongitudeRef=E",
                                  "-GPSMapDatum=WGS-84"}));
  auto e = GetExIf(far);
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(e->Latitude, "");
  EXPECT_EQ(e->Longitude, "");
  EXPECT_EQ(e->GPSStandard, "");
  // The two readers differ here on purpose of their callers: the record hides a bad position
  // behind empty fields, while the direct lookup reports why it was refused.
  auto pos = GetFileGPSPosition(far);
  ASSERT_FALSE(pos.has_value());
  EXPECT_EQ(pos.error().Text(), "latitude out of range: 91.000000");

  std::string plain = media_.Jpeg("plain.jpg");
  // No position at all is a success with three empty texts. A caller must therefore test the
  // fields and not just the result.
  auto none = GetFileGPSPosition(plain);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(none->latitude, "");
  EXPECT_EQ(none->longitude, "");
  EXPECT_EQ(none->mapDatum, "");
  ExpectNothingLent();
}

TEST_F(ExifRecordFiles, VideoDurationTypeAndRotation) {
  struct Case {
    const char* name;
    double seconds;
    int64_t want;
  };
  // ExifTool prints short durations as "3.00 s" and longer ones as "0:00:40".
  const std::vector<Case> cases = {{"short.mp4", 3, 3}, {"long.mp4", 40, 40}};
  for (const auto& c : cases) {
    std::string path = media_.Mp4(c.name, c.seconds);
    ASSERT_FALSE(path.empty());
    // The tag holds the clockwise turn, so the expected result below is 360 - 90 = 270, as for
    // pictures.
    ASSERT_TRUE(exiftest::Tag(path, {"-Rotation=90"}));
    auto e = GetExIf(path);
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ(e->MediaDuration, c.want) << c.name << ": " << exiftest::ReadTag(path, "Duration");
    EXPECT_EQ(e->FileType, "mp4");
    EXPECT_EQ(e->ImageSize, "64x48");
    EXPECT_EQ(e->Rotation, 270) << exiftest::ReadTag(path, "Rotation");
  }
}

TEST_F(ExifRecordFiles, LivePhotoPairSharesItsContentIdentifier) {
  // Both halves get the same identifier, the value that allows a still and its movie to be
  // matched. It must come back unchanged from either format.
  const std::string id = "7A2C9F4E-1B3D-4C5E-8F6A-9B0C1D2E3F40";
  std::string heic = media_.LiveStill("IMG_0001.HEIC", id);
  ASSERT_FALSE(heic.empty());
  ASSERT_TRUE(exiftest::TagWithConfig(media_.LiveConfig(), heic, {"-DateTimeOriginal=2023:05:01 10:00:00"}));

  std::string mov = media_.LiveMovie("IMG_0001.MOV", id, 2);
  ASSERT_FALSE(mov.empty());

  auto still = GetExIf(heic);
  ASSERT_TRUE(still.has_value()) << still.error().Text();
  EXPECT_EQ(still->FileType, "heic");
  EXPECT_EQ(still->ContentIdentifier, id);
  // A HEIC still is a picture, so its time without an offset is kept and not shifted by eight
  // hours.
  EXPECT_EQ(Content(still->DateTime), "2023:05:01 10:00:00");

  auto video = GetExIf(mov);
  ASSERT_TRUE(video.has_value()) << video.error().Text();
  EXPECT_EQ(video->FileType, "mov");
  EXPECT_EQ(video->ContentIdentifier, id);
  EXPECT_EQ(video->MediaDuration, 2);
}

TEST_F(ExifRecordFiles, RawTagsAsExifToolPrintsThem) {
  std::string path = media_.Jpeg("raw.jpg");
  ASSERT_TRUE(exiftest::Tag(path, {"-Orientation#=6", "-FNumber=1.8"}));
  auto m = GetOriginalExIf(path);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->File, path);
  EXPECT_FALSE(m->Err);
  // value() with a default turns a missing tag into a plain mismatch; a failed lookup would
  // otherwise throw.
  EXPECT_EQ(m->Fields.value("Orientation", ""), "Rotate 90 CW");
  EXPECT_EQ(m->Fields.value("FileType", ""), "JPEG");
  // Compared as a JSON number, because the reply keeps numeric values as numbers and the field
  // rules treat numbers and texts differently.
  EXPECT_EQ(m->Fields["FNumber"], json(1.8));
  // The raw reply can be given straight to the single converters, which is what the full record
  // does with the same tags.
  EXPECT_EQ(getRotation(*m), 270);
}

TEST_F(ExifRecordFiles, ReadFailuresComeBackAndReturnTheProcess) {
  // Builds a path in the scratch directory without making the file.
  std::string missing = media_.File("missing.jpg");
  auto e = GetExIf(missing);
  ASSERT_FALSE(e.has_value());
  // The kind of error must survive the way up through the pool, so that callers can tell a missing
  // file from a broken one.
  EXPECT_TRUE(fileutil::IsNotExist(e.error())) << e.error().Text();
  EXPECT_FALSE(GetOriginalExIf(missing).has_value());
  EXPECT_FALSE(GetFileGPSPosition(missing).has_value());

  // A directory exists but is no file to read, and it has an error kind of its own.
  auto dir = GetExIf(media_.Path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().Is(exifdriver::ErrIsDir())) << dir.error().Text();

  auto date = GetCaptureDate(missing);
  ASSERT_FALSE(date.has_value());
  EXPECT_TRUE(fileutil::IsNotExist(date.error())) << date.error().Text();
  auto dirDate = GetCaptureDate(media_.Path());
  ASSERT_FALSE(dirDate.has_value());
  EXPECT_TRUE(dirDate.error().Is(exifdriver::ErrIsDir())) << dirDate.error().Text();

  // A failed read must give its process back as well. With a bound of two, a couple of lost ones
  // would leave later callers waiting.
  ExpectNothingLent();

  // TearDown calls Shutdown again after this, so a second call has to be harmless.
  Shutdown();
  // The file is really there, so the failure can come only from the stopped pool. The read must
  // return an error and not wait for a process.
  auto down = GetExIf(media_.Jpeg("late.jpg"));
  EXPECT_FALSE(down.has_value());
  EXPECT_FALSE(GetCaptureDate(media_.File("late.jpg")).has_value());
}

}  // namespace
}  // namespace exif
