// The access-token check and the administrator guard on a registry of fakes;
// then the check, the guard, the local user registry, the user-information
// route and the inactivity monitor against the simulated bus and a real
// library database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/web/access_token.h"
#include "core/web/controller/controller.h"
#include "core/web/controller/user_controller.h"
#include "core/web/inactivity_monitor.h"
#include "hublog/log.h"
#include "kit/hubweb_test_client.h"
#include "services/user_service_fakes.h"
#include "web/web_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using webtest::Headers;

// A user the platform hands a token for but whose uid is 0.
constexpr const char* kNobodyToken = "bm9ib2R5LXRva2Vu";

// Answers what the check left in the context.
void Echo(hubweb::Context& ctx) {
  // The handler reads only the request context, so a 200 from it shows that the check stored both
  // the local user id and the platform user. isAdmin is passed on as the platform's number, which
  // is why bob's answer is compared with 0 and not with false.
  auto nas = controller::GetNasUserInfo(ctx);
  ctx.JSON(200, json{{"userId", controller::GetUserId(ctx)}, {"uid", nas.Uid}, {"isAdmin", nas.IsAdmin}});
}

// ---- on fakes ----

class AccessTokenOnFakes : public hubweb_test::ServerTest {
 protected:
  // The check is built over the fake service, so a test steers the server by changing w_ between
  // requests. The routes are registered before Start.
  void SetUp() override {
    // Each entry maps a token to uid, name and administrator flag: alice is 1000 with flag 1, bob
    // 1001 with flag 0. The nobody entry is a token the platform knows but whose uid 0 must still
    // be refused.
    w_.platform.tokens = {{"alice-token", {1000, "alice", 1}}, {"bob-token", {1001, "bob", 0}},
                          {"nobody-token", {0, "nobody", 0}}};
    auto check = web::MakeCheckAccessToken(w_.service);
    engine->GET("/t", check, Echo);
    engine->GET("/admin", check, web::adminOnly, Echo);
    // Leaves the check out of the chain on purpose, so that the guard meets a context without a
    // platform user.
    engine->GET("/admin-unchecked", web::adminOnly, Echo);
    Start();
  }
  usertest::FakeUserWorld w_;
};

// Every way to be refused has to look the same to the client, whether the token is missing or
// unknown, the platform fails or the user cannot be stored. The cases share one fake world, and
// since none of them may leave a user row, the row check holds after each pass.
TEST_F(AccessTokenOnFakes, RefusedTokensAnswerABare401) {
  struct Case {
    const char* name;
    Headers headers;
    std::optional<hubmodel::Error> platformFailure;
    std::optional<hubmodel::Error> storeFailure;
  };
  const Case cases[] = {
      {"no token", {}, std::nullopt, std::nullopt},
      {"empty header, no cookie", {{"accessToken", ""}}, std::nullopt, std::nullopt},
      {"unknown token", {{"accessToken", "stranger"}}, std::nullopt, std::nullopt},
      {"token of uid 0", {{"accessToken", "nobody-token"}}, std::nullopt, std::nullopt},
      {"platform fails", {{"accessToken", "alice-token"}}, hubmodel::Error("bus down"), std::nullopt},
      {"registration fails", {{"accessToken", "alice-token"}}, std::nullopt, hubmodel::Error("disk full")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both failures are assigned on every pass, so a nullopt also clears what the case before it
    // had set.
    w_.platform.tokenFailure = c.platformFailure;
    w_.users.createFailure = c.storeFailure;
    auto r = Do("GET", "/t", c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(w_.users.Rows().empty());
  }
}

TEST_F(AccessTokenOnFakes, APlatformFailureIsLoggedAndAnUnknownTokenIsNot) {
  hublog::ResetForTest();
  struct Case {
    const char* name;
    const char* token;
    std::optional<hubmodel::Error> platformFailure;
    const char* logged;  // null: no log line
  };
  const Case cases[] = {
      {"unknown token", "stranger", std::nullopt, nullptr},
      {"token of uid 0", "nobody-token", std::nullopt, nullptr},
      {"platform fails", "alice-token", hubmodel::Error("VRPC connection closed by the peer"),
       "token query error: VRPC connection closed by the peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w_.platform.tokenFailure = c.platformFailure;
    // The capture encloses a single request, so the text belongs to that request alone. It has to
    // be ended on each pass before the next one can begin.
    testing::internal::CaptureStderr();
    auto r = Do("GET", "/t", {{"accessToken", c.token}});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    // For an ordinary refusal stderr must stay completely empty, not merely free of the error
    // text.
    if (!c.logged) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("level=error"), std::string::npos) << log;
    // One newline means one log line per failed request, so a failure reported at two levels would
    // be caught here.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The client's token must not be written to the log, even when the query for it failed.
    EXPECT_EQ(log.find(c.token), std::string::npos) << log;
  }
}

// The first request carries the token in a cookie and the second in a header. Both must lead to
// the one row for uid 1001, so the way the token arrives has no influence on which user is found.
TEST_F(AccessTokenOnFakes, FirstRequestRegistersTheUser) {
  auto first = Do("GET", "/t", {{"Cookie", "qelo-token=bob-token"}});
  ASSERT_EQ(first.status, 200);
  auto rows = w_.users.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].NasUid, 1001u);
  // Compares the whole object, so an additional or missing key fails as well as a wrong value.
  EXPECT_EQ(json::parse(first.body), (json{{"userId", rows[0].Id}, {"uid", 1001}, {"isAdmin", 0}}));

  auto again = Do("GET", "/t", {{"accessToken", "bob-token"}});
  EXPECT_EQ(json::parse(again.body)["userId"], rows[0].Id);
  EXPECT_EQ(w_.users.Rows().size(), 1u);
}

// Bob's token is valid, yet he gets 401 and not 403: the guard answers a user without the
// administrator flag just as it answers a request with no user at all.
TEST_F(AccessTokenOnFakes, AdministratorGuard) {
  struct Case {
    const char* target;
    const char* token;
    int status;
  };
  const Case cases[] = {
      {"/admin", "alice-token", 200},
      {"/admin", "bob-token", 401},
      {"/admin", nullptr, 401},
      {"/admin-unchecked", "alice-token", 401},  // no platform user in the context
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.token ? c.token : "no token"));
    Headers headers;
    // A null token sends no header at all, which is a different case from an empty header.
    if (c.token) headers.emplace_back("accessToken", c.token);
    auto r = Do("GET", c.target, headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, "");
    }
  }
}

// ---- on the simulated bus ----

class AccessToken : public webtest::WebTest {
 protected:
  // Inserts the uid 0 user just before the "groups:" line, which makes it the last entry of the
  // list above. The replaced length is 0, so nothing is overwritten. The marker has to be present
  // in the base configuration, because replace throws std::out_of_range when find returns npos.
  std::string SimConfig() override {
    std::string c = testproc::BusSim::Config();
    return c.replace(c.find("groups:\n"), 0, std::string("  - {uid: 0, name: nobody, tokens: [\"") + kNobodyToken + "\"]}\n");
  }
  // The base SetUp comes first, and the engine is handed to Serve only once its routes are
  // complete. Unlike the tests on fakes, these routes use the ready-made web::checkAccessToken.
  void SetUp() override {
    WebTest::SetUp();
    engine_.GET("/t", web::checkAccessToken, Echo);
    engine_.GET("/admin", web::checkAccessToken, web::adminOnly, Echo);
    engine_.GET("/p/api/v1/user/info", web::checkAccessToken, controller::UserController::GetInfo);
    Serve(engine_);
  }
  hubweb::Engine engine_;
};

// Fixes the order of the token sources: a non-empty header wins, an empty one falls back to the
// cookie, and of two cookies with the same name the first counts. Malformed and oversized input
// must end in a plain 401, the same as an unknown token.
TEST_F(AccessToken, TokenFromHeaderOrCookie) {
  struct Case {
    const char* name;
    Headers headers;
    int status;
    // Compared only when the status is 200; the 0 in the refused cases is a filler.
    uint32_t uid;
  };
  const Case cases[] = {
      {"no token at all", {}, 401, 0},
      {"header", {{"accessToken", testproc::BusSim::kAliceToken}}, 200, 1000},
      {"empty header, cookie", {{"accessToken", ""}, {"Cookie", std::string("qelo-token=") + testproc::BusSim::kBobToken}}, 200, 1001},
      {"first of two cookies", {{"Cookie", std::string("a=1; qelo-token=") + testproc::BusSim::kBobToken + "; qelo-token=x"}}, 200, 1001},
      {"header wins over cookie", {{"accessToken", testproc::BusSim::kAliceToken}, {"Cookie", std::string("qelo-token=") + testproc::BusSim::kBobToken}}, 200, 1000},
      {"unknown token", {{"accessToken", "bm43PVUxbA1wAG5="}}, 401, 0},
      {"token of uid 0", {{"accessToken", kNobodyToken}}, 401, 0},
      {"malformed cookie", {{"Cookie", "qelo-token=%zz;;=;qelo-token"}}, 401, 0},
      {"empty cookie value", {{"Cookie", "qelo-token="}}, 401, 0},
      {"huge token", {{"accessToken", std::string(6000, 'A')}}, 401, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("GET", "/t", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, "");
      continue;
    }
    auto body = json::parse(r.body);
    EXPECT_EQ(body["uid"], c.uid);
    EXPECT_GT(body["userId"].get<int64_t>(), 0);
  }
  // Alice and bob were each accepted more than once above, but one row apiece is left. The refused
  // uid 0 must not have been registered.
  EXPECT_EQ(UserRows(1000), 1);
  EXPECT_EQ(UserRows(1001), 1);
  EXPECT_EQ(UserRows(0), 0);
  // Nothing the client sent as a token reaches the logs.
  EXPECT_EQ(InfoLog().find(testproc::BusSim::kAliceToken), std::string::npos);
  EXPECT_EQ(ErrorLog().find(testproc::BusSim::kAliceToken), std::string::npos);
}

// The id must depend on the user and not on the request: the same token gives the same id twice,
// while bob's differs from alice's.
TEST_F(AccessToken, LocalUserIdIsStableAcrossRequests) {
  Headers alice{{"accessToken", testproc::BusSim::kAliceToken}};
  auto first = json::parse(Do("GET", "/t", alice).body);
  auto second = json::parse(Do("GET", "/t", alice).body);
  EXPECT_EQ(first["userId"], second["userId"]);
  auto bob = json::parse(Do("GET", "/t", {{"accessToken", testproc::BusSim::kBobToken}}).body);
  EXPECT_NE(bob["userId"], first["userId"]);
}

// Ten first requests for the same unregistered user race each other. Looking the user up and then
// creating the row must behave as one step, or the answers would carry different ids or the table
// more than one row.
TEST_F(AccessToken, ConcurrentFirstRequestsCreateOneUser) {
  constexpr int kRequests = 10;
  std::barrier start(kRequests);
  std::vector<std::thread> threads;
  std::vector<webtest::Response> answers(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has a connection of its own, set up before the barrier, so that connection
      // set-up does not spread the requests out in time.
      hubweb_test::Conn c(sock_);
      start.arrive_and_wait();
      // Each thread writes only its own element of a vector that was sized beforehand, so no lock
      // is needed. A request without an answer leaves a default response for the status check
      // below.
      answers[i] = c.Request("GET", "/t", {{"accessToken", testproc::BusSim::kBobToken}}).value_or(webtest::Response{});
    });
  }
  // All threads must be joined before the answers are read, and before the ASSERT below can leave
  // the test, since destroying a joinable std::thread ends the process.
  for (auto& t : threads) t.join();
  std::set<int64_t> ids;
  for (const auto& r : answers) {
    ASSERT_EQ(r.status, 200);
    ids.insert(json::parse(r.body)["userId"].get<int64_t>());
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(UserRows(1001), 1);
}

// The same guard with the administrator flag coming from the simulated bus: alice passes, while
// bob and a request without a token are refused.
TEST_F(AccessToken, AdministratorRoute) {
  EXPECT_EQ(Do("GET", "/admin", {{"accessToken", testproc::BusSim::kAliceToken}}).status, 200);
  auto bob = Do("GET", "/admin", {{"accessToken", testproc::BusSim::kBobToken}});
  EXPECT_EQ(bob.status, 401);
  EXPECT_EQ(bob.body, "");
  EXPECT_EQ(Do("GET", "/admin").status, 401);
}

TEST_F(AccessToken, PlatformFailureIsUnauthorizedAndLoggedAsWhatItWas) {
  struct Case {
    const char* action;
    const char* logged;
  };
  const Case cases[] = {
      {"close", "token query error: VRPC connection closed by the peer"},
      // The header announces more bytes than follow before the hang-up.
      {"garbage", "token query error: VRPC connection closed by the peer"},
      {"short_reply", "token query error: token query reply too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Each pass starts again from SimConfig(), so only this case's fault is active and no earlier
    // one carries over.
    sim_->Reload(SimConfig() + "faults:\n  - {service: com.vesk.main, method: tokenQuery, action: " + c.action +
                 ", times: 1}\n");
    // The error log grows through the whole test. Remembering its length lets the checks look only
    // at what this request added.
    const size_t before = ErrorLog().size();
    auto r = Do("GET", "/t", {{"accessToken", testproc::BusSim::kAliceToken}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    std::string added = ErrorLog().substr(before);
    EXPECT_NE(added.find(c.logged), std::string::npos) << added;
    // A closed or cut-off connection must be reported as such, not as a timeout.
    EXPECT_EQ(added.find("read timeout"), std::string::npos) << added;
    EXPECT_EQ(added.find(testproc::BusSim::kAliceToken), std::string::npos) << added;
  }
  // Alice was refused each time, so none of the failed queries may have registered her.
  EXPECT_EQ(UserRows(1000), 0);
  // An unknown token is no fault of the platform's: refused, not logged. A
  // failing token query is answered that way by the main service too.
  sim_->Reload(SimConfig() + "faults:\n  - {service: com.vesk.main, method: tokenQuery, action: fail, times: 1}\n");
  // The first request uses up the single fault and the second sends a token nobody has. The two
  // are compared together because neither may add anything to the error log.
  const size_t before = ErrorLog().size();
  EXPECT_EQ(Do("GET", "/t", {{"accessToken", testproc::BusSim::kAliceToken}}).status, 401);
  EXPECT_EQ(Do("GET", "/t", {{"accessToken", "bm43PVUxbA1wAG5="}}).status, 401);
  EXPECT_EQ(ErrorLog().substr(before), "");
  // The platform answers again once the fault is gone.
  EXPECT_EQ(Do("GET", "/t", {{"accessToken", testproc::BusSim::kAliceToken}}).status, 200);
}

// Here isAdmin is a JSON boolean, unlike the number Echo gives. nlohmann::json does not treat 1
// and true as equal, so the comparisons fix the type as well as the value.
TEST_F(AccessToken, UserInfo) {
  auto r = Do("GET", "/p/api/v1/user/info", {{"accessToken", testproc::BusSim::kAliceToken}});
  ASSERT_EQ(r.status, 200);
  auto body = json::parse(r.body);
  EXPECT_EQ(body["code"], 0);
  const json& data = body["data"];
  EXPECT_GT(data["id"].get<int64_t>(), 0);
  EXPECT_EQ(data["name"], "alice");
  EXPECT_TRUE(data["photoCount"].is_null());
  EXPECT_TRUE(data["videoCount"].is_null());
  EXPECT_EQ(data["isAdmin"], true);
  EXPECT_EQ(data["nasUid"], 1000);

  auto bob = json::parse(Do("GET", "/p/api/v1/user/info", {{"accessToken", testproc::BusSim::kBobToken}}).body);
  EXPECT_EQ(bob["data"]["isAdmin"], false);
  EXPECT_EQ(bob["data"]["name"], "bob");
}

// The name is optional: when the platform cannot supply it the route still answers code 0 with the
// remaining data. The key is left out rather than sent empty, and the failure goes to the error
// log. The fault has no times limit, so it stays active for the request.
TEST_F(AccessToken, UserInfoWithoutPlatformName) {
  sim_->Reload(SimConfig() +
               "faults:\n  - {service: com.vesk.usersrv, method: getUserName, action: fail, errno: 5, errmsg: busy}\n");
  auto body = json::parse(Do("GET", "/p/api/v1/user/info", {{"accessToken", testproc::BusSim::kBobToken}}).body);
  EXPECT_EQ(body["code"], 0);
  EXPECT_FALSE(body["data"].contains("name"));
  EXPECT_EQ(body["data"]["nasUid"], 1001);
  EXPECT_NE(ErrorLog().find("get nas user name cache first error"), std::string::npos);
}

// The refused request has to come first, while the stamp is still 0; after the accepted one the
// stamp could no longer show that a refusal leaves it alone.
TEST_F(AccessToken, RequestsStampTheInactivityClock) {
  web::SetLastRequestTimeForTest(0);
  Do("GET", "/t");
  EXPECT_EQ(web::LastRequestTime(), 0) << "a refused request is not activity";
  Do("GET", "/t", {{"accessToken", testproc::BusSim::kAliceToken}});
  EXPECT_GT(web::LastRequestTime(), 0);
}

// ---- inactivity monitor ----

class Inactivity : public storagetest::TempDirTest {
 protected:
  // The last request time and the disk cache hook outlive a single test, so both are reset here. A
  // stamp of 0 means that no request is waiting for a clean-up.
  void SetUp() override {
    TempDirTest::SetUp();
    hubconfig::SetForTest("app.storage.data", Path("data"));
    fs::create_directories(Path("data/thumb/o/sub"));
    fs::create_directories(Path("data/livp_tmp"));
    web::SetLastRequestTimeForTest(0);
    web::SetDiskCacheCleanup(nullptr);
  }
  // A test's hook may hold a reference to a local variable of its body, as the run counter below
  // does, so it must be dropped before anything can call it again.
  void TearDown() override {
    web::SetDiskCacheCleanup(nullptr);
    TempDirTest::TearDown();
  }
  // A file (or folder) last read and modified `age` seconds back.
  void Aged(const std::string& path, int age, bool dir = false) {
    if (dir) {
      fs::create_directories(path);
    } else {
      // The temporary stream is closed at the end of this statement, so no late write can renew
      // the modification time set below.
      std::ofstream(path) << "x";
    }
    // Has to follow the creation, which itself sets the times to the present.
    Back(path, age);
  }
  // Sets both the access and the modification time. AT_SYMLINK_NOFOLLOW makes the change apply to
  // a link itself and not to the file it points to, which the link case below depends on.
  static void Back(const std::string& path, int age) {
    struct timespec when[2];
    when[0].tv_sec = when[1].tv_sec = time(nullptr) - age;
    when[0].tv_nsec = when[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The limit is 600 seconds and inclusive: a last request 599 seconds ago does nothing, one 600
// seconds ago cleans. The clean-up sets the stamp back to 0, so the tick at now + 600 returns
// false and the hook has still run only once.
TEST_F(Inactivity, CleansOncePerIdlePeriod) {
  const int64_t now = Now();
  EXPECT_FALSE(web::inactivityTick(now)) << "no request since the last clean-up";
  web::SetLastRequestTimeForTest(now - 599);
  EXPECT_FALSE(web::inactivityTick(now));
  int diskCacheRuns = 0;
  web::SetDiskCacheCleanup([&] { ++diskCacheRuns; });
  web::SetLastRequestTimeForTest(now - 600);
  EXPECT_TRUE(web::inactivityTick(now));
  EXPECT_EQ(diskCacheRuns, 1);
  EXPECT_EQ(web::LastRequestTime(), 0);
  EXPECT_FALSE(web::inactivityTick(now + 600)) << "not again until a new request";
  EXPECT_EQ(diskCacheRuns, 1);
}

// The two folders have different limits. In thumb/o a file aged 301 seconds goes and one aged 100
// stays, at any depth; in livp_tmp a folder aged 700 seconds goes with its content and one aged
// 500 stays.
TEST_F(Inactivity, RemovesOnlyExpiredTemporaryFiles) {
  Aged(Path("data/thumb/o/old.jpg"), 301);
  Aged(Path("data/thumb/o/sub/old.jpg"), 400);
  Aged(Path("data/thumb/o/fresh.jpg"), 100);
  Aged(Path("data/livp_tmp/old"), 700, true);
  Aged(Path("data/livp_tmp/old/inner.mov"), 700);
  // Creating inner.mov renewed the folder's modification time, so the folder has to be aged a
  // second time.
  Back(Path("data/livp_tmp/old"), 700);
  Aged(Path("data/livp_tmp/fresh"), 500, true);
  // An old link to a file outside the folder goes (its own age counts), its
  // target stays.
  Aged(Path("outside.jpg"), 1000);
  fs::create_symlink(Path("outside.jpg"), Path("data/thumb/o/link.jpg"));
  Back(Path("data/thumb/o/link.jpg"), 1000);

  // 700 seconds without a request is past the 600 second limit, so this tick is due to clean.
  web::SetLastRequestTimeForTest(Now() - 700);
  ASSERT_TRUE(web::inactivityTick(Now()));
  EXPECT_FALSE(fs::exists(Path("data/thumb/o/old.jpg")));
  EXPECT_FALSE(fs::exists(Path("data/thumb/o/sub/old.jpg")));
  EXPECT_TRUE(fs::exists(Path("data/thumb/o/fresh.jpg")));
  EXPECT_FALSE(fs::exists(Path("data/livp_tmp/old")));
  EXPECT_TRUE(fs::exists(Path("data/livp_tmp/fresh")));
  // symlink_status examines the link without following it, whereas fs::exists would answer for the
  // target. For a missing path it reports "not found", which makes is_symlink false.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(Path("data/thumb/o/link.jpg"))));
  EXPECT_TRUE(fs::exists(Path("outside.jpg")));
}

// With the whole data folder gone the tick still counts as a completed clean-up, and the absent
// livp_tmp leaves no line in the error log.
TEST_F(Inactivity, MissingFoldersAreNoError) {
  fs::remove_all(Path("data"));
  web::SetLastRequestTimeForTest(Now() - 700);
  EXPECT_TRUE(web::inactivityTick(Now()));
  EXPECT_EQ(ErrorLog().find("livp"), std::string::npos);
}

// An exception from the hook must not escape the tick: it is logged, and the tick returns false.
TEST_F(Inactivity, FailingCleanUpKeepsTheMonitorGoing) {
  web::SetDiskCacheCleanup([] { throw std::runtime_error("disk on fire"); });
  const int64_t now = Now();
  web::SetLastRequestTimeForTest(now - 700);
  EXPECT_FALSE(web::inactivityTick(now));
  EXPECT_NE(ErrorLog().find("monitorInactivityAndCleanUp err: disk on fire"), std::string::npos);
  // The stamp stays, so the next tick tries again and, once the fault is
  // gone, cleans.
  EXPECT_NE(web::LastRequestTime(), 0);
  web::SetDiskCacheCleanup(nullptr);
  // The stamp is still now - 700, so at now + 600 the idle time is 1300 seconds and the clean-up
  // is due without any new request.
  EXPECT_TRUE(web::inactivityTick(now + 600));
}

}  // namespace
