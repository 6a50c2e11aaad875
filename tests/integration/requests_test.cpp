// Requests to the real process beside the simulated bus: the login token,
// the local user it makes, the signature and its age limit, the web client's
// files, and the internal socket's share page.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"

namespace itest::requests_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every request goes to a real process that was given a known salt and API key, so the tests can
// sign as a client does. The fixture starts one process per test and stops it afterwards; UserInfo
// sends whatever headers a test chooses, with Authx adding a signature for a chosen time. Answers
// are then compared with the rows in photo.db and with the log text. The last test runs without
// the fixture, because it needs other settings.
constexpr const char* kSalt = "Zq8wE4rT6yU2iO0pA9sD7fG5hJ3kL1";
constexpr const char* kApiKey = "3c2d1e0f-9a8b-4c7d-8e6f-5a4b3c2d1e0f";

using testproc::NowMs;

// The authx header of a GET without parameters, signed at `timestamp`.
std::string Authx(const std::string& path, int64_t timestamp) {
  // Env() hands the same salt and key to the service; the two sides have to agree for a signature
  // to be accepted.
  return "authx: " + testproc::RequestSigner{kSalt, kApiKey}.Authx("GET", path, "", timestamp);
}

class Requests : public testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body, while TearDown still
  // runs.
  void SetUp() override {
    p_.Start();
    ASSERT_TRUE(p_.WaitForSockets()) << p_.Stderr();
  }
  void TearDown() override {
    p_.Signal(SIGTERM);
    // Waiting for the exit frees the fixed socket paths before the next test starts its own
    // process.
    p_.WaitExit();
  }
  static ServiceProcess::Env Env() {
    // The limit of 5 minutes is what the timestamps in the signature test are chosen around, so
    // changing it here means changing them too.
    return {{"INFRA_WEB_FRONTEND__SALT", kSalt},
            {"INFRA_WEB_FRONTEND__API__KEY", kApiKey},
            {"INFRA_WEB_LIMIT__TIMEOUT__MINUTE", "5"}};
  }
  HttpResponse UserInfo(std::vector<std::string> headers) {
    return Send(kPublicSock, {"GET", "/p/api/v1/user/info", std::move(headers), ""});
  }
  // Env() is static, so it can be called while the fixture is still being built. The process
  // itself starts only in SetUp.
  ServiceProcess p_{Env()};
};

TEST_F(Requests, TokenSignatureAndLocalUser) {
  const std::string alice = std::string("accessToken: ") + testproc::BusSim::kAliceToken;
  const std::string path = "/p/api/v1/user/info";

  auto anonymous = UserInfo({});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "");

  // A missing login is told by the HTTP status, a missing signature by the code inside a 200
  // answer. The token is therefore checked separately from the signature.
  auto unsigned_ = UserInfo({alice});
  EXPECT_EQ(unsigned_.status, 200);
  EXPECT_EQ(json::parse(unsigned_.body), json::parse(R"({"code":5000,"msg":"invalid sign","data":null})"));

  auto ok = UserInfo({alice, Authx(path, NowMs())});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto data = json::parse(ok.body)["data"];
  EXPECT_EQ(data["nasUid"], 1000);
  EXPECT_EQ(data["name"], "alice");
  EXPECT_EQ(data["isAdmin"], true);
  const std::string photo = p_.WorkDir() + "/db/photo.db";
  EXPECT_EQ(QueryText(photo, "select count(*) from user where nas_uid = 1000"), "1");
  // The id in the answer is the row's own key in the user table, which is distinct from the
  // nas_uid of 1000.
  EXPECT_EQ(QueryText(photo, "select id from user where nas_uid = 1000"), std::to_string(data["id"].get<int64_t>()));

  // Older than the five-minute limit: refused even with the right sign.
  auto old = UserInfo({alice, Authx(path, NowMs() - 6 * 60 * 1000)});
  EXPECT_EQ(json::parse(old.body)["code"], 5000);
  // Four minutes are 240,000 ms, inside the limit of 300,000 ms, while the six minutes above are
  // 360,000 ms. A margin of a minute on either side keeps a slow run from changing the outcome.
  auto recent = UserInfo({alice, Authx(path, NowMs() - 4 * 60 * 1000)});
  EXPECT_EQ(json::parse(recent.body)["code"], 0);

  // Bob's token travels in a cookie instead of the accessToken header. The count of 2 below also
  // shows that alice's repeated requests made no second row for her.
  auto bob = UserInfo({std::string("Cookie: qelo-token=") + testproc::BusSim::kBobToken, Authx(path, NowMs())});
  EXPECT_EQ(json::parse(bob.body)["data"]["isAdmin"], false);
  EXPECT_EQ(QueryText(photo, "select count(*) from user"), "2");

  // Nothing secret in the logs.
  const std::string logs = p_.ReadWorkFile("log/info.log") + p_.ReadWorkFile("log/error.log") + p_.Stdout();
  // The logs are read after accepted and refused requests alike, so messages written on the
  // refusal paths are searched too.
  for (const char* secret : {kSalt, kApiKey, testproc::BusSim::kAliceToken, testproc::BusSim::kBobToken}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Requests, BadInputNeverHurtsTheProcess) {
  const std::string alice = std::string("accessToken: ") + testproc::BusSim::kAliceToken;
  constexpr const char* kInvalidSign = R"({"code":5000,"msg":"invalid sign","data":null})";
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    long status;
    const char* body;  // JSON when the status is 200
  };
  const Case cases[] = {
      {"empty authx", {alice, "authx: "}, 200, kInvalidSign},
      {"authx of junk", {alice, "authx: %zz&&&=&nonce=0x&timestamp=-&sign"}, 200, kInvalidSign},
      {"authx of 7000 separators", {alice, "authx: " + std::string(7000, '&')}, 200, kInvalidSign},
      {"timestamp beyond 64 bits",
       {alice, "authx: nonce=1&timestamp=99999999999999999999999&sign=00000000000000000000000000000000"}, 200,
       kInvalidSign},
      // Control bytes in a header value: the request is refused before any route runs.
      {"control bytes in the token", {"Cookie: ;;;qelo-token;=;%%%", "accessToken: \x01\x02"}, 400, "400 Bad Request"},
      {"junk cookie, no token", {"Cookie: ;;;qelo-token;=;%%%"}, 401, ""},
  };
  for (const auto& c : cases) {
    // The trace adds the row's name to a failure in the loop, and all rows go to the same process,
    // so damage done by one would show in a later one.
    SCOPED_TRACE(c.what);
    auto r = UserInfo(c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(c.body));
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The authx of 7,000 separators above still reaches the signature check, while this header of
  // 20,000 characters is refused as too large, so the limit lies between them.
  auto huge = Send(kPublicSock, {"GET", "/p/api/v1/user/info", {"X-Big: " + std::string(20000, 'x')}, ""});
  EXPECT_EQ(huge.status, 431);
  auto badJson = Send(kPublicSock, {"POST", "/p/api/v1/album/create", {alice, "Content-Type: application/json"}, "{bad"});
  EXPECT_EQ(badJson.status, 501) << "not built yet";
  EXPECT_TRUE(p_.Running());
  EXPECT_EQ(Get(kPublicSock, "/p/api/v1/health").status, 200);
}

TEST_F(Requests, WebClientAndSharePage) {
  const std::string work = p_.WorkDir();
  // The process is already running when these files are written, so they have to be looked up at
  // request time and not once at start-up.
  fs::create_directories(work + "/static/assets");
  std::ofstream(work + "/static/index.html") << "<html>client</html>";
  fs::create_directories(work + "/static-share");
  std::ofstream(work + "/static-share/index.html") << "<html>share</html>";

  auto root = Get(kPublicSock, "/");
  EXPECT_EQ(root.body, "<html>client</html>");
  EXPECT_EQ(root.Header("cache-control"), "no-cache, no-store, must-revalidate, proxy-revalidate, max-age=0");
  // No file matches this path, so the client's index page is served for it, with a shorter
  // cache-control value than the root gets.
  auto page = Get(kPublicSock, "/albums/12");
  EXPECT_EQ(page.body, "<html>client</html>");
  EXPECT_EQ(page.Header("cache-control"), "no-cache, no-store, must-revalidate");
  // Each %2e%2e decodes to "..", so the path would climb from static/assets to the work directory
  // and down to the database. It has to be refused after decoding, not by its raw text.
  EXPECT_EQ(Get(kPublicSock, "/p/assets/%2e%2e/%2e%2e/db/photo.db").status, 400);
  EXPECT_EQ(Get(kPublicSock, "/p/api/v1/search/debug").status, 501) << "only at log level debug";

  // The long path names no file either; the internal socket answers it with the page from
  // static-share, not the one from static.
  auto share = Get(kInternalSock, "/s/busstatic/xyz/2/p/s/some/page");
  EXPECT_EQ(share.body, "<html>share</html>");
  EXPECT_EQ(share.Header("cache-control"), "no-store");
  EXPECT_EQ(Get(kInternalSock, "/p/api/v1/user/info").status, 501);
}

TEST(RequestsStartup, WarnsWhenTheSignatureIsLoosened) {
  ServiceProcess p({{"INFRA_WEB_SIGN__CHECK__MODE", "true"}, {"INFRA_WEB_ALLOW__IGNORE__SIGN__VALIDATE", "true"}});
  p.Start();
  ASSERT_TRUE(p.WaitForSockets()) << p.Stderr();
  const std::string log = p.ReadWorkFile("log/info.log");
  // The log names the settings in dotted form, not as the environment variables set above.
  EXPECT_NE(log.find("infra.web.sign-check-mode"), std::string::npos) << log;
  EXPECT_NE(log.find("infra.web.allow-ignore-sign-validate"), std::string::npos) << log;
  p.Signal(SIGTERM);
  p.WaitExit();
}

}  // namespace
}  // namespace itest::requests_test
