/*
 * Checks how request data is bound to typed fields, by sending real requests to a test server and
 * comparing the answers. The handlers declare the fields on a binder, run one of its bind methods
 * and answer either the bound object as JSON or the error text. The fixture registers one route
 * for each source: query, JSON, form, path parameters and automatic choice, with two streamed
 * routes that have a small body limit. The tests differ only in what they send and in the answer
 * they expect.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hubweb/binding.h"
#include "hubweb/context.h"
#include "kit/hubweb_test_client.h"
#include "support/list_request.h"

namespace {

using hubweb::Binder;
using hubweb::Context;
using hubweb_test::ServerTest;

using test_support::ListReq;

// Binds with `how` and answers the bound object, or the error text.
hubweb::Handler BindAndEcho(hubmodel::Status (Binder::*how)()) {
  // The method pointer is captured by value, so one handler body serves all the sources. The
  // request object and the binder are new for each call, and no value can leak from one request
  // into the next.
  return [how](Context& ctx) {
    ListReq req;
    Binder b(ctx);
    // The fields and their rules must be declared before the bind call, which works through them.
    test_support::DeclareListReq(b, req);
    auto st = (b.*how)();
    if (!st) {
      // Errors are answered with status 200 too, so the tests tell success from failure by the
      // body alone.
      ctx.String(200, "error: " + st.error().Text());
      return;
    }
    ctx.JSON(200, nlohmann::json{{"limit", req.limit},
                                 {"offset", req.offset},
                                 {"album", req.album},
                                 {"collect", req.collect},
                                 {"ratio", req.ratio},
                                 {"mode", req.mode},
                                 {"ids", req.ids},
                                 {"names", req.names},
                                 {"extra", req.extra}});
  };
}

// Routes are registered in SetUp before the server starts, and each test then talks to them over
// HTTP.
class BindingTest : public ServerTest {
 protected:
  void SetUp() override {
    engine->GET("/query", BindAndEcho(&Binder::BindQuery));
    engine->POST("/json", BindAndEcho(&Binder::BindJSON));
    // Streamed with a limit of 64 bytes, so the bind call itself meets a body that is too long and
    // must report it.
    engine->POST("/json-stream", BindAndEcho(&Binder::BindJSON)).StreamBody().BodyLimit(64);
    engine->POST("/form-stream", BindAndEcho(&Binder::BindForm)).StreamBody().BodyLimit(64);
    engine->POST("/form", BindAndEcho(&Binder::BindForm));
    engine->POST("/auto", BindAndEcho(&Binder::Bind));
    engine->GET("/auto", BindAndEcho(&Binder::Bind));
    engine->GET("/photo/:userPhotoId", [](Context& ctx) {
      int64_t id = 0;
      Binder b(ctx);
      b.Field("userPhotoId", id).Required();
      auto st = b.BindUri();
      ctx.String(200, st ? std::to_string(id) : "error: " + st.error().Text());
    });
    // Declares rules inside a handler and answers one word for each attempt. The first three put a
    // rule on a type it does not fit: Min on a string, OneOf on a bool, MinLen on a double. The
    // last one fits.
    engine->GET("/rules", [](Context& ctx) {
      bool flag = false;
      std::string text;
      double d = 0;
      Binder b(ctx);
      auto attempt = [](auto&& declare) {
        try {
          declare();
          return std::string("ok");
        } catch (const std::logic_error&) {
          return std::string("thrown");
        }
      };
      ctx.String(200, attempt([&] { b.Field("t", text).Min(1); }) + " " +
                          attempt([&] { b.Field("f", flag).OneOf({"true"}); }) + " " +
                          attempt([&] { b.Field("d", d).MinLen(1); }) + " " +
                          attempt([&] { b.Field("t", text).MinLen(1).OneOf({"x"}); }));
    });
    Start();
  }
  std::string PostJson(std::string_view body) {
    return Do("POST", "/json", {{"Content-Type", "application/json"}}, body).body;
  }
};

TEST_F(BindingTest, QueryBindsScalarsListsAndKeepsDefaults) {
  auto j = nlohmann::json::parse(
      Get("/query?mode=datetime&limit=10&collect=true&ratio=0.5&ids=1&ids=2&names=a&album=7&offset=-3").body);
  EXPECT_EQ(j["limit"], 10);
  EXPECT_EQ(j["offset"], -3);
  EXPECT_EQ(j["album"], 7);
  EXPECT_EQ(j["collect"], true);
  EXPECT_EQ(j["ratio"], 0.5);
  // A repeated key fills a list in the order sent.
  EXPECT_EQ(j["ids"], nlohmann::json({1, 2}));
  EXPECT_EQ(j["names"], nlohmann::json({"a"}));

  // Absent keys keep their values; an empty number reads as 0.
  j = nlohmann::json::parse(Get("/query?mode=createdAt&offset=").body);
  // An absent limit keeps its default of -1, although the next test shows that sending -1 is
  // refused: the range applies only to a value that was sent.
  EXPECT_EQ(j["limit"], -1);
  EXPECT_EQ(j["offset"], 0);

  // A leading "+" is allowed once.
  j = nlohmann::json::parse(Get("/query?mode=createdAt&offset=%2B7&album=%2B8&ratio=-1e-3").body);
  // In a query a bare "+" means a space, so the sign is sent as %2B.
  EXPECT_EQ(j["offset"], 7);
  EXPECT_EQ(j["album"], 8);
  EXPECT_EQ(j["ratio"], -0.001);
}

TEST_F(BindingTest, QueryErrorsNameTheField) {
  struct Case {
    std::string query, error;
  };
  // An empty mode counts as missing. 3000000000 is a number but lies above the 32-bit maximum of
  // 2147483647, so it is out of range and not malformed. A second sign, as in "+-5", is malformed.
  // For lists the rules cover both the length, at most 3, and each element.
  const Case cases[] = {
      {"limit=5", "field \"mode\" is required"},
      {"mode=", "field \"mode\" is required"},
      {"mode=other", "field \"mode\": must be one of [datetime createdAt]"},
      {"mode=datetime&limit=abc", "field \"limit\": \"abc\" is not an integer"},
      {"mode=datetime&limit=-1", "field \"limit\": must be at least 0"},
      {"mode=datetime&limit=1001", "field \"limit\": must be at most 1000"},
      {"mode=datetime&offset=3000000000", "field \"offset\": 3000000000 is out of range"},
      {"mode=datetime&album=-1", "field \"album\": \"-1\" is not an unsigned integer"},
      {"mode=datetime&collect=yes", "field \"collect\": \"yes\" is not a boolean"},
      {"mode=datetime&ratio=2", "field \"ratio\": must be at most 1.5"},
      {"mode=datetime&ratio=x1", "field \"ratio\": \"x1\" is not a number"},
      {"mode=datetime&offset=%2B-5", "field \"offset\": \"+-5\" is not an integer"},
      {"mode=datetime&ids=%2B-5", "field \"ids\": \"+-5\" is not an integer"},
      {"mode=datetime&ratio=1e999", "field \"ratio\": 1e999 is out of range"},
      {"mode=datetime&ratio=-1e999", "field \"ratio\": -1e999 is out of range"},
      {"mode=datetime&ratio=-inf", "field \"ratio\": \"-inf\" is not a number"},
      {"mode=datetime&ratio=nan", "field \"ratio\": \"nan\" is not a number"},
      {"mode=datetime&ids=1&ids=2&ids=3&ids=4", "field \"ids\": length must be at most 3"},
      {"mode=datetime&ids=1&ids=z", "field \"ids\": \"z\" is not an integer"},
      {"mode=datetime&names=a&names=c", "field \"names\": must be one of [a b]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The whole answer is compared, so the error must name the right field and quote the value as
    // decoded.
    EXPECT_EQ(Get("/query?" + c.query).body, "error: " + c.error);
  }
}

// An unknown key is ignored, and a null for offset is no error and leaves it at 0.
TEST_F(BindingTest, JsonBindsTypedValues) {
  auto j = nlohmann::json::parse(PostJson(
      R"({"mode":"datetime","limit":3,"Collect":true,"ids":[4,5],"names":["b"],"extra":{"k":[1]},"unknown":1,"offset":null})"));
  EXPECT_EQ(j["limit"], 3);
  // Keys match ignoring case when no exact key is there.
  EXPECT_EQ(j["collect"], true);
  EXPECT_EQ(j["ids"], nlohmann::json({4, 5}));
  EXPECT_EQ(j["extra"], nlohmann::json({{"k", {1}}}));
  EXPECT_EQ(j["offset"], 0);
}

// JSON values must already have the right type: "5" is refused for an integer, although the same
// text in a query is accepted. Problems with the body as a whole are reported without naming a
// field.
TEST_F(BindingTest, JsonErrorsNameTheFieldOrTheBody) {
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {"", "invalid JSON body: empty body"},
      {"[1]", "invalid JSON body: expected an object, got array"},
      {R"({"mode":"datetime","limit":"5"})", "field \"limit\": expected an integer, got string"},
      {R"({"mode":"datetime","limit":1.5})", "field \"limit\": expected an integer, got number 1.5"},
      {R"({"mode":"datetime","album":-2})", "field \"album\": -2 is out of range"},
      {R"({"mode":"datetime","collect":1})", "field \"collect\": expected a boolean, got number"},
      {R"({"mode":"datetime","ids":[1,"2"]})", "field \"ids\": expected an array of integers, got string in it"},
      {R"({"mode":"datetime","names":"a"})", "field \"names\": expected an array, got string"},
      {R"({"mode":7})", "field \"mode\": expected a string, got number"},
      {R"({"limit":5})", "field \"mode\" is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(PostJson(c.body), "error: " + c.error);
  }
  std::string malformed = PostJson(R"({"mode":)");
  // Only the start and one phrase are checked, since the remaining detail is the JSON parser's own
  // wording.
  EXPECT_TRUE(malformed.starts_with("error: invalid JSON body: ")) << malformed;
  EXPECT_NE(malformed.find("parse error"), std::string::npos) << malformed;
}

TEST_F(BindingTest, DeeplyNestedJsonIsRefusedUnparsed) {
  // Puts that many nested arrays into a field of the outer object, so the document is one level
  // deeper than the number given: 511 makes 512, the deepest allowed.
  auto nested = [](size_t depth) {
    return R"({"mode":"datetime","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // 512 levels with the object around the field.
  std::string deepest = PostJson(nested(511));
  ASSERT_FALSE(deepest.starts_with("error")) << deepest.substr(0, 200);
  const nlohmann::json echoed = nlohmann::json::parse(deepest);
  const nlohmann::json* level = &echoed["extra"];
  size_t depth = 1;
  // Walks down the first elements to the innermost, empty array. The count starts at 1 for the
  // outer array, so 510 steps down give 511.
  for (; level->is_array() && !level->empty(); ++depth) level = &(*level)[0];
  EXPECT_EQ(depth, 511u);

  const std::string refused = "error: invalid JSON body: nested deeper than 512 levels";
  // 512 arrays inside the object make 513 levels, one too many.
  EXPECT_EQ(PostJson(nested(512)), refused);
  // Deep enough to exhaust a thread's stack once built.
  EXPECT_EQ(PostJson(nested(100000)), refused);

  // Brackets inside strings, escaped quotes included, are text.
  std::string text = std::string(1000, '[') + "\\\"" + std::string(1000, '{');
  // The 1000 opening brackets would pass the limit if they were counted. The escaped quote between
  // them must not end the string either, or the 1000 braces after it would count.
  auto j = nlohmann::json::parse(PostJson(R"({"mode":"datetime","extra":")" + text + "\"}"));
  EXPECT_EQ(j["extra"], std::string(1000, '[') + "\"" + std::string(1000, '{'));
}

TEST_F(BindingTest, BodiesOverAStreamedRouteLimitAreNotBound) {
  // This body is 29 bytes long and fits the limit of 64.
  std::string fits = R"({"mode":"datetime","limit":5})";
  EXPECT_EQ(nlohmann::json::parse(Do("POST", "/json-stream", {}, fits).body)["limit"], 5);
  // Spaces inside the empty list bring this to 104 bytes while it stays valid JSON, so size is the
  // only ground for refusing it.
  std::string big = R"({"mode":"datetime","limit":5,"names":[)" + std::string(64, ' ') + "]}";
  EXPECT_EQ(Do("POST", "/json-stream", {}, big).body, "error: request body too large");
  EXPECT_EQ(Do("POST", "/form-stream", {{"Content-Type", "application/x-www-form-urlencoded"}},
               "mode=datetime&names=" + std::string(64, 'a'))
                .body,
            "error: request body too large");
}

TEST_F(BindingTest, FormBindsUrlencodedAndMultipartFields) {
  auto j = nlohmann::json::parse(Do("POST", "/form?limit=9", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                    "mode=createdAt&names=a&names=b&ratio=1.25")
                                     .body);
  EXPECT_EQ(j["mode"], "createdAt");
  EXPECT_EQ(j["names"], nlohmann::json({"a", "b"}));
  EXPECT_EQ(j["ratio"], 1.25);
  // The form has no limit field; the 9 comes from the query of the URL, which form binding reads
  // as well.
  EXPECT_EQ(j["limit"], 9);

  // A file part with raw bytes stands between two plain fields, and must not keep the one after it
  // from being bound.
  std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\ndatetime\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n\xff\xd8 binary\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"ids\"\r\n\r\n12\r\n"
      "--XyZ--\r\n";
  // Sent to the automatic route, so the content type has to select form binding.
  j = nlohmann::json::parse(
      Do("POST", "/auto", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, multipart).body);
  EXPECT_EQ(j["mode"], "datetime");
  EXPECT_EQ(j["ids"], nlohmann::json({12}));

  EXPECT_EQ(Do("POST", "/form", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, "--XyZ\r\nbroken").body,
            "error: invalid multipart body: part headers do not end");
}

// A GET binds its query. A JSON content type selects JSON binding, even with a charset parameter
// after it.
TEST_F(BindingTest, BindPicksTheSourceByRequest) {
  EXPECT_EQ(nlohmann::json::parse(Get("/auto?mode=datetime&limit=4").body)["limit"], 4);
  auto j = nlohmann::json::parse(
      Do("POST", "/auto", {{"Content-Type", "application/json; charset=utf-8"}}, R"({"mode":"datetime","limit":6})")
          .body);
  EXPECT_EQ(j["limit"], 6);
}

TEST_F(BindingTest, UriBindsPathParameters) {
  EXPECT_EQ(Get("/photo/15").body, "15");
  EXPECT_EQ(Get("/photo/abc").body, "error: field \"userPhotoId\": \"abc\" is not an integer");
  // The 0 parses, but Required takes a zero value as missing, so an id of 0 can never be bound
  // here.
  EXPECT_EQ(Get("/photo/0").body, "error: field \"userPhotoId\" is required");
}

TEST_F(BindingTest, RulesThatDoNotFitTheTypeThrowWhenDeclared) {
  // The misfit shows at the declaration, before any bind method has run.
  EXPECT_EQ(Get("/rules").body, "thrown thrown thrown ok");
}

}  // namespace
