// The geocoding simulator: its place table from the zone table and country
// names, and the process answering raw, signed requests on its port.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "geosvc/places.h"
#include "support/child_process.h"
#include "support/geo_sim.h"
#include "support/http_conn.h"
#include "support/request_signer.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using sim::geo::PlaceTable;
using testproc::GeoSim;

// The sign of a coordinate covers its minutes and seconds too: -3352 is -(33 + 52/60), about
// -33.87, not -33 + 52/60. The zeros in the refused rows are placeholders that are not compared.
TEST(GeoSimPlaces, ZoneTableCoordinates) {
  struct Case {
    const char* text;
    bool ok;
    double lat, lon;
  } cases[] = {
      {"+4230+00131", true, 42.5, 1.0 + 31 / 60.0},
      {"-3352+15113", true, -(33 + 52 / 60.0), 151 + 13 / 60.0},
      {"+404251-0740023", true, 40 + 42 / 60.0 + 51 / 3600.0, -(74 + 0 / 60.0 + 23 / 3600.0)},
      {"-9000+00000", true, -90, 0},
      {"+4230", false, 0, 0},          // no longitude
      {"4230+00131", false, 0, 0},     // no sign
      {"+4260+00131", false, 0, 0},    // 60 minutes
      {"+423+00131", false, 0, 0},     // short latitude
      {"+9100+00000", false, 0, 0},    // beyond the pole
      {"+4230+18100", false, 0, 0},    // beyond the antimeridian
      {"+42a0+00131", false, 0, 0},
  };
  // The has_value check comes first and is fatal, so a wrongly accepted or refused text stops the
  // test before `p` is dereferenced. Correctly refused rows end at the `continue`.
  for (const auto& c : cases) {
    auto p = sim::geo::ParseZoneCoordinates(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!p) continue;
    EXPECT_NEAR(p->lat, c.lat, 1e-9) << c.text;
    EXPECT_NEAR(p->lon, c.lon, 1e-9) << c.text;
  }
}

// The limits themselves are valid, as -90 and 180 show, while 90.1 and -180.5 are refused.
TEST(GeoSimPlaces, RequestPositions) {
  EXPECT_TRUE(sim::geo::ParsePosition("31.2", "-121.5"));
  EXPECT_TRUE(sim::geo::ParsePosition("-90", "180"));
  // The first element names std::pair so that the type of the whole list can be deduced from it.
  // "1.5x" and "1,5" start with a valid number and must still fail as a whole. "nan" is one that
  // common number parsers accept, and it compares false with both limits, so a plain
  // below-or-above check would let it pass.
  for (auto [lat, lon] : {std::pair{"", "1"}, {"1", ""}, {"90.1", "0"}, {"0", "-180.5"}, {"1.5x", "2"}, {"nan", "2"},
                          {"1,5", "2"}}) {
    EXPECT_FALSE(sim::geo::ParsePosition(lat, lon)) << lat << " " << lon;
  }
}

class GeoSimTable : public ::testing::Test {
 protected:
  // Writes the given zone rows beside a fixed list of three country names, then loads both. A row
  // with any other code, such as XX, therefore has no name to find. The result holds either a
  // table or an error text, so check it before dereferencing.
  std::expected<PlaceTable, std::string> Load(const std::string& zones) {
    testproc::WriteFile(dir_ / "zone.tab", zones);
    testproc::WriteFile(dir_ / "countries.json",
                        R"({"3166-1": [{"alpha_2": "FJ", "name": "Fiji"}, {"alpha_2": "NZ", "name": "New Zealand"},
                                       {"alpha_2": "FR", "name": "France"}]})");
    return PlaceTable::Load(dir_ / "zone.tab", dir_ / "countries.json");
  }
  testproc::TempDir dir_{"geo-sim-table-"};
};

TEST_F(GeoSimTable, NearestPlaceAcrossTheAntimeridianAndNames) {
  // One row has a fourth column and the others do not, so both forms must load. The rows are not
  // in city order, which lets the sorting check below tell a sorted result from file order.
  auto table = Load(
      "# comment\n"
      "FJ\t-1808+17825\tPacific/Fiji\n"
      "NZ\t-3652+17446\tPacific/Auckland\tNew Zealand time\n"
      "XX\t-1400-17100\tPacific/Some_Isle\n"
      "FR\t+4852+00220\tEurope/Paris\n");
  ASSERT_TRUE(table) << table.error();
  // Five lines give four places because the comment line is skipped.
  ASSERT_EQ(table->Places().size(), 4u);
  // Longitude -179.5 is 1.9 degrees from Fiji over the antimeridian, 8.5
  // from the isle by the naive difference.
  const auto& fiji = table->Nearest({-18, -179.5});
  EXPECT_EQ(fiji.zone, "Pacific/Fiji");
  EXPECT_EQ(fiji.country, "Fiji");
  // The city is the part of the zone name after the slash, with underscores shown as spaces.
  const auto& isle = table->Nearest({-14, -171.5});
  EXPECT_EQ(isle.city, "Some Isle");
  EXPECT_EQ(isle.country, "XX") << "no name known: the code";
  EXPECT_EQ(table->Nearest({48.1, 2.0}).city, "Paris");

  // All three Pacific zones match whatever the case of the keyword. The position near Auckland
  // sorts them by distance and the limit of 2 then drops the farthest, Some Isle.
  auto pacific = table->Search("PACIFIC", sim::geo::Position{-37, 175}, 2);
  ASSERT_EQ(pacific.size(), 2u);
  EXPECT_EQ(pacific[0]->city, "Auckland");
  EXPECT_EQ(pacific[1]->city, "Fiji");
  // An empty keyword matches every place, and without a position the order is by city name:
  // Auckland, Fiji, Paris, Some Isle.
  auto by_city = table->Search("", std::nullopt, 10);
  ASSERT_EQ(by_city.size(), 4u);
  EXPECT_EQ(by_city[0]->city, "Auckland");
  EXPECT_EQ(by_city[3]->city, "Some Isle");
  // "zealand" is in neither the zone name nor the city of the Auckland row, only in its country
  // name and fourth column, so the search has to look beyond the zone name.
  EXPECT_TRUE(table->Search("zealand", std::nullopt, 10).size() == 1u);
}

// Line numbers in the errors count from 1. The second line of the first case has spaces where tabs
// belong, hence "zone.tab:2", and "-18" in the next case lacks its minutes. A table without a
// single place is an error of the whole file, so it carries no line number.
TEST_F(GeoSimTable, BadFilesAreErrorsNamingWhere) {
  struct Case {
    const char* zones;
    const char* error;
  } cases[] = {
      {"FJ\t-1808+17825\tPacific/Fiji\nNZ -3652+17446 Pacific/Auckland\n", "zone.tab:2: expected"},
      {"FJ\t-18+17825\tPacific/Fiji\n", "zone.tab:1: bad coordinates"},
      {"# only a comment\n", "zone.tab: no places"},
  };
  for (const auto& c : cases) {
    auto table = Load(c.zones);
    ASSERT_FALSE(table) << c.zones;
    // Looks for the expected text anywhere in the message, so the directory in front of the file
    // name and the wording after it are free to vary.
    EXPECT_NE(table.error().find(c.error), std::string::npos) << table.error();
  }
  // countries.json is still there from the last Load, which leaves the absent zone table as the
  // only cause of failure.
  EXPECT_FALSE(PlaceTable::Load(dir_ / "missing.tab", dir_ / "countries.json"));
  testproc::WriteFile(dir_ / "bad.json", R"({"3166-1": [{"alpha_2": "FJ"}]})");
  EXPECT_FALSE(PlaceTable::Load(dir_ / "zone.tab", dir_ / "bad.json"));
}

// The simulator process on the system's zone table and country names.
class GeoSimTest : public ::testing::Test {
 protected:
  // `extra` is YAML text handed to GeoSim::Config. Call this before Get or Envelope, which
  // dereference sim_ without a check.
  void Start(const std::string& extra = "") {
    sim_ = std::make_unique<GeoSim>(GeoSim::Config(extra));
    ASSERT_NO_THROW(sim_->Start());
    ASSERT_NE(sim_->Port(), 0);
  }
  // Each test that started a simulator also checks here that it is still running and that SIGTERM
  // ends it with exit code 0. Running is checked before the signal is sent, so a crash during the
  // test is not taken for a bad shutdown. A test that never called Start has nothing to stop.
  void TearDown() override {
    if (!sim_) return;
    auto& process = sim_->Process();
    ASSERT_TRUE(process.Running()) << process.Stderr();
    process.Signal(SIGTERM);
    auto status = process.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << process.Stderr();
  }
  // One GET on a fresh connection, signed with the base salt and key unless
  // `authx` is given ("" sends none).
  std::optional<testproc::HttpResponse> Get(const std::string& target, std::optional<std::string> authx = {}) {
    // The signature covers the target with its query, so it has to be made from the very string
    // that is sent.
    if (!authx) authx = testproc::RequestSigner{GeoSim::kSalt, GeoSim::kApiKey}.Authx("GET", target);
    testproc::HttpHeaders headers;
    if (!authx->empty()) headers.emplace_back("authx", *authx);
    auto conn = testproc::HttpConn::Tcp(sim_->Port());
    return conn.Request("GET", target, headers);
  }
  // Errors in the envelope still come with HTTP 200, so any other status fails the test here. No
  // answer gives null, and a body that is not JSON gives a discarded value instead of an
  // exception.
  json Envelope(const std::string& target) {
    auto r = Get(target);
    EXPECT_TRUE(r && r->status == 200) << target;
    if (!r) return nullptr;
    return json::parse(r->body, nullptr, false);
  }
  std::unique_ptr<GeoSim> sim_;
};

TEST_F(GeoSimTest, ReverseGeocodingOnBothPathsWithoutRedirect) {
  Start();
  // A braced list of pairs led by strings becomes a JSON object, but {"China", "Shanghai"} holds
  // plain strings and becomes an array: the path is country, then city.
  json want = {{"code", 0},
               {"msg", "success"},
               {"data", {{"countryCode", "CN"}, {"city", "Shanghai"}, {"path", {"China", "Shanghai"}}}}};
  EXPECT_EQ(Envelope("/api/v1/regeo?language=zh-CN&lat=31.2&lon=121.5"), want);
  // The doubled slash has to be answered directly, since Envelope accepts only status 200 and a
  // redirect to the single slash would fail it.
  EXPECT_EQ(Envelope("//api/v1/regeo?executeMode=leisure&language=zh-CN&lat=31.2&lon=121.5"), want);
  // A title is appended to the path as its last step, while poiId leaves no trace in the data.
  json paris = Envelope("//api/v1/regeo?language=zh-CN&lat=48.9&lon=2.3&poiId=7&title=Louvre");
  EXPECT_EQ(paris["data"], json({{"countryCode", "FR"}, {"city", "Paris"}, {"path", {"France", "Paris", "Louvre"}}}));
  EXPECT_EQ(Envelope("/api/v1/regeo?lat=-33.9&lon=151.2")["data"]["city"], "Sydney");
  // A missing, out-of-range or unreadable coordinate is an error inside a normal HTTP answer: code
  // 10001 with null data.
  for (const char* bad : {"/api/v1/regeo?lat=31.2", "/api/v1/regeo?lat=95&lon=0", "/api/v1/regeo?lat=x&lon=1"}) {
    json env = Envelope(bad);
    EXPECT_EQ(env["code"], 10001) << bad;
    EXPECT_TRUE(env["data"].is_null()) << bad;
  }
  // Only one extra slash, and only at the front, is accepted. These near misses must not be
  // normalised into a valid path.
  for (const char* other : {"/api/v1/regeo/", "/api/v1//regeo?lat=1&lon=2", "///api/v1/regeo?lat=1&lon=2"}) {
    auto r = Get(other);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << other;
  }
  auto logged = sim_->Requests();
  ASSERT_GE(logged.size(), 2u);
  // Entry 1 is the second request above. Its target is logged raw, with the double slash and the
  // parameters in the order sent.
  EXPECT_EQ(logged[1]["target"], "//api/v1/regeo?executeMode=leisure&language=zh-CN&lat=31.2&lon=121.5");
  EXPECT_EQ(logged[1]["method"], "GET");
  EXPECT_EQ(logged[1]["sign"], "ok");
}

TEST_F(GeoSimTest, SuggestionsByKeywordAndLocation) {
  Start();
  // %2C is the encoded comma between latitude and longitude. With a location alone the nearest
  // places are returned, ten at most.
  json near = Envelope("/api/v1/suggestion?location=48.85%2C2.35");
  ASSERT_EQ(near["code"], 0);
  ASSERT_EQ(near["data"].size(), 10u);
  // Coordinates are sent as text with four decimals: a zone table entry of +4852+00220 is 48 +
  // 52/60 and 2 + 20/60, so "48.8667" and "2.3333".
  EXPECT_EQ(near["data"][0], json({{"id", "Europe/Paris"},
                                   {"title", "Paris"},
                                   {"address", "Paris, France"},
                                   {"lat", "48.8667"},
                                   {"lon", "2.3333"}}));
  json kw = Envelope("/api/v1/suggestion?keyword=kolkata");
  ASSERT_EQ(kw["data"].size(), 1u);
  EXPECT_EQ(kw["data"][0]["address"], "Kolkata, India");
  // A keyword and a location: the matches nearest first.
  json america = Envelope("/api/v1/suggestion?keyword=america&location=40.7%2C-74.0");
  ASSERT_FALSE(america["data"].empty());
  EXPECT_EQ(america["data"][0]["id"], "America/New_York");
  // With neither keyword nor location the answer is an empty list, although PlaceTable::Search
  // itself returns all places for an empty keyword.
  EXPECT_EQ(Envelope("/api/v1/suggestion")["data"], json::array());
  EXPECT_EQ(Envelope("/api/v1/suggestion?keyword=no-such-place")["data"], json::array());
  EXPECT_EQ(Envelope("/api/v1/suggestion?location=48.85")["code"], 10001);
}

TEST_F(GeoSimTest, SignatureVerdictsAndRejection) {
  Start("reject_bad_sign: true\n");
  const std::string target = "/api/v1/regeo?lat=1&lon=2";
  testproc::RequestSigner other_key{GeoSim::kSalt, "00000000-0000-0000-0000-000000000000"};
  struct Case {
    std::optional<std::string> authx;
    const char* verdict;
    int status;
  } cases[] = {
      {std::nullopt, "ok", 200},
      {"", "missing", 401},
      {other_key.Authx("GET", target), "bad", 401},
      // Signed for another position.
      {testproc::RequestSigner{GeoSim::kSalt, GeoSim::kApiKey}.Authx("GET", "/api/v1/regeo?lat=1&lon=3"), "bad", 401},
  };
  for (const auto& c : cases) {
    auto r = Get(target, c.authx);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.verdict;
    // The verdict is logged for rejected requests as well, and back() is the entry of the request
    // just made.
    EXPECT_EQ(sim_->Requests().back()["sign"], c.verdict);
  }
}

TEST_F(GeoSimTest, FaultsPerPathAndReload) {
  // Faults match the path exactly as spelled, so the single-slash and double-slash forms carry
  // separate faults. Only the second is limited, to one use.
  Start(R"(faults:
  - {path: "/api/v1/regeo", action: status, status: 503, body: '{"code":0,"msg":"","data":null}'}
  - {path: "//api/v1/regeo", action: biz_error, code: 42, msg: "quota", times: 1}
  - {path: "/api/v1/suggestion", action: non_json, body: "<busy>"}
)");
  auto r = Get("/api/v1/regeo?lat=1&lon=2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"code":0,"msg":"","data":null})");
  EXPECT_EQ(Envelope("//api/v1/regeo?lat=1&lon=2"), json({{"code", 42}, {"msg", "quota"}, {"data", nullptr}}));
  EXPECT_EQ(Envelope("//api/v1/regeo?lat=1&lon=2")["code"], 0) << "the fault was for one use";
  auto s = Get("/api/v1/suggestion?keyword=x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "<busy>");

  // The new list replaces the old one: the single-slash path now gives null data where it gave 503
  // before.
  ASSERT_NO_THROW(sim_->Reload(GeoSim::Config(R"(faults:
  - {path: "/api/v1/regeo", action: null_data}
  - {path: "/api/v1/suggestion", action: close}
)")));
  EXPECT_EQ(Envelope("/api/v1/regeo?lat=1&lon=2"), json({{"code", 0}, {"msg", ""}, {"data", nullptr}}));
  EXPECT_FALSE(Get("/api/v1/suggestion?keyword=x")) << "the connection closes without an answer";
  // Four requests came before the reload and two after it, so the log outlives the reload and
  // includes the request whose connection was closed unanswered.
  EXPECT_EQ(sim_->Requests().size(), 6u) << "faulted requests are logged too";
}

// Each YAML text is given to its own GeoSim as the whole configuration, without GeoSim::Config.
// sim_ stays null, so TearDown has nothing to check.
TEST_F(GeoSimTest, BadConfigurationsExit2) {
  for (const char* yaml : {"port: 70000\n", "host: 0.0.0.0\n", "faults:\n  - {action: close}\n",
                           "faults:\n  - {path: /api/v1/regeo, srvName: x, action: close}\n", "colour: red\n",
                           "zone_tab: /nonexistent/zone.tab\n"}) {
    EXPECT_TRUE(GeoSim(yaml).RefusesConfig());
  }
}

}  // namespace
