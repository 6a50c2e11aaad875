/*
 * Checks over HTTP how an engine set up by web::InitCheckRoute answers the health route, OPTIONS
 * requests and paths that match no route. SetUp puts the exception handler first, then the check
 * routes, one ordinary route and the API fallback, and only then starts the server. The tests
 * share ExpectCors, because a success, an OPTIONS answer and a 501 must all carry the same
 * cross-origin headers.
 */
#include "core/web/check_route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/web/no_route.h"
#include "hubweb/exception_handler.h"
#include "kit/hubweb_test_client.h"

namespace {

using hubweb::Context;
using hubweb_test::Response;

class CheckRouteTest : public hubweb_test::ServerTest {
 protected:
  void SetUp() override {
    engine->Use(hubweb::ExceptionHandler);
    web::InitCheckRoute(*engine);
    engine->GET("/p/api/v1/user/info", [](Context& ctx) { ctx.String(200, "info"); });
    engine->NoRoute(web::NoRouteApi);
    Start();
  }
  // A missing header becomes an empty string and so fails its comparison, instead of an empty
  // optional being read.
  static void ExpectCors(const Response& r) {
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers").value_or(""),
              "Content-Type,AccessToken,X-CSRF-Token, Authorization");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods").value_or(""), "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
    EXPECT_EQ(r.Header("Access-Control-Expose-Headers").value_or(""),
              "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials").value_or(""), "true");
  }
};

TEST_F(CheckRouteTest, HealthAnswersThePid) {
  Response r = Get("/p/api/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  // The server runs inside the test process, so both sides see the same pid.
  EXPECT_EQ(r.body, std::to_string(::getpid()));
  ExpectCors(r);
}

// Registered, unknown and non-API paths all get 204, so the answer does not depend on a route
// being found.
TEST_F(CheckRouteTest, OptionsIsAnsweredAtOnceOnAnyPath) {
  for (const char* path : {"/p/api/v1/health", "/p/api/v1/user/info", "/p/api/v1/nothing", "/albums/12"}) {
    SCOPED_TRACE(path);
    Response r = Do("OPTIONS", path);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    ExpectCors(r);
  }
}

TEST_F(CheckRouteTest, UnmatchedApiPathsAnswer501) {
  const nlohmann::json expected = {{"message", "The route you are looking for is not found."}};
  // Two of these paths exist under another method; a wrong method is answered like an unknown
  // path.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/p/api/v1/none"}, {"DELETE", "/p/api/v1/health"}, {"POST", "/p/api/v1/user/info"}}) {
    SCOPED_TRACE(method + " " + path);
    Response r = Do(method, path);
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
    EXPECT_EQ(nlohmann::json::parse(r.body), expected);
    ExpectCors(r);
  }
  // Other paths are not API paths.
  EXPECT_EQ(Get("/albums/12").status, 404);
  // Begins with the letters of /p/api but is a different path segment, so it gets the ordinary
  // 404.
  EXPECT_EQ(Get("/p/apix").status, 404);
}

}  // namespace
