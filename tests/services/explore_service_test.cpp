// The explore views against a photo.db made by the real schema scripts and
// a system.db with country names: the recent period read as UTC, the
// recent timeline's days, places and tags with their posters and country
// names, covers that vanished, and the favourites offered.
#include "core/service/explore_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hubdb/db.h"
#include "hubtime/clock.h"
#include "storage/storage_fixture.h"
#include "support/scoped_env.h"

namespace explore_service_test {
namespace {

using Cols = std::map<std::string, std::string>;
using service::ExploreService;
using std::chrono::sys_days;
using namespace std::chrono_literals;
using namespace std::chrono;

// The SQL literals below write these ids as 1 and 2, so both must change together; kOther + 1
// serves as a user without rows.
constexpr int64_t kUser = 1;
constexpr int64_t kOther = 2;

int64_t Ms(sys_time<milliseconds> t) { return t.time_since_epoch().count(); }

class Explore : public storagetest::LibraryTest {
 protected:
  // CN has a name in two languages and FR an empty one; XK, used below, gets no row at all.
  void SetUp() override {
    LibraryTest::SetUp();
    SqlOn(*system_,
          "INSERT INTO key_language (key, value, language, module) VALUES "
          "('CN', '中国', 'zh-CN', 'iso3166'), ('CN', 'China', 'en-US', 'iso3166'), "
          "('US', '美国', 'zh-CN', 'iso3166'), ('FR', '', 'zh-CN', 'iso3166')");
  }
  // The clock override is process-wide, so it is cleared even after tests that never set it;
  // otherwise a later test would still read March 2024.
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    LibraryTest::TearDown();
  }

  // ASSERT_TRUE returns from this helper only, so after bad SQL the test is marked failed but its
  // body carries on.
  void SqlOn(hubdb::Db& db, const std::string& sql) { ASSERT_TRUE(hubdb::Client(db).ExecBatch(sql)) << sql; }
  void Sql(const std::string& sql) { SqlOn(*photo_, sql); }

  // User photo `id` of `userId` over photo id + 1000 (uuid "uuid-<id>"),
  // with the given photo and user_photo columns (SQL literals).
  void Add(int64_t id, int64_t userId, Cols photo = {}, Cols up = {}) {
    // emplace leaves an existing key alone, so a column passed by the caller wins over these
    // defaults, as with file_type 'gif'.
    photo.emplace("id", std::to_string(id + 1000));
    photo.emplace("file_path", "'/vol1/1000/p/" + std::to_string(id) + ".jpg'");
    photo.emplace("file_name", "'" + std::to_string(id) + ".jpg'");
    photo.emplace("file_type", "'jpg'");
    photo.emplace("category", "'photo'");
    photo.emplace("uuid", "'uuid-" + std::to_string(id) + "'");
    up.emplace("id", std::to_string(id));
    up.emplace("user_id", std::to_string(userId));
    up.emplace("photo_id", std::to_string(id + 1000));
    up.emplace("date_time", "'2024:01:01 00:00:00'");
    Sql(Insert("photo", photo));
    Sql(Insert("user_photo", up));
  }
  // Splices the values in as raw SQL, so a string value must bring its own quotes. Both lists come
  // from one walk over the sorted map, which keeps each name in step with its value.
  static std::string Insert(const std::string& table, const Cols& cols) {
    std::string names, values;
    for (const auto& [k, v] : cols) {
      names += (names.empty() ? "" : ", ") + k;
      values += (values.empty() ? "" : ", ") + v;
    }
    return "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")";
  }
  // The path carries the user photo id, not the photo id, which is 1000 higher; the uuid is the
  // one Add stores.
  static std::string Poster(int64_t id) {
    return "/p/api/v1/stream/p/t/" + std::to_string(id) + "/s/uuid-" + std::to_string(id);
  }

  // explore_ is constructed from manager_, so manager_ has to stay declared first.
  manager::KeyLanguageManager manager_;
  ExploreService explore_{manager_};
  // In the POSIX TZ notation the sign is reversed, so this is UTC+8. With a local offset, a
  // mistaken local reading of a UTC period or day changes the results.
  testproc::ScopedTimeZone zone_{"CST-8"};
};

template <class T>
std::vector<int64_t> Ids(const std::vector<T>& views) {
  std::vector<int64_t> ids;
  for (const auto& v : views) ids.push_back(v.Id);
  return ids;
}

// Were the period read in the local zone, it would run from 2023-12-31 16:00 to 2024-01-31
// 15:59:59 UTC: photo 1 would come in and photo 4 drop out. Photo 4 sits exactly on the end
// second, photo 5 one second past it.
TEST_F(Explore, RecentPhotosAreThoseAddedInThePeriodReadAsUtcBothEndsIncluded) {
  const auto jan1 = sys_days{2024y / 1 / 1};
  const auto feb1 = sys_days{2024y / 2 / 1};
  Add(1, kUser, {}, {{"created_at", std::to_string(Ms(jan1 - 1ms))}});
  Add(2, kUser, {}, {{"created_at", std::to_string(Ms(jan1))}});
  Add(3, kUser, {}, {{"created_at", std::to_string(Ms(jan1 + days(10)))}});
  Add(4, kUser, {}, {{"created_at", std::to_string(Ms(feb1 - 1s))}});
  Add(5, kUser, {}, {{"created_at", std::to_string(Ms(feb1))}});
  Add(6, kOther, {}, {{"created_at", std::to_string(Ms(jan1 + days(10)))}});

  auto page = explore_.RecentPhotoList(kUser, "2024:01:01 00:00:00", "2024:01:31 23:59:59", 0, 100);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(Ids(page->List), (std::vector<int64_t>{4, 3, 2}));
  EXPECT_FALSE(page->Count);
  EXPECT_FALSE(page->HasNext);

  auto paged = explore_.RecentPhotoList(kUser, "2024:01:01 00:00:00", "2024:01:31 23:59:59", 1, 1);
  ASSERT_TRUE(paged);
  EXPECT_EQ(Ids(paged->List), (std::vector<int64_t>{3}));

  auto none = explore_.RecentPhotoList(kUser, "2023:01:01 00:00:00", "2023:01:31 23:59:59", 0, 100);
  ASSERT_TRUE(none);
  // An empty result still carries the list as [], not null, while count and hasNext are null.
  EXPECT_EQ(nlohmann::ordered_json(*none).dump(), R"({"count":null,"hasNext":null,"list":[]})");
}

TEST_F(Explore, RecentPhotosRefuseTimesOutsideTheColonLayout) {
  Add(1, kUser, {}, {{"created_at", std::to_string(Ms(sys_days{2024y / 1 / 5}))}});
  const char* good = "2024:01:01 00:00:00";
  // One bound per row is bad: wrong separators, missing, lacking its time, or shaped right but
  // naming no real day, such as 30 February or month 13.
  struct Case {
    const char* start;
    const char* end;
  } cases[] = {
      {"2024-01-01 00:00:00", "2024:01:31 23:59:59"},
      {good, ""},
      {"", good},
      {good, "2024:02:30 00:00:00"},
      {"2024:01:01T00:00:00", good},
      {good, "2024:01:31"},
      {"2024:13:01 00:00:00", good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " / " + c.end);
    auto page = explore_.RecentPhotoList(kUser, c.start, c.end, 0, 100);
    ASSERT_FALSE(page);
    ASSERT_NE(page.error().Biz(), nullptr);
    EXPECT_EQ(page.error().Biz()->Code, 400);
    EXPECT_EQ(page.error().Biz()->Message, "invalid start/end time");
  }
}

TEST_F(Explore, RecentPhotoViewsCarryTagsPairedVideosOwnerAndThumbnails) {
  // Equal created_at leaves the order to the tie-break: the higher id comes first in the expected
  // list.
  const std::string at = std::to_string(Ms(sys_days{2024y / 1 / 5}));
  Add(1, kUser, {}, {{"created_at", at}});
  // The paired video's id 77 must not reach the URL: VideoUrl is expected to end in the user photo
  // id, 2.
  Add(2, kUser, {}, {{"created_at", at}, {"live_video_id", "77"}, {"is_live", "1"}});
  Sql("INSERT INTO user_tag (id, user_id, name) VALUES (11, 1, 'Holiday'), (12, 1, 'Family');"
      "INSERT INTO user_photo_tag (id, user_photo_id, tag_id) VALUES (1, 1, 11), (2, 1, 12)");

  auto page = explore_.RecentPhotoList(kUser, "2024:01:01 00:00:00", "2024:01:31 23:59:59", 0, 100);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(Ids(page->List), (std::vector<int64_t>{2, 1}));
  const vo::UserPhoto& live = page->List[0];
  const vo::UserPhoto& tagged = page->List[1];
  EXPECT_EQ(live.OwnerId, kUser);
  ASSERT_TRUE(live.Additional.Thumbnail);
  EXPECT_EQ(live.Additional.Thumbnail->SUrl, Poster(2));
  EXPECT_EQ(live.Additional.Thumbnail->VideoUrl, "/p/api/v1/stream/v/2");
  EXPECT_TRUE(live.Additional.Tags.empty());
  ASSERT_TRUE(tagged.Additional.Thumbnail);
  EXPECT_EQ(tagged.Additional.Thumbnail->VideoUrl, "");
  // Family is expected first although Holiday was linked first. Name order and descending tag id
  // both give this result, so the data does not tell them apart.
  EXPECT_EQ(tagged.Additional.Tags, (std::vector<vo::UserTag>{{12, "Family"}, {11, "Holiday"}}));

  // A failing tag read fails the list rather than answering photos without
  // their tags.
  Sql("DROP TABLE user_photo_tag");
  auto failed = explore_.RecentPhotoList(kUser, "2024:01:01 00:00:00", "2024:01:31 23:59:59", 0, 100);
  ASSERT_FALSE(failed);
  // No Biz part: the caller sees an internal failure, not a refusal of its input like the 400
  // above.
  EXPECT_EQ(failed.error().Biz(), nullptr);
}

TEST_F(Explore, RecentTimelineCountsUtcDaysSinceLocalMidnightThirtyDaysAgo) {
  // 20:00 local (UTC+8) on 2024-03-10; local midnight 30 days before is
  // 2024-02-09 00:00 local, 2024-02-08 16:00 UTC.
  hubtime::SetNowForTest(sys_days{2024y / 3 / 10} + 12h);
  const auto cutoff = sys_days{2024y / 2 / 8} + 16h;
  auto at = [](sys_time<milliseconds> t) { return Cols{{"created_at", std::to_string(Ms(t))}}; };
  // Photo 2 lies exactly on the cutoff and counts; photo 1, a millisecond earlier, does not.
  Add(1, kUser, {}, at(cutoff - 1ms));
  Add(2, kUser, {}, at(cutoff));
  Add(3, kUser, {}, at(sys_days{2024y / 3 / 9} + 17h));  // 01:00 local on the 10th, still the 9th in UTC
  Add(4, kUser, {}, at(sys_days{2024y / 3 / 10} + 1h));
  Add(5, kUser, {}, at(sys_days{2024y / 3 / 10} + 11h));
  Add(6, kOther, {}, at(sys_days{2024y / 3 / 10} + 1h));

  auto days = explore_.RecentPhotoTimeLine(kUser);
  ASSERT_TRUE(days) << days.error().Text();
  // Each entry is year, month, day, count, newest day first. The cutoff is a local midnight but
  // the grouping is by UTC day, so photo 2 appears under 8 February although the window starts on
  // the 9th local time.
  EXPECT_EQ(*days, (std::vector<vo::TimelineStat>{{2024, 3, 10, 2}, {2024, 3, 9, 1}, {2024, 2, 8, 1}}));

  auto empty = explore_.RecentPhotoTimeLine(kOther + 1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Explore, PlacesShowCountryNamesCountsAndTheNewestPhotoAsPoster) {
  auto place = [](const char* code, const char* city) {
    return Cols{{"country_code", std::string("'") + code + "'"}, {"city", std::string("'") + city + "'"}};
  };
  auto dated = [](const char* when) { return Cols{{"date_time", std::string("'") + when + "'"}}; };
  // Photo 3 is added after photo 2 but dated earlier, so the poster check fails if the last added
  // is taken instead of the newest by date_time.
  Add(1, kUser, place("CN", "Beijing"), dated("2024:01:01 00:00:00"));
  Add(2, kUser, place("CN", "Beijing"), dated("2024:03:01 00:00:00"));
  Add(3, kUser, place("CN", "Beijing"), dated("2024:02:01 00:00:00"));
  Add(4, kUser, place("XK", "Pristina"), dated("2024:01:01 00:00:00"));
  Add(5, kUser, place("XK", "Pristina"), dated("2024:01:02 00:00:00"));
  Add(6, kUser, place("FR", "Paris"), dated("2024:01:01 00:00:00"));
  // Four US photos without a city would head the list with a count of 4 if empty cities were not
  // left out.
  Add(7, kUser, place("US", ""), dated("2024:01:01 00:00:00"));
  Add(8, kUser, place("US", ""), dated("2024:01:01 00:00:00"));
  Add(9, kUser, place("US", ""), dated("2024:01:01 00:00:00"));
  Add(10, kUser, place("US", ""), dated("2024:01:01 00:00:00"));
  Add(11, kOther, place("US", "Boston"), dated("2024:01:01 00:00:00"));

  // Ordered by count. CN resolves to its zh-CN name, while XK without a row and FR with an empty
  // one keep their codes.
  const std::vector<vo::GeoStat> all = {
      {"中国", "Beijing", 3, Poster(2)}, {"XK", "Pristina", 2, Poster(5)}, {"FR", "Paris", 1, Poster(6)}};
  // A limit of -1 also drops the offset: {2, -1} still gives three rows. An offset at the end, {3,
  // 8}, gives an empty page and no error.
  struct Case {
    int64_t offset, limit;
    std::vector<vo::GeoStat> want;
  } cases[] = {
      {0, -1, all}, {2, -1, all},  // all rows, as the store reads -1
      {0, 8, all},  {1, 1, {all[1]}}, {3, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    auto page = explore_.Geos(kUser, c.offset, c.limit);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->List, c.want);
    EXPECT_FALSE(page->Count);
    EXPECT_FALSE(page->HasNext);
  }
  auto none = explore_.Geos(kOther + 1, 0, -1);
  ASSERT_TRUE(none);
  EXPECT_EQ(nlohmann::ordered_json(*none).dump(), R"({"count":null,"hasNext":null,"list":[]})");
  EXPECT_EQ(nlohmann::ordered_json(explore_.Geos(kOther, 0, 8)->List).dump(),
            R"([{"country":"美国","city":"Boston","itemCount":1,"posterUrl":")" + Poster(11) + R"("}])");
}

TEST_F(Explore, TagsShowTheirCountsAndNewestTaggedPhoto) {
  Add(1, kUser, {}, {{"date_time", "'2024:01:01 00:00:00'"}});
  Add(2, kUser, {}, {{"date_time", "'2024:05:01 00:00:00'"}});
  Add(3, kUser, {}, {{"date_time", "'2024:03:01 00:00:00'"}});
  Add(4, kOther, {}, {});
  // Tag 13 has no photo and tag 14 belongs to the second user, so neither may appear for kUser.
  Sql("INSERT INTO user_tag (id, user_id, name) VALUES (11, 1, 'Holiday'), (12, 1, 'Family'), (13, 1, 'Unused'), "
      "(14, 2, 'Theirs');"
      "INSERT INTO user_photo_tag (user_photo_id, tag_id) VALUES (1, 11), (2, 11), (3, 11), (1, 12), (4, 14)");

  auto page = explore_.Tags(kUser, 0, -1);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->List, (std::vector<vo::UserTagStat>{{"Holiday", 3, Poster(2)}, {"Family", 1, Poster(1)}}));
  auto second = explore_.Tags(kUser, 1, 8);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->List, (std::vector<vo::UserTagStat>{{"Family", 1, Poster(1)}}));
  EXPECT_EQ(nlohmann::ordered_json(page->List[0]).dump(),
            R"({"name":"Holiday","itemCount":3,"posterUrl":")" + Poster(2) + R"("})");
  auto none = explore_.Tags(kOther + 1, 0, 8);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->List.empty());
}

TEST_F(Explore, PostersLeaveOutCoversWhoseRowOrPhotoVanished) {
  Add(1, kUser);
  Add(2, kUser);
  Add(3, kUser);
  // Two ways a cover disappears: user photo 2 loses its own row, and user photo 3 loses the photo
  // row 1003 it points to. Id 99 never existed.
  Sql("DELETE FROM user_photo WHERE id = 2; DELETE FROM photo WHERE id = 1003");
  const std::vector<int64_t> covers = {1, 2, 3, 99};
  const auto urls = service::PosterUrls(covers);
  EXPECT_EQ(urls, (std::unordered_map<int64_t, std::string>{{1, Poster(1)}}));
  EXPECT_TRUE(service::PosterUrls({}).empty());
}

TEST_F(Explore, RecommendationsAreFavouritesWithThumbnailsAndNoGif) {
  const Cols thumb = {{"has_thumbnail", "1"}};
  const Cols favourite = {{"is_collect", "1"}};
  // Photos 2 to 5 each miss one condition: 2 is a gif, 3 has no thumbnail, 4 is no favourite and 5
  // belongs to the other user.
  Add(1, kUser, thumb, favourite);
  Add(2, kUser, {{"has_thumbnail", "1"}, {"file_type", "'gif'"}}, favourite);
  Add(3, kUser, {}, favourite);
  Add(4, kUser, thumb, {});
  Add(5, kOther, thumb, favourite);
  Add(6, kUser, thumb, {{"is_collect", "1"}, {"live_video_id", "88"}, {"is_live", "1"}});
  // Photo 1 is tagged although the recommended views are expected to have no tags, so the empty
  // check below proves something.
  Sql("INSERT INTO user_tag (id, user_id, name) VALUES (11, 1, 'Holiday');"
      "INSERT INTO user_photo_tag (user_photo_id, tag_id) VALUES (1, 11)");

  auto list = explore_.RecommendedPhotos(kUser, 10);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<int64_t> ids = Ids(*list);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 6}));
  for (const vo::UserPhoto& v : *list) {
    SCOPED_TRACE(v.Id);
    EXPECT_EQ(v.OwnerId, kUser);
    EXPECT_TRUE(v.Additional.Tags.empty());
    ASSERT_TRUE(v.Additional.Thumbnail);
    EXPECT_EQ(v.Additional.Thumbnail->SUrl, Poster(v.Id));
    EXPECT_EQ(v.Additional.Thumbnail->VideoUrl, v.Id == 6 ? "/p/api/v1/stream/v/6" : "");
  }
  auto one = explore_.RecommendedPhotos(kUser, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE(one->front().Id == 1 || one->front().Id == 6);

  auto none = explore_.RecommendedPhotos(kOther + 1, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace explore_service_test
