/*
 * Drives the handler chain of an engine through a live server. Each test registers its middleware
 * and routes on the fixture's engine, calls Start, and then compares the body, status and headers
 * of the answers. In the ordering tests the handlers write marks into the body, so the text that
 * comes back shows who ran, in what order, and where the chain stopped. The other tests cover
 * values handed along the chain, the moment at which status and headers become fixed, and what a
 * handler can read from its request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "hubweb/context.h"
#include "kit/hubweb_test_client.h"

namespace {

using hubweb::Context;
using hubweb::Handler;
using hubweb_test::ServerTest;

// Writes its name before and after the rest of the chain. Bodies are kept
// until the chain ends, so the body shows the order of the whole chain.
Handler Around(std::string name) {
  // The name is captured by value because the handler runs long after Around has returned.
  return [name](Context& ctx) {
    ctx.Write(name + ">");
    // Next returns once the rest of the chain has run, so the closing mark lands after everything
    // written further in.
    ctx.Next();
    ctx.Write("<" + name);
  };
}

class ChainTest : public ServerTest {};

TEST_F(ChainTest, EngineThenGroupThenRouteHandlersRunInOrder) {
  engine->Use(Around("A"), Around("B"));
  auto g = engine->Group("/g", Around("G1"));
  g.Use(Around("G2"));
  g.GET("/x", [](Context& ctx) { ctx.Write("H"); });
  engine->NoRoute([](Context& ctx) { ctx.Write("N"); });
  Start();

  // A and B come from the engine, G1 from the Group call and G2 from the group's later Use. They
  // open in that order, and their closing marks unwind in reverse.
  EXPECT_EQ(Get("/g/x").body, "A>B>G1>G2>H<G2<G1<B<A");
  // Engine middleware also runs around the no-route handlers; group
  // middleware does not.
  auto r = Get("/elsewhere");
  EXPECT_EQ(r.body, "A>B>N<B<A");
  // The handler wrote a body without setting a status, and the answer is still 404 rather than
  // 200.
  EXPECT_EQ(r.status, 404);
  // And around OPTIONS of a path that has no route at all.
  EXPECT_EQ(Do("OPTIONS", "/anything").body, "A>B>N<B<A");
}

TEST_F(ChainTest, AbortStopsLaterHandlersButNotTheCurrentOne) {
  engine->Use(Around("A"));
  engine->GET(
      "/abort",
      [](Context& ctx) {
        ctx.Write("stop");
        ctx.Abort();
        // Abort does not leave the handler, so this line still runs, and IsAborted is already true
        // here.
        ctx.Write(ctx.IsAborted() ? "!" : "?");
      },
      [](Context& ctx) { ctx.Write("never"); });
  Start();
  // A was inside Next when the abort came. The abort skips the second route handler but not the
  // unwinding, so "<A" is still written.
  EXPECT_EQ(Get("/abort").body, "A>stop!<A");
}

TEST_F(ChainTest, AbortWithStatusAnswersABareStatus) {
  engine->GET(
      "/status", [](Context& ctx) { ctx.AbortWithStatus(401); }, [](Context& ctx) { ctx.Write("never"); });
  Start();
  auto r = Get("/status");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length").value_or(""), "0");
}

TEST_F(ChainTest, NothingWrittenAnswersTheStatusSetOr200) {
  engine->GET("/silent", [](Context&) {});
  engine->GET("/accepted", [](Context& ctx) { ctx.Status(202); });
  Start();

  auto r = Get("/silent");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Get("/accepted").status, 202);
}

TEST_F(ChainTest, ValuesPassFromMiddlewareToHandler) {
  engine->Use([](Context& ctx) {
    ctx.Set("userId", int64_t{42});
    ctx.Set("name", std::string("first"));
    // A second Set under the same key replaces the first value, so the handler sees "second".
    ctx.Set("name", std::string("second"));
    ctx.Next();
  });
  engine->GET("/v", [](Context& ctx) {
    const int64_t* id = ctx.GetAs<int64_t>("userId");
    const std::string* name = ctx.GetAs<std::string>("name");
    // The value was stored as int64_t. Asking for another type gives null, even though 42 would
    // fit an int: nothing is converted.
    const int* wrong_type = ctx.GetAs<int>("userId");
    ctx.String(200, std::to_string(id ? *id : -1) + " " + (name ? *name : "-") + " " + (wrong_type ? "int" : "no-int") +
                        " " + (ctx.Get("missing") ? "has" : "absent"));
  });
  Start();
  EXPECT_EQ(Get("/v").body, "42 second no-int absent");
}

TEST_F(ChainTest, FirstWriteFixesStatusAndHeaders) {
  engine->GET("/w", [](Context& ctx) {
    ctx.SetHeader("X-Before", "1");
    ctx.String(201, "one ");
    // The String call above has fixed the head, so this header is dropped and the 500 below has no
    // effect. The JSON text is still appended to the body.
    ctx.SetHeader("X-After", "1");
    ctx.JSON(500, nlohmann::json{{"k", 1}});
  });
  Start();
  auto r = Get("/w");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "one {\"k\":1}");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.Header("X-Before"));
  EXPECT_FALSE(r.Header("X-After"));
}

TEST_F(ChainTest, RequestAccessors) {
  engine->POST("/r/:id", [](Context& ctx) {
    nlohmann::json out{
        {"method", ctx.Method()},
        {"path", ctx.Path()},
        {"raw_path", ctx.RawPath()},
        {"raw_query", ctx.RawQuery()},
        {"q", ctx.Query("q")},
        {"q_all", ctx.QueryArray("q")},
        {"has_empty", ctx.HasQuery("empty")},
        {"has_none", ctx.HasQuery("none")},
        {"header", ctx.Header("x-custom")},
        {"cookie", ctx.Cookie("qelo-token").value_or("-")},
        {"no_cookie", ctx.Cookie("other").has_value()},
        {"param", ctx.Param("id")},
        {"full_path", ctx.FullPath()},
        {"body", ctx.Body()},
    };
    ctx.JSON(200, out);
  });
  Start();
  // In the path %20 becomes a space for Path and Param, while RawPath and RawQuery keep the bytes
  // as sent. In a query value + becomes a space, and in the cookie %3D becomes "=". Of the two q
  // values Query gives the first, and the empty parameter counts as present.
  auto r = Do("POST", "/r/a%20b?q=1&q=two+words&empty=", {{"X-Custom", "v"}, {"Cookie", "a=1; qelo-token=t%3Dk"}},
              "payload");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["path"], "/r/a b");
  EXPECT_EQ(j["raw_path"], "/r/a%20b");
  EXPECT_EQ(j["param"], "a b");
  EXPECT_EQ(j["raw_query"], "q=1&q=two+words&empty=");
  EXPECT_EQ(j["q"], "1");
  // Two plain strings make a JSON array. Such a list becomes an object only when every element is
  // itself a pair led by a string, as in the handler above.
  EXPECT_EQ(j["q_all"], nlohmann::json({"1", "two words"}));
  EXPECT_EQ(j["has_empty"], true);
  EXPECT_EQ(j["has_none"], false);
  EXPECT_EQ(j["header"], "v");
  EXPECT_EQ(j["cookie"], "t=k");
  EXPECT_EQ(j["no_cookie"], false);
  EXPECT_EQ(j["full_path"], "/r/:id");
  EXPECT_EQ(j["body"], "payload");
}

}  // namespace
