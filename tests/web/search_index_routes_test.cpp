// The index routes through the real route table: the debug route's checks
// and the change message it sends, and the status route without a rebuild.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/web/controller/controller.h"
#include "core/web/no_route.h"
#include "core/web/route.h"
#include "support/change_stream_recorder.h"
#include "web/web_fixture.h"

namespace {

using nlohmann::json;
using testproc::BusSim;

// Sends index requests through the real table and checks both the JSON answer and the change
// messages caught by the recording stream. SetUp uses level "debug" so that the debug-only route
// exists, and adds a whoami route whose answer, kept in alice_, is the user id expected in the
// sent message. Requests carry the token without a signature.
class SearchIndexRoutes : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    hubconfig::SetForTest("infra.logger.level", "debug");
    engine_.NoRoute(web::NoRouteApi);
    web::RegisterRoutes(engine_, web::PublicRoutes());
    engine_.GET("/test/whoami", web::ChainHandlers(web::Chain::T), [](hubweb::Context& ctx) {
      ctx.String(200, std::to_string(controller::GetUserId(ctx)));
    });
    Serve(engine_);
    // Needs the running server, so it comes after Serve.
    alice_ = std::stoll(Get("/test/whoami").body);
  }
  webtest::Response Get(const std::string& target) {
    return Do("GET", target, {{"accessToken", BusSim::kAliceToken}});
  }
  json Answer(const std::string& target) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Declared before the engine, so it is built first and destroyed last.
  streamtest::RecordingStream rec_;
  hubweb::Engine engine_;
  int64_t alice_ = 0;
};

TEST_F(SearchIndexRoutes, DebugRejectsAnIdThatIsNoDecimalNumber) {
  const json bad = {{"code", 400}, {"msg", "参数异常"}, {"data", nullptr}};
  // The last id has 20 digits and exceeds 64 bits; its update=1 would send a message if the id
  // were accepted.
  for (const char* query : {"", "?user_photo_id=", "?user_photo_id=12a", "?user_photo_id=0x10",
                            "?user_photo_id=1.5", "?user_photo_id=99999999999999999999&update=1"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Answer(std::string("/p/api/v1/search/debug") + query), bad);
  }
  EXPECT_TRUE(rec_.Settled(events::kSearchIndexConsumer).empty()) << "nothing is sent for a bad id";
}

TEST_F(SearchIndexRoutes, DebugWithUpdateOneSendsAnUpdateOfThatUserPhoto) {
  // Only exactly "1" sends; these values answer code 0 and send nothing.
  for (const char* update : {"", "0", "true", "11"}) {
    SCOPED_TRACE(update);
    EXPECT_EQ(Answer(std::string("/p/api/v1/search/debug?user_photo_id=42&update=") + update)["code"], 0);
  }
  // Checked before the update=1 request, whose message would otherwise be found here.
  EXPECT_TRUE(rec_.Settled(events::kSearchIndexConsumer).empty());

  json answer = Answer("/p/api/v1/search/debug?user_photo_id=42&update=1");
  EXPECT_EQ(answer, (json{{"code", 0}, {"msg", ""}, {"data", nullptr}})) << "no such document";
  auto sent = rec_.WaitFor(1, events::kSearchIndexConsumer);
  ASSERT_EQ(sent.size(), 1u);
  // The user comes from the token, and 42 from the query.
  EXPECT_EQ(sent[0], (events::PhotoChangeMsg{events::PhotoChangeEventType::kUserPhotoUpdated, alice_, 0, 42,
                                             events::kSourcePlain}));
}

TEST_F(SearchIndexRoutes, StatusWithoutARebuildAnswersUpToDate) {
  EXPECT_EQ(Answer("/p/api/v1/search/index/status"), (json{{"code", 0}, {"msg", ""}, {"data", "更新索引成功"}}));
  EXPECT_EQ(Do("GET", "/p/api/v1/search/index/status").status, 401) << "the access token is checked";
}

}  // namespace
