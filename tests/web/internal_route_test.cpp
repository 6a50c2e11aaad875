// The internal engine: share-link visitors act as the link's owner once the
// share checks pass; the share page's files and fallback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "core/service/user_service.h"
#include "core/web/controller/controller.h"
#include "core/web/internal_route.h"
#include "core/web/share_link_check.h"
#include "hubmodel/bizerror/bizerror.h"
#include "hubweb/exchange.h"
#include "web/route_walk.h"
#include "web/web_fixture.h"

namespace {

namespace fs = std::filesystem;
using hubmodel::bizerror::ErrShareLinkExpire;
using hubmodel::bizerror::ErrShareLinkNotExist;
using nlohmann::json;
using web::Chain;

constexpr int64_t kAlbum = 5;

// What every stand-in handler answers: the context the checks left, and for
// the album-scoped handlers what ScopeToShareAlbum made of the request. With
// the query parameter "fail" it throws instead.
hubweb::Handler StandIn(const web::RouteRow& route) {
  // Copied into the closure, so the handler does not depend on the row staying alive.
  std::string name(route.name);
  return [name](hubweb::Context& ctx) {
    if (ctx.HasQuery("fail")) throw std::runtime_error("handler failed");
    // Album 99 and photo 13 lie outside the shared album, so an answer that still holds them shows
    // that the scoping did not happen. Through a valid link 99 becomes 5 and {11, 13, 12} becomes
    // {11, 12}, with the order kept.
    int64_t album = 99;
    std::vector<int64_t> ids{11, 13, 12};
    if (auto st = web::ScopeToShareAlbum(ctx, &album, &ids); !st) {
      controller::FailWithErr(ctx, st.error());
      return;
    }
    auto nas = controller::GetNasUserInfo(ctx);
    ctx.JSON(200, json{{"reached", name},
                       {"userId", controller::GetUserId(ctx)},
                       {"shareId", controller::GetShareId(ctx)},
                       {"uid", nas.Uid},
                       {"user", nas.Username},
                       {"isAdmin", nas.IsAdmin},
                       {"album", album},
                       {"ids", ids}});
  };
}

// The same text has to be both signed and sent, which is why ShareApi takes the body as one
// argument for both uses.
std::string BodyFor(const web::RouteRow& route) { return route.method == "POST" ? "{}" : ""; }

// An error envelope is an object without the key and gives an empty string, which equals no route
// name.
std::string Reached(const webtest::Response& r) { return json::parse(r.body, nullptr, false).value("reached", ""); }

// Fixture with three known links: abc belongs to alice, bobs to bob, and ghost to a uid the
// platform does not know. SetUp puts the lookups, the setting and the files in place before it
// serves the engine, so the first request already meets all of them.
class ShareLinks : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // The database chooses the ids, so they are kept for the owner map below and for the userId
    // values the tests expect.
    aliceId_ = service::UserService::Instance().registerIfAbsent(1000).value().Id;
    bobId_ = service::UserService::Instance().registerIfAbsent(1001).value().Id;
    owners_ = {{"abc", {aliceId_, 1000}}, {"bobs", {bobId_, 1001}}, {"ghost", {77, 4242}}};
    web::SetShareLinkOps({
        .GetShareLinkOwner = [this](const std::string& id) -> hubmodel::Result<web::ShareLinkOwner> {
          // An expired link is recognised by its id alone and is not in owners_, so this must come
          // before the map lookup, which would report it as missing.
          if (id == "old") return hubmodel::Fail(ErrShareLinkExpire);
          auto it = owners_.find(id);
          if (it == owners_.end()) return hubmodel::Fail(ErrShareLinkNotExist);
          return it->second;
        },
        .GetShareAlbumId = [this](const std::string& id) -> hubmodel::Result<int64_t> {
          // Tested before the link is looked up, so even a known link such as abc fails here, with
          // an error that is not about the link.
          if (failAlbum_) return hubmodel::Fail(hubmodel::Error("database is locked"));
          if (!owners_.contains(id)) return hubmodel::Fail(ErrShareLinkNotExist);
          return kAlbum;
        },
        .AlbumMembersAmong = [](int64_t album, std::span<const int64_t> ids) -> hubmodel::Result<std::vector<int64_t>> {
          // Photos 11 and 12 are the album's only members. The result follows the order of the
          // request: {11, 13, 12} gives {11, 12}, and for another album it is empty.
          std::vector<int64_t> in;
          for (int64_t id : ids) {
            if (album == kAlbum && (id == 11 || id == 12)) in.push_back(id);
          }
          return in;
        },
    });
    // Lets links of users who are not administrators, such as bob, work by default;
    // OwnersWhoMayNotShare narrows it.
    SetPurview("all");

    fs::create_directories(Path("share/assets"));
    std::ofstream(Path("share/index.html")) << "<html>share</html>";
    std::ofstream(Path("share/assets/app.js")) << "share()";
    std::ofstream(Path("secret.txt")) << "secret";
    // Sits inside the served folder but points out of it, so SharePageFiles can tell whether the
    // server follows a link that leaves the folder.
    fs::create_symlink(Path("secret.txt"), Path("share/assets/leak.txt"));
    hubconfig::SetForTest("app.share-static", Path("share"));
    // StandIn takes the place of the handlers only. The checks of each row's chain still run in
    // front of it, and they are what the tests exercise.
    web::InitInternalRoute(engine_, StandIn);
    Serve(engine_);
  }
  void TearDown() override {
    // The lookups capture this fixture, so they are taken out before it goes away; a later test
    // would otherwise call into a destroyed object.
    web::SetShareLinkOps({});
    WebTest::TearDown();
  }
  // Clears the table first, so the setting has exactly one row however often a test calls this. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  void SetPurview(const char* value) {
    ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch(std::string("DELETE FROM sys_config; INSERT INTO sys_config (key, value) "
                                                             "VALUES ('shareLinkPurview', '") + value + "');"));
  }
  // A request to the share API through link `shareId` (the header repeats
  // the id), signed when `sign`.
  webtest::Response ShareApi(std::string_view method, const std::string& shareId, const std::string& rest, bool sign,
                             std::string_view body = {}) {
    // The signature covers the full target with its prefix, not just the rest: link abc with
    // "/base" is signed and sent as "/s/abc/busapi/base".
    const std::string target = "/s/" + shareId + "/busapi" + rest;
    webtest::Headers headers{{"X-Share-Id", shareId}};
    if (sign) headers.emplace_back("authx", Authx(method, target, body));
    return Do(method, target, headers, body);
  }
  // Unsigned, for the rows that need no signature and for seeing the others refuse.
  webtest::Response Share(const std::string& shareId, const std::string& rest) {
    return ShareApi("GET", shareId, rest, false);
  }
  webtest::Response SignedShare(const std::string& shareId, const std::string& rest) {
    return ShareApi("GET", shareId, rest, true);
  }
  // Compared as parsed JSON, so the order of the keys in the response does not matter.
  static json Envelope(int code, const char* msg) { return json{{"code", code}, {"msg", msg}, {"data", nullptr}}; }

  int64_t aliceId_ = 0, bobId_ = 0;
  std::map<std::string, web::ShareLinkOwner> owners_;
  // Once set, every album lookup of the test fails; it starts false again with the next test's
  // fixture.
  bool failAlbum_ = false;
  hubweb::Engine engine_;
  hubweb::Engine spare_;  // for a test that serves another table
};

TEST(ShareRouteTable, EveryRowIsWellFormed) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& r : web::ShareRoutes()) {
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
    EXPECT_TRUE(r.method == "GET" || r.method == "POST");
    EXPECT_TRUE(r.chain == Chain::SS || r.chain == Chain::SP || r.chain == Chain::S)
        << "a login chain on the internal engine";
    EXPECT_FALSE(r.name.empty());
    EXPECT_TRUE(r.path.starts_with("/")) << "joined to the group's prefix";
    // The second member of emplace's result is false when the pair is already in the set. Method
    // and path count together, so GET and POST of /p/api/v1/preview/download are two distinct
    // rows.
    EXPECT_TRUE(seen.emplace(r.method, r.path).second) << "twice";
  }
}

// Writes the expected chains out by hand. EveryRowIsGuardedByItsChain takes its expectation from
// the row itself, so a row moved to another chain could pass there and is caught only here.
TEST(ShareRouteTable, SpotChecks) {
  std::map<std::pair<std::string_view, std::string_view>, Chain> chains;
  for (const auto& r : web::ShareRoutes()) chains[{r.method, r.path}] = r.chain;
  struct Case {
    const char* method;
    const char* path;
    Chain chain;
  };
  const Case cases[] = {
      {"GET", "/base", Chain::SS},
      {"GET", "/p/api/v1/stream/p/t/:userPhotoId/:size/:version", Chain::SP},
      {"GET", "/p/api/v1/stream/v/:userPhotoId", Chain::SP},
      {"GET", "/p/api/v1/album/photos", Chain::SS},
      {"POST", "/p/api/v1/preview/download", Chain::SS},
      {"GET", "/p/api/v1/preview/download", Chain::S},
      {"GET", "/p/api/v1/album/download/all", Chain::S},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto it = chains.find({c.method, c.path});
    // Stops the test before a missing row's end iterator is dereferenced below.
    ASSERT_NE(it, chains.end());
    EXPECT_EQ(it->second, c.chain);
  }
}

// Every row registered with a stand-in: nothing is reached without a valid
// share link, SS rows need the signature, SP rows a photo of the shared album.
TEST_F(ShareLinks, EveryRowIsGuardedByItsChain) {
  for (const auto& route : web::ShareRoutes()) {
    const std::string member = webtest::ConcretePath(route.path, "11");
    const std::string body = BodyFor(route);
    SCOPED_TRACE(std::string(route.method) + " " + member);

    // Without the X-Share-Id header the answer is a bare 400, even though abc in the path is a
    // valid link.
    auto bare = Do(route.method, "/s/abc/busapi" + member, {}, body);
    EXPECT_EQ(bare.status, 400);
    EXPECT_EQ(bare.body, "");
    // This request is signed, so the unknown link is the only reason left to refuse it.
    EXPECT_EQ(json::parse(ShareApi(route.method, "nope", member, true, body).body, nullptr, false),
              Envelope(4040, "Share Link Not Exist"));

    auto unsigned_ = ShareApi(route.method, "abc", member, false, body);
    // Only SS rows refuse an unsigned request. SP and S rows must reach their handler with the
    // link and the photo alone.
    if (route.chain == Chain::SS) {
      EXPECT_EQ(json::parse(unsigned_.body, nullptr, false), Envelope(5000, "invalid sign"));
    } else {
      EXPECT_EQ(Reached(unsigned_), route.name);
    }
    // Photo 13 is not in the album. The request is signed and its link is valid, so the 401 can
    // come only from the membership check.
    if (route.chain == Chain::SP) {
      auto outside = ShareApi(route.method, "abc", webtest::ConcretePath(route.path, "13"), true, body);
      EXPECT_EQ(outside.status, 401);
      EXPECT_EQ(outside.body, "");
    }

    auto ok = ShareApi(route.method, "abc", member, true, body);
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(Reached(ok), route.name);
    EXPECT_EQ(json::parse(ok.body)["userId"], aliceId_);
  }
}

// Only the rows with a handler are registered; every other row answers like
// a path the table does not have (the share page, as the path is no API path).
TEST_F(ShareLinks, RowsWithoutAHandlerAnswerAsUnknownPaths) {
  web::InitInternalRoute(spare_);
  // SetUp already serves engine_, so that server has to stop before spare_ can take its place.
  server_->Stop();
  Serve(spare_);
  for (const auto& route : web::ShareRoutes()) {
    const std::string target = "/s/abc/busapi" + webtest::ConcretePath(route.path, "11");
    SCOPED_TRACE(std::string(route.method) + " " + target);
    // Sent without the share header on purpose: a registered row then answers 400 from its check
    // without running the handler, while an unregistered one gives the page.
    auto r = Do(route.method, target, {}, BodyFor(route));
    if (route.handler) {
      EXPECT_EQ(r.status, 400) << "registered: the share check answers first";
    } else {
      webtest::ExpectUnknownPath(r, target, "<html>share</html>");
      EXPECT_EQ(r.Header("Cache-Control").value_or(""), "no-store");
    }
  }
}

// The request carries only the share id and a signature, no login token, so the user id, name and
// administrator flag can come only from the link's owner.
TEST_F(ShareLinks, VisitorActsAsTheOwner) {
  auto r = SignedShare("abc", "/base");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body);
  EXPECT_EQ(body["reached"], "shareLink.GetByShareId");
  EXPECT_EQ(body["userId"], aliceId_);
  EXPECT_EQ(body["shareId"], "abc");
  EXPECT_EQ(body["uid"], 1000);
  EXPECT_EQ(body["user"], "alice");
  EXPECT_EQ(body["isAdmin"], 1);
  // Handlers reached through a link see only the link's album and its members.
  EXPECT_EQ(body["album"], kAlbum);
  EXPECT_EQ(body["ids"], json::array({11, 12}));
}

// The header is compared exactly: one different letter, a missing header or another case gives
// 400. The last request repeats the id and is signed, and it passes.
TEST_F(ShareLinks, ShareHeaderMustRepeatThePathId) {
  EXPECT_EQ(Do("GET", "/s/abc/busapi/base", {{"X-Share-Id", "abd"}}).status, 400);
  EXPECT_EQ(Do("GET", "/s/abc/busapi/base").status, 400);
  EXPECT_EQ(Do("GET", "/s/abc/busapi/base", {{"X-Share-Id", "ABC"}}).status, 400);
  EXPECT_EQ(Do("GET", "/s/abc/busapi/base", {{"X-Share-Id", "abc"}, {"authx", Authx("GET", "/s/abc/busapi/base")}}).status, 200);
}

TEST_F(ShareLinks, OwnerAndPlatformFailures) {
  auto missing = SignedShare("nope", "/base");
  // Trouble with the link itself is reported as HTTP 200 with the code in the envelope, while
  // trouble with the owner's platform account below gives a bare status and an empty body.
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(json::parse(missing.body), Envelope(4040, "Share Link Not Exist"));
  EXPECT_EQ(json::parse(SignedShare("old", "/base").body), Envelope(4038, "Share Link Expire"));
  EXPECT_NE(ErrorLog().find("GetShareLinkOwner error: Share Link Expire"), std::string::npos);
  // The platform does not know the owner.
  auto ghost = SignedShare("ghost", "/base");
  EXPECT_EQ(ghost.status, 403);
  EXPECT_EQ(ghost.body, "");
  // From here the platform call itself fails, so even alice, whom the platform knows, gives 500
  // and not the 403 of an unknown owner. The ghost case has to run earlier, as it needs the
  // platform to answer.
  sim_->Reload(SimConfig() + "faults:\n  - {service: com.vesk.usersrv, method: getUserInfo, action: fail, errno: 5}\n");
  auto down = SignedShare("abc", "/base");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, "");
}

TEST_F(ShareLinks, OwnersWhoMayNotShare) {
  SetPurview("admin");
  // Bob is no administrator, so his link is refused though it exists and is signed.
  EXPECT_EQ(json::parse(SignedShare("bobs", "/base").body), Envelope(4039, "Share Link Forbid"));
  EXPECT_EQ(json::parse(SignedShare("abc", "/base").body)["reached"], "shareLink.GetByShareId")
      << "an administrator's links pass whatever the setting";
  SetPurview("all");
  EXPECT_EQ(json::parse(SignedShare("bobs", "/base").body)["userId"], bobId_);
  // Until the setting has a row, only administrators' links work.
  ASSERT_TRUE(hubdb::Client(*photo_).ExecBatch("DELETE FROM sys_config;"));
  EXPECT_EQ(json::parse(SignedShare("bobs", "/base").body)["code"], 4039);
  EXPECT_EQ(json::parse(SignedShare("abc", "/base").body)["userId"], aliceId_);
}

TEST_F(ShareLinks, StreamsOnlyForMembersOfTheSharedAlbum) {
  struct Case {
    const char* id;
    int status;
  };
  // The id is read as a number with base prefixes, so several spellings mean 11: 0x0b is
  // hexadecimal, 013 is octal (1 * 8 + 3), and 1_1 and 11.00 count as well. Read as decimal, 013
  // would be photo 13 and get 401. Text, a negative number and a value too large for 64 bits match
  // no member and are refused.
  const Case cases[] = {
      {"11", 200}, {"12", 200}, {"13", 401}, {"0x0b", 200}, {"013", 200}, {"1_1", 200},
      {"11.00", 200}, {"abc", 401}, {"-11", 401}, {"99999999999999999999", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Share("abc", std::string("/p/api/v1/stream/v/") + c.id);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body)["reached"], "StreamController.GetVideo");
    }
  }
  // In this route the photo id is the segment right after "t"; size and version follow it.
  EXPECT_EQ(Share("abc", "/p/api/v1/stream/p/t/13/s/1").status, 401);
  EXPECT_EQ(Share("abc", "/p/api/v1/stream/p/t/12/s/1").status, 200);
  // Stream routes carry no signature; the album routes do.
  EXPECT_EQ(json::parse(Share("abc", "/p/api/v1/album/photos").body)["code"], 5000);
  // A failing lookup gives 400, not the 401 of a photo outside the album, and the cause appears in
  // the log. It comes last because the flag stays set.
  failAlbum_ = true;
  auto broken = Share("abc", "/p/api/v1/stream/v/11");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(ErrorLog().find("CheckUserPhotoIdValid err: database is locked"), std::string::npos);
}

TEST_F(ShareLinks, NoShareLinkFeatureMeansNoAccess) {
  // Takes the lookups away under the running server. Abc is still in owners_, but nothing asks
  // there any more, so the link counts as missing.
  web::SetShareLinkOps({});
  EXPECT_EQ(json::parse(SignedShare("abc", "/base").body), Envelope(4040, "Share Link Not Exist"));
}

TEST_F(ShareLinks, HandlerFailureEndsOnlyThatConnection) {
  hubweb_test::Conn c(sock_);
  // The query is signed along with the path, so the request passes the checks and reaches the
  // handler. The exception thrown there is then what leaves the client without a response.
  const std::string target = "/s/abc/busapi/p/api/v1/gallery/getOne?fail=1";
  EXPECT_FALSE(c.Request("GET", target, {{"X-Share-Id", "abc"}, {"authx", Authx("GET", target)}}).has_value());
  EXPECT_EQ(SignedShare("abc", "/base").status, 200);
}

TEST_F(ShareLinks, SharePageFiles) {
  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* cacheControl;
  };
  // The segment before 2/p/s is optional and need not be a known link: xyz still gets the page.
  // Refusals depend on it, though: leak.txt is 404 with the segment and falls back to the page
  // without it. Steps up the tree give 400, written plainly or percent-encoded.
  const Case cases[] = {
      {"/s/busstatic/2/p/s", 200, "<html>share</html>", "no-store"},
      {"/s/busstatic/xyz/2/p/s/some/page", 200, "<html>share</html>", "no-store"},
      {"/s/busstatic/2/p/s/assets/app.js", 200, "share()", nullptr},
      {"/s/busstatic/2/p/s/assets/missing.js", 200, "<html>share</html>", "no-store"},
      {"/s/busstatic/abc/2/p/s/assets/app.js", 200, "share()", nullptr},
      {"/s/busstatic/abc/2/p/s/assets/../../secret.txt", 400, "", nullptr},
      {"/s/busstatic/abc/2/p/s/assets/%2e%2e/%2e%2e/secret.txt", 400, "", nullptr},
      {"/s/busstatic/abc/2/p/s/assets/leak.txt", 404, nullptr, nullptr},
      {"/s/busstatic/2/p/s/assets/leak.txt", 200, "<html>share</html>", "no-store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    // A null body or cacheControl in a case means that the value is not checked, not that it must
    // be missing.
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // Neither the page nor the script contains this word, so finding it would mean that the file
    // outside the share folder was sent.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    if (c.cacheControl) {
      EXPECT_EQ(r.Header("Cache-Control").value_or(""), c.cacheControl);
    }
  }
}

TEST_F(ShareLinks, PublicRoutesAreNotHere) {
  // A valid login is sent along, so an unknown-path answer cannot be put down to a missing token.
  const webtest::Headers alice{{"accessToken", testproc::BusSim::kAliceToken}};
  for (const auto& route : web::PublicRoutes()) {
    const std::string target = webtest::ConcretePath(route.path, "11");
    SCOPED_TRACE(std::string(route.method) + " " + target);
    webtest::ExpectUnknownPath(Do(route.method, target, alice, BodyFor(route)), target, "<html>share</html>");
  }
  webtest::ExpectUnknownPath(Do("GET", "/p/api/v1/health", alice), "/p/api/v1/health", "");
}

// Without a share link in the request, the scope hook changes nothing.
TEST(ShareScope, NoShareLinkNoChange) {
  // An exchange with no headers and no body. No middleware runs on the context either, so nothing
  // can have left a share id in it.
  struct NoExchange : hubweb::Exchange {
    std::string_view RequestHeader(std::string_view) const override { return {}; }
    void VisitRequestHeaders(const std::function<void(std::string_view, std::string_view)>&) const override {}
    std::string_view RemoteAddr() const override { return {}; }
    hubmodel::Result<size_t> ReadBody(char*, size_t) override { return 0; }
    bool BodyComplete() const override { return true; }
    bool Send(std::span<const std::string_view>) override { return true; }
  } ex;
  hubweb::Context ctx(ex, hubweb::RequestLine{"GET", "/x", "/x"});
  // Differs from kAlbum, so a scope applied by mistake would show in the value.
  int64_t album = 3;
  std::vector<int64_t> ids{1, 2};
  ASSERT_TRUE(web::ScopeToShareAlbum(ctx, &album, &ids));
  EXPECT_EQ(album, 3);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
}

}  // namespace
