// The date route through the real route table with signed requests: after
// the edit it sends one updated message per requested id, in order, and no
// other; a photo that already has the date sends nothing of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/web/controller/controller.h"
#include "core/web/no_route.h"
#include "core/web/route.h"
#include "hubdb/common.h"
#include "support/change_stream_recorder.h"
#include "web/web_fixture.h"

namespace preview_routes_test {
namespace {

namespace fs = std::filesystem;
using events::PhotoChangeEventType;
using events::PhotoChangeMsg;
using nlohmann::json;

// Posts date edits as alice and compares the change messages they cause. SetUp serves the public
// route table and asks an extra route for alice's user id, which the planted rows and the expected
// messages both need. Dated writes its rows straight to the database, Post sends the signed edit,
// and rec_ collects the messages. As rec_ keeps everything from one test, a case compares only
// what arrived after it began.
constexpr const char* kAlice = testproc::BusSim::kAliceToken;
constexpr const char* kDate = "2023:07:14 18:30:05";
constexpr const char* kDir = "/vol1/1000/preview-routes";

class PreviewRoutes : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // A fixed folder, not one from Path(), so TearDown removes it itself.
    fs::create_directories(kDir);
    engine_.NoRoute(web::NoRouteApi);
    web::RegisterRoutes(engine_, web::PublicRoutes());
    // Runs behind a real login chain, so the id it reports is the one the checks give to alice's
    // token.
    engine_.GET("/test/whoami", web::ChainHandlers(web::Chain::TS),
                [](hubweb::Context& ctx) { ctx.String(200, std::to_string(controller::GetUserId(ctx))); });
    Serve(engine_);
    auto r = Signed("GET", "/test/whoami", kAlice);
    ASSERT_EQ(r.status, 200);
    alice_ = std::stoll(r.body);
  }
  void TearDown() override {
    // With an error code remove_all reports failure without throwing, so the base TearDown still
    // runs.
    std::error_code ec;
    fs::remove_all(kDir, ec);
    WebTest::TearDown();
  }
  // A user photo of alice whose photo (a file on the volume) already has
  // the date; its id.
  int64_t Dated(int n) {
    const std::string path = std::string(kDir) + "/" + std::to_string(n) + ".jpg";
    std::ofstream(path) << "bytes";
    // Dated(1) makes user photo 1 for photo 101. The two ids differ, so a message that carried the
    // photo's id would not match.
    const std::string photo = std::to_string(100 + n);
    const std::string id = std::to_string(n);
    EXPECT_TRUE(hubdb::Client(*photo_).ExecBatch(
        "INSERT INTO photo (id, file_path, file_dir, file_name, file_type, category, date_time, file_hash) VALUES (" +
        photo + ", '" + path + "', '" + kDir + "', '" + id + ".jpg', 'jpeg', 'photo', '" + kDate + "', 'h" + id +
        "');"
        "INSERT INTO user_photo (id, user_id, photo_id, date_time) VALUES (" + id + ", " + std::to_string(alice_) +
        ", " + photo + ", '" + kDate + "');"));
    return n;
  }
  // Refused edits also come back as HTTP 200; the outcome is in the envelope's code.
  json Post(const std::string& body) {
    auto r = Signed("POST", "/p/api/v1/preview/update/dateTime", kAlice, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  PhotoChangeMsg Updated(int64_t id) const { return {PhotoChangeEventType::kUserPhotoUpdated, alice_, 0, id, 0}; }

  hubweb::Engine engine_;
  int64_t alice_ = 0;
  streamtest::RecordingStream rec_;
};

TEST_F(PreviewRoutes, EveryRequestedIdGetsOneUpdatedMessageInOrder) {
  const int64_t a = Dated(1);
  const int64_t b = Dated(2);
  struct Case {
    std::vector<int64_t> ids;
    std::vector<PhotoChangeMsg> messages;
  };
  // Listing b before a shows that messages follow the request, not the ids. 9999 has no row but
  // still gets its message, because the other ids exist.
  const Case cases[] = {
      {{a}, {Updated(a)}},
      {{b, 9999, a}, {Updated(b), Updated(9999), Updated(a)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.ids).dump());
    // Both cases share one recorder, so the count taken here marks where this case's messages
    // begin.
    const size_t before = rec_.Settled().size();
    json r = Post(json{{"ids", c.ids}, {"date_time", kDate}}.dump());
    EXPECT_EQ(r.value("code", -1), 0) << r;
    EXPECT_TRUE(r["data"].is_null());
    std::vector<PhotoChangeMsg> all = rec_.Settled();
    EXPECT_EQ(std::vector<PhotoChangeMsg>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.messages);
  }
}

TEST_F(PreviewRoutes, AFailedEditSendsNoMessage) {
  const int64_t a = Dated(1);
  json r = Post(json{{"ids", {a}}, {"date_time", "2023-07-14 18:30:05"}}.dump());
  EXPECT_EQ(r.value("code", -1), 400);
  EXPECT_EQ(r.value("msg", ""), "invalid datetime");
  // When none of the ids exists the edit fails with 404, unlike the mixed list above.
  r = Post(json{{"ids", {9998, 9999}}, {"date_time", kDate}}.dump());
  EXPECT_EQ(r.value("code", -1), 404);
  // Checked once at the end, so it covers both failed edits.
  EXPECT_TRUE(rec_.Settled().empty());
}

}  // namespace
}  // namespace preview_routes_test
