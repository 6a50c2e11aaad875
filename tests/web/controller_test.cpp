/*
 * Exercises the helpers that handlers use to answer in the common envelope of code, msg and data,
 * and to bind request parameters. Each test registers small handlers, starts the server and
 * compares the parsed JSON. A second handler that counts in after_ shows whether a helper lets the
 * chain continue: Fail does, while a failed BindStrict and FailWithErr stop it. The last test
 * covers the JSON form of the token query reply.
 */
#include "core/web/controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "hubmodel/bizerror/bizerror.h"
#include "hubmodel/error.h"
#include "hubweb/binding.h"
#include "kit/hubweb_test_client.h"

namespace {

using hubweb::Context;
namespace bizerror = hubmodel::bizerror;

class ControllerTest : public hubweb_test::ServerTest {
 protected:
  // Expects HTTP 200 even for failures, because these helpers report errors through the envelope's
  // code. Strict binding answers with status 400 and therefore does not go through here.
  nlohmann::json Envelope(std::string_view target) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
    return nlohmann::json::parse(r.body);
  }
  // Counts runs of the handler placed second in a chain. It is atomic because handlers increment
  // it while the server is running and the test body reads it.
  std::atomic<int> after_{0};
};

TEST_F(ControllerTest, SuccessAndFail) {
  engine->GET("/ok", [](Context& ctx) { controller::Success(ctx, nlohmann::json{{"list", {1, 2}}}); });
  engine->GET("/ok-null", [](Context& ctx) { controller::Success(ctx); });
  engine->GET(
      "/fail", [](Context& ctx) { controller::Fail(ctx, 4001, "illegalParameters:field \"x\" is required"); },
      [this](Context&) { ++after_; });
  Start();

  EXPECT_EQ(Envelope("/ok"), (nlohmann::json{{"code", 0}, {"msg", ""}, {"data", {{"list", {1, 2}}}}}));
  EXPECT_EQ(Envelope("/ok-null"), (nlohmann::json{{"code", 0}, {"msg", ""}, {"data", nullptr}}));
  EXPECT_EQ(Envelope("/fail"),
            (nlohmann::json{{"code", 4001}, {"msg", "illegalParameters:field \"x\" is required"}, {"data", nullptr}}));
  // Fail lets the chain go on.
  EXPECT_EQ(after_.load(), 1);
}

TEST_F(ControllerTest, UnboundParametersAnswer4001) {
  // The binder fills these locals by reference, so they have to be declared before it. Min(0)
  // turns away -1, and Required turns away a body without a name.
  engine->POST("/bind", [](Context& ctx) {
    int64_t limit = 0;
    std::string name;
    hubweb::Binder b(ctx);
    b.Field("limit", limit).Min(0);
    b.Field("name", name).Required();
    // Bound has already written the 4001 answer when it returns false, so the handler must return
    // without writing another.
    if (!controller::Bound(ctx, b.BindJSON())) return;
    controller::Success(ctx, nlohmann::json{{"limit", limit}, {"name", name}});
  });
  Start();
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"limit": 5, "name": "a"})", true},
      {R"({"limit": "five", "name": "a"})", false},
      {R"({"limit": -1, "name": "a"})", false},
      {R"({"limit": 5})", false},
      {R"({"limit": 5, "name": )", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/bind", {{"Content-Type", "application/json"}}, c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    auto j = nlohmann::json::parse(r.body);
    if (c.ok) {
      EXPECT_EQ(j["code"], 0) << c.body;
      EXPECT_EQ(j["data"], (nlohmann::json{{"limit", 5}, {"name", "a"}}));
    } else {
      EXPECT_EQ(j["code"], 4001) << c.body;
      std::string msg = j["msg"];
      // The prefix "illegalParameters:" is 18 characters long, so a larger size means that a
      // reason follows it.
      EXPECT_TRUE(msg.starts_with("illegalParameters:") && msg.size() > 18) << c.body << " -> " << msg;
      EXPECT_TRUE(j["data"].is_null());
    }
  }
}

// Strict routes answer HTTP 400 for a body that does not bind, by the
// request's content type (form bodies bind too) or as JSON only, and stop
// the chain.
TEST_F(ControllerTest, StrictBindingAnswers400AndStopsTheChain) {
  for (auto [path, from] : {std::pair{"/strict", controller::BindFrom::kRequest},
                            std::pair{"/strict-json", controller::BindFrom::kJSON}}) {
    // The source is captured by value, because the loop variable is gone by the time a request
    // runs the handler.
    engine->POST(
        path,
        [from](Context& ctx) {
          int64_t id = 0;
          hubweb::Binder b(ctx);
          b.Field("folder_id", id);
          if (!controller::BindStrict(ctx, b, from)) return;
          controller::Success(ctx, nlohmann::json{{"folder_id", id}});
        },
        [this](Context&) { ++after_; });
  }
  Start();
  // On /strict-json the content type is ignored: folder_id=13 is not JSON and gets 400, while a
  // JSON object labelled as a form still binds 14.
  const std::string json = "application/json";
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string path, type, body;
    int status;
    int64_t id;  // the bound value when the status is 200
  } cases[] = {
      {"/strict", json, R"({"folder_id": 12})", 200, 12},
      {"/strict", form, "folder_id=13", 200, 13},
      {"/strict", json, R"({"folder_id": )", 400, 0},
      {"/strict", json, R"({"folder_id": "x"})", 400, 0},
      {"/strict", json, R"({"folder_id": 99999999999999999999999})", 400, 0},
      {"/strict", form, "folder_id=x", 400, 0},
      {"/strict-json", form, "folder_id=13", 400, 0},
      {"/strict-json", form, R"({"folder_id": 14})", 200, 14},
  };
  int stopped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type + " " + c.body);
    auto r = Do("POST", c.path, {{"Content-Type", c.type}}, c.body);
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
    auto j = nlohmann::json::parse(r.body);
    if (c.status == 200) {
      EXPECT_EQ(j, (nlohmann::json{{"code", 0}, {"msg", ""}, {"data", {{"folder_id", c.id}}}}));
      continue;
    }
    ++stopped;
    EXPECT_EQ(j["code"], 4001);
    std::string msg = j["msg"];
    EXPECT_TRUE(msg.starts_with("illegalParameters:") && msg.size() > 18) << msg;
    EXPECT_TRUE(j["data"].is_null());
  }
  // Only the requests that bound went on down the chain.
  EXPECT_EQ(after_.load(), static_cast<int>(std::size(cases)) - stopped);
}

// Only a business error passed directly keeps its code and message. Once wrapped,
// ErrShareLinkExpire is treated like any ordinary error: the client sees 1001 and the busy text
// instead of 4038, and the real text goes to the log.
TEST_F(ControllerTest, FailWithErrStopsTheChainAndHidesOrdinaryErrors) {
  struct Case {
    std::string name;
    hubmodel::Error err;
    int code;
    std::string msg;
    bool logged;
  };
  const std::string busy = "System busy, please retry later.";
  const std::vector<Case> cases = {
      {"biz", bizerror::ErrShareLinkExpire, 4038, "Share Link Expire", false},
      {"biz-made", bizerror::BadRequest("bad id %d", 7), 400, "bad id 7", false},
      {"wrapped", hubmodel::Error::Wrap(bizerror::ErrShareLinkExpire, "owner"), 1001, busy, true},
      {"plain", hubmodel::Error("database is locked"), 1001, busy, true},
  };
  for (const auto& c : cases) {
    engine->GET(
        "/" + c.name, [err = c.err](Context& ctx) { controller::FailWithErr(ctx, err); },
        [this](Context&) { ++after_; });
  }
  Start();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    // The query string is there to show that the log line records the full request URI and not
    // just the path.
    auto j = Envelope("/" + c.name + "?q=1");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(j, (nlohmann::json{{"code", c.code}, {"msg", c.msg}, {"data", nullptr}}));
    if (c.logged) {
      EXPECT_NE(log.find("uri: /" + c.name + "?q=1, err: " + c.err.Text()), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
  // None of the four errors let the second handler run, in contrast to Fail above.
  EXPECT_EQ(after_.load(), 0);
}

TEST(TokenQueryResp, JsonKeys) {
  auto r = nlohmann::json::parse(R"({"uid":7,"user_name":"bob","is_admin":1})").get<veskrpc::TokenQueryResp>();
  EXPECT_EQ(r, (veskrpc::TokenQueryResp{7, "bob", 1}));
  // Missing keys are no error; the fields keep their default values.
  EXPECT_EQ(nlohmann::json::parse("{}").get<veskrpc::TokenQueryResp>(), veskrpc::TokenQueryResp{});
}

}  // namespace
