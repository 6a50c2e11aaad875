/*
 * Checks how hubweb::Engine matches targets to routes and which registrations it refuses.
 * RouterTest registers a set of overlapping routes whose Echo handlers answer the matched pattern
 * and its captures, then starts a live server; its tests send targets and compare the status, body
 * or Location. The RouterTable tests need no server: they call a bare engine and expect
 * std::logic_error for conflicting, malformed or late registrations.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hubweb/context.h"
#include "hubweb/router.h"
#include "kit/hubweb_test_client.h"

namespace {

using hubweb::Context;
using hubweb_test::ServerTest;

// Answers the matched pattern and the parameters, so a case shows which
// route won and what it captured.
hubweb::Handler Echo(std::vector<std::string> params) {
  // The list is copied into the handler, which outlives this call.
  return [params](Context& ctx) {
    std::string out = ctx.FullPath();
    // Parameters appear in the order of the list: /user/7 with {"id"} gives "/user/:id|id=7".
    for (const auto& p : params) out += "|" + p + "=" + std::string(ctx.Param(p));
    ctx.String(200, out);
  };
}

class RouterTest : public ServerTest {
 protected:
  // The routes compete with each other: "busstatic" is a static segment but also fits :shareId,
  // and "new" also fits :id. All of them are added before Start.
  void SetUp() override {
    engine->GET("/s/busstatic/2/p/s", Echo({}));
    engine->GET("/s/:shareId/busapi/base", Echo({"shareId"}));
    engine->GET("/s/busstatic/:shareId/2/p/s/assets/*filepath", Echo({"shareId", "filepath"}));
    engine->GET("/p/api/v1/stream/p/t/:userPhotoId/:size/:version", Echo({"userPhotoId", "size", "version"}));
    engine->GET("/p/api/v1/video/decode/stream/*path", Echo({"path"}));
    engine->GET("/user/new", Echo({}));
    engine->GET("/user/:id", Echo({"id"}));
    engine->GET("/dir/", Echo({}));
    engine->POST("/form", Echo({}));
    auto g = engine->Group("/g/:tenant");
    g.GET("/items/:item", Echo({"tenant", "item"}));
    Start();
  }
};

TEST_F(RouterTest, MatchesStaticThenParamThenCatchAllWithBacktracking) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // For /s/busstatic/busapi/base the static branch fails, because after its :shareId it needs "2"
  // and not "base". The matcher then goes back and binds "busstatic" to the :shareId of the other
  // route. A catch-all value keeps its leading slash and may be just "/", and the query takes no
  // part in matching.
  const Case cases[] = {
      {"/s/busstatic/2/p/s", 200, "/s/busstatic/2/p/s"},
      {"/s/abc/busapi/base", 200, "/s/:shareId/busapi/base|shareId=abc"},
      // "busstatic" is tried as a static segment first, then as a share id.
      {"/s/busstatic/busapi/base", 200, "/s/:shareId/busapi/base|shareId=busstatic"},
      {"/s/busstatic/xyz/2/p/s/assets/js/app.js", 200,
       "/s/busstatic/:shareId/2/p/s/assets/*filepath|shareId=xyz|filepath=/js/app.js"},
      {"/s/busstatic/xyz/2/p/s/assets/", 200, "/s/busstatic/:shareId/2/p/s/assets/*filepath|shareId=xyz|filepath=/"},
      {"/p/api/v1/stream/p/t/42/m/uuid-1", 200,
       "/p/api/v1/stream/p/t/:userPhotoId/:size/:version|userPhotoId=42|size=m|version=uuid-1"},
      {"/p/api/v1/video/decode/stream/abc/index.m3u8?x=1", 200,
       "/p/api/v1/video/decode/stream/*path|path=/abc/index.m3u8"},
      {"/user/new", 200, "/user/new"},
      {"/user/7", 200, "/user/:id|id=7"},
      {"/user/a%20b", 200, "/user/:id|id=a b"},
      {"/dir/", 200, "/dir/"},
      {"/g/acme/items/9", 200, "/g/:tenant/items/:item|tenant=acme|item=9"},
      // A parameter never matches an empty segment.
      {"/user//x", 404, "404 page not found"},
      {"/nothing/here", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(RouterTest, KnownPathWithOtherMethodIsUnmatched) {
  // A path known under another method answers 404, not 405. A GET route does not serve HEAD
  // either.
  auto r = Do("POST", "/user/7");
  EXPECT_EQ(r.status, 404);
  r = Do("GET", "/form");
  EXPECT_EQ(r.status, 404);
  r = Do("HEAD", "/user/new");
  EXPECT_EQ(r.status, 404);
}

TEST_F(RouterTest, TrailingSlashRedirectsKeepTheQuery) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  // GET is redirected with 301 and POST with 307, which makes the client repeat the method and
  // body. /user/a%3Fb%25/ decodes to "/user/a?b%/", loses its slash and is escaped again to
  // /user/a%3Fb%25; left unescaped, the "?" would begin a query.
  const Case cases[] = {
      {"GET", "/user/7/?a=1&b=2", 301, "/user/7?a=1&b=2"},
      {"GET", "/dir", 301, "/dir/"},
      {"POST", "/form/", 307, "/form"},
      {"GET", "/p/api/v1/video/decode/stream", 301, "/p/api/v1/video/decode/stream/"},
      // The decoded path decides, and the Location is that path escaped.
      {"GET", "/user/new%2F?x=1", 301, "/user/new?x=1"},
      {"GET", "/user/a%20b/", 301, "/user/a%20b"},
      {"GET", "/user/a%3Fb%25/", 301, "/user/a%3Fb%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Location").value_or("<none>"), c.location);
    // The redirect leads to the route.
    EXPECT_EQ(Do(c.method, c.location).status, 200);
  }
  // No redirect to a route of another method.
  EXPECT_EQ(Do("POST", "/dir").status, 404);
}

TEST_F(RouterTest, DotDotSegmentsOfUnmatchedPathsAreRefused) {
  // The answer is 400 rather than 404, and %2e%2e counts as ".." too, so the escaped spelling
  // makes no difference.
  EXPECT_EQ(Get("/a/../etc/passwd").status, 400);
  EXPECT_EQ(Get("/a/%2e%2e/etc/passwd").status, 400);
  EXPECT_EQ(Get("/..").status, 400);
  // ".." inside a name is no segment of its own.
  EXPECT_EQ(Get("/a/..b").status, 404);
  // A malformed escape is a bad request.
  EXPECT_EQ(Get("/user/%zz").status, 400);
}

TEST(RouterTable, RejectsAmbiguousOrMalformedRoutes) {
  hubweb::Engine e;
  e.GET("/a/:id", [](Context&) {});
  EXPECT_THROW(e.GET("/a/:id", [](Context&) {}), std::logic_error);
  // A parameter in the same position must keep its name, even when the rest of the path differs:
  // :name clashes with the :id registered above.
  EXPECT_THROW(e.GET("/a/:name/x", [](Context&) {}), std::logic_error);
  // A catch-all must be the last segment of its pattern.
  EXPECT_THROW(e.GET("/b/*rest/more", [](Context&) {}), std::logic_error);
  e.GET("/c/*rest", [](Context&) {});
  // A second catch-all in the same position is refused even under another name, since both would
  // match the same paths.
  EXPECT_THROW(e.GET("/c/*other", [](Context&) {}), std::logic_error);
  // The same pattern under another method is a route of its own.
  EXPECT_NO_THROW(e.POST("/a/:id", [](Context&) {}));
}

TEST(RouterTable, FrozenEngineRefusesNewRoutes) {
  hubweb::Engine e;
  e.GET("/x", [](Context&) {});
  // Freeze closes registration for middleware as well as routes, so both calls below throw.
  e.Freeze();
  EXPECT_THROW(e.GET("/y", [](Context&) {}), std::logic_error);
  EXPECT_THROW(e.Use([](Context&) {}), std::logic_error);
}

}  // namespace
