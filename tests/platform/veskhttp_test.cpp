// The web-service client: its server list, its resolver against DNS servers
// that answer, refuse, stay silent or lie, its caches, and the clients the
// options assemble (unix socket, resolved, signed, with "X-Nas-Id").
#include <gtest/gtest.h>

#include <chrono>

#include "hubconfig/config.h"
#include "hubtime/clock.h"
#include "hubtime/period.h"
#include "hubutils/digest/md5.h"
#include "hubweb/sign.h"
#include "support/dns_responder.h"
#include "support/recording_server.h"
#include "support/resolv_conf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "veskhttp/resolver.h"
#include "veskhttp/veskhttp.h"

namespace {

using namespace std::chrono_literals;
using testproc::DnsResponder;
using testproc::ResolvConf;
using veskhttp::DNSManager;
using veskhttp::Resolver;
using veskhttp::ServerList;

// DNS record type numbers, used to count the queries of each kind separately.
constexpr uint16_t kA = 1;
constexpr uint16_t kAAAA = 28;

// Tests here may freeze the clock and change settings. TearDown undoes both, so neither reaches
// the next test.
class VeskHttpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hubtime::SetNowForTest(std::nullopt);
    hubconfig::ResetForTest();
  }
  // Silent servers cost a short wait, not 2 s.
  testproc::ScopedEnv periods_{"VESK_PHOTOS_PERIODS", "dns-query-timeout=200ms", hubtime::ReloadForTest};
};

// The lambda holds its own copy of the list, so the manager does not depend on the caller's
// argument. The list never fails to load, which leaves the resolver as the only thing under test.
std::shared_ptr<DNSManager> Fixed(ServerList servers) {
  return std::make_shared<DNSManager>([servers] { return hubmodel::Result<ServerList>(servers); }, 600s);
}

TEST_F(VeskHttpTest, ServerListIsResolvConfThenTheFallback) {
  hubconfig::SetForTest("app.dns.fallback-server", "192.0.2.53:53");
  {
    // The comment line is skipped, the IPv6 address gains brackets and port 53, and the fallback
    // comes last with the port it was given.
    ResolvConf conf("# local\nnameserver fe80::1\n");
    ASSERT_TRUE(conf.ok());
    auto list = veskhttp::GetDNSServers();
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(*list, (ServerList{"[fe80::1]:53", "192.0.2.53:53"}));
  }
  {
    ResolvConf conf("search lan\nnameserver 10.0.0.1\noptions ndots:1\nnameserver 10.0.0.2\n");
    // An empty fallback adds no entry. The file's two servers keep their order, and the search and
    // options lines are ignored.
    hubconfig::SetForTest("app.dns.fallback-server", "");
    EXPECT_EQ(*veskhttp::GetDNSServers(), (ServerList{"10.0.0.1:53", "10.0.0.2:53"}));
  }
  // An unreadable file is an error that names the path and the system's reason, not an empty list.
  auto missing = veskhttp::GetDNSServersFrom("/nonexistent/resolv.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to get DNS config: open /nonexistent/resolv.conf: No such file or directory");
}

TEST_F(VeskHttpTest, FailedListFetchLeavesNoListAndIsTriedAgain) {
  // With the clock frozen, only AdvanceForTest ages the list.
  hubtime::SetNowForTest(std::chrono::system_clock::now());
  int calls = 0;
  bool fail = false;
  DNSManager m(
      [&]() -> hubmodel::Result<ServerList> {
        ++calls;
        if (fail) return hubmodel::Fail(hubmodel::Error("failed to get DNS config: gone"));
        // The address carries the number of the fetch that produced it, so a result shows whether
        // it is cached or new.
        return ServerList{"10.0.0." + std::to_string(calls) + ":53"};
      },
      10s);
  EXPECT_EQ(*m.GetServers(), ServerList{"10.0.0.1:53"});
  EXPECT_EQ(*m.GetServers(), ServerList{"10.0.0.1:53"});
  EXPECT_EQ(calls, 1);
  // Exactly the list's life has passed, and that already counts as expired.
  hubtime::AdvanceForTest(10s);
  fail = true;
  EXPECT_FALSE(m.GetServers());
  EXPECT_FALSE(m.GetServers());  // the expired list is not used again
  // One fetch at the start and one for each failed call: a failure is not remembered, so the next
  // call tries again.
  EXPECT_EQ(calls, 3);
  fail = false;
  // The fourth fetch works and its list is used.
  EXPECT_EQ(*m.GetServers(), ServerList{"10.0.0.4:53"});
}

// The first server misbehaves in each way; the second answers.
TEST_F(VeskHttpTest, MisbehavingFirstServerFallsToTheNext) {
  // The two servers give different addresses for one name, so the result tells which of them was
  // believed.
  DnsResponder first, second;
  first.Set("svc.test", {{"10.1.1.1"}, {}});
  second.Set("svc.test", {{"10.2.2.2", "10.2.2.3"}, {}});
  struct Case {
    DnsResponder::Mode mode;
    std::vector<std::string> want;
  } cases[] = {
      {DnsResponder::Mode::Answer, {"10.1.1.1"}},
      {DnsResponder::Mode::ForgedFirst, {"10.1.1.1"}},  // forged replies ignored, the real one taken
      {DnsResponder::Mode::Refuse, {"10.2.2.2", "10.2.2.3"}},
      {DnsResponder::Mode::Drop, {"10.2.2.2", "10.2.2.3"}},
      {DnsResponder::Mode::Truncated, {"10.2.2.2", "10.2.2.3"}},
      {DnsResponder::Mode::Garbage, {"10.2.2.2", "10.2.2.3"}},
  };
  for (const auto& c : cases) {
    first.SetMode(c.mode);
    // A new resolver for each mode keeps an address cached in an earlier round from hiding the
    // server's present behaviour.
    Resolver r(Fixed({first.Address(), second.Address()}), 600s, true);
    auto got = r.Addresses("svc.test");
    ASSERT_TRUE(got) << static_cast<int>(c.mode) << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << static_cast<int>(c.mode);
  }
}

TEST_F(VeskHttpTest, AaaaOnlyHostResolvesInPassTwoUnlessIpv6IsOff) {
  // The first server has no record of the name and the second has only an IPv6 address, so the
  // first pass, which asks for A, finds nothing anywhere.
  DnsResponder one, two;
  two.Set("v6only.test", {{}, {"2001:db8::7"}});
  // Both rounds use the same two servers, so the query counts at the end are sums over the two.
  for (bool ipv6 : {true, false}) {
    Resolver r(Fixed({one.Address(), two.Address()}), 600s, ipv6);
    auto got = r.Addresses("v6only.test");
    if (ipv6) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, std::vector<std::string>{"2001:db8::7"});
    } else {
      ASSERT_FALSE(got);
      // With IPv6 off the address exists but is not looked for, and the caller gets the plain
      // resolve failure.
      EXPECT_EQ(got.error().Text(), "failed to resolve domain v6only.test");
    }
  }
  // Both passes asked both servers in order, A first.
  EXPECT_EQ(one.Queries("v6only.test", kA), 2u);
  // One A query per server in each round makes two.
  EXPECT_EQ(two.Queries("v6only.test", kA), 2u);
  // Only the round with IPv6 on sends AAAA queries, hence one per server.
  EXPECT_EQ(one.Queries("v6only.test", kAAAA), 1u);
  EXPECT_EQ(two.Queries("v6only.test", kAAAA), 1u);
}

TEST_F(VeskHttpTest, CacheServesTheHostForItsLifeAndIpHostsAskNothing) {
  hubtime::SetNowForTest(std::chrono::system_clock::now());
  DnsResponder dns;
  dns.Set("svc.test", {{"10.3.3.3"}, {}});
  // A life of zero or less becomes the default of 600 s, while a positive number is taken as
  // seconds.
  Resolver r(Fixed({dns.Address()}), veskhttp::CacheLife(0), true);
  EXPECT_EQ(r.DnsCacheTime, 600s);
  EXPECT_EQ(veskhttp::CacheLife(-5), 600s);
  EXPECT_EQ(veskhttp::CacheLife(7), 7s);
  ASSERT_TRUE(r.Addresses("svc.test"));
  // One second short of the life, the cached address still answers and the query count stays at
  // one.
  hubtime::AdvanceForTest(599s);
  ASSERT_TRUE(r.Addresses("svc.test"));
  EXPECT_EQ(dns.Queries("svc.test", kA), 1u);
  hubtime::AdvanceForTest(1s);  // at the expiry: gone
  ASSERT_TRUE(r.Addresses("svc.test"));
  EXPECT_EQ(dns.Queries("svc.test", kA), 2u);
  // Literal addresses, IPv4 or IPv6, come back as they are. The total stays at the two queries
  // made for the named host.
  EXPECT_EQ(*r.Addresses("192.0.2.9"), std::vector<std::string>{"192.0.2.9"});
  EXPECT_EQ(*r.Addresses("::1"), std::vector<std::string>{"::1"});
  EXPECT_EQ(dns.TotalQueries(), 2u);
}

TEST_F(VeskHttpTest, SocketClientIsUnsignedAndNamesHostUnix) {
  testproc::TempDir dir;
  testproc::RecordingServer server;
  server.StartUnix(dir / "s.sock");
  veskhttp::Options o;
  o.Socket = dir / "s.sock";
  // Signing and the id are both switched on here to show that a socket client leaves their headers
  // out all the same.
  o.ApiSign = true;
  o.ApiSignKey = "k";
  o.NasId = "m1";
  veskhttp::VeskClient c(o);
  EXPECT_TRUE(c.options().isUnixSocket);
  // The path has no leading slash and the keys are out of order; the target seen by the server has
  // the slash and the sorted, escaped query.
  ASSERT_TRUE(c.GetResp("api/v1/x", hubweb::Values{{"b", "x y"}, {"a", "1/2"}}));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/x?a=1%2F2&b=x+y");
  EXPECT_EQ(seen[0].Header("host"), "unix");
  EXPECT_EQ(seen[0].HeaderCount("authx"), 0u);
  EXPECT_EQ(seen[0].HeaderCount("x-nas-id"), 0u);
}

// Pairs sorted by key (a repeated key's values in their order), escaped as
// a form: only letters, digits and "-_.~" stay, a space is "+".
TEST(VeskHttpQueryTest, EncodeQuerySortsByKeyAndEscapesAsAForm) {
  // In the second case b keeps "2" before "1", since values are not sorted. An empty key sorts
  // first and keeps its "=". In the last, the two UTF-8 bytes of one letter are escaped separately
  // as %C3%A9.
  struct Case {
    hubweb::Values query;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "z"}, {"b", "1"}, {"a", "y"}}, "a=z&a=y&b=2&b=1"},
      {{{"a", ""}, {"", "x"}}, "=x&a="},
      {{{"k y", "~-_.AZaz09 +,/?&=%\xc3\xa9"}}, "k+y=~-_.AZaz09+%2B%2C%2F%3F%26%3D%25%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(veskhttp::EncodeQuery(c.query), c.text);
}

// A named host through the resolver (the fallback server of an empty
// resolv.conf), signed over "X-Nas-Id", and two requests in the cache life
// cost one query.
TEST_F(VeskHttpTest, ResolvedSignedClientCarriesTheNasId) {
  const std::string salt = "Backend0Salt1Of2Thirty3Letters", key = "6f1c2e8a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  hubconfig::SetForTest("infra.web.backend-salt", salt);
  DnsResponder dns;
  dns.Set("geo.test", {{"127.0.0.1"}, {}});
  // The empty resolv.conf lists no server, so this responder is the only one asked.
  hubconfig::SetForTest("app.dns.fallback-server", dns.Address());
  ResolvConf conf("");
  ASSERT_TRUE(conf.ok());
  testproc::RecordingServer server;
  server.StartTcp();
  veskhttp::Options o;
  o.ApiSign = true;
  o.ApiSignKey = key;
  o.NasId = "machine-7";
  o.Timeout = 6s;
  veskhttp::VeskClient c(o);
  const std::string url = "http://geo.test:" + std::to_string(server.Port()) + "/api/v1/regeo";
  for (int i = 0; i < 2; ++i) {
    // The pairs are given with lon first, but the digest checked below is over "lat=1&lon=2", the
    // sorted form.
    auto r = c.GetResp(url, hubweb::Values{{"lon", "2"}, {"lat", "1"}});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The second request reuses the address cached by the first.
  EXPECT_EQ(dns.Queries("geo.test", kA), 1u);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("x-nas-id"), "machine-7");
  auto a = hubweb::ParseAuthx(seen[0].Header("authx"));
  // The signed path excludes host, port and query. The query enters only through its MD5, and the
  // nonce and timestamp are taken from the header that was sent.
  EXPECT_EQ(a.Sign, hubweb::ComputeSign(salt, "/api/v1/regeo", a.Nonce, a.Timestamp,
                                        hubutils::digest::Md5Hex("lat=1&lon=2"), key));

  // The responder does not know this name, and the resolver's error reaches the caller with its
  // text unchanged.
  auto unknown = c.GetResp("http://nowhere.test/x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "failed to resolve domain nowhere.test");
}

}  // namespace
