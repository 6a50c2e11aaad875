// The filter values of a user's library against a photo.db made by the real
// schema scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/dao/filters.h"
#include "listing_fixture.h"

namespace {

using storagetest::Shot;

// Seeds photos, albums and tags through the inherited fixture, then checks what the filter queries
// offer one user: whether some kind of photo exists, which distinct values occur and in what
// order, and which albums hold most of a list of photos. Raw UPDATE statements run after seeding,
// because they change rows that must already be there.
class Filters : public storagetest::ListingTest {};

TEST_F(Filters, WithoutOptionsFollowTheLinks) {
  // Both photos have a place but no album or tag yet, so only the "not in an album" and "not
  // tagged" checks start out true.
  auto ids = Seed({{.geo = "Rue X"}, {.geo = "Rue Y"}});
  EXPECT_FALSE(dao::CheckLivePhotoTypeIsExist(1));
  EXPECT_FALSE(dao::CheckCollectedPhotoIsExist(1));
  EXPECT_TRUE(dao::CheckNotAlbumPhotoIsExist(1));
  EXPECT_TRUE(dao::CheckNotTagPhotoIsExist(1));
  EXPECT_FALSE(dao::CheckNotGeoPhotoIsExist(1));
  Album("a", std::vector<int64_t>{ids[0]});
  // The first photo is now in two albums and the second in one. The check turns false only once no
  // photo is left without a link.
  Album("b", std::vector<int64_t>{ids[1], ids[0]});
  Tag("t", std::vector<int64_t>{ids[0], ids[1]});
  EXPECT_FALSE(dao::CheckNotAlbumPhotoIsExist(1));
  EXPECT_FALSE(dao::CheckNotTagPhotoIsExist(1));
  // These two photos arrive after the links were made. One unlinked photo is enough to turn the
  // album check true again, although the first two are still in albums.
  Seed({{.geo = "Rue Z", .isLive = 1}, {.geo = "Rue Z", .isCollect = 1}});
  EXPECT_TRUE(dao::CheckLivePhotoTypeIsExist(1));
  EXPECT_TRUE(dao::CheckCollectedPhotoIsExist(1));
  EXPECT_TRUE(dao::CheckNotAlbumPhotoIsExist(1));
  // Another user's photos say nothing about user 1.
  EXPECT_FALSE(dao::CheckCollectedPhotoIsExist(2));
  // User 2 has no photos at all, so "some photo is in no album" is false rather than trivially
  // true.
  EXPECT_FALSE(dao::CheckNotAlbumPhotoIsExist(2));
}

TEST_F(Filters, NoPlaceCountsNullAndEmptyGeo) {
  int64_t empty = SeedOne({.geo = ""});
  EXPECT_TRUE(dao::CheckNotGeoPhotoIsExist(1));
  // No WHERE is needed, as the test has seeded just one photo.
  Exec("UPDATE photo SET geo = 'Rue X'");
  EXPECT_FALSE(dao::CheckNotGeoPhotoIsExist(1));
  Exec("UPDATE photo SET geo = NULL");
  EXPECT_TRUE(dao::CheckNotGeoPhotoIsExist(1));
  // A vanished photo has no place either.
  Exec("UPDATE photo SET geo = 'Rue X'");
  // The photo row still says 'Rue X', but the user's entry now points at an id without a row. The
  // query has to keep such an entry instead of losing it in a join.
  Exec("UPDATE user_photo SET photo_id = 999 WHERE id = " + std::to_string(empty));
  EXPECT_TRUE(dao::CheckNotGeoPhotoIsExist(1));
}

TEST_F(Filters, ValueListsAreDistinctAndOrdered) {
  // jpg, /b and February 2024 each occur twice, to show that duplicates collapse. The last row
  // belongs to user 2, so png, /c and March must appear in no list.
  Seed({{.dir = "/b", .date = "2024-02-01", .type = "jpg", .city = "Paris", .country = "FR"},
        {.dir = "/a", .date = "2023-11-01", .type = "mp4", .category = "video"},
        {.dir = "/b", .date = "2024-02-09", .type = "jpg", .city = "Berlin", .country = "DE"},
        {.dir = "/c", .date = "2024-03-01", .type = "png", .userId = 2}});
  auto types = dao::CheckExistPhotoType(1);
  // Types and categories are sorted here, so the test does not depend on the order these two
  // queries return.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"jpg", "mp4"}));
  auto cats = dao::CheckExistCategory(1);
  std::sort(cats.begin(), cats.end());
  EXPECT_EQ(cats, (std::vector<std::string>{"photo", "video"}));
  std::vector<std::pair<int64_t, int64_t>> months;
  for (auto& u : dao::ListExistPhotosYearMonth(1)) months.emplace_back(u.Year, u.Month);
  // The newest month comes first, and the two February dates give one entry.
  EXPECT_EQ(months, (std::vector<std::pair<int64_t, int64_t>>{{2024, 2}, {2023, 11}}));
  std::vector<std::pair<std::string, std::string>> places;
  for (auto& p : dao::ListExistPhotosLocationInfoList(1)) places.emplace_back(p.CountryCode, p.City);
  // The video was seeded without city or country. It is kept as a pair of empty texts, ahead of
  // the named places.
  EXPECT_EQ(places, (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"DE", "Berlin"}, {"FR", "Paris"}}));
  std::vector<std::string> dirs;
  for (auto& p : dao::ListExistPhotoFolder(1)) dirs.push_back(p.FileDir);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(Filters, CamerasAndShootingValuesInNumericOrder) {
  // As text, "11" would sort between "1.8" and "2.8". By numeric value it comes last, and "f/4",
  // which casts to 0, comes first.
  Seed({{.fumber = "11"}, {.fumber = "2.8"}, {.fumber = "f/4"}, {.fumber = "1.8"}, {.fumber = "2.8"}});
  // The id's parity gives the five photos two models, so five rows shrink to two model and make
  // pairs.
  Exec("UPDATE photo SET model = 'M' || (id % 2), make = 'K'");
  std::vector<std::string> models;
  for (auto& p : dao::ListExistPhotoModelAndMake(1)) models.push_back(p.Model + "/" + p.Make);
  EXPECT_EQ(models, (std::vector<std::string>{"M0/K", "M1/K"}));
  std::vector<std::string> f;
  for (auto& p : dao::ListExistPhotoShootingInfoOrderCast(1, dao::kShootingFumber)) f.push_back(p.Fumber);
  EXPECT_EQ(f, (std::vector<std::string>{"f/4", "1.8", "2.8", "11"}));
  Exec("UPDATE photo SET ISO_speed_ratings = CAST(id * 100 AS TEXT), focal_length = '50 mm'");
  auto iso = dao::ListExistPhotoShootingInfoOrderCast(1, dao::kShootingIsoSpeedRatings);
  ASSERT_EQ(iso.size(), 5u);
  EXPECT_EQ(iso[0].ISOSpeedRatings, "100");
  EXPECT_EQ(iso[4].ISOSpeedRatings, "500");
  auto focal = dao::ListExistPhotoShootingInfoOrderCast(1, dao::kShootingFocalLength);
  ASSERT_EQ(focal.size(), 1u);
  EXPECT_EQ(focal[0].FocalLength, "50 mm");
}

TEST_F(Filters, ExposureTimesShortestFirstBareValuesAtTheFront) {
  // Text order would give 1/1000, 1/2, 1/60. The expected order follows the denominator downwards:
  // 1000, 60, 2.
  Seed({{.exposure = "1/2"}, {.exposure = "1/1000"}, {.exposure = "1/60"}, {.exposure = "1/60"}});
  std::vector<std::string> got;
  for (auto& p : dao::ListExistPhotoExposureTime(1)) got.push_back(p.ExposureTime);
  EXPECT_EQ(got, (std::vector<std::string>{"1/1000", "1/60", "1/2"}));
  // "2" has no denominator to sort by, so it lands in front although it is the longest exposure
  // here.
  SeedOne({.exposure = "2"});
  got.clear();
  for (auto& p : dao::ListExistPhotoExposureTime(1)) got.push_back(p.ExposureTime);
  EXPECT_EQ(got, (std::vector<std::string>{"2", "1/1000", "1/60", "1/2"}));
}

TEST_F(Filters, MostCommonAlbumOverShortAndLongLists) {
  auto ids = SeedMany(3000, {});
  // Over the first 1,500 ids "early" leads; over the whole list "wide" does.
  std::vector<int64_t> early(ids.begin(), ids.begin() + 1000);
  // Over all 3,000 ids this album counts 1,800 photos against 1,000 for "early". Over the first
  // 1,200 ids it counts only 200, and "early" still has its 1,000.
  std::vector<int64_t> wide(ids.begin() + 1000, ids.begin() + 2800);
  std::vector<int64_t> few(ids.begin(), ids.begin() + 10);
  int64_t earlyAlbum = Album("early", early);
  int64_t wideAlbum = Album("wide", wide);
  Album("few", few);
  // Counts have to be summed over the whole list before the limit of 1 applies; ranking on a
  // leading part alone would return "early".
  auto top = dao::GetMostUserPhotoAlbumName(ids, 1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].Id, wideAlbum);
  EXPECT_EQ(top[0].Name, "wide");
  auto short3 = dao::GetMostUserPhotoAlbumName(std::span(ids).first(1200), 3);
  ASSERT_EQ(short3.size(), 3u);
  EXPECT_EQ(short3[0].Id, earlyAlbum);
  EXPECT_EQ(short3[1].Name, "wide");
  EXPECT_EQ(short3[2].Name, "few");
  // A limit of -1 means no limit, so all three albums come back.
  EXPECT_EQ(dao::GetMostUserPhotoAlbumName(ids, -1).size(), 3u);
  EXPECT_TRUE(dao::GetMostUserPhotoAlbumName({}, 1).empty());
}

}  // namespace
