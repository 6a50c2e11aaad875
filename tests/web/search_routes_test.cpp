// The search filter-list and suggestion routes through the real route table
// with signed requests: the list for both flags, the answer to a failed
// listing, and the suggestions with and without a keyword.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/search/search_filter.h"
#include "core/web/controller/controller.h"
#include "core/web/controller/search_controller.h"
#include "core/web/no_route.h"
#include "core/web/route.h"
#include "hubdb/common.h"
#include "web/web_fixture.h"

namespace search_routes_test {
namespace {

using nlohmann::json;
using testproc::BusSim;

// Sends signed requests for the filter list and the suggestions against a photo library that the
// tests fill by SQL. SetUp empties the filter cache, registers the real routes and two helper
// routes, serves the engine and then asks whoami for Alice's user id, which the inserted
// user_photo rows need. Get signs a request and parses its answer. Rows have to be inserted before
// the first list is built, because a built list is cached.
constexpr const char* kAlice = BusSim::kAliceToken;

class SearchRoutes : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // A list cached by an earlier test in the same process would hide the rows inserted by this
    // one.
    search::flushFilterCache(0);
    engine_.NoRoute(web::NoRouteApi);
    web::RegisterRoutes(engine_, web::PublicRoutes());
    engine_.GET("/test/whoami", web::ChainHandlers(web::Chain::TS), [](hubweb::Context& ctx) {
      ctx.String(200, std::to_string(controller::GetUserId(ctx)));
    });
    // Hands an error straight to the answering function, with no chain in front, so a failed
    // listing can be checked without breaking the database.
    engine_.GET("/test/filterlist-failed", [](hubweb::Context& ctx) {
      controller::AnswerSearchFilterList(ctx, std::unexpected(hubmodel::Error("database is locked")));
    });
    Serve(engine_);
    auto r = Signed("GET", "/test/whoami", kAlice);
    // Stops before stoll, which throws on a body that is not a number.
    ASSERT_EQ(r.status, 200);
    alice_ = std::stoll(r.body);
  }

  json Get(const std::string& target) {
    auto r = Signed("GET", target, kAlice);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // A fatal failure here leaves only this helper, not the test that called it.
  void Sql(const std::string& sql) { ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(sql)) << sql; }

  hubweb::Engine engine_;
  int64_t alice_ = 0;
};

TEST_F(SearchRoutes, FilterListAnswersTheTableTheFlagChooses) {
  Sql("INSERT INTO photo (id, file_path, file_dir, file_name, file_type, category, fumber) VALUES "
      "(1, '/vol1/1000/a/x.jpg', '/vol1/1000/a', 'x.jpg', 'jpg', 'photo', '2.8')");
  Sql("INSERT INTO user_photo (photo_id, user_id, year, month, is_collect) VALUES (1, " + std::to_string(alice_) +
      ", 2024, 5, 1)");
  json shortList = Get("/p/api/v1/search/filterlist");
  EXPECT_EQ(shortList["code"], 0);
  EXPECT_EQ(shortList["msg"], "");
  // dump() writes object keys in sorted order, so the text checks the content and the order of the
  // list, not the server's key order. photo_location has no filterValues key at all, since the
  // photo has no place.
  EXPECT_EQ(shortList["data"].dump(),
            R"({"list":[{"filterName":"is_collect","filterValues":["1"]},)"
            R"({"filterName":"file_type","filterValues":["photo"]},)"
            R"({"filterName":"photo_date","filterValues":["2024"],)"
            R"("subFilter":[{"filterName":"2024","filterValues":["5"]}]},)"
            R"({"filterName":"photo_location"},{"filterName":"not_album","filterValues":["1"]},)"
            R"({"filterName":"not_tag","filterValues":["1"]},{"filterName":"not_geo","filterValues":["1"]}]})");

  json full = Get("/p/api/v1/search/filterlist?show_shooting_information=1");
  EXPECT_EQ(full["code"], 0);
  std::vector<std::string> names;
  for (const auto& f : full["data"]["list"]) names.push_back(f["filterName"]);
  // The flag adds six filters, make_model to file_dir, between photo_location and not_album.
  EXPECT_EQ(names, (std::vector<std::string>{"is_collect", "file_type", "photo_date", "photo_location",
                                             "make_model", "exposure_time", "ISO_speed_ratings", "focal_length",
                                             "fumber", "file_dir", "not_album", "not_tag", "not_geo"}));
  // Index 8 is fumber in the order just checked, and its value is the one inserted above.
  EXPECT_EQ(full["data"]["list"][8].dump(), R"({"filterName":"fumber","filterValues":["2.8"]})");
}

// The error text "database is locked" must not appear in the answer, which carries a fixed
// message.
TEST_F(SearchRoutes, FailedListingAnswers500AndNothingElse) {
  auto r = Do("GET", "/test/filterlist-failed");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"code", 500}, {"msg", "获取搜索过滤器失败"}, {"data", nullptr}}));
}

TEST_F(SearchRoutes, SuggestionsNeedAKeywordAndReadTheFlagsList) {
  const json refused = json::parse(R"({"code":400,"msg":"参数不能为空","data":null})");
  // A missing and an empty keyword are refused alike, and the flag makes no difference.
  for (const char* target : {"/p/api/v1/search/suggest/filter", "/p/api/v1/search/suggest/filter?keyword=",
                             "/p/api/v1/search/suggest/filter?keyword=&show_shooting_information=1"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(target), refused);
  }
  // Nothing ran for the refused requests, so no list of the empty library
  // was cached: the photo added now is offered.
  Sql("INSERT INTO photo (id, file_path, file_dir, file_name, file_type, category, make, model) VALUES "
      "(1, '/vol1/1000/a/x.jpg', '/vol1/1000/a', 'x.jpg', 'jpg', 'photo', 'Canon', 'R5')");
  Sql("INSERT INTO user_photo (photo_id, user_id, year, month, is_collect) VALUES (1, " + std::to_string(alice_) +
      ", 2024, 5, 1)");
  // The keyword equals a value of the photo_date filter, so that one value is offered.
  EXPECT_EQ(Get("/p/api/v1/search/suggest/filter?keyword=2024"),
            json::parse(R"({"code":0,"msg":"","data":{"keywords":[)"
                        R"({"filterName":"photo_date","filterValue":"2024","filterBindingValue":"",)"
                        R"("subFilters":null}]}})"));
  // The keyword is the percent-encoded UTF-8 of 收藏. It finds the is_collect filter although the
  // stored value is "1", so matching is not limited to raw values.
  EXPECT_EQ(Get("/p/api/v1/search/suggest/filter?keyword=%E6%94%B6%E8%97%8F")["data"],
            json::parse(R"({"keywords":[{"filterName":"is_collect","filterValue":"1","filterBindingValue":"",)"
                        R"("subFilters":null}]})"));
  // make_model is missing from the short list, so nothing matches, and keywords is null rather
  // than an empty array.
  EXPECT_EQ(Get("/p/api/v1/search/suggest/filter?keyword=canon")["data"], json::parse(R"({"keywords":null})"));
  // With the flag the longer list is read. CANON finds Canon, so case is ignored, and the answer
  // keeps the stored spelling.
  EXPECT_EQ(Get("/p/api/v1/search/suggest/filter?keyword=CANON&show_shooting_information=1")["data"]["keywords"],
            json::parse(R"([{"filterName":"make_model","filterValue":"Canon","filterBindingValue":"",)"
                        R"("subFilters":null}])"));
}

}  // namespace
}  // namespace search_routes_test
