/*
 * Checks request signing from the bottom up: first the integer readers, then the functions that
 * build and parse a signature, then the middleware behind a running server. A signature is the MD5
 * of salt, path, nonce, timestamp, content digest and API key joined by "_". The vector tables
 * hold fixed hex strings, so a slip shared by signer and checker still shows. The served tests go
 * through SignTest, whose Configure stores settings, has hubweb::Init read them and starts the
 * server, in that order. Settings, clock and logger are global to the process, so the tests put
 * them back to a known state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hubconfig/config.h"
#include "hublog/file_logger.h"
#include "hubtime/clock.h"
#include "hubutils/strconv/parse_int.h"
#include "hubweb/init.h"
#include "hubweb/sign.h"
#include "kit/hubweb_test_client.h"

namespace {

using hubweb::Context;
using hubweb_test::Conn;
using hubweb_test::Response;

// ---- integer reading ----

TEST(ParseInt, BaseDetectionUnderscoresSignsAndRange) {
  struct Case {
    const char* text;
    // Empty means the whole text is refused. There is no partial result: "12a" does not read as
    // 12.
    std::optional<int64_t> want;
  };
  // A leading 0 selects octal, so "0123" is 1*64 + 2*8 + 3 = 83 and "08" fails on its 8. An
  // underscore may stand only between digits or between a base prefix and a digit: "0x_1F" and
  // "0_7" pass, while "_1", "1_", "1__0" and "0_" do not. The range rows lie on the int64_t limits
  // and one step beyond; the smallest value must be accepted although its magnitude does not fit a
  // positive int64_t.
  const Case cases[] = {
      {"0", 0},
      {"123", 123},
      {"-0", 0},
      {"0123", 83},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0b101", 5},
      {"0B101", 5},
      {"+7", 7},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0x_", std::nullopt},
      {"0_", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"12a", std::nullopt},
      {"123.00", std::nullopt},  // the strict reading keeps the decimal point
  };
  for (const auto& c : cases) EXPECT_EQ(hubutils::strconv::ParseInt64(c.text), c.want) << c.text;
}

// The decimal part is dropped only if at least one digit follows the point and all of them are
// zeros, so "123." and "12.05" are refused rather than rounded. What is left goes by the base
// rules of the strict form: "0x1F.0" is 31 and "0123.0" is 83.
TEST(ParseInt, LenientFormDropsATrailingZeroDecimal) {
  using hubutils::strconv::ToInt64;
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"123.00", 123}, {"123.", std::nullopt},         {"123.0", 123},          {"-5.0", -5},
      {"0x1F.0", 31},  {"0123.0", 83},        {"1_000.00", 1000},      {"123", 123},
      {".", std::nullopt},                    {".00", std::nullopt},   {"12.50", std::nullopt},
      {"12.05", std::nullopt},                {"1.0.0", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt64(c.text), c.want) << c.text;
}

// ---- the pieces of a signature ----

constexpr char kSalt[] = "abcdefghijklmnopqrstuvwxyz0123";
constexpr char kKey[] = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// The text is built from decoded pairs, sorted by key and joined without encoding them again. A
// decoded "&" therefore stays bare in the result, as in "q=a b&c" below. Client and server must
// agree on this text byte for byte, because its MD5 goes into the sign.
TEST(SignParts, GetParamTextSortsKeysAndTakesFirstValues) {
  using hubweb::GetParamText;
  using hubweb::ParseQuery;
  using hubweb::SignKey;
  EXPECT_EQ(GetParamText(ParseQuery("offset=0&limit=100"), SignKey::Omit), "limit=100&offset=0");
  EXPECT_EQ(GetParamText(ParseQuery("offset=0&limit=100&sign=zzz"), SignKey::Omit), "limit=100&offset=0");
  // The client-side signer keeps a "sign" key.
  EXPECT_EQ(GetParamText(ParseQuery("offset=0&limit=100&sign=zzz"), SignKey::Keep), "limit=100&offset=0&sign=zzz");
  EXPECT_EQ(GetParamText(ParseQuery("b=2&a=1&a=3"), SignKey::Omit), "a=1&b=2");
  // First means first in the query, not smallest: 2 is kept over the later 1.
  EXPECT_EQ(GetParamText(ParseQuery("a=2&a=1"), SignKey::Omit), "a=2");
  // Decoded values, a key without a value, byte order (upper case first,
  // bytes over 0x7F last).
  EXPECT_EQ(GetParamText(ParseQuery("q=a+b%26c&flag&%E5%9B%BE=1&Z=9"), SignKey::Omit), "Z=9&flag=&q=a b&c&图=1");
  EXPECT_EQ(GetParamText(ParseQuery(""), SignKey::Omit), "");
  // Many repeats of a key among others: still its first value.
  std::string many;
  // Builds 80 pairs, "k=<i>" followed by "<letter>=x", with the letter running from a to z and
  // starting over. At i = 10 the letter is itself k and adds "k=x", but "k=0" from i = 0 came
  // earlier and must win. The length matters: a sort that does not keep equal keys in order may
  // still get a short query right.
  for (int i = 0; i < 40; ++i) many += "k=" + std::to_string(i) + "&" + static_cast<char>('a' + i % 26) + "=x&";
  EXPECT_EQ(GetParamText(ParseQuery(many), SignKey::Omit),
            "a=x&b=x&c=x&d=x&e=x&f=x&g=x&h=x&i=x&j=x&k=0&l=x&m=x&n=x&o=x&p=x&q=x&r=x&s=x&t=x&u=x&v=x&w=x&x=x&y=x&z=x");
}

// SignText and ComputeSign take the same arguments; the second returns the MD5 of the first's text
// as lower-case hex. Nonce and timestamp enter as plain decimal numbers, whatever form they had in
// a header.
TEST(SignParts, SignTextAndSign) {
  std::string text = hubweb::SignText(kSalt, "/p/api/v1/gallery/getList", 123456, 1700000000000,
                                      "a406dd6b09d12241a29dc79c44eb315e", kKey);
  EXPECT_EQ(text,
            "abcdefghijklmnopqrstuvwxyz0123_/p/api/v1/gallery/getList_123456_1700000000000_"
            "a406dd6b09d12241a29dc79c44eb315e_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(hubweb::ComputeSign(kSalt, "/p/api/v1/gallery/getList", 123456, 1700000000000,
                                "a406dd6b09d12241a29dc79c44eb315e", kKey),
            "f8bc93fb3a6afb3c89741bce69a2ffe8");
  // Without an API key the separator stays.
  EXPECT_EQ(hubweb::SignText(kSalt, "/a", 1, 2, "d", ""), "abcdefghijklmnopqrstuvwxyz0123_/a_1_2_d_");
  // An empty part is not skipped: the text still has its five joining underscores, here with
  // nothing before the first one. A negative nonce keeps its minus sign.
  EXPECT_EQ(hubweb::SignText("", "/a", -1, 0, "d", "k"), "_/a_-1_0_d_k");
}

// Vectors made with md5sum from the pieces written out by hand.
TEST(SignParts, ClientAuthx) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    // Only the hex part; the nonce and timestamp in front of it are the same for all rows and are
    // added in the comparison.
    const char* sign;
  };
  const Case cases[] = {
      // digest: MD5 of "desc=true&orderBy=2"
      {"GET", "/p/api/v1/photo/folder/list?orderBy=2&desc=true", "", "4bca6ba0c97067354c080be8baeb343b"},
      // digest: MD5 of the body; the query plays no part
      {"POST", "/p/api/v1/photo/folder/add", R"({"folder_path":"vol1/1000/Trips"})",
       "8404f3f22133489ffadf74b4393d0a85"},
      // the decoded path "/p/api/v1/图/x"
      {"GET", "/p/api/v1/%E5%9B%BE/x", "", "f03d8e3993c174a2c5b0ecfd07e7d15b"},
      // a path that does not decode is signed as sent
      {"GET", "/a%zz", "", "780206420ec4819748d517b7c5187212"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The last two arguments are timestamp and then nonce, the reverse of SignText and
    // FormatAuthx. Both are integers, so a swap would compile and show only as a wrong sign.
    EXPECT_EQ(hubweb::ClientAuthx(kSalt, kKey, c.method, c.target, c.body, 1700000000000, 7),
              std::string("nonce=7&timestamp=1700000000000&sign=") + c.sign);
  }
}

// Parsing has no failure result. A number that cannot be read becomes 0, a sign that cannot be
// decoded becomes empty, and the other fields keep their values; it is up to the later checks to
// refuse the request.
TEST(SignParts, ParseAuthx) {
  struct Case {
    std::string header;
    int64_t nonce;
    int64_t timestamp;
    std::string sign;
  };
  // Values are percent-decoded before they are read: "%2B12" becomes "+12" and then 12, and a "+"
  // in the sign becomes a space. In "nonce=%zz&timestamp=7&sign=%zz" only the timestamp survives.
  // Nonce 2147483648 shows that 32 bits are not enough, and 9223372036854775808, one past the
  // 64-bit range, counts as 0. The last two rows pass 1 << 20 = 1048576 bytes to show that length
  // alone breaks nothing.
  const Case cases[] = {
      {"nonce=123456&timestamp=1700000000000&sign=abc", 123456, 1700000000000, "abc"},
      {"sign=abc&timestamp=1700000000000&nonce=123456", 123456, 1700000000000, "abc"},
      {"nonce=0123&timestamp=0x10&sign=", 83, 16, ""},
      {"nonce=1_000&timestamp=123.00", 1000, 123, ""},
      {"nonce=%2B12&timestamp=-5&sign=a+b%2Bc", 12, -5, "a b+c"},
      {"nonce=1&nonce=2&sign=first&sign=second", 1, 0, "first"},
      {"nonce=2147483648&timestamp=9223372036854775808", 2147483648, 0, ""},
      {"nonce=9223372036854775808&timestamp=1", 0, 1, ""},
      {"nonce=abc&timestamp=12.5", 0, 0, ""},
      {"nonce=%zz&timestamp=7&sign=%zz", 0, 7, ""},
      {"&&&", 0, 0, ""},
      {"garbage", 0, 0, ""},
      {"=", 0, 0, ""},
      {std::string(1 << 20, '%'), 0, 0, ""},
      {"sign=" + std::string(1 << 20, 'x'), 0, 0, std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    hubweb::Authx a = hubweb::ParseAuthx(c.header);
    // Keeps a failure message readable for the rows with a megabyte of input.
    std::string shown = c.header.substr(0, 60);
    EXPECT_EQ(a.Nonce, c.nonce) << shown;
    EXPECT_EQ(a.Timestamp, c.timestamp) << shown;
    EXPECT_EQ(a.Sign, c.sign) << shown;
  }
  EXPECT_EQ(hubweb::FormatAuthx(123456, 1700000000000, "f8bc"), "nonce=123456&timestamp=1700000000000&sign=f8bc");
}

// ---- the middleware, served ----

constexpr char kInvalidSign[] = R"({"code":5000,"msg":"invalid sign","data":null})";
// A fixed time in the past. It passes under the real clock because the fixture sets no age limit
// by default; a test that sets one has to freeze the clock near this value.
constexpr int64_t kTs = 1700000000000;
// Signs of the requests below with kSalt and kKey, nonce 123456 and
// timestamp kTs unless said otherwise (MD5 computed with md5sum).
// GET /p/api/v1/gallery/getList, digest of "limit=100&offset=0".
constexpr char kGetListSign[] = "f8bc93fb3a6afb3c89741bce69a2ffe8";

// Joins the pieces as given, without percent-encoding, so that tests can put "%2B123456" or a
// trailing "%00" on the wire exactly as written.
std::string Authx(std::string_view nonce, std::string_view ts, std::string_view sign) {
  return "nonce=" + std::string(nonce) + "&timestamp=" + std::string(ts) + "&sign=" + std::string(sign);
}
std::string Authx(std::string_view sign) { return Authx("123456", "1700000000000", sign); }

// Freezes the service clock at Unix milliseconds `ms`.
void FreezeAtMs(int64_t ms) { hubtime::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))); }

class SignTest : public hubweb_test::ServerTest {
 protected:
  // Registers the routes first and calls Configure last, because Configure starts the server.
  void SetUp() override {
    hublog::ResetForTest();
    hubtime::SetNowForTest(std::nullopt);
    // Answers "ok:" and the body as ReadBody gives it from its start.
    auto echo = [this](Context& ctx) {
      // Counted before the body is read, so a handler that ran on a broken body would be counted
      // too.
      ++handled_;
      std::string body;
      // Deliberately small: the 19-byte JSON body used below needs at least three reads, which
      // shows that the handler can go on reading a body the middleware has already consumed for
      // its digest.
      char buf[7];
      for (;;) {
        auto n = ctx.ReadBody(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      ctx.String(200, "ok:" + body);
    };
    // The middleware is attached to the group, so each route added below is checked before echo
    // runs. The routes differ in how the body arrives: /album/create has it buffered, while
    // /stream and /small leave it on the connection for the check to read, /small with a limit of
    // 4 bytes.
    auto api = engine->Group("/p/api/v1", hubweb::ValidateFrontendSign);
    api.GET("/gallery/getList", echo);
    api.GET("/x", echo);
    api.GET("/photo/*name", echo);
    api.POST("/album/create", echo);
    api.POST("/stream", echo).StreamBody();
    api.POST("/small", echo).StreamBody().BodyLimit(4);
    Configure({});
  }
  // The server goes down before the settings change under it. The final Init reads the emptied
  // configuration, so that no salt or switch of this test stays in force for the next one.
  void TearDown() override {
    ServerTest::TearDown();
    hubtime::SetNowForTest(std::nullopt);
    hubconfig::ResetForTest();
    hubweb::Init();
  }

  // The salt and key plus `settings`, read by hubweb::Init; the server is
  // (re)started so that no request is in flight while they change.
  void Configure(const std::map<std::string, std::string>& settings) {
    // Order matters: stop the server, clear the old settings, store the new ones, let Init read
    // them, then start. Values stored after Init would have no effect on the server. Since each
    // call clears first, nothing carries over from an earlier Configure in the same test. The
    // clock is not touched here.
    if (server_) server_->Stop();
    server_.reset();
    hubconfig::ResetForTest();
    hubconfig::SetForTest("infra.web.frontend-salt", kSalt);
    hubconfig::SetForTest("infra.web.frontend-api-key", kKey);
    // Applied after the default salt and key, so a test can replace either of them.
    for (const auto& [k, v] : settings) hubconfig::SetForTest(k, v);
    hubweb::Init();
    Start();
  }

  // With std::nullopt no authx header is sent at all, while an empty string sends the header with
  // an empty value; both cases are tested. The headers are taken by value because authx is
  // appended to them.
  Response Send(std::string_view method, std::string_view target, std::optional<std::string> authx,
                std::string_view body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (authx) headers.emplace_back("authx", *authx);
    return Do(method, target, headers, body);
  }

  // The echoed body has to match as well, so this also proves that the handler received the
  // complete body.
  static bool Passed(const Response& r, std::string_view body = {}) {
    return r.status == 200 && r.body == "ok:" + std::string(body);
  }
  // A refusal has HTTP status 200 too; only the envelope in the body tells it from a success. Any
  // other answer, such as a 404, is neither passed nor refused, which is why the tests state which
  // of the two they expect.
  static bool Refused(const Response& r) { return r.status == 200 && r.body == kInvalidSign; }

  // Atomic because the server may run handlers on another thread than the test that reads it.
  std::atomic<int> handled_{0};
};

TEST_F(SignTest, SignedRequestsPassAndAnythingElseIsRefused) {
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::string body;
    std::string authx;
    bool pass;
  };
  const std::string list = "/p/api/v1/gallery/getList";
  // Several rows reuse one sign on purpose. They show which changes leave it valid (query order,
  // an extra "sign" key, the query of a POST) and which do not (another key, path or body). GET
  // takes its digest from the sorted query, POST from the raw body.
  const Case cases[] = {
      {"GET, keys sorted", "GET", list + "?offset=0&limit=100", "", Authx(kGetListSign), true},
      {"GET, query order does not matter", "GET", list + "?limit=100&offset=0", "", Authx(kGetListSign), true},
      {"GET, a sign query key is left out", "GET", list + "?offset=0&limit=100&sign=zzz", "", Authx(kGetListSign),
       true},
      {"GET, another key changes the digest", "GET", list + "?offset=0&limit=100&x=1", "", Authx(kGetListSign), false},
      {"GET, no query", "GET", list, "", Authx(kGetListSign), false},
      {"GET, a sign for another path", "GET", "/p/api/v1/x?offset=0&limit=100", "", Authx(kGetListSign), false},
      // "abcdefghijklmnopqrstuvwxyz0123_/p/api/v1/x_123456_1700000000000_
      //  83a88ab12cf3296e031df84985733d33_<key>": digest of "a=2".
      {"GET, first of a repeated key", "GET", "/p/api/v1/x?a=2&a=1", "", Authx("83c1b1fd48e465914e425ca927a59007"),
       true},
      {"GET, not the last of a repeated key", "GET", "/p/api/v1/x?a=1&a=2", "",
       Authx("83c1b1fd48e465914e425ca927a59007"), false},
      // Path "/p/api/v1/photo/图 a+b", digest of "k=图&q=a b&c".
      {"GET, decoded path and query", "GET", "/p/api/v1/photo/%E5%9B%BE%20a+b?q=a+b%26c&k=%E5%9B%BE", "",
       Authx("f73a751e0bbb2fa3b9d31b19a5a850e1"), true},
      // Digest of the body bytes {"id":1,"name":"x"}.
      {"POST, JSON body", "POST", "/p/api/v1/album/create", R"({"id":1,"name":"x"})",
       Authx("6624feba6b70459c81f9dacde7586ce9"), true},
      {"POST, another body", "POST", "/p/api/v1/album/create", R"({"id":2,"name":"x"})",
       Authx("6624feba6b70459c81f9dacde7586ce9"), false},
      // Digest of "b=2&a=1" as sent: a form body is not sorted.
      {"POST, form body as sent", "POST", "/p/api/v1/album/create", "b=2&a=1",
       Authx("91287e7fafde16694d0859bd0826e55b"), true},
      // Digest of the empty text; the query is not signed.
      {"POST, empty body", "POST", "/p/api/v1/album/create", "", Authx("6bf7b31dc69728b086ef074a1fc7f10b"), true},
      {"POST, query ignored", "POST", "/p/api/v1/album/create?b=2&a=1", "", Authx("6bf7b31dc69728b086ef074a1fc7f10b"),
       true},
      {"sign compared case-sensitively", "GET", list + "?offset=0&limit=100", "",
       Authx("F8BC93FB3A6AFB3C89741BCE69A2FFE8"), false},
      {"sign with a trailing byte", "GET", list + "?offset=0&limit=100", "", Authx(std::string(kGetListSign) + "0"),
       false},
      {"no sign", "GET", list + "?offset=0&limit=100", "", "nonce=123456&timestamp=1700000000000", false},
  };
  for (const auto& c : cases) {
    Response r = Send(c.method, c.target, c.authx, c.body);
    if (c.pass) {
      EXPECT_TRUE(Passed(r, c.body)) << c.what << ": " << r.status << " " << r.body;
    } else {
      EXPECT_TRUE(Refused(r)) << c.what << ": " << r.status << " " << r.body;
    }
  }
}

// The sign covers the numbers, not their spelling, so one sign fits every notation of the same
// nonce and timestamp.
TEST_F(SignTest, NumbersOfTheHeaderAreReadWithBaseDetection) {
  const std::string target = "/p/api/v1/gallery/getList?offset=0&limit=100";
  // Each of these reads as nonce 123456 and timestamp 1700000000000.
  for (const std::string& authx : {
           // 0x1E240 is 65536 + 14*4096 + 2*256 + 4*16 = 123456, and 0361100 is the same number in
           // octal. In the last row the order of the fields is changed and a second nonce is
           // ignored.
           Authx("0x1E240", "1700000000000", kGetListSign),
           Authx("0361100", "1700000000000", kGetListSign),
           Authx("123_456", "1_700_000_000_000", kGetListSign),
           Authx("123456.00", "1700000000000.0", kGetListSign),
           Authx("%2B123456", "0b11000101111001111111001010110100000000000", kGetListSign),
           "sign=" + std::string(kGetListSign) + "&timestamp=1700000000000&nonce=123456&nonce=7",
       }) {
    EXPECT_TRUE(Passed(Send("GET", target, authx))) << authx;
  }
  // "..._83_1700000000000_a406dd6b09d12241a29dc79c44eb315e_<key>": "0123" is octal.
  EXPECT_TRUE(Passed(Send("GET", target, Authx("0123", "1700000000000", "14e2e9c348464567a2befc61a3e484bb"))));
  // The sign was made for nonce 123456, but this header reads as 83.
  EXPECT_TRUE(Refused(Send("GET", target, Authx("0123", "1700000000000", kGetListSign))));
  // "..._0_1700000000000_...": a nonce that is missing, unreadable or beyond
  // 64 bits counts as 0.
  const char* zero_sign = "9cdf9a80c64b43bb406ae413ca013708";
  for (const std::string& authx : {
           "timestamp=1700000000000&sign=" + std::string(zero_sign),
           Authx("12a", "1700000000000", zero_sign),
           Authx("9223372036854775808", "1700000000000", zero_sign),
           Authx("12.5", "1700000000000", zero_sign),
       }) {
    EXPECT_TRUE(Passed(Send("GET", target, authx))) << authx;
  }
}

TEST_F(SignTest, NoApiKeyLeavesTheSeparatorAndAnEmptySaltSignsWithNothing) {
  const std::string target = "/p/api/v1/gallery/getList?offset=0&limit=100";
  Configure({{"infra.web.frontend-api-key", ""}});
  // "abcdefghijklmnopqrstuvwxyz0123_/p/api/v1/gallery/getList_123456_1700000000000_
  //  a406dd6b09d12241a29dc79c44eb315e_"
  EXPECT_TRUE(Passed(Send("GET", target, Authx("5b37ab079bb4f3ff5513509694c578bb"))));
  EXPECT_TRUE(Refused(Send("GET", target, Authx(kGetListSign))));

  // The API key is back in force here, since Configure starts again from the defaults; that is why
  // the text below ends with the key.
  Configure({{"infra.web.frontend-salt", ""}});
  EXPECT_EQ(hubweb::GetSignConfig().FrontendSalt, "");
  // "_/p/api/v1/gallery/getList_123456_1700000000000_a406dd6b09d12241a29dc79c44eb315e_<key>"
  EXPECT_TRUE(Passed(Send("GET", target, Authx("5d2254da51f94c75b89d591cd7a7f45a"))));
}

TEST_F(SignTest, MissingOrMalformedHeadersAreRefused) {
  const std::string target = "/p/api/v1/gallery/getList?offset=0&limit=100";
  EXPECT_TRUE(Refused(Send("GET", target, std::nullopt)));
  EXPECT_TRUE(Refused(Send("GET", target, "")));
  // The long row is about 7000 bytes of digits and letters. The last one is the right sign plus a
  // decoded zero byte: 33 bytes instead of 32, which a comparison that stops at the first zero
  // byte would accept.
  for (const std::string& authx : {
           std::string("garbage"),
           std::string("%zz"),
           std::string("&&&"),
           std::string("="),
           std::string("nonce=%zz&timestamp=%&sign=%"),
           std::string("sign=%0Aforged line"),
           "nonce=" + std::string(3000, '9') + "&sign=" + std::string(4000, 'f'),
           Authx("123456", "1700000000000", std::string(kGetListSign) + "%00"),
       }) {
    EXPECT_TRUE(Refused(Send("GET", target, authx))) << authx.substr(0, 40);
  }
  // Has to come before the valid request below, which raises the count to 1.
  EXPECT_EQ(handled_.load(), 0);
  // The server is still there.
  EXPECT_TRUE(Passed(Send("GET", target, Authx(kGetListSign))));
}

TEST_F(SignTest, TheHandlerReadsTheSignedBodyAgain) {
  const std::string body = R"({"id":1,"name":"x"})";
  // The buffered route: Passed() compares the echo with the body sent.
  EXPECT_TRUE(Passed(Send("POST", "/p/api/v1/album/create", Authx("6624feba6b70459c81f9dacde7586ce9"), body), body));
  // A streamed route: the check reads the body off the connection, the
  // handler still gets all of it. Path "/p/api/v1/stream", same body.
  const std::string sign = "ae96cced5e0aacc0acad98e011c95cb4";
  // The body is the same as above but the sign differs, because the path is part of the signed
  // text.
  EXPECT_TRUE(Passed(Send("POST", "/p/api/v1/stream", Authx(sign), body), body));
  Conn chunked(sock());
  // The chunks hold 5 and 0xe = 14 bytes, together the same 19 bytes as before. The sign from the
  // Content-Length request must fit here too, as the digest covers the body and not its framing.
  ASSERT_TRUE(chunked.Send("POST /p/api/v1/stream HTTP/1.1\r\nHost: x\r\nauthx: " + Authx(sign) +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"id\"\r\ne\r\n:1,\"name\":\"x\"}\r\n0\r\n\r\n"));
  auto r = chunked.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(Passed(*r, body)) << r->body;
}

TEST_F(SignTest, AnUnreadableBodyIsRefused) {
  // Check mode lets a wrong sign through: what stops these is the body alone.
  Configure({{"infra.web.sign-check-mode", "true"}});
  // Over the route's limit.
  EXPECT_TRUE(Refused(Send("POST", "/p/api/v1/small", Authx("6bf7b31dc69728b086ef074a1fc7f10b"), "0123456789")));
  // Fewer bytes than announced, then the client stops sending. No envelope
  // can follow a broken body; what counts is that no handler runs on it.
  {
    // Written by hand because the request has to be cut short: it announces 19 bytes and sends 7.
    Conn c(sock());
    ASSERT_TRUE(c.Send("POST /p/api/v1/stream HTTP/1.1\r\nHost: x\r\nauthx: " +
                       Authx("ae96cced5e0aacc0acad98e011c95cb4") + "\r\nContent-Length: 19\r\n\r\n{\"id\":1"));
    // Closes only the sending side. The server sees the end of the body, while an answer could
    // still be read.
    c.ShutdownWrite();
    auto r = c.Read();
    // Getting no response at all is acceptable too. The message reads r only when the check fails,
    // and then r holds a response.
    EXPECT_FALSE(r && Passed(*r, "{\"id\":1")) << r->body;
  }
  EXPECT_EQ(handled_.load(), 0);
  // Sent whole, the same bytes with the same (now wrong) sign are served: the
  // body above was refused for being cut short, not for its sign.
  EXPECT_TRUE(Passed(Send("POST", "/p/api/v1/stream", Authx("ae96cced5e0aacc0acad98e011c95cb4"), "{\"id\":1"),
                     "{\"id\":1"));
}

// The limit of 5 minutes is 300000 ms and counts in both directions: a difference of exactly
// 300000 passes, 300001 does not.
TEST_F(SignTest, AgeLimit) {
  const std::string target = "/p/api/v1/gallery/getList?offset=0&limit=100";
  constexpr int64_t kMinute = 60000;
  constexpr int64_t kYear2100 = 4102444800000;  // 2100-01-01T00:00:00Z
  struct Case {
    const char* what;
    int64_t now;
    int64_t timestamp;
    bool pass;
  };
  // The extreme timestamps guard the arithmetic. kTs minus INT64_MIN does not fit in 64 bits, and
  // adding the limit to INT64_MAX would overflow, so a careless comparison could wrap around and
  // let them pass.
  const Case cases[] = {
      {"6 minutes old", kTs + 6 * kMinute, kTs, false},
      {"5 minutes and 1 ms old", kTs + 5 * kMinute + 1, kTs, false},
      {"exactly 5 minutes old", kTs + 5 * kMinute, kTs, true},
      {"4 minutes old", kTs + 4 * kMinute, kTs, true},
      {"now", kTs, kTs, true},
      {"4 minutes ahead", kTs - 4 * kMinute, kTs, true},
      {"exactly 5 minutes ahead", kTs - 5 * kMinute, kTs, true},
      {"5 minutes and 1 ms ahead", kTs - 5 * kMinute - 1, kTs, false},
      {"an hour ahead", kTs - 60 * kMinute, kTs, false},
      {"year 2100", kTs, kYear2100, false},
      {"largest timestamp", kTs, INT64_MAX, false},
      {"smallest timestamp", kTs, INT64_MIN, false},
      {"missing timestamp reads as 0", kTs, 0, false},
      {"largest timestamp, clock at the epoch", 0, INT64_MAX, false},
  };
  // Both modes have to give the same results: check mode forgives a wrong sign but not an age
  // beyond the limit.
  for (const char* check_mode : {"false", "true"}) {
    Configure({{"infra.web.limit-timeout-minute", "5"}, {"infra.web.sign-check-mode", check_mode}});
    for (const auto& c : cases) {
      FreezeAtMs(c.now);
      // A right sign for the case's timestamp: only the age decides.
      std::string sign = hubweb::ComputeSign(kSalt, "/p/api/v1/gallery/getList", 123456, c.timestamp,
                                             "a406dd6b09d12241a29dc79c44eb315e", kKey);
      Response r = Send("GET", target, Authx("123456", std::to_string(c.timestamp), sign));
      EXPECT_EQ(Passed(r), c.pass) << c.what << ", check mode " << check_mode << ": " << r.body;
      EXPECT_EQ(Refused(r), !c.pass) << c.what << ", check mode " << check_mode;
    }
    // A missing timestamp is 0: long expired.
    FreezeAtMs(kTs);
    // The sign does not match this header either, so it is the run with check mode on that proves
    // the age is what refuses it.
    EXPECT_TRUE(Refused(Send("GET", target, "nonce=123456&sign=" + std::string(kGetListSign))));
  }
  // Without a limit any age passes, either way.
  Configure({{"infra.web.limit-timeout-minute", "0"}});
  // The clock is moved 365 days to either side of the timestamp, far outside the limit used above.
  for (int64_t now : {kTs + 365LL * 24 * 60 * kMinute, kTs - 365LL * 24 * 60 * kMinute}) {
    FreezeAtMs(now);
    EXPECT_TRUE(Passed(Send("GET", target, Authx(kGetListSign)))) << now;
  }
}

TEST_F(SignTest, CheckModeLetsOnlyAWrongSignThroughAndLogsIt) {
  const std::string target = "/p/api/v1/gallery/getList?offset=0&limit=100";
  const std::string wrong = "00000000000000000000000000000000";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Refused(Send("GET", target, Authx(wrong))));
  std::string normal_log = testing::internal::GetCapturedStderr();

  // Called outside the captures, because Init itself logs a warning when check mode is on. That
  // line would upset the count of two further down.
  Configure({{"infra.web.sign-check-mode", "true"}});
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Passed(Send("GET", target, Authx(wrong))));
  EXPECT_TRUE(Passed(Send("GET", target, "nonce=1&timestamp=2")));
  std::string check_log = testing::internal::GetCapturedStderr();

  testing::internal::CaptureStderr();
  EXPECT_TRUE(Refused(Send("GET", target, std::nullopt)));
  EXPECT_TRUE(Passed(Send("GET", target, Authx(kGetListSign))));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "only a wrong sign is logged";

  // The entry must name the request and the sign it received, but neither the salt nor the key, in
  // both modes.
  for (const std::string& log : {normal_log, check_log}) {
    EXPECT_NE(log.find("CheckSign fail"), std::string::npos) << log;
    EXPECT_NE(log.find(target), std::string::npos) << log;
    EXPECT_NE(log.find(wrong), std::string::npos) << log;
    EXPECT_EQ(log.find(kSalt), std::string::npos) << log;
    EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  }
  // One line for each of the two requests let through, including the one that had no sign at all.
  EXPECT_EQ(std::count(check_log.begin(), check_log.end(), '\n'), 2) << check_log;

  // A received sign cannot start a line of its own in the log.
  testing::internal::CaptureStderr();
  // "%0A" decodes to a line feed, so the received sign contains a line break. The log must still
  // grow by a single line.
  EXPECT_TRUE(Passed(Send("GET", target, "sign=x%0Alevel=error forged")));
  std::string injected = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(injected.begin(), injected.end(), '\n'), 1) << injected;
}

TEST_F(SignTest, IgnoreSignHeaderOnlyWhenAllowedAndExactlyTrue) {
  const std::string target = "/p/api/v1/gallery/getList?offset=0&limit=100";
  struct Case {
    const char* allow;
    const char* header;
    bool pass;
  };
  // The setting and the header both have to be right: "True" and "1" in the header do not count,
  // and the header has no effect while the setting is off or empty.
  const Case cases[] = {
      {"true", "true", true}, {"true", "True", false},  {"true", "1", false},
      {"true", "", false},    {"false", "true", false}, {"", "true", false},
  };
  for (const auto& c : cases) {
    Configure({{"infra.web.allow-ignore-sign-validate", c.allow}});
    // No authx header is sent, so a request that passes can owe it only to ignore-sign.
    Response r = Send("GET", target, std::nullopt, {}, {{"ignore-sign", c.header}});
    EXPECT_EQ(Passed(r), c.pass) << c.allow << " / " << c.header;
    EXPECT_EQ(Refused(r), !c.pass) << c.allow << " / " << c.header;
  }
}

TEST_F(SignTest, CheckTurnedOff) {
  const std::string target = "/p/api/v1/gallery/getList?offset=0&limit=100";
  Configure({{"infra.web.sign-validate-enabled", "false"}});
  EXPECT_TRUE(Passed(Send("GET", target, std::nullopt)));
  // With the check off, even an unreadable authx header is no obstacle, and the body still reaches
  // the handler.
  EXPECT_TRUE(Passed(Send("POST", "/p/api/v1/album/create", "garbage", "body"), "body"));
  Configure({{"infra.web.sign-validate-enabled", "true"}});
  EXPECT_TRUE(Refused(Send("GET", target, std::nullopt)));
}

// Works on hubweb::Init and its log alone, without the fixture or a server, so it has to reset the
// logger and the settings itself.
TEST(SignSettings, SaltIsReadAndWeakSettingsAreWarnedWithoutSecrets) {
  hublog::ResetForTest();
  hubconfig::ResetForTest();
  hubconfig::SetForTest("infra.web.frontend-salt", kSalt);
  hubconfig::SetForTest("infra.web.frontend-api-key", kKey);
  testing::internal::CaptureStderr();
  hubweb::Init();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing to warn about";
  EXPECT_EQ(hubweb::GetSignConfig().FrontendSalt, kSalt);

  // Salt and key stay set from above; otherwise the checks that they are missing from the log
  // would prove nothing.
  hubconfig::SetForTest("infra.web.sign-validate-enabled", "false");
  hubconfig::SetForTest("infra.web.allow-ignore-sign-validate", "true");
  hubconfig::SetForTest("infra.web.sign-check-mode", "true");
  testing::internal::CaptureStderr();
  hubweb::Init();
  std::string log = testing::internal::GetCapturedStderr();
  for (const char* key :
       {"infra.web.sign-validate-enabled", "infra.web.allow-ignore-sign-validate", "infra.web.sign-check-mode"}) {
    EXPECT_NE(log.find(key), std::string::npos) << key << " in " << log;
  }
  // Three settings, three lines: a repeated or additional warning would fail here.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_EQ(log.find(kSalt), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);

  // Leaves the process with empty settings for whatever test runs next, and shows that Init
  // replaces the stored salt instead of keeping the old one.
  hubconfig::ResetForTest();
  hubweb::Init();
  EXPECT_EQ(hubweb::GetSignConfig().FrontendSalt, "");
}

}  // namespace
