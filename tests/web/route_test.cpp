// The public route table: its rows, the checks in front of every route (the
// security boundary, exercised over every row with stand-in handlers), the
// web client's files and the page fallback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/web/no_route.h"
#include "core/web/route.h"
#include "web/route_walk.h"
#include "web/web_fixture.h"

namespace route_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using web::Chain;

hubweb::Handler StandIn(const web::RouteRow& route) {
  // A copy owned by the lambda, so the handler does not depend on the row it was made from.
  std::string name(route.name);
  return [name](hubweb::Context& ctx) { ctx.JSON(200, json{{"reached", name}}); };
}

// The access column of the public table.
bool IsPublic(Chain c) { return c == Chain::TS || c == Chain::T || c == Chain::TAS || c == Chain::TA; }
// In the walk below these chains answer a valid token without a signature with code 5000.
bool IsSigned(Chain c) { return c == Chain::TS || c == Chain::TAS; }
// Overlaps IsSigned on TAS, so a TAS row must refuse a signed non-admin and also an unsigned
// administrator.
bool IsAdminOnly(Chain c) { return c == Chain::TA || c == Chain::TAS; }

// The same text goes into the plain and the signed requests for a row, so these differ only in
// token and signature.
std::string BodyFor(const web::RouteRow& route) { return route.method == "POST" ? "{}" : ""; }

// The last row is held apart because its path has neither API prefix; a new row therefore belongs
// before it.
TEST(RouteTable, EveryRowIsWellFormed) {
  auto routes = web::PublicRoutes();
  // Must stop the test here: back() and size() - 1 below are not valid on an empty table.
  ASSERT_FALSE(routes.empty());
  const auto& tool = routes.back();
  EXPECT_EQ(tool.path, "/test_tool/reload_file_monitor");
  EXPECT_EQ(tool.chain, Chain::TA) << "the test tool needs an administrator's token";

  // The key is method and path together, so GET and POST on one path are two different rows.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
    EXPECT_TRUE(r.method == "GET" || r.method == "POST");
    EXPECT_TRUE(IsPublic(r.chain)) << "a share-link chain on the public engine";
    EXPECT_FALSE(r.name.empty());
    // The second member of emplace's result is false when the pair is already present, so a
    // duplicate fails at its second appearance.
    EXPECT_TRUE(seen.emplace(r.method, r.path).second) << "twice";
  }
  for (const auto& r : routes.first(routes.size() - 1)) {
    EXPECT_TRUE(r.path.starts_with("/p/api/v1/") || r.path.starts_with("/p/api/v2/")) << r.path;
  }
}

// Compares chosen rows with literal values. The walks further down take their expectations from
// route.chain and would simply follow a changed chain; this test would fail.
TEST(RouteTable, SpotChecks) {
  // Holds pointers to the rows and views of their text, so the table's storage has to outlive the
  // loop that fills the map.
  std::map<std::pair<std::string_view, std::string_view>, const web::RouteRow*> byKey;
  for (const auto& r : web::PublicRoutes()) byKey[{r.method, r.path}] = &r;
  struct Case {
    const char* method;
    const char* path;
    Chain chain;
    const char* name;
    // Both flags default to false, so only the search debug row and the decode stream row spell
    // them out.
    bool debugOnly = false;
    bool streamBody = false;
  };
  // Two paths may share one name, as share_link/config and share_link/cleanupInvalid do, and one
  // path may have a different chain per method: preview/download is T for GET and TS for POST.
  const Case cases[] = {
      {"GET", "/p/api/v1/stream/v/:userPhotoId", Chain::T, "StreamController.GetVideo"},
      {"POST", "/p/api/v1/share_link/config", Chain::TS, "shareLink.CleanupInvalid"},
      {"POST", "/p/api/v1/share_link/cleanupInvalid", Chain::TS, "shareLink.CleanupInvalid"},
      {"GET", "/p/api/v1/gallery/batchGetByIds", Chain::TS, "UserPhotoController.ListDetailByIds"},
      {"POST", "/p/api/v1/gallery/batchGetByIds", Chain::TS, "UserPhotoController.ListDetailByIds"},
      {"GET", "/p/api/v1/gallery/fileHash", Chain::TS, "UserPhotoController.ListFileHashByIds"},
      {"POST", "/p/api/v1/gallery/fileHash", Chain::TS, "UserPhotoController.ListFileHashByIds"},
      {"GET", "/p/api/v1/sys_config/list", Chain::T, "sysConfig.List"},
      {"POST", "/p/api/v1/sys_config/setting", Chain::TA, "sysConfig.Setting"},
      {"GET", "/p/api/v1/sys_config/video_decode", Chain::TA, "sysConfig.ListVideoDecodeSetting"},
      {"POST", "/p/api/v1/sys_config/video_decode", Chain::TA, "sysConfig.SetVideoDecodeSetting"},
      {"GET", "/p/api/v1/app/version", Chain::TS, "AppConfigController.GetVersion"},
      {"POST", "/p/api/v1/ai-face/install", Chain::TAS, "AIFaceController.Install"},
      {"GET", "/p/api/v1/preview/download", Chain::T, "DownloadController.DownloadPhoto"},
      {"POST", "/p/api/v1/preview/download", Chain::TS, "DownloadController.GetTempDownloadId"},
      {"GET", "/p/api/v2/server/pools", Chain::TS, "ServerController.GetPoolsV2"},
      // Changes state: a cross-site form must not reach it with the token alone.
      {"POST", "/p/api/v1/fixer/photoType", Chain::TS, "fixController.FixPhotoType"},
      {"GET", "/p/api/v1/search/debug", Chain::T, "searchController.DebugPhotoIndex", true},
      {"GET", "/p/api/v1/video/decode/stream/*path", Chain::T, "videoDecode.ProxyStream", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto it = byKey.find({c.method, c.path});
    // Ends the test before a missing row's end iterator is dereferenced.
    ASSERT_NE(it, byKey.end());
    EXPECT_EQ(it->second->chain, c.chain);
    EXPECT_EQ(it->second->name, c.name);
    EXPECT_EQ(it->second->debugOnly, c.debugOnly);
    EXPECT_EQ(it->second->streamBody, c.streamBody);
  }
}

// Every row registered with a stand-in handler, at log level "debug" so that
// the debug-only row is there too.
class Chains : public webtest::WebTest {
 protected:
  // The level is set before the routes are registered; the walk over the table expects the
  // debug-only row to answer too.
  void SetUp() override {
    WebTest::SetUp();
    hubconfig::SetForTest("infra.logger.level", "debug");
    // StandIn is passed as a factory from row to handler, so a row whose own handler is null gets
    // one here as well.
    web::RegisterRoutes(engine_, web::PublicRoutes(), StandIn);
    Serve(engine_);
  }
  // Serves `engine` instead; it must outlive the test (a member).
  void ServeInstead(hubweb::Engine& engine) {
    // The first server is stopped before the other engine is served, so that later requests go to
    // the new one.
    server_->Stop();
    Serve(engine);
  }
  hubweb::Engine engine_;
  // Stays empty until a test registers its own routes on it and hands it to ServeInstead.
  hubweb::Engine spare_;
};

// Sends four requests per row: no token, signed by Bob, Alice's token unsigned, signed by Alice. A
// TAS row gives 401, 401, code 5000 and then its name; a T row gives 401 and then its name three
// times.
TEST_F(Chains, EveryRouteIsGuardedByItsChain) {
  const webtest::Headers alice{{"accessToken", testproc::BusSim::kAliceToken}};
  const webtest::Headers bob{{"accessToken", testproc::BusSim::kBobToken}};
  for (const auto& route : web::PublicRoutes()) {
    // For example /p/api/v1/stream/v/:userPhotoId becomes /p/api/v1/stream/v/7.
    const std::string target = webtest::ConcretePath(route.path);
    const std::string body = BodyFor(route);
    SCOPED_TRACE(std::string(route.method) + " " + target);

    auto none = Do(route.method, target, {}, body);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "");

    // The signature is good here, so only the missing administrator's right can refuse the
    // request.
    auto nonAdmin = Signed(route.method, target, testproc::BusSim::kBobToken, body);
    if (IsAdminOnly(route.chain)) {
      EXPECT_EQ(nonAdmin.status, 401);
      EXPECT_EQ(nonAdmin.body, "");
    } else {
      EXPECT_EQ(json::parse(nonAdmin.body).value("reached", ""), route.name);
    }

    auto unsigned_ = Do(route.method, target, alice, body);
    // A missing signature is reported in the JSON body and not in the status, so 200 is right for
    // both branches below.
    ASSERT_EQ(unsigned_.status, 200);
    auto answer = json::parse(unsigned_.body);
    if (IsSigned(route.chain)) {
      EXPECT_EQ(answer, json::parse(R"({"code":5000,"msg":"invalid sign","data":null})"));
    } else {
      EXPECT_EQ(answer.value("reached", ""), route.name);
    }

    auto ok = Signed(route.method, target, testproc::BusSim::kAliceToken, body);
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body).value("reached", ""), route.name);
  }
}

// Builds a second engine at level "info", since engine_ was already registered at "debug" in
// SetUp.
TEST_F(Chains, DebugOnlyRowsNeedTheDebugLevel) {
  hubconfig::SetForTest("infra.logger.level", "info");
  spare_.NoRoute(web::NoRouteApi);
  web::RegisterRoutes(spare_, web::PublicRoutes(), StandIn);
  ServeInstead(spare_);
  for (const auto& route : web::PublicRoutes()) {
    const std::string target = webtest::ConcretePath(route.path);
    SCOPED_TRACE(std::string(route.method) + " " + target);
    auto r = Signed(route.method, target, testproc::BusSim::kAliceToken, BodyFor(route));
    if (route.debugOnly) {
      // Alice's signed request passes each kind of chain in the walk above, so 501 means the row
      // is absent, not that it was refused.
      EXPECT_EQ(r.status, 501);
    } else {
      EXPECT_EQ(json::parse(r.body, nullptr, false).value("reached", ""), route.name);
    }
  }
}

TEST_F(Chains, SignatureIsCheckedOnlyAfterTheToken) {
  // A bad token with a bad sign is a 401, not a 5000.
  auto r = Do("GET", "/p/api/v1/album/list", {{"accessToken", "bm9wZQ=="}, {"authx", "nonce=1&timestamp=1&sign=x"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
}

// No token is sent and the answer is still a redirect, so the slash is handled before the route's
// chain. POST gets 307, which tells the client to repeat the same method and body.
TEST_F(Chains, TrailingSlashRedirects) {
  auto get = Do("GET", "/p/api/v1/user/info/?a=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.Header("Location").value_or(""), "/p/api/v1/user/info?a=1");
  auto post = Do("POST", "/p/api/v1/gallery/delete/", {}, "{}");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.Header("Location").value_or(""), "/p/api/v1/gallery/delete");
}

// The echo handler sits behind the TS chain and returns the body it is given. The comparison is on
// bytes, not on parsed JSON, so a change in spacing or in the non-ASCII name would show.
TEST_F(Chains, SignedBodyReachesTheHandlerWhole) {
  spare_.POST("/p/api/v1/echo", web::ChainHandlers(Chain::TS),
              [](hubweb::Context& ctx) { ctx.Data(200, "application/json", ctx.Body()); });
  ServeInstead(spare_);
  const std::string body = R"({"ids":[1,2,3],"name":"旅行"})";
  auto r = Signed("POST", "/p/api/v1/echo", testproc::BusSim::kAliceToken, body,
                  {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.body, body);
}

// ---- the engine as InitRoute leaves it ----

class PublicEngine : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    fs::create_directories(Path("static/assets"));
    fs::create_directories(Path("static/img"));
    std::ofstream(Path("static/index.html")) << "<html>client</html>";
    std::ofstream(Path("static/assets/app.js")) << "console.log(1)";
    // Lies beside the static folder, so a response with this text came from outside the served
    // tree.
    std::ofstream(Path("secret.txt")) << "secret";
    // The two links lead out of the static folder, one to the file itself and one to the directory
    // that holds it.
    fs::create_symlink(Path("secret.txt"), Path("static/assets/leak.txt"));
    fs::create_directory_symlink(dir_, Path("static/img/up"));
    hubconfig::SetForTest("app.static", Path("static"));
    // Keeps the debug-only row out, which the test of rows without a handler counts on.
    hubconfig::SetForTest("infra.logger.level", "info");
    web::InitRoute(engine_);
    Serve(engine_);
  }
  hubweb::Engine engine_;
};

// A path that names no file to serve gets the client's page with 200, not a 404. A path that
// climbs with ".." gets 400, whether the dots and slashes are plain or percent-encoded.
TEST_F(PublicEngine, WebClientFilesAndPageFallback) {
  constexpr const char* kNoCache = "no-cache, no-store, must-revalidate";
  struct Case {
    const char* target;
    int status;
    const char* body;
    // Null means the header is not compared, not that it must be absent.
    const char* cacheControl;
  };
  // "/" and the fallback send the same page but different Cache-Control values. The two linked
  // files answer exactly like a missing one.
  const Case cases[] = {
      {"/", 200, "<html>client</html>", "no-cache, no-store, must-revalidate, proxy-revalidate, max-age=0"},
      {"/albums/12", 200, "<html>client</html>", kNoCache},
      {"/p/assets/app.js", 200, "console.log(1)", nullptr},
      {"/p/assets/missing.js", 200, "<html>client</html>", kNoCache},
      {"/p/static/nothing/here.css", 200, "<html>client</html>", kNoCache},
      {"/p/assets/leak.txt", 200, "<html>client</html>", kNoCache},
      {"/p/img/up/secret.txt", 200, "<html>client</html>", kNoCache},
      {"/p/assets/../../secret.txt", 400, "", nullptr},
      {"/p/assets/%2e%2e/%2e%2e/secret.txt", 400, "", nullptr},
      {"/p/assets/%2E%2E%2F%2E%2E%2Fsecret.txt", 400, "", nullptr},
      {"/albums/../../secret.txt", 400, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
    // Runs for the 400 answers too, whose bodies are not compared above.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    if (c.cacheControl) {
      EXPECT_EQ(r.Header("Cache-Control").value_or(""), c.cacheControl);
    }
  }
}

// A decoded NUL would cut the path short where it meets the file system:
// refused before any route, file or chain sees it.
TEST_F(PublicEngine, ANulInTheDecodedPathIsRefused) {
  // The NUL stands at the end, in the middle and at the start of a file name, and in page and API
  // paths. Cut at the NUL, app.js%00.png would name the real app.js.
  for (const char* target : {
           "/p/assets/app.js%00.png",
           "/p/assets/app.js%00",
           "/p/assets/%00app.js",
           "/albums/12%00",
           "/p/api/v1/health%00",
           "/p/api/v1/download/original/12%00",
           "/p/api/v1/download/original/12%00?x=1",
       }) {
    SCOPED_TRACE(target);
    auto r = Do("GET", target, {{"accessToken", "token"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.find("console.log"), std::string::npos);
  }
  // A NUL in the query is a value, not part of the path.
  EXPECT_EQ(Do("GET", "/p/assets/app.js?v=%00").body, "console.log(1)");
}

// Only the rows with a handler are registered; every other row answers like
// a path the table does not have.
TEST_F(PublicEngine, RowsWithoutAHandlerAnswerAsUnknownPaths) {
  // No token is sent, so a registered row shows itself by its chain's 401.
  for (const auto& route : web::PublicRoutes()) {
    const std::string target = webtest::ConcretePath(route.path);
    SCOPED_TRACE(std::string(route.method) + " " + target);
    auto r = Do(route.method, target, {}, BodyFor(route));
    if (route.handler && !route.debugOnly) {
      EXPECT_EQ(r.status, 401) << "registered: its chain answers first";
    } else {
      webtest::ExpectUnknownPath(r, target, "<html>client</html>");
    }
  }
  // The page argument is empty because an API path is compared with the 501 message instead.
  webtest::ExpectUnknownPath(Do("GET", "/p/api/v1/nothing"), "/p/api/v1/nothing", "");
  // One full pass through a real chain and handler: Alice's token comes back as user 1000.
  auto info = Signed("GET", "/p/api/v1/user/info", testproc::BusSim::kAliceToken);
  EXPECT_EQ(json::parse(info.body)["data"]["nasUid"], 1000) << info.body;
}

TEST_F(PublicEngine, ForwardingRoutesWithoutPeers) {
  // Nothing listens on the media-service socket or the local web server here.
  hubconfig::SetForTest("app.mediasrv.socket", Path("no-mediasrv.sock"));
  auto stream = Do("GET", "/p/api/v1/video/decode/stream/a/index.m3u8", {{"accessToken", testproc::BusSim::kAliceToken}});
  // A failed forward is still HTTP 200; the failure is the code in the JSON.
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(json::parse(stream.body)["code"], 500) << "no media-service forwarding made yet: system busy";
  // Without a token the chain answers first and forwarding is not tried.
  EXPECT_EQ(Do("GET", "/p/api/v1/video/decode/stream/a").status, 401);
}

}  // namespace
}  // namespace route_test
