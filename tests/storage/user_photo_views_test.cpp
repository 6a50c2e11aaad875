// The photo views and the timeline: the exact JSON of each view, the
// derived values (display size, megapixels, camera texts, flash, stream
// addresses) and the merge and order of timeline days.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/converter/timeline_converter.h"
#include "core/model/converter/user_photo_converter.h"
#include "support/scoped_env.h"

namespace {

using converter::UserPhotoConverter;
using nlohmann::ordered_json;

// createdAt is local wall time: UTC+8 here, a POSIX zone that needs no zone
// database.
class UserPhotoViewTest : public testing::Test {
 protected:
  // Being a fixture member, the zone is in force from before each test body until the fixture is
  // destroyed. POSIX offsets count westward, so the minus sign puts local time ahead of UTC.
  testproc::ScopedTimeZone zone_{"CST-8"};
};

// A still with every field set, turned by 90 degrees, paired with a video.
bo::UserPhoto FullPhoto() {
  bo::UserPhoto b;
  b.Id = 12;
  b.PhotoId = 40;
  b.UserId = 3;
  b.Description = "海边日落";
  b.IsCollect = 1;
  // One second later than PhotoDateTime below. Nearby pairs such as file size and original size,
  // or the two sets of coordinates, also differ, so a view that mixes them up shows in the JSON.
  b.DateTime = "2023:05:01 18:30:00";
  b.Year = 2023;
  b.Month = 5;
  b.Day = 1;
  b.Source = "folder";
  b.LiveVideoId = 17;
  b.IsLive = 1;
  // At UTC+8 this reads 2024:03:01 08:00:00 in the views.
  b.CreatedAt = 1709251200000;  // 2024-03-01 00:00:00 UTC
  b.PhotoFilePath = "/vol1/1000/Photos/IMG_0001.heic";
  b.PhotoFileDir = "/vol1/1000/Photos";
  b.PhotoDateTime = "2023:05:01 18:29:59";
  b.PhotoFileType = "heic";
  b.PhotoCategory = "photo";
  b.PhotoModel = "Pixel 7";
  // The camera values are stored bare; the views add the units, as in f/2.8, 1/100s, ISO100 and
  // 26mm.
  b.PhotoFumber = "2.8";
  b.PhotoExposureTime = "1/100";
  b.PhotoISOSpeedRatings = "100";
  b.PhotoFocalLength = "26";
  b.PhotoFileSize = 2048;
  b.PhotoOriginalSize = 4096;
  b.PhotoFileName = "IMG_0001.heic";
  // Stored size before rotation. With the angle of 90 set below, the views show width 3000 and
  // height 4000.
  b.PhotoWidth = 4000;
  b.PhotoHeight = 3000;
  b.PhotoMake = "Google";
  b.PhotoExposureProgram = "2";
  b.PhotoMeteringMode = "5";
  // Neither "0" nor "1", so the views give -1 for it.
  b.PhotoFlash = "16";
  b.PhotoGeo = "中国 浙江 杭州";
  b.PhotoUUID = "uuid-1";
  b.PhotoMediaDuration = 3;
  b.PhotoLatitude = "30.25";
  b.PhotoLongitude = "120.16";
  b.GeoLatitude = "30.2";
  b.GeoLongitude = "120.1";
  b.PhotoCountryCode = "CN";
  b.PhotoCity = "杭州";
  b.PhotoFileHash = "hash-1";
  b.PhotoAngle = 90;
  return b;
}

// The tags' own ids are shown, in the given order.
std::vector<entity::UserTag> TwoTags() {
  return {entity::UserTag{.Id = 9, .UserId = 3, .Name = "日落"}, entity::UserTag{.Id = 5, .UserId = 3, .Name = "海边"}};
}

// A user photo whose photo row holds only a name and a type without
// previews.
bo::UserPhoto BarePhoto() {
  bo::UserPhoto b;
  b.Id = 7;
  b.UserId = 3;
  b.PhotoFileType = "psd";
  b.PhotoFileName = "a.psd";
  // Set on purpose: an empty flash text would be shown as -1 and add a flash key, whereas "0"
  // leaves the key out of the JSON.
  b.PhotoFlash = "0";
  return b;
}

// The full view as text; its document form must read the same.
std::string FullViewJson(const vo::UserPhoto& v) {
  // Runs the two ways of writing the view, the streaming writer and the JSON document, and
  // compares their text. A key added to one must be added to the other at the same place, because
  // ordered_json keeps the insertion order.
  std::string text;
  hubweb::JsonWriter w(text);
  vo::WriteJson(w, v);
  // The arguments ask for compact output, keep non-ASCII text as UTF-8 instead of escapes, and
  // replace invalid UTF-8 rather than throw.
  EXPECT_EQ(text, ordered_json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return text;
}

TEST_F(UserPhotoViewTest, FullViewWithAddresses) {
  // The image addresses are built from the user photo's id 12 and the photo's UUID, the video
  // address from the id alone. Neither uses the photo id 40 nor the live video id 17.
  EXPECT_EQ(FullViewJson(UserPhotoConverter::BO2VOWithCondition(FullPhoto(), TwoTags(), "anna", true)),
            R"({"id":12,"ownerId":3,"ownerName":"anna","dateTime":"2023:05:01 18:30:00",)"
            R"("photoDateTime":"2023:05:01 18:29:59","createdAt":"2024:03:01 08:00:00","fileType":"heic",)"
            R"("category":"photo","fileName":"IMG_0001.heic","fileSize":2048,"originalSize":4096,)"
            R"("description":"海边日落","isCollect":1,"model":"Pixel 7","fumber":"f/2.8","exposureTime":"1/100s",)"
            R"("isoSpeedRatings":"ISO100","focalLength":"26mm","mp":"12MP",)"
            R"("filePath":"/vol1/1000/Photos/IMG_0001.heic","showFilePath":"","height":4000,"width":3000,)"
            R"("make":"Google","exposureProgram":"2","meteringMode":"5","flash":-1,"geo":"中国 浙江 杭州",)"
            R"("city":"杭州","isLive":1,"mediaDuration":3,"rotation":90,"isCanPreview":1,)"
            R"("additional":{"thumbnail":{"mUrl":"/p/api/v1/stream/p/t/12/m/uuid-1",)"
            R"("sUrl":"/p/api/v1/stream/p/t/12/s/uuid-1","xsUrl":"/p/api/v1/stream/p/t/12/xs/uuid-1",)"
            R"("xxsUrl":"/p/api/v1/stream/p/t/12/xxs/uuid-1","originalUrl":"/p/api/v1/stream/p/t/12/o/uuid-1",)"
            R"("videoUrl":"/p/api/v1/stream/v/12"},"tags":[{"id":9,"tagName":"日落"},{"id":5,"tagName":"海边"}]},)"
            R"("countryCode":"CN","latitude":"30.25","longitude":"120.16","geoLatitude":"30.2",)"
            R"("geoLongitude":"120.1","photoUUID":"uuid-1"})");
}

TEST_F(UserPhotoViewTest, FullViewWritesItsFixedKeysWhenEmpty) {
  // Fixes which keys stay when their value is empty: description, isLive or filePath are still
  // written, while ownerName, createdAt and flash vanish. Without addresses the thumbnail is null,
  // and no tags gives an empty array.
  EXPECT_EQ(FullViewJson(UserPhotoConverter::BO2VOWithCondition(BarePhoto(), {}, "", false)),
            R"({"id":7,"ownerId":3,"dateTime":"","fileType":"psd","category":"","fileName":"a.psd",)"
            R"("fileSize":0,"description":"","isCollect":0,"mp":"0MP","filePath":"","showFilePath":"",)"
            R"("height":0,"width":0,"isLive":0,"rotation":0,"isCanPreview":0,)"
            R"("additional":{"thumbnail":null,"tags":[]}})");
}

TEST_F(UserPhotoViewTest, CompactView) {
  // The compact view carries neither camera texts nor addresses, and its tags sit at the top level
  // rather than under "additional".
  const ordered_json full = UserPhotoConverter::BO2VOV2(FullPhoto(), TwoTags(), "anna");
  EXPECT_EQ(full.dump(), R"({"id":12,"ownerId":3,"ownerName":"anna","dateTime":"2023:05:01 18:30:00",)"
                         R"("createdAt":"2024:03:01 08:00:00","fileType":"heic","category":"photo",)"
                         R"("fileName":"IMG_0001.heic","fileSize":2048,"isCollect":1,"photoUUID":"uuid-1",)"
                         R"("filePath":"/vol1/1000/Photos/IMG_0001.heic","height":4000,"width":3000,"city":"杭州",)"
                         R"("isLive":1,"mediaDuration":3,"rotation":90,"isCanPreview":1,)"
                         R"("tags":[{"id":9,"tagName":"日落"},{"id":5,"tagName":"海边"}]})");

  const ordered_json bare = UserPhotoConverter::BO2VOV2(BarePhoto(), {}, "");
  // This view drops zero numbers and most empty texts, for example fileSize and height, so a
  // reader must take a missing key as zero or empty. filePath, isCanPreview and tags are written
  // regardless.
  EXPECT_EQ(bare.dump(), R"({"id":7,"ownerId":3,"fileType":"psd","fileName":"a.psd","filePath":"",)"
                         R"("isCanPreview":0,"tags":[]})");
}

TEST_F(UserPhotoViewTest, FolderViewItem) {
  // The folder converter takes a pointer, so the photos are kept in named variables that outlive
  // the calls.
  const bo::UserPhoto fullPhoto = FullPhoto(), barePhoto = BarePhoto();
  auto full = converter::ConvertUserPhotoBo2UserPhotoFolderViewItemVo(&fullPhoto, TwoTags());
  ASSERT_TRUE(full);
  // fileHash is null although the photo has the hash "hash-1": the key is part of the format, but
  // the converter does not fill it.
  EXPECT_EQ(ordered_json(*full).dump(),
            R"({"id":12,"ownerId":3,"dateTime":"2023:05:01 18:30:00","photoDateTime":"2023:05:01 18:29:59",)"
            R"("createdAt":"2024:03:01 08:00:00","fileType":"heic","category":"photo","fileName":"IMG_0001.heic",)"
            R"("fileSize":2048,"originalSize":4096,"description":"海边日落","isCollect":1,"model":"Pixel 7",)"
            R"("fumber":"f/2.8","exposureTime":"1/100s","isoSpeedRatings":"ISO100","focalLength":"26mm",)"
            R"("mp":"12MP","filePath":"/vol1/1000/Photos/IMG_0001.heic","height":4000,"width":3000,)"
            R"("make":"Google","exposureProgram":"2","meteringMode":"5","flash":-1,"geo":"中国 浙江 杭州",)"
            R"("city":"杭州","isLive":1,"mediaDuration":3,"rotation":90,"isCanPreview":1,"photoUUID":"uuid-1",)"
            R"("tags":[{"id":9,"tagName":"日落"},{"id":5,"tagName":"海边"}],"fileHash":null})");

  auto bare = converter::ConvertUserPhotoBo2UserPhotoFolderViewItemVo(&barePhoto, {});
  ASSERT_TRUE(bare);
  // Differs from the other views for the same photo: an empty tag list and an empty filePath are
  // left out here, while zero sizes and isCollect are written.
  EXPECT_EQ(ordered_json(*bare).dump(), R"({"id":7,"ownerId":3,"fileType":"psd","fileName":"a.psd","fileSize":0,)"
                                        R"("isCollect":0,"mp":"0MP","height":0,"width":0,"isLive":0,"rotation":0,)"
                                        R"("isCanPreview":0,"fileHash":null})");

  // A null photo gives an empty result even when tags are passed, so callers must test the result
  // before using it.
  EXPECT_FALSE(converter::ConvertUserPhotoBo2UserPhotoFolderViewItemVo(nullptr, TwoTags()));
}

TEST_F(UserPhotoViewTest, DisplaySizeAndMegapixels) {
  // The square of this value needs 126 bits, so the megapixel case using it overflows 64-bit
  // arithmetic and goes beyond the exact range of a double.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t width, height, angle;
    int64_t shownWidth, shownHeight;
    std::string mp;
  };
  // Width and height swap at 90 and 270 degrees but not at 180. Megapixels are the product over a
  // million, rounded to one decimal with halves away from zero, and a trailing ".0" is dropped:
  // 4032 x 3024 is 12192768, shown as 12.2MP, and 1000 x 1000 as 1MP. 149999 pixels stay at 0.1MP,
  // while 150000 reach 0.2MP.
  const std::vector<Case> cases = {
      {4000, 3000, 90, 3000, 4000, "12MP"},
      {4000, 3000, 270, 3000, 4000, "12MP"},
      {4000, 3000, 180, 4000, 3000, "12MP"},
      {4032, 3024, 0, 4032, 3024, "12.2MP"},
      {1920, 1080, 0, 1920, 1080, "2.1MP"},
      {1000, 1000, 0, 1000, 1000, "1MP"},
      {250, 1000, 0, 250, 1000, "0.3MP"},  // 0.25 goes up
      {1, 149999, 0, 1, 149999, "0.1MP"},
      {1, 150000, 0, 1, 150000, "0.2MP"},
      {1, 49999, 0, 1, 49999, "0MP"},
      {0, 0, 0, 0, 0, "0MP"},
      {-250, 1000, 0, -250, 1000, "-0.3MP"},  // away from zero on both sides
      {100000, 100000, 0, 100000, 100000, "10000MP"},
      {kMax, kMax, 0, kMax, kMax, "85070591730234615847396907784232.5MP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.angle));
    // Starts from a new bare photo in each round, so nothing but the three values of the case can
    // affect the result.
    bo::UserPhoto b = BarePhoto();
    b.PhotoWidth = c.width;
    b.PhotoHeight = c.height;
    b.PhotoAngle = c.angle;
    const auto full = UserPhotoConverter::BO2VOWithCondition(b, {}, "", false);
    EXPECT_EQ(full.Width, c.shownWidth);
    EXPECT_EQ(full.Height, c.shownHeight);
    EXPECT_EQ(full.Mp, c.mp);
    // The angle is passed on unchanged although the size is already turned, so a client must not
    // swap width and height again.
    EXPECT_EQ(full.Rotation, c.angle);
    // The compact view has no megapixel text, hence just the size is compared.
    const auto compact = UserPhotoConverter::BO2VOV2(b, {}, "");
    EXPECT_EQ(compact.Width, c.shownWidth);
    EXPECT_EQ(compact.Height, c.shownHeight);
    const auto item = converter::ConvertUserPhotoBo2UserPhotoFolderViewItemVo(&b, {});
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Width, c.shownWidth);
    EXPECT_EQ(item->Height, c.shownHeight);
    EXPECT_EQ(item->Mp, c.mp);
  }
}

TEST_F(UserPhotoViewTest, CameraTextsAndFlash) {
  struct Case {
    std::string stored;
    std::string fumber, exposureTime, iso, focalLength;
  };
  // The text is wrapped as it stands, without being read as a number. An empty text stays empty
  // instead of turning into a bare "f/" or "mm".
  const std::vector<Case> texts = {
      {"2.8", "f/2.8", "2.8s", "ISO2.8", "2.8mm"},
      {"", "", "", "", ""},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.stored);
    bo::UserPhoto b = BarePhoto();
    // One value goes into four fields, so each expected text differs just by the prefix or suffix
    // of its own field.
    b.PhotoFumber = b.PhotoExposureTime = b.PhotoISOSpeedRatings = b.PhotoFocalLength = c.stored;
    const auto v = UserPhotoConverter::BO2VOWithCondition(b, {}, "", false);
    EXPECT_EQ(v.Fumber, c.fumber);
    EXPECT_EQ(v.ExposureTime, c.exposureTime);
    EXPECT_EQ(v.ISOSpeedRatings, c.iso);
    EXPECT_EQ(v.FocalLength, c.focalLength);
    const ordered_json j = v;
    for (const char* key : {"fumber", "exposureTime", "isoSpeedRatings", "focalLength"}) {
      // An empty camera text removes its key from the JSON altogether; the reader gets no empty
      // string.
      EXPECT_EQ(j.contains(key), !c.stored.empty()) << key;
    }
  }

  struct FlashCase {
    std::string stored;
    int64_t value;
  };
  // The stored text is compared exactly, not parsed: "1.0" and " 1" do not count as 1 and give -1,
  // as does an empty text.
  const std::vector<FlashCase> flashes = {{"1", 1}, {"0", 0}, {"16", -1}, {"", -1}, {"1.0", -1}, {" 1", -1}};
  for (const auto& c : flashes) {
    SCOPED_TRACE("flash '" + c.stored + "'");
    bo::UserPhoto b = BarePhoto();
    b.PhotoFlash = c.stored;
    const ordered_json full = UserPhotoConverter::BO2VOWithCondition(b, {}, "", false);
    const auto item = converter::ConvertUserPhotoBo2UserPhotoFolderViewItemVo(&b, {});
    ASSERT_TRUE(item);
    const ordered_json folder = *item;
    for (const ordered_json& j : {full, folder}) {
      // Zero is the value left out, so a missing flash key means 0. The unknown value -1 is
      // written like 1.
      if (c.value == 0) {
        EXPECT_FALSE(j.contains("flash"));
      } else {
        EXPECT_EQ(j.at("flash"), c.value);
      }
    }
  }
}

TEST_F(UserPhotoViewTest, VideoAddress) {
  struct Case {
    std::string category, fileType;
    int64_t liveVideoId;
    bool video;
  };
  // A video address is given for the category "video", for the type "livp" whatever its category
  // here, and for a photo with a live video. A live video id without the category "photo" is not
  // enough, as the last case shows.
  const std::vector<Case> cases = {
      {"video", "mp4", 0, true},  {"photo", "jpg", 0, false}, {"photo", "jpg", 17, true},
      {"photo", "livp", 0, true}, {"", "livp", 0, true},      {"", "jpg", 17, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + "/" + c.fileType + "/" + std::to_string(c.liveVideoId));
    bo::UserPhoto b = BarePhoto();
    // Differs from the live video id 17, so the expected address ending in 44 shows that it is
    // built from the user photo's id.
    b.Id = 44;
    b.PhotoCategory = c.category;
    b.PhotoFileType = c.fileType;
    b.LiveVideoId = c.liveVideoId;
    const auto on = UserPhotoConverter::BO2VOWithCondition(b, {}, "", true);
    ASSERT_TRUE(on.Additional.Thumbnail);
    EXPECT_EQ(on.Additional.Thumbnail->VideoUrl, c.video ? "/p/api/v1/stream/v/44" : "");
    // With addresses on, videoUrl is present even when there is no video, as an empty string
    // rather than a missing key.
    EXPECT_EQ(ordered_json(on)["additional"]["thumbnail"].at("videoUrl"), c.video ? "/p/api/v1/stream/v/44" : "");
    const ordered_json off = UserPhotoConverter::BO2VOWithCondition(b, {}, "", false);
    // The const operator[] of the JSON library requires the key to exist, so this also relies on
    // "thumbnail" being written, as null, when addresses are off.
    EXPECT_EQ(off["additional"]["thumbnail"], nullptr);
  }
}

TEST_F(UserPhotoViewTest, PreviewFlag) {
  // The match is case-sensitive: "jpg" can be previewed and "JPG" cannot, so the type must already
  // be in lower case. Video types count as well, and an empty or unlisted type such as "nrw" gives
  // 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"jpg", 1}, {"heic", 1}, {"dng", 1}, {"mp4", 1}, {"livp", 1}, {"psd", 0}, {"nrw", 0}, {"JPG", 0}, {"", 0},
  };
  for (const auto& [type, flag] : cases) {
    SCOPED_TRACE(type);
    bo::UserPhoto b = BarePhoto();
    b.PhotoFileType = type;
    // The three converters each set the flag, so all are checked; a type added to the list must
    // show the same in each view.
    EXPECT_EQ(UserPhotoConverter::BO2VOWithCondition(b, {}, "", false).IsCanPreview, flag);
    EXPECT_EQ(UserPhotoConverter::BO2VOV2(b, {}, "").IsCanPreview, flag);
    EXPECT_EQ(converter::ConvertUserPhotoBo2UserPhotoFolderViewItemVo(&b, {})->IsCanPreview, flag);
  }
}

TEST_F(UserPhotoViewTest, CreationTextOnlyAboveZero) {
  // The text stops at whole seconds and the remainder is cut off: 999 ms more still reads
  // 08:00:00. Zero and negative times count as not set instead of showing a date around 1970.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {1709251200000, "2024:03:01 08:00:00"}, {1709251200999, "2024:03:01 08:00:00"}, {0, ""}, {-1000, ""}};
  for (const auto& [ms, text] : cases) {
    SCOPED_TRACE(ms);
    bo::UserPhoto b = BarePhoto();
    b.CreatedAt = ms;
    const ordered_json full = UserPhotoConverter::BO2VOWithCondition(b, {}, "", false);
    const ordered_json compact = UserPhotoConverter::BO2VOV2(b, {}, "");
    // Dereferenced without a check because the converter returns an empty result just for a null
    // photo, and &b is not null.
    const ordered_json folder = *converter::ConvertUserPhotoBo2UserPhotoFolderViewItemVo(&b, {});
    for (const ordered_json& j : {full, compact, folder}) {
      // Without a creation time the key is absent in the three views, even in the full view, which
      // writes many other keys when they are empty.
      if (text.empty()) {
        EXPECT_FALSE(j.contains("createdAt"));
      } else {
        EXPECT_EQ(j.at("createdAt"), text);
      }
    }
  }
}

TEST_F(UserPhotoViewTest, SupplementTakesTheUserPartFromTheRow) {
  entity::UserPhoto row;
  row.Id = 99;
  row.PhotoId = 1234;  // the business object's photo id wins
  row.UserId = 8;
  row.Description = "from the row";
  row.IsCollect = 0;
  row.DateTime = "2020:01:02 03:04:05";
  row.Year = 2020;
  row.Month = 1;
  row.Day = 2;
  row.Source = "upload";
  // Zero in the row still replaces the photo's 17: the row's values are taken as they are, and
  // zero is not read as "not set". A row that is not paired therefore removes the pairing.
  row.LiveVideoId = 0;
  row.IsLive = 0;
  row.CreatedAt = 5;
  row.UpdatedAt = 6;

  const bo::UserPhoto photo = FullPhoto();
  auto got = UserPhotoConverter::SupplementBo(&photo, &row);
  ASSERT_TRUE(got);
  // Starts from the photo and changes just the fields taken from the row, so comparing whole
  // objects also proves that the photo's path, size, camera values and PhotoId 40 stay as they
  // were.
  bo::UserPhoto want = photo;
  want.Id = 99;
  want.UserId = 8;
  want.Description = "from the row";
  want.IsCollect = 0;
  want.DateTime = "2020:01:02 03:04:05";
  want.Year = 2020;
  want.Month = 1;
  want.Day = 2;
  want.Source = "upload";
  want.LiveVideoId = 0;
  want.IsLive = 0;
  want.CreatedAt = 5;
  EXPECT_EQ(*got, want);

  // Both sources are needed: if either is null the result is empty, not a half-filled photo.
  EXPECT_FALSE(UserPhotoConverter::SupplementBo(nullptr, &row));
  EXPECT_FALSE(UserPhotoConverter::SupplementBo(&photo, nullptr));
}

// Uses no fixture, since the days arrive as plain numbers and no time zone is involved.
TEST(TimelineTest, MergesDaysAcrossFragmentsNewestFirst) {
  struct Case {
    std::string name;
    std::vector<bo::TimelineStat> counts;
    std::string json;
  };
  // Each count is year, month, day and number of items. Equal days are added up even when other
  // days lie between them, as 3 + 4 = 7 and 4 + 6 = 10. The order is numeric: October precedes
  // September and the 11th precedes the 2nd, which sorting as text would get wrong.
  const std::vector<Case> cases = {
      {"two fragments of one day",
       {{2023, 5, 1, 3}, {2022, 12, 31, 1}, {2023, 5, 1, 4}},
       R"([{"year":2023,"month":5,"day":1,"itemCount":7},{"year":2022,"month":12,"day":31,"itemCount":1}])"},
      {"year, then month, then day",
       {{2023, 9, 30, 1}, {2023, 10, 2, 2}, {2022, 12, 31, 3}, {2023, 10, 11, 4}, {2024, 1, 1, 5}, {2023, 10, 11, 6}},
       R"([{"year":2024,"month":1,"day":1,"itemCount":5},{"year":2023,"month":10,"day":11,"itemCount":10},)"
       R"({"year":2023,"month":10,"day":2,"itemCount":2},{"year":2023,"month":9,"day":30,"itemCount":1},)"
       R"({"year":2022,"month":12,"day":31,"itemCount":3}])"},
      {"no counts", {}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the dumped text fixes the key order and the order of the days. With no counts the
    // result must be an empty array, not null.
    EXPECT_EQ(ordered_json(converter::BuildTimeline(c.counts)).dump(), c.json);
  }
}

}  // namespace
