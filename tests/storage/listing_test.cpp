// The user-photo listings against a photo.db made by the real schema
// scripts: timelines, folder reads, statistics and search documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/storage/dao/context.h"
#include "core/storage/dao/user_photo.h"
#include "hubtime/clock.h"
#include "listing_fixture.h"
#include "support/scoped_env.h"

namespace listing_test {
namespace {

using bo::TimelineStat;
using bo::UserPhoto;
using dao::UserPhotoDao;
using storagetest::Ids;
using storagetest::Shot;

class Listing : public storagetest::ListingTest {};

// ---- timelines ----

TEST_F(Listing, DatetimePageSkipsOffsetFirstThenTakesRows) {
  // Two photos share a date: the id breaks the tie, ascending.
  auto ids = Seed({{.date = "2024-05-01 10:00:00"},
                   {.date = "2024-05-03 10:00:00"},
                   {.date = "2024-05-02 10:00:00"},
                   {.date = "2024-05-03 10:00:00"},
                   {.date = "2024-05-04 10:00:00", .userId = 2}});
  // User 1's rows newest first are ids[1], ids[3], ids[2], ids[0]. Skipping one and taking two
  // gives ids[3] and ids[2]; with the two numbers swapped the page would be ids[2] alone. The
  // newest row, ids[4], belongs to user 2 and must stay out.
  auto page = UserPhotoDao.ListByUserIdDatetime(1, "2024-01-01", "2024-12-31", 1, 2);
  EXPECT_EQ(Ids(page, &UserPhoto::Id), (std::vector<int64_t>{ids[3], ids[2]}));
  // The bounds compare as text. 2024-05-03 23 sorts after 2024-05-03 10:00:00 and so takes in that
  // day's photos; the bare date 2024-05-03 would sort before them and lose both.
  auto all = UserPhotoDao.ListByUserIdDatetime(1, "2024-05-02", "2024-05-03 23", 0, 10);
  EXPECT_EQ(Ids(all, &UserPhoto::Id), (std::vector<int64_t>{ids[1], ids[3], ids[2]}));
  EXPECT_FALSE(all[0].PhotoFileName.empty());
}

TEST_F(Listing, FavouritesAndIdListsKeepToTheirRange) {
  auto ids = Seed({{.date = "2024-05-01 10:00:00", .isCollect = 1, .createdAt = 5000},
                   {.date = "2024-05-02 10:00:00", .createdAt = 6000},
                   {.date = "2024-06-01 10:00:00", .isCollect = 1, .createdAt = 7000}});
  auto fav = UserPhotoDao.ListCollectedByUserIdDatetime(1, "2024-05-01", "2024-05-31", 0, 10);
  EXPECT_EQ(Ids(fav, &UserPhoto::Id), (std::vector<int64_t>{ids[0]}));
  auto sorted = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(UserPhotoDao.ListIdByUserIdDatetime(1, "2024-05-01", "2024-05-31")),
            (std::vector<int64_t>{ids[0], ids[1]}));
  EXPECT_EQ(UserPhotoDao.ListCollectedIdByUserIdDatetime(1, "2024-01-01", "2024-12-31").size(), 2u);
  // The upper bound counts as inside: 5500 to 7000 takes both 6000 and 7000.
  EXPECT_EQ(sorted(UserPhotoDao.ListIdByUserIdCreatedAt(1, 5500, 7000)), (std::vector<int64_t>{ids[1], ids[2]}));
  EXPECT_EQ(UserPhotoDao.ListCollectedIdByUserIdCreatedAt(1, 5500, 7000), (std::vector<int64_t>{ids[2]}));
  auto byImport = UserPhotoDao.ListByUserIdCreatedAt(1, 0, 10000, 0, 2);
  EXPECT_EQ(Ids(byImport, &UserPhoto::Id), (std::vector<int64_t>{ids[2], ids[1]}));
  EXPECT_EQ(byImport[0].CreatedAt, 7000);
}

TEST_F(Listing, LeftJoinShowsAVanishedPhotoWithEmptyFields) {
  int64_t id = SeedOne({});
  // Removes the photo but leaves its user_photo row, the state in which the two kinds of join
  // differ.
  Exec("DELETE FROM photo");
  auto page = UserPhotoDao.ListByUserIdDatetime(1, "", "9999", 0, 10);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Id, id);
  EXPECT_EQ(page[0].PhotoFilePath, "");
  EXPECT_EQ(page[0].PhotoUUID, "");
  // The inner joins leave it out.
  EXPECT_TRUE(UserPhotoDao.ListByUserIdCreatedAt(1, 0, INT64_MAX, 0, 10).empty());
}

// Of the four rows just one is a favourite with a thumbnail and no gif; each of the others misses
// one condition or two. The limit of 10 exceeds the rows seeded, so a wrong row has room to show
// up, and the picks are repeated because they are random.
TEST_F(Listing, RandomPicksNeverGiveAGifAndKeepTheFlags) {
  Seed({{.type = "gif"}, {.type = "gif", .isCollect = 1}});
  auto jpg = SeedOne({.city = "Paris", .isCollect = 1});
  SeedOne({.isCollect = 1, .hasThumbnail = 0});
  for (int i = 0; i < 20; ++i) {
    auto picks = UserPhotoDao.ListRandomlyByUserIdIsCollectHasThumbnail(1, 1, 1, 10);
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].Id, jpg);
    EXPECT_EQ(picks[0].PhotoCity, "Paris");
  }
}

// Photo ids[0] has two faces of person 7. The page lists it once, while the id list gives it once
// for each face; a caller that needs distinct ids from the latter has to remove repeats.
TEST_F(Listing, PeopleTimelineOncePerPhotoIdListOncePerFace) {
  auto ids = Seed({{.date = "2024-05-01 10:00:00"}, {.date = "2024-05-02 10:00:00"}, {.date = "2024-05-03 10:00:00"}});
  Face(ids[0], 7);
  Face(ids[0], 7);
  Face(ids[1], 7);
  Face(ids[2], 8);
  auto page = UserPhotoDao.ListByUserIdAndPersonIdDatetime(1, 7, "2024-01-01", "2024-12-31", 0, 10);
  EXPECT_EQ(Ids(page, &UserPhoto::Id), (std::vector<int64_t>{ids[1], ids[0]}));
  auto faceIds = UserPhotoDao.ListIdByUserPersonIdDatetime(1, 7, "2024-01-01", "2024-12-31");
  ASSERT_TRUE(faceIds);
  std::sort(faceIds->begin(), faceIds->end());
  EXPECT_EQ(*faceIds, (std::vector<int64_t>{ids[0], ids[0], ids[1]}));
}

// ---- day counts ----

TEST_F(Listing, DayCountsNewestFirstWithFavouritesAndAlbumFilters) {
  auto ids = Seed({{.date = "2023-12-31 10:00:00", .isCollect = 1},
                   {.date = "2024-01-02 10:00:00"},
                   {.date = "2024-01-02 11:00:00", .isCollect = 1},
                   {.date = "2024-01-10 10:00:00"},
                   {.date = "2024-01-10 10:00:00", .userId = 2}});
  // The values are year, month, day and count. Days sort as numbers: newest first puts 10 January
  // before 2 January, where text order would put 2 ahead of 10. The second photo of 10 January is
  // user 2's and isn't counted.
  EXPECT_EQ(UserPhotoDao.StatTimelineByUserId(1),
            (std::vector<TimelineStat>{{2024, 1, 10, 1}, {2024, 1, 2, 2}, {2023, 12, 31, 1}}));
  EXPECT_EQ(UserPhotoDao.StatCollectedTimelineByUserId(1),
            (std::vector<TimelineStat>{{2024, 1, 2, 1}, {2023, 12, 31, 1}}));
  int64_t album = Album("a", std::vector<int64_t>{ids[1], ids[2], ids[3]});
  EXPECT_EQ(UserPhotoDao.StatTimelineByUserIdExcludedAlbumId(1, album), (std::vector<TimelineStat>{{2023, 12, 31, 1}}));
  std::vector<TimelineStat> desc{{2024, 1, 10, 1}, {2024, 1, 2, 2}};
  std::vector<TimelineStat> asc{{2024, 1, 2, 2}, {2024, 1, 10, 1}};
  struct Case {
    std::string order;
    std::vector<TimelineStat> want;
  };
  // Ascending order needs exactly asc: capitals, a trailing space or an empty text fall back to
  // descending. The call takes the album id and the order, and no user id.
  for (const Case& c : std::vector<Case>{{"asc", asc}, {"ASC", desc}, {"desc", desc}, {"", desc}, {"asc ", desc}}) {
    EXPECT_EQ(UserPhotoDao.StatTimelineByUserIdAndAlbumId(album, c.order), c.want) << c.order;
  }
}

TEST_F(Listing, DayCountsOfIdListsAddUpAcrossFragments) {
  // A day whose ids are spread over several fragments has to come back as one row with the sum,
  // 2000 here, and the merged days newest first.
  auto ids = SeedMany(2000, {.date = "2024-03-05 10:00:00"});
  auto more = SeedMany(10, {.date = "2024-03-06 10:00:00"});
  ids.insert(ids.end(), more.begin(), more.end());
  auto got = UserPhotoDao.StatTimelineByUserPhotoId(dao::Context{}, ids);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.rows, (std::vector<TimelineStat>{{2024, 3, 6, 10}, {2024, 3, 5, 2000}}));

  // Inside a transaction the fragments run on its connection.
  auto tx = dao::BeginTx();
  auto inTx = UserPhotoDao.StatTimelineByUserPhotoId(tx, std::span(ids).first(2000));
  EXPECT_EQ(inTx.rows, (std::vector<TimelineStat>{{2024, 3, 5, 2000}}));
  ASSERT_TRUE(dao::CommitTx(tx));
}

TEST_F(Listing, DayCountsOfIdListsLogAFailingFragment) {
  auto ids = SeedMany(1600, {.date = "2024-03-05 10:00:00"});
  Exec("ALTER TABLE user_photo RENAME TO user_photo_gone");
  auto got = UserPhotoDao.StatTimelineByUserPhotoId(dao::Context{}, ids);
  EXPECT_TRUE(got.rows.empty());
  EXPECT_TRUE(got.err);
  // The log names the list by its ids with a space between them, so the text sought is the opening
  // bracket, the first id and a space.
  EXPECT_NE(ErrorLog().find("StatTimelineByUserPhotoId userPhotoIdlist:[" + std::to_string(ids[0]) + " "),
            std::string::npos);
  auto one = UserPhotoDao.StatTimelineByUserPhotoId(dao::Context{}, std::span(ids).first(3));
  EXPECT_TRUE(one.err);
}

TEST_F(Listing, ImportDayCountsUseALocalCutOffAndUtcDays) {
  testproc::ScopedTimeZone tz("Asia/Shanghai");
  using namespace std::chrono;
  // 2024-06-20 12:00 in Shanghai (04:00 UTC).
  auto now = sys_days{2024y / 6 / 20} + 4h;
  hubtime::SetNowForTest(now);
  auto ms = [](sys_time<milliseconds> t) { return t.time_since_epoch().count(); };
  // Local midnight 30 days back: 2024-05-21 00:00 +08 = 05-20 16:00 UTC.
  int64_t cutoff = ms(sys_days{2024y / 5 / 20} + 16h);
  // A timestamp in seconds is a thousand times too small: 1718856000 lies far below the cut-off of
  // 1716220800000, so the last row is left out by the same comparison as the first.
  Seed({{.createdAt = cutoff - 1},                           // just before: out
        {.createdAt = cutoff},                               // UTC day 05-20
        {.createdAt = cutoff + 9 * 3600 * 1000},  // 05-21 01:00 UTC
        {.createdAt = ms(now)},                              // 06-20
        {.createdAt = ms(now) / 1000}});                     // stamped in seconds: out
  auto got = UserPhotoDao.StatCreatedAtTimelineByUserId(1);
  // The clock override is global state, so it is taken back before the check and later tests read
  // the real time.
  hubtime::SetNowForTest(std::nullopt);
  // The two rows of May share the local day 21 May in Shanghai; local days would make them one row
  // with a count of 2. Two rows of 1 show that the days are UTC.
  EXPECT_EQ(got, (std::vector<TimelineStat>{{2024, 6, 20, 1}, {2024, 5, 21, 1}, {2024, 5, 20, 1}}));
}

// ---- folders ----

TEST_F(Listing, FolderPagesSortByTheKindAsked) {
  // Seed gives the files sizes 1000, 1001 and 1002, so b.png is the smallest and a.heic the
  // largest. The photo in the subfolder is there to be left out.
  auto ids = Seed({{.dir = "/vol1/d", .name = "b.png", .date = "2024-01-03", .type = "png"},
                   {.dir = "/vol1/d", .name = "c.jpg", .date = "2024-01-01", .type = "jpg"},
                   {.dir = "/vol1/d", .name = "a.heic", .date = "2024-01-02", .type = "heic"},
                   {.dir = "/vol1/d/sub", .name = "z.jpg"}});
  struct Case {
    int kind;
    bool desc;
    std::vector<int64_t> want;
  };
  // Kinds 0 and 9 have no named constant here and both sort by date: 0 descending gives 3, 2, 1
  // January, and 9 ascending the reverse.
  for (const Case& c : std::vector<Case>{{dao::kDirSortFileType, false, {ids[2], ids[1], ids[0]}},
                                         {dao::kDirSortFileName, true, {ids[1], ids[0], ids[2]}},
                                         {dao::kDirSortFileSize, true, {ids[2], ids[1], ids[0]}},
                                         {0, true, {ids[0], ids[2], ids[1]}},
                                         {9, false, {ids[1], ids[2], ids[0]}}}) {
    // This method takes the limit before the offset, unlike the timeline pages, which take the
    // offset first.
    auto page = UserPhotoDao.ListUserPhotoByFileDir(1, "/vol1/d", c.kind, c.desc, 10, 0);
    EXPECT_EQ(Ids(page, &UserPhoto::Id), c.want) << c.kind;
  }
  EXPECT_EQ(Ids(UserPhotoDao.ListUserPhotoByFileDir(1, "/vol1/d", 0, true, 1, 1), &UserPhoto::Id),
            (std::vector<int64_t>{ids[2]}));
  EXPECT_EQ(UserPhotoDao.CountUserPhotoByFileDir(1, "/vol1/d"), 3);
  EXPECT_EQ(UserPhotoDao.CountUserPhotoByFileDir(2, "/vol1/d"), 0);
}

TEST_F(Listing, FolderPrefixesTakeTheFolderAndBelowOnly) {
  // Each decoy catches one way of matching too much. aXb matches a_b where the underscore works as
  // a wildcard, A_b where case is ignored as in SQLite's LIKE, a_bc where the prefix lacks its
  // closing slash, and the last row where the user isn't checked.
  auto ids = Seed({{.dir = "/vol1/1000/a_b"},
                   {.dir = "/vol1/1000/a_b/s"},
                   {.dir = "/vol1/1000/aXb"},
                   {.dir = "/vol1/1000/A_b"},
                   {.dir = "/vol1/1000/a_bc"},
                   {.dir = "/vol1/1000/a_b", .userId = 2}});
  auto sorted = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<int64_t> want{ids[0], ids[1]};
  EXPECT_EQ(sorted(Ids(UserPhotoDao.ListByUserIdFileDirPrefix(1, "/vol1/1000/a_b"), &UserPhoto::Id)), want);
  EXPECT_EQ(sorted(Ids(UserPhotoDao.ListByUserPhotoIdFileDirPrefix(1, "/vol1/1000/a_b"), &UserPhoto::Id)), want);
  EXPECT_EQ(sorted(Ids(UserPhotoDao.ListByUserPhotoIdFileDirPrefix(1, "/vol1/1000/a_b/"), &UserPhoto::Id)), want);
  auto base = UserPhotoDao.ListPhotoBaseByDir(1, "/vol1/1000/a_b");
  EXPECT_EQ(sorted(Ids(base, &UserPhoto::Id)), want);
  EXPECT_EQ(base[0].PhotoFilePath.rfind("/vol1/1000/a_b/", 0), 0u);
  EXPECT_EQ(base[0].UserId, 1);
  auto withDir = UserPhotoDao.ListByUserIdFileDirPrefix(1, "/vol1/1000/a_b/s");
  ASSERT_EQ(withDir.size(), 1u);
  EXPECT_EQ(withDir[0].PhotoFileDir, "/vol1/1000/a_b/s");
}

// ---- statistics ----

TEST_F(Listing, MediaCountsAndCategoryItems) {
  auto ids = Seed({{.date = "2024-01-01", .type = "jpg"},
                   {.date = "2024-01-03", .type = "gif"},
                   {.date = "2024-01-02", .type = "dng"},
                   {.date = "2024-01-04", .type = "heic", .isLive = 1},
                   {.type = "mp4", .category = "video", .userId = 2}});
  EXPECT_EQ(UserPhotoDao.StatByUserId(1), (bo::User{4, 0, 1, 1, 1}));
  auto items = UserPhotoDao.StatCategoryByUserId(1);
  ASSERT_TRUE(items);
  auto uuid = [&](int64_t id) {
    auto rows = hubdb::QueryRows<std::string>(Photo(), "select p.uuid from user_photo up join photo p on p.id = "
                                                       "up.photo_id where up.id = ?", id);
    return (*rows)[0];
  };
  using I = bo::MediaCategoryStatisticItem;
  // The values are the newest photo's id, the item's number, its UUID and the count. Item 1 covers
  // the four photos, items 3 to 5 the live heic, the gif and the dng. Item 2 is empty but still
  // listed; the one video belongs to user 2.
  EXPECT_EQ(*items, (std::vector<I>{{ids[3], 1, uuid(ids[3]), 4},
                                    {0, 2, "", 0},
                                    {ids[3], 3, uuid(ids[3]), 1},
                                    {ids[1], 4, uuid(ids[1]), 1},
                                    {ids[2], 5, uuid(ids[2]), 1}}));
  // A user without photos still gets the five items, numbered 1 to 5 with zero counts, so a caller
  // needn't handle gaps.
  auto empty = UserPhotoDao.StatCategoryByUserId(3);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*empty)[i], (I{0, i + 1, "", 0}));
  EXPECT_EQ(UserPhotoDao.StatByUserId(3), bo::User{});
}

TEST_F(Listing, FolderCountsPerDirectory) {
  Seed({{.dir = "/a"}, {.dir = "/a", .category = "video"}, {.dir = "/a"}, {.dir = "/b", .category = "video"}});
  auto got = UserPhotoDao.StatDirCategoryCountByUserId(1);
  // Folders are sorted here because their order isn't part of the check. The two numbers in a row
  // are photos, then videos: /a has 2 and 1.
  std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.FileDir < y.FileDir; });
  EXPECT_EQ(got, (std::vector<bo::PhotoDirStat>{{"/a", 2, 1}, {"/b", 0, 1}}));
}

TEST_F(Listing, CitiesByCountWithTheirNewestPhotoAndPaging) {
  // Country and city together make a group, so Paris in FR and in US stay apart. The row without a
  // city makes no group, and user 2's row, the newest of Paris in FR, must not be picked or
  // counted.
  auto ids = Seed({{.date = "2024-01-01", .city = "Paris", .country = "FR"},
                   {.date = "2024-01-03", .city = "Paris", .country = "FR"},
                   {.date = "2024-01-02", .city = "Paris", .country = "FR"},
                   {.date = "2024-01-05", .city = "Lyon", .country = "FR"},
                   {.date = "2024-01-09", .city = "", .country = "FR"},
                   {.date = "2024-01-04", .city = "Paris", .country = "US"},
                   {.date = "2024-01-04", .city = "Paris", .country = "US"},
                   {.date = "2024-01-09", .city = "Paris", .country = "FR", .userId = 2}});
  // US Paris: a tie on the date goes to the higher id.
  std::vector<bo::GeoStat> all{{"FR", "Paris", 3, ids[1]}, {"US", "Paris", 2, ids[6]}, {"FR", "Lyon", 1, ids[3]}};
  // With a limit of -1 the offset has no effect: 5 is past the three groups, yet all of them come
  // back.
  EXPECT_EQ(UserPhotoDao.StatCityByUserIdOrderByCnt(1, 5, -1), all);
  auto page = UserPhotoDao.StatCityByUserIdOrderByCnt(1, 1, 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].City, "Paris");
  EXPECT_EQ(page[0].CountryCode, "US");
}

// Many cities with equal counts and shared dates, against a plain grouping
// of the seeded rows: count descending, then country code and city; the
// newest date wins, a tie on it goes to the higher id.
TEST_F(Listing, CitiesMatchAPlainGroupingThroughTiesAndPages) {
  // Lyon and lyon must stay separate groups, and the empty city must yield none.
  const std::vector<std::string> cities = {"Lyon", "Paris", "Nice", "lyon", ""};
  const std::vector<std::string> countries = {"FR", "US", "BE"};
  std::vector<Shot> shots;
  // City repeats after 5 rows and country after 6, so the 15 pairs come round evenly, 6 rows each
  // over 90. Twelve pairs have a city, all with an equal count, and six rows on four dates force
  // repeated dates within a group.
  for (int i = 0; i < 90; ++i) {
    shots.push_back({.date = "2024-01-0" + std::to_string(1 + i * 7 % 4),
                     .city = cities[i % cities.size()],
                     .country = countries[i / 2 % countries.size()]});
  }
  shots.push_back({.date = "2024-01-09", .city = "Lyon", .country = "FR", .userId = 2});
  auto ids = Seed(shots);

  struct Group {
    int64_t count = 0;
    std::string newestDate;
    int64_t newestId = 0;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  for (size_t i = 0; i < shots.size(); ++i) {
    const Shot& s = shots[i];
    if (s.city.empty() || s.userId != 1) continue;
    Group& g = groups[{s.country, s.city}];
    ++g.count;
    // A pair compares by date and then by id. The empty date and id 0 of a new group lose to its
    // first row, so that row is taken without a special case.
    if (std::tie(s.date, ids[i]) > std::tie(g.newestDate, g.newestId)) {
      g.newestDate = s.date;
      g.newestId = ids[i];
    }
  }
  std::vector<bo::GeoStat> want;
  for (const auto& [key, g] : groups) want.push_back({key.first, key.second, g.count, g.newestId});
  // The map hands over the groups by country and city. The sort has to be stable to keep that
  // order among equal counts.
  std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.ItemCount > b.ItemCount; });
  // More than eight groups make the pages of four below at least three, and equal counts at the
  // top prove that the order depends on the tie rule.
  ASSERT_GT(want.size(), 8u);
  ASSERT_EQ(want[0].ItemCount, want[1].ItemCount);

  EXPECT_EQ(UserPhotoDao.StatCityByUserIdOrderByCnt(1, 0, -1), want);
  std::vector<bo::GeoStat> paged;
  // Pages come from separate runs of the statement. If ties fell differently between runs, a group
  // could appear twice or not at all.
  for (int64_t offset = 0; offset < static_cast<int64_t>(want.size()); offset += 4) {
    auto page = UserPhotoDao.StatCityByUserIdOrderByCnt(1, offset, 4);
    paged.insert(paged.end(), page.begin(), page.end());
  }
  EXPECT_EQ(paged, want);
}

TEST_F(Listing, TagsByCountWithTheirNewestPhoto) {
  auto ids = Seed({{.date = "2024-01-01"}, {.date = "2024-01-03"}, {.date = "2024-01-02"}});
  int64_t big = Tag("big", std::vector<int64_t>{ids[0], ids[1], ids[2]});
  int64_t small = Tag("small", std::vector<int64_t>{ids[2]});
  Tag("unused", std::vector<int64_t>{});
  Tag("other", std::vector<int64_t>{ids[0]}, 2);
  auto got = UserPhotoDao.StatTagByUserIdOrderByCnt(1, 0, -1);
  EXPECT_EQ(got, (std::vector<bo::UserTagStat>{{big, "big", ids[1], 3}, {small, "small", ids[2], 1}}));
  EXPECT_EQ(UserPhotoDao.StatTagByUserIdOrderByCnt(1, 1, 5).size(), 1u);
}

// The statement the grouped pass replaced: a correlated sub-select per tag.
// Kept here only as the reference for its rows.
constexpr const char* kCorrelatedTagStatement =
    "select ut.id, ut.name, count(1) as item_count, "
    "(select up_inner.id from user_photo_tag upt_inner "
    "inner join user_photo up_inner on up_inner.id = upt_inner.user_photo_id "
    "inner join photo p_inner on p_inner.id = up_inner.photo_id "
    "where upt_inner.tag_id = ut.id order by up_inner.date_time desc limit 1) as first_user_photo_id "
    "from user_tag ut inner join user_photo_tag upt on upt.tag_id = ut.id "
    "inner join user_photo up on up.id = upt.user_photo_id inner join photo p on p.id = up.photo_id "
    "where ut.user_id = ? group by ut.id, ut.name order by item_count desc";

// A library full of ties: few dates, so most tags' newest photos share their
// date with others, and few counts, so many tags share their count; the
// links are written in neither photo nor date order.
TEST_F(Listing, TagStatisticsGiveTheCorrelatedStatementsRows) {
  std::vector<Shot> shots;
  for (int i = 0; i < 400; ++i) {
    shots.push_back({.date = "2024-05-0" + std::to_string(1 + i % 4) + " 10:00:00", .userId = i % 10 == 9 ? 2 : 1});
  }
  const std::vector<int64_t> ids = Seed(shots);
  for (int t = 0; t < 40; ++t) {
    std::vector<int64_t> tagged;
    const int count = 1 + t % 5 * 7;  // five counts among forty tags
    // 53 and 400 share no factor, so up to 29 steps never land on the same photo twice. Tag 1
    // begins at indexes 37, 90 and 143, and so includes the photo deleted below.
    for (int k = 0; k < count; ++k) tagged.push_back(ids[static_cast<size_t>((t * 37 + k * 53) % 400)]);
    std::reverse(tagged.begin() + count / 2, tagged.end());
    if (t % 3 == 0) std::rotate(tagged.begin(), tagged.begin() + count / 3, tagged.end());
    std::sort(tagged.begin(), tagged.end());
    tagged.erase(std::unique(tagged.begin(), tagged.end()), tagged.end());
    // Even tags write their links from the highest id down, odd ones from the lowest up.
    if (t % 2 == 0) std::reverse(tagged.begin(), tagged.end());
    // Tags 7, 15, 23, 31 and 39 go to user 2, just enough for the check below that more than four
    // rows come back.
    Tag("t" + std::to_string(t), tagged, t % 8 == 7 ? 2 : 1);
  }
  Tag("unused", std::vector<int64_t>{});
  // A user photo whose photo row is gone counts for neither.
  Exec("DELETE FROM photo WHERE id = (SELECT photo_id FROM user_photo WHERE id = " + std::to_string(ids[37]) + ")");

  // Printable rows: name, count, newest user photo, tag id.
  auto rows = [](const std::vector<bo::UserTagStat>& stats) {
    std::vector<std::tuple<std::string, int64_t, int64_t, int64_t>> out;
    for (const auto& t : stats) out.emplace_back(t.Name, t.ItemCount, t.FirstUserPhotoId, t.Id);
    return out;
  };
  for (int64_t user : {1, 2}) {
    SCOPED_TRACE(user);
    // The reference orders by date and by count alone. On ties its rows depend on the order in
    // which SQLite reads them, and the listing has to give the same ones.
    auto want = hubdb::QueryRows<bo::UserTagStat>(Photo(), kCorrelatedTagStatement, user);
    ASSERT_TRUE(want);
    ASSERT_GT(want->size(), 4u);
    EXPECT_EQ(rows(UserPhotoDao.StatTagByUserIdOrderByCnt(user, 0, -1)), rows(*want));
    std::vector<bo::UserTagStat> paged;
    for (int64_t offset = 0; offset < static_cast<int64_t>(want->size()); offset += 4) {
      auto page = UserPhotoDao.StatTagByUserIdOrderByCnt(user, offset, 4);
      paged.insert(paged.end(), page.begin(), page.end());
    }
    EXPECT_EQ(rows(paged), rows(*want));
  }
}

// ---- search documents ----

TEST_F(Listing, SearchDocumentsCarryListsAndFlags) {
  // The live value 2 is there to show that the document holds a flag: 2 becomes 1. The month 02
  // becomes a plain 2.
  auto ids = Seed({{.dir = "/d", .date = "2024-02-03 04:05:06", .type = "heic", .city = "Paris", .country = "FR",
                    .geo = "Rue X", .isCollect = 1, .isLive = 2, .exposure = "1/60", .fumber = "1.8"},
                   {.dir = "/d"}});
  int64_t a1 = Album("a1", std::vector<int64_t>{ids[0]});
  int64_t a2 = Album("a2", std::vector<int64_t>{ids[0]});
  int64_t t1 = Tag("t1", std::vector<int64_t>{ids[0]});
  auto docs = dao::BatchSelectPhotoIndexDetailByUserPhotoIds(ids);
  ASSERT_TRUE(docs) << docs.error().Text();
  ASSERT_EQ(docs->size(), 2u);
  // The ids are texts in the document, and as text 10 sorts before 9, so they are turned into
  // numbers to sort.
  std::sort(docs->begin(), docs->end(), [](auto& x, auto& y) { return std::stoll(x.UserPhotoId) < std::stoll(y.UserPhotoId); });
  const entity::PhotoIndex& d = (*docs)[0];
  EXPECT_EQ(d.UserPhotoId, std::to_string(ids[0]));
  EXPECT_EQ(d.UserId, 1);
  EXPECT_EQ(d.IsCollect, "1");
  EXPECT_EQ(d.PhotoYear, "2024");
  EXPECT_EQ(d.PhotoMonth, "2");
  EXPECT_EQ(d.PhotoDay, "3");
  EXPECT_EQ(d.DateTime, "2024-02-03 04:05:06");
  EXPECT_EQ(d.IsLive, "1");
  EXPECT_EQ(d.City, "Paris");
  EXPECT_EQ(d.ExposureTime, "1/60");
  EXPECT_EQ(d.Fumber, "1.8");
  EXPECT_EQ(d.FileDir, "/d");
  std::vector<std::string> albums = d.AlbumIds;
  std::sort(albums.begin(), albums.end());
  EXPECT_EQ(albums, (std::vector<std::string>{std::to_string(a1), std::to_string(a2)}));
  EXPECT_EQ(d.TagIds, (std::vector<std::string>{std::to_string(t1)}));
  EXPECT_TRUE(d.HasAlbum && d.HasTag && d.HasGeo);
  EXPECT_EQ(d.TagIdsText, "");
  EXPECT_EQ(d.AlbumIdsText, "");
  // Zero isn't written alike for the two flags: no live photo gives an empty text, no favourite
  // gives 0.
  const entity::PhotoIndex& bare = (*docs)[1];
  EXPECT_TRUE(bare.AlbumIds.empty() && bare.TagIds.empty());
  EXPECT_FALSE(bare.HasAlbum || bare.HasTag || bare.HasGeo);
  EXPECT_EQ(bare.IsLive, "");
  EXPECT_EQ(bare.IsCollect, "0");
}

TEST_F(Listing, SearchDocumentsOfNoIdsRunNoQueryAndErrorsAreReturned) {
  Exec("ALTER TABLE user_photo RENAME TO user_photo_gone");
  auto none = dao::BatchSelectPhotoIndexDetailByUserPhotoIds({});
  ASSERT_TRUE(none);  // the missing table would have failed a query
  EXPECT_TRUE(none->empty());
  // The id needn't exist, since the query fails on the missing table before it looks for rows.
  std::vector<int64_t> one{1};
  auto failed = dao::BatchSelectPhotoIndexDetailByUserPhotoIds(one);
  EXPECT_FALSE(failed);
  EXPECT_NE(ErrorLog().find("SelectPhotoIndexDetailByUserPhotoIds error : "), std::string::npos);
}

}  // namespace
}  // namespace listing_test
