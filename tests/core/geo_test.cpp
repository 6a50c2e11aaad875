// The geocoding client against a recording server: the exact targets it
// asks for, which replies are results, no result or errors, and its headers.
#include "core/util/geo/client.h"

#include <gtest/gtest.h>

#include "hubconfig/config.h"
#include "hubutils/digest/md5.h"
#include "hubweb/sign.h"
#include "support/recording_server.h"

namespace {

// The signature check in TargetsAndSignedHeaders recomputes each sign from this salt and the key
// below, so both must be the same values that SetUp puts in the config.
constexpr const char* kSalt = "Backend0Salt1Of2Thirty3Letters";
constexpr const char* kKey = "6f1c2e8a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// Gives each test a started server and a client pointed at it. Setup order matters: the port is
// read once the server has started, and the client is initialised after its settings are in place.
class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StartTcp();
    hubconfig::SetForTest("infra.web.backend-salt", kSalt);
    hubconfig::SetForTest("app.platform.sign-key", kKey);
    hubconfig::SetForTest("app.geosvc-endpoint", "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    geo::InitClientForTest("machine-42");
  }
  // Settings and client outlive the fixture object, so both are put back here to keep one test's
  // key or machine id from reaching the next.
  void TearDown() override {
    geo::InitClientForTest("");
    hubconfig::ResetForTest();
  }
  // Replaces the reply for every later request, whatever its path, until the next call. The lambda
  // copies status and body because it runs after this method has returned.
  void Answer(int status, std::string body) {
    server.SetHandler([status, body](hubweb::Context& c) { c.Data(status, "application/json", body); });
  }
  // googletest builds a new fixture for each test, so the recorded requests start empty and the
  // counts below cover one test only.
  testproc::RecordingServer server;
};

TEST_F(GeoTest, TargetsAndSignedHeaders) {
  Answer(200, R"({"code":0,"msg":"","data":{"countryCode":"CN","city":"Shanghai","path":["CN","Shanghai"]}})");
  auto r = geo::ReGeo("31.2", "121.5", "zh-CN", true);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->CountryCode, "CN");
  EXPECT_EQ((*r)->City, "Shanghai");
  EXPECT_EQ((*r)->Path, (std::vector<std::string>{"CN", "Shanghai"}));
  ASSERT_TRUE(geo::ReGeoWithDesc("31.2", "121.5", "zh-CN", "p 1", "Bund"));
  // Suggestions take a list as data where reverse geocoding takes an object, so the reply must
  // change before the next call.
  Answer(200, R"({"code":0,"msg":"","data":[{"id":"1","title":"T","address":"A","lat":"1","lon":"2"}]})");
  auto s = geo::LocationSuggestion("west lake", "30.2", "120.1");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].Title, "T");
  // An empty keyword is left out of the query, and an empty longitude drops the whole location,
  // not just half of it.
  ASSERT_TRUE(geo::LocationSuggestion("", "30.2", "120.1"));
  ASSERT_TRUE(geo::LocationSuggestion("k", "30.2", ""));

  auto seen = server.Requests();
  // Stops the test here on a wrong count, since the indexes up to 4 below would otherwise run past
  // the end.
  ASSERT_EQ(seen.size(), 5u);
  // The endpoint's trailing "/" stays for reverse geocoding, not for suggestions.
  EXPECT_EQ(seen[0].target, "//api/v1/regeo?executeMode=leisure&language=zh-CN&lat=31.2&lon=121.5");
  // Without the leisure flag there is no executeMode. The space in "p 1" is sent as "+", and the
  // parameters stand in alphabetical order.
  EXPECT_EQ(seen[1].target, "//api/v1/regeo?language=zh-CN&lat=31.2&lon=121.5&poiId=p+1&title=Bund");
  EXPECT_EQ(seen[2].target, "/api/v1/suggestion?keyword=west+lake&location=30.2%2C120.1");
  EXPECT_EQ(seen[3].target, "/api/v1/suggestion?location=30.2%2C120.1");
  EXPECT_EQ(seen[4].target, "/api/v1/suggestion?keyword=k");
  for (const auto& req : seen) {
    EXPECT_EQ(req.Header("x-nas-id"), "machine-42");
    // Nonce and timestamp differ by request, so they are taken from the header itself; the rest of
    // the sign is recomputed from the target that arrived.
    auto a = hubweb::ParseAuthx(req.Header("authx"));
    const std::string target = req.target;
    size_t q = target.find('?');
    // The signed path is the unescaped part before "?", so for reverse geocoding it keeps the
    // double slash at the front.
    std::string path = *hubweb::PathUnescape(target.substr(0, q));
    std::string params = hubweb::GetParamText(hubweb::ParseQuery(target.substr(q + 1)), hubweb::SignKey::Keep);
    EXPECT_EQ(a.Sign, hubweb::ComputeSign(kSalt, path, a.Nonce, a.Timestamp, hubutils::digest::Md5Hex(params), kKey))
        << target;
  }
}

// Success has two levels: the outer value says the reply was understood, the inner one whether it
// held a place. Null or absent data with code 0 is a success without a place, and a 500 with a
// good body still counts as a result.
TEST_F(GeoTest, RepliesAndWhatTheyGive) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    bool has_result;
    const char* error;  // exact text, or null to only require a failure
  } cases[] = {
      {200, R"({"code":0,"msg":"","data":null})", true, false, nullptr},
      {200, R"({"code":0,"msg":""})", true, false, nullptr},
      {500, R"({"code":0,"msg":"","data":{"countryCode":"FR","city":"Paris"}})", true, true, nullptr},
      {200, R"({"code":31,"msg":"quota","data":null})", false, false, "business err quota"},
      {200, "<html>busy</html>", false, false, nullptr},
      {200, R"({"code":"x"})", false, false, nullptr},
      {200, R"({"code":0,"data":{"path":"not a list"}})", false, false, nullptr},
      {200, R"([1,2])", false, false, nullptr},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    auto r = geo::ReGeo("48.85", "2.35", "zh-CN", false);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->has_value(), c.has_result) << c.body;
    } else if (c.error) {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  Answer(200, R"({"code":9,"msg":"no such place","data":null})");
  auto s = geo::LocationSuggestion("k", "", "");
  ASSERT_FALSE(s);
  // Here the service's message comes back bare, while reverse geocoding puts "business err" before
  // it.
  EXPECT_EQ(s.error().Text(), "no such place");
  Answer(200, "not json");
  EXPECT_FALSE(geo::LocationSuggestion("k", "", ""));
  Answer(200, R"({"code":0,"msg":"","data":{"id":"1"}})");
  EXPECT_FALSE(geo::LocationSuggestion("k", "", ""));
}

// The usual plain answer is read straight into the record; its near misses
// go the general way. Both give the same.
TEST_F(GeoTest, ReverseAnswersReadEitherWayGiveTheSame) {
  struct Case {
    const char* body;
    const char* country;
    const char* city;
    std::vector<std::string> path;
  } cases[] = {
      {R"({"code":0,"msg":"success","data":{"countryCode":"CN","city":"Shanghai","path":["China","Shanghai"]}})",
       "CN", "Shanghai", {"China", "Shanghai"}},
      {R"( { "data" : { "path" : null , "city" : null , "countryCode" : "FR" } , "msg" : null } )", "FR", "", {}},
      {R"({"code":0,"data":{"path":[]}})", "", "", {}},
      // The general way:
      {R"({"code":0.0,"data":{"city":"X"}})", "", "X", {}},
      {R"({"code":0,"data":{"city":"Caf\u00e9","path":["a"]}})", "", "Caf\xc3\xa9", {"a"}},
      {R"({"code":0,"data":{"city":"A","area":"B"}})", "", "A", {}},
      {R"({"code":0,"data":{"city":"A"},"data":{"city":"B"}})", "", "B", {}},
  };
  // Null or absent fields come out empty, an absent code passes as success, and of two data
  // members the later wins, giving city "B".
  for (const auto& c : cases) {
    Answer(200, c.body);
    auto r = geo::ReGeo("48.85", "2.35", "zh-CN", false);
    ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
    ASSERT_TRUE(r->has_value()) << c.body;
    EXPECT_EQ((*r)->CountryCode, c.country) << c.body;
    EXPECT_EQ((*r)->City, c.city) << c.body;
    EXPECT_EQ((*r)->Path, c.path) << c.body;
  }
  // Each of these must fail although part of it is readable: a null inside the path, a numeric
  // msg, text after the closing brace, and a nonzero code that comes with data.
  for (const char* bad : {R"({"code":0,"data":{"path":["a",null]}})", R"({"code":0,"msg":7,"data":{"city":"A"}})",
                          R"({"code":0,"data":{"city":"A"}} x)", R"({"code":31,"msg":"quota","data":{"city":"A"}})"}) {
    Answer(200, bad);
    EXPECT_FALSE(geo::ReGeo("48.85", "2.35", "zh-CN", false)) << bad;
  }
}

TEST_F(GeoTest, WithoutMachineIdNothingIsSent) {
  geo::InitClientForTest("");
  EXPECT_FALSE(geo::ReGeo("1", "2", "zh-CN", false));
  EXPECT_FALSE(geo::ReGeoWithDesc("1", "2", "zh-CN", "p", "t"));
  EXPECT_FALSE(geo::LocationSuggestion("k", "1", "2"));
  // Shows that the calls failed before sending, not because of a reply.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(GeoTest, UnsetSignKeyFailsAtOnceNamingIt) {
  hubconfig::SetForTest("app.platform.sign-key", "");
  // Initialised again after the key is emptied, with a machine id present, so the key is the only
  // thing lacking.
  geo::InitClientForTest("machine-42");
  auto r = geo::ReGeo("1", "2", "zh-CN", false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("app.platform.sign-key is not set"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
