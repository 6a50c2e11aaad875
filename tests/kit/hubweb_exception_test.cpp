/*
 * Checks how values thrown by route handlers turn into answers. With hubweb::ExceptionHandler
 * installed as engine middleware, a throw becomes a JSON envelope of code, msg and a null data,
 * and the captured stderr tells whether it was logged. The last test leaves the middleware out and
 * checks that the throwing request gets no answer while the server goes on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "hubmodel/bizerror/bizerror.h"
#include "hubmodel/error.h"
#include "hubweb/context.h"
#include "hubweb/exception_handler.h"
#include "kit/hubweb_test_client.h"

namespace {

using hubweb::Context;
using hubweb_test::ServerTest;
namespace bizerror = hubmodel::bizerror;

class ExceptionTest : public ServerTest {};

TEST_F(ExceptionTest, ThrownValuesBecomeEnvelopes) {
  // raise throws the value under test, and code and msg are the envelope expected for it. With
  // logged set, stderr must name the error and the path; otherwise it must stay empty.
  struct Case {
    std::string name;
    std::function<void()> raise;
    int code;
    std::string msg;
    bool logged;
  };
  // Stands in the answer where the thrown text must not reach the client: "disk on fire" comes
  // back as this message.
  const std::string busy = "System busy, please retry later.";
  // A text that is a known status, such as "503", gives that code and its standard phrase, while
  // "999" falls back to the busy message. A business error keeps its code and message when thrown
  // by value, by pointer or held directly in an Error, but not once it is wrapped with context.
  const std::vector<Case> cases = {
      {"text", [] { throw std::string("boom"); }, 1001, "boom", false},
      {"c-text", [] { throw "boom"; }, 1001, "boom", false},
      {"status-error", [] { throw hubmodel::Error("404"); }, 404, "Not Found", false},
      {"status-exception", [] { throw std::runtime_error("503"); }, 503, "Service Unavailable", false},
      {"unknown-status", [] { throw hubmodel::Error("999"); }, 1001, busy, true},
      {"plain-error", [] { throw std::runtime_error("disk on fire"); }, 1001, busy, true},
      {"biz-value", [] { throw bizerror::ErrAlbumNotExist; }, 4005, "相册不存在", false},
      {"biz-pointer", [] { throw &bizerror::ErrNotFound; }, 404, "not found", false},
      {"error-that-is-biz", [] { throw hubmodel::Error(bizerror::ErrPhotoNotExist); }, 4004, "图片不存在", false},
      {"wrapped-biz", [] { throw hubmodel::Error::Wrap(bizerror::ErrPhotoNotExist, "load"); }, 1001, busy, true},
      {"other-value", [] { throw 42; }, 1001, busy, false},
  };
  engine->Use(hubweb::ExceptionHandler);
  for (const auto& c : cases) {
    // The second handler must not run after the throw: its "never" in the body would break the
    // JSON parse below.
    engine->GET(
        "/" + c.name, [raise = c.raise](Context&) { raise(); }, [](Context& ctx) { ctx.String(200, "never"); });
  }
  Start();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing anew for every request keeps a log entry from being credited to another case.
    testing::internal::CaptureStderr();
    auto r = Get("/" + c.name);
    std::string log = testing::internal::GetCapturedStderr();
    // The failure travels in the envelope's code, so the HTTP status is 200 even for the 404 and
    // 503 cases.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j, (nlohmann::json{{"code", c.code}, {"msg", c.msg}, {"data", nullptr}}));
    if (c.logged) {
      EXPECT_NE(log.find("error"), std::string::npos) << log;
      EXPECT_NE(log.find("/" + c.name), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(ExceptionTest, EnvelopeFollowsAnAnswerAlreadyBegun) {
  engine->Use(hubweb::ExceptionHandler);
  engine->GET("/half", [](Context& ctx) {
    ctx.String(202, "partial ");
    // Status 202 and the first bytes are fixed by now, so the envelope can only be appended to the
    // body.
    throw std::string("late");
  });
  Start();
  auto r = Get("/half");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "partial {\"code\":1001,\"msg\":\"late\",\"data\":null}");
}

TEST_F(ExceptionTest, WithoutHandlerTheRequestEndsAndTheServerGoesOn) {
  engine->GET("/throw", [](Context&) { throw std::runtime_error("unhandled"); });
  engine->GET("/ok", [](Context& ctx) { ctx.String(200, "ok"); });
  Start();

  testing::internal::CaptureStderr();
  hubweb_test::Conn c(sock());
  EXPECT_FALSE(c.Request("GET", "/throw").has_value());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("unhandled"), std::string::npos) << log;
  EXPECT_EQ(Get("/ok").body, "ok");
}

}  // namespace
