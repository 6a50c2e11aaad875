// The explore routes through the real route table with signed requests:
// each route's paging defaults and how it reads its query values, the page
// envelope with null count and hasNext, the period refusals, and a database
// failure answered in the envelope.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/web/controller/controller.h"
#include "core/web/no_route.h"
#include "core/web/route.h"
#include "hubdb/common.h"
#include "web/web_fixture.h"

namespace {

using nlohmann::json;
using testproc::BusSim;

constexpr const char* kAlice = BusSim::kAliceToken;
// Covers January 2024, with the spaces sent as %20 so that it can be pasted into a query.
// Library() dates its photos on 2024-01-01, so they fall inside it.
constexpr const char* kPeriod = "start_time=2024:01:01%2000:00:00&end_time=2024:01:31%2023:59:59";

// Serves the real route table with one extra route that reveals alice's user id. A test first
// writes rows into photo.db through Sql() or Library(), then reads them back through Get() or
// List(), which sign the request as alice.
class ExploreRoutes : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    engine_.NoRoute(web::NoRouteApi);
    web::RegisterRoutes(engine_, web::PublicRoutes());
    // Rows inserted by SQL must carry alice's numeric user id, and a test only has her token. This
    // route runs through the TS chain and answers the id the controllers see for that token.
    engine_.GET("/test/whoami", web::ChainHandlers(web::Chain::TS),
                [](hubweb::Context& ctx) { ctx.String(200, std::to_string(controller::GetUserId(ctx))); });
    Serve(engine_);
    auto r = Signed("GET", "/test/whoami", kAlice);
    ASSERT_EQ(r.status, 200);
    // Going through std::stoll makes a body without a leading number throw here, instead of ending
    // up inside the SQL texts built from alice_.
    alice_ = std::to_string(std::stoll(r.body));
  }

  json Get(const std::string& target) {
    auto r = Signed("GET", target, kAlice);
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions off, a body that is not JSON becomes a discarded value. That compares
    // unequal to an expected answer, so the test fails at its comparison.
    return json::parse(r.body, nullptr, false);
  }
  // The list of a successful page answer, checking the envelope around it.
  json List(const std::string& target) {
    json r = Get(target);
    EXPECT_EQ(r["code"], 0) << target << " -> " << r;
    EXPECT_EQ(r["msg"], "");
    EXPECT_TRUE(r["data"]["count"].is_null()) << r;
    EXPECT_TRUE(r["data"]["hasNext"].is_null()) << r;
    EXPECT_TRUE(r["data"]["list"].is_array()) << r;
    return r["data"]["list"];
  }
  // ASSERT_TRUE needs a function returning void. It ends this helper and not the calling test, so
  // the failed SQL is printed and the test then runs on without the rows.
  void Sql(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql; }

  // `n` of alice's photos (user photo ids from `first`), each added on
  // 2024-01-05 UTC, dated in id order, favourites with thumbnails, each in
  // a city of its own and tagged with a tag of its own.
  void Library(int n, int first = 1) {
    std::string sql;
    // The same number serves as photo id, user photo id and tag id, and appears in the uuid, city
    // and tag name. A test can therefore derive one from another: photo 101 has uuid u101, city101
    // and tag101.
    for (int i = first; i < first + n; ++i) {
      const std::string id = std::to_string(i);
      sql +=
          "INSERT INTO photo (id, file_path, file_name, file_type, category, uuid, has_thumbnail, country_code, "
          "city) VALUES (" +
          id + ", '/vol1/1000/p/" + id + ".jpg', '" + id + ".jpg', 'jpg', 'photo', 'u" + id + "', 1, 'CN', 'city" + id +
          "');";
      // The seconds wrap at 60: photo 59 gets :59, photo 60 gets :00 again and photo 101 gets :41.
      // Date order equals id order only while the ids stay below 60.
      sql += "INSERT INTO user_photo (id, user_id, photo_id, is_collect, date_time, created_at) VALUES (" + id + ", " +
             alice_ + ", " + id + ", 1, '2024:01:01 00:00:" + std::to_string(i % 60) + "', 1704412800000);";
      sql += "INSERT INTO user_tag (id, user_id, name) VALUES (" + id + ", " + alice_ + ", 'tag" + id + "');";
      sql += "INSERT INTO user_photo_tag (user_photo_id, tag_id) VALUES (" + id + ", " + id + ");";
    }
    Sql(sql);
  }

  hubweb::Engine engine_;
  std::string alice_;
};

TEST_F(ExploreRoutes, EmptyLibraryAnswersEmptyPagesOnEveryRoute) {
  for (std::string target : {"/p/api/v1/explore/recent_timeline", "/p/api/v1/explore/geos", "/p/api/v1/explore/tags",
                             "/p/api/v1/explore/recommended_photos"}) {
    SCOPED_TRACE(target);
    // The whole envelope is compared, so an empty page must carry an empty array as its list, not
    // null, and must have both null keys present.
    EXPECT_EQ(Get(target), json::parse(R"({"code":0,"msg":"","data":{"count":null,"hasNext":null,"list":[]}})"));
  }
  // This route needs a period and so stands outside the loop. dump() writes the keys sorted, so
  // the text shows the content and not the order in which the server sent them.
  EXPECT_EQ(Get(std::string("/p/api/v1/explore/recent_photos?") + kPeriod)["data"].dump(),
            R"({"count":null,"hasNext":null,"list":[]})");
}

TEST_F(ExploreRoutes, RecentPhotosPageFromOffsetZeroAndAHundredByDefault) {
  // One photo more than the default page of 100, so the default limit shows as a cut and offset
  // 100 still finds one photo.
  Library(101);
  const std::string base = std::string("/p/api/v1/explore/recent_photos?") + kPeriod;
  // The highest id comes first, so the first id is 101 minus the offset: offset 2 gives 99 and
  // offset 100 gives 1. A limit that is zero, negative or unreadable counts as 100, and an offset
  // that is negative or unreadable as 0.
  struct Case {
    std::string query;
    size_t size;
    int64_t firstId;
  } cases[] = {
      {"", 100, 101},
      {"&limit=0", 100, 101},
      {"&limit=-7", 100, 101},
      {"&limit=abc", 100, 101},
      {"&limit=3", 3, 101},
      {"&limit=3&offset=-5", 3, 101},
      {"&limit=2&offset=2", 2, 99},
      {"&offset=100", 1, 1},
      {"&offset=x&limit=1", 1, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json list = List(base + c.query);
    // An ASSERT, because the next check indexes the first element and needs the list to have one.
    ASSERT_EQ(list.size(), c.size);
    EXPECT_EQ(list[0]["id"], c.firstId);
  }
  json first = List(base + "&limit=1")[0];
  EXPECT_EQ(first["additional"]["thumbnail"]["sUrl"], "/p/api/v1/stream/p/t/101/s/u101");
  EXPECT_EQ(first["additional"]["tags"], json::parse(R"([{"id":101,"tagName":"tag101"}])"));
}

TEST_F(ExploreRoutes, RecentPhotosRefuseMissingOrMalformedTimes) {
  // With a photo inside the period, a request that wrongly got past the time check would answer a
  // list and not look like a refusal.
  Library(1);
  const json refused = json::parse(R"({"code":400,"msg":"invalid start/end time","data":null})");
  // In turn: no times, no end time, a start date written with dashes, and an end without its time
  // of day. Each is refused with code 400 inside an HTTP 200 answer, as Get() checks the status.
  for (const char* query :
       {"", "start_time=2024:01:01%2000:00:00", "start_time=2024-01-01%2000:00:00&end_time=2024:01:31%2023:59:59",
        "start_time=2024:01:01%2000:00:00&end_time=2024:01:31"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Get(std::string("/p/api/v1/explore/recent_photos?") + query), refused);
  }
}

TEST_F(ExploreRoutes, PlacesAndTagsPageEightByDefaultAndAllForMinusOne) {
  // Each photo has its own city and tag, so ten photos make ten places and ten tags, two more than
  // the default page of eight.
  Library(10);
  // The country name comes from the system database: photos store the code CN, and this row gives
  // the text that the place is expected to show below.
  ASSERT_TRUE(hubdb::Client(*system_).ExecBatch(
      "INSERT INTO key_language (key, value, language, module) VALUES ('CN', '中国', 'zh-CN', 'iso3166')"));
  for (std::string route : {"/p/api/v1/explore/geos", "/p/api/v1/explore/tags"}) {
    // Only -1 asks for the full list, and it drops the offset too: offset=8 alone leaves 10 - 8 =
    // 2 entries, while offset=8 with limit=-1 gives 10. Another negative limit such as -2 falls
    // back to 8.
    struct Case {
      std::string query;
      size_t size;
    } cases[] = {
        {"", 8},
        {"?limit=0", 8},
        {"?limit=-2", 8},
        {"?limit=x", 8},
        {"?limit=-1", 10},
        {"?limit=4", 4},
        {"?offset=-5&limit=4", 4},
        {"?offset=8", 2},
        {"?offset=8&limit=-1", 10},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(route + c.query);
      EXPECT_EQ(List(route + c.query).size(), c.size);
    }
    // Equal sizes would not show where the page starts, so the lists themselves are compared to
    // prove that a negative offset reads as 0.
    EXPECT_EQ(List(route + "?offset=-5&limit=4"), List(route + "?limit=4"));
  }
  json place = List("/p/api/v1/explore/geos?limit=1")[0];
  // Pins the number of fields, so adding one to the answer has to be reflected here.
  EXPECT_EQ(place.size(), 4u);
  EXPECT_EQ(place["country"], "中国");
  EXPECT_EQ(place["itemCount"], 1);
  json tag = List("/p/api/v1/explore/tags?limit=1")[0];
  EXPECT_EQ(tag.size(), 3u);
  // Drops the three letters of "tag", so "tag7" gives "7". The poster URL can then be checked
  // whichever tag comes first.
  const std::string id = tag["name"].get<std::string>().substr(3);
  EXPECT_EQ(tag["posterUrl"], "/p/api/v1/stream/p/t/" + id + "/s/u" + id);
}

TEST_F(ExploreRoutes, RecommendationsTakeTenByDefault) {
  // Twelve photos are two more than the default of 10, and fewer than the limit of 20 in the last
  // case, which therefore answers 12. Unlike places and tags, a limit of -1 here means the
  // default.
  Library(12);
  struct Case {
    std::string query;
    size_t size;
  } cases[] = {{"", 10}, {"?limit=0", 10}, {"?limit=-1", 10}, {"?limit=3", 3}, {"?limit=20", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json list = List("/p/api/v1/explore/recommended_photos" + c.query);
    ASSERT_EQ(list.size(), c.size);
    // Library() tagged these photos, yet recommendations are expected to carry an empty tag array.
    EXPECT_EQ(list[0]["additional"]["tags"], json::array());
  }
}

TEST_F(ExploreRoutes, RecentTimelineAnswersItsDaysAsAPage) {
  // The photo is added at the current time in milliseconds, so it counts as recent on whatever day
  // the test runs. Library() would give a fixed day in 2024.
  Sql("INSERT INTO photo (id, file_path) VALUES (1, '/vol1/1000/a.jpg');"
      "INSERT INTO user_photo (user_id, photo_id, created_at) VALUES (" +
      alice_ + ", 1, " +
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(hubtime::SystemNow().time_since_epoch()).count()) +
      ")");
  json list = List("/p/api/v1/explore/recent_timeline");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["itemCount"], 1);
  EXPECT_EQ(list[0].size(), 4u);
}

TEST_F(ExploreRoutes, ADatabaseFailureAnswersTheEnvelope) {
  Library(2);
  // Only the tag table goes away. The tags route must answer code 1001 in the usual envelope,
  // while places, which do not need that table, still list the two cities.
  Sql("DROP TABLE user_tag");
  EXPECT_EQ(Get("/p/api/v1/explore/tags"),
            json::parse(R"({"code":1001,"msg":"System busy, please retry later.","data":null})"));
  EXPECT_EQ(List("/p/api/v1/explore/geos").size(), 2u);
}

}  // namespace
