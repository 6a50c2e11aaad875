// The geocoding client against the simulated geocoding service: the service's
// own signature check accepts its requests, its answers become places, and
// a slow or vanished service is a sending failure logged as such.
#include <gtest/gtest.h>

#include <memory>

#include "core/util/geo/client.h"
#include "hubconfig/config.h"
#include "hublog/file_logger.h"
#include "hubtime/period.h"
#include "support/geo_sim.h"
#include "support/scoped_env.h"

namespace {

using testproc::GeoSim;

class GeoServiceTest : public ::testing::Test {
 protected:
  void Start(const std::string& extra, const std::string& endpoint_suffix = "") {
    sim_ = std::make_unique<GeoSim>(GeoSim::Config(extra));
    ASSERT_NO_THROW(sim_->Start());
    hubconfig::SetForTest("infra.web.backend-salt", GeoSim::kSalt);
    hubconfig::SetForTest("app.platform.sign-key", GeoSim::kApiKey);
    hubconfig::SetForTest("app.geosvc-endpoint", sim_->Endpoint() + endpoint_suffix);
    geo::InitClientForTest("nas-7f3a");
  }
  void TearDown() override {
    geo::InitClientForTest("");
    hubconfig::ResetForTest();
  }
  std::unique_ptr<GeoSim> sim_;
};

TEST_F(GeoServiceTest, SignedRequestsAreAcceptedAndAnswered) {
  // A request the service's check does not accept is answered 401, which
  // no call below could take for a place.
  Start("reject_bad_sign: true\n", "/");
  auto shanghai = geo::ReGeo("31.23", "121.47", "zh-CN", true);
  ASSERT_TRUE(shanghai) << shanghai.error().Text();
  ASSERT_TRUE(shanghai->has_value());
  EXPECT_EQ((*shanghai)->CountryCode, "CN");
  EXPECT_EQ((*shanghai)->Path, (std::vector<std::string>{"China", "Shanghai"}));
  auto chosen = geo::ReGeoWithDesc("48.86", "2.34", "zh-CN", "poi 9", "Musée du Louvre");
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_EQ(chosen->Path, (std::vector<std::string>{"France", "Paris", "Musée du Louvre"}));
  auto places = geo::LocationSuggestion("new york", "40.7", "-74.0");
  ASSERT_TRUE(places) << places.error().Text();
  ASSERT_EQ(places->size(), 1u);
  EXPECT_EQ((*places)[0].Address, "New York, United States");

  auto seen = sim_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& req : seen) {
    EXPECT_EQ(req["sign"], "ok") << req["target"];
    EXPECT_EQ(testproc::LoggedHeader(req, "X-Nas-Id"), "nas-7f3a") << req["target"];
  }

  // The same calls signed with another key are refused by the service.
  hubconfig::SetForTest("app.platform.sign-key", "00000000-0000-4000-8000-000000000000");
  geo::InitClientForTest("nas-7f3a");
  EXPECT_FALSE(geo::ReGeo("31.23", "121.47", "zh-CN", false));
  EXPECT_FALSE(geo::LocationSuggestion("new york", "", ""));
  EXPECT_EQ(sim_->Requests().back()["sign"], "bad");
}

TEST_F(GeoServiceTest, SlowOrClosedServiceIsALoggedSendingFailure) {
  // The client's 6 s bound, shortened; the service waits far longer.
  testproc::ScopedEnv periods("VESK_PHOTOS_PERIODS", "geo-request-timeout=100ms", hubtime::ReloadForTest);
  Start(R"(faults:
  - {path: "/api/v1/regeo", action: delay, delay_ms: 30000}
  - {path: "/api/v1/suggestion", action: close}
)");
  hublog::ResetForTest();
  struct Case {
    const char* name;
    std::function<bool()> call;
  } cases[] = {
      {"slow reverse geocoding", [] { return geo::ReGeo("1", "2", "zh-CN", false).has_value(); }},
      {"slow chosen place", [] { return geo::ReGeoWithDesc("1", "2", "zh-CN", "p", "t").has_value(); }},
      {"closed suggestion", [] { return geo::LocationSuggestion("k", "1", "2").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    bool ok = c.call();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("Error sending request:"), std::string::npos) << log;
    EXPECT_NE(log.find("level=error"), std::string::npos) << log;
  }
  EXPECT_EQ(sim_->Requests().size(), 3u) << "each call reached the service once";
}

}  // namespace
