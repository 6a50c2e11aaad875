// Throughput of the platform's web-service clients against bare libcurl, in
// one run, on their simulators (each checking every signature and refusing
// bad ones): the AI manager (sim/vesk-ai-sim on its unix socket) and the
// geocoding service (sim/vesk-geo-sim on loopback TCP).
//
//   setting  aimanager::GetSetting()            GET  /v1/setting/detail
//   txt2vec  aimanager::SrvCallTxt2Vec("...")   POST /v1/srv/call (512 values back)
//   regeo    geo::ReGeo(lat, lon, "zh-CN")      GET  /api/v1/regeo
//
// The geocoding client is given a host name, resolved by its own resolver
// through a DNS responder in this process (the only server of a bound
// resolv.conf): one query at the warm-up, none while measured (checked), so
// its figure is the warm-cache one. The bare side sends to the simulator's
// address.
//
// The bare side is what the client must do at least: one easy handle per
// thread kept alive, the same headers and body, each request signed with the
// same sigtransport::generateAuth, the body read into a string and the status
// checked. The client side also decodes the envelope. Both are driven from
// the same number of threads for a fixed time, bare and client alternately
// for several rounds; the medians are printed with the ratio client/bare
// (aim: at least 0.8).
//
// Run (root: it enters a private mount namespace for the fixed socket path):
//   scripts/build && build/bench/web_client_bench [--seconds=2] [--threads=16] [--rounds=3] [--only=client|bare]
//     [--call=setting|txt2vec|regeo]

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/util/geo/client.h"
#include "hubconfig/config.h"
#include "hubhttp/http.h"
#include "inferclient/aimanager.h"
#include "inferclient/json_body.h"
#include "sigtransport/round_trip.h"
#include "support/ai_sim.h"
#include "support/dns_responder.h"
#include "support/geo_sim.h"
#include "support/private_namespace.h"
#include "support/resolv_conf.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAppName = "vesk-photos";
constexpr const char* kText = "a dog running on the beach";
constexpr const char* kNasId = "bench-nas";
constexpr const char* kGeoHost = "geo.test";

struct Options {
  double seconds = 2;
  int threads = 16;
  int rounds = 3;
  std::string only;  // "", "client" or "bare"
  std::string call;  // "": every call
};

// One request as both sides send it.
struct Call {
  const char* name;
  std::string method;
  std::string url;          // as the bare side signs and sends it
  std::string unix_socket;  // "": TCP
  std::vector<std::string> headers;  // besides "Authx"
  std::string body;
  std::function<bool()> client;  // one call through the client; false on an error
};

// ---- bare libcurl: one kept-alive easy handle per thread ----

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class BareCaller {
 public:
  explicit BareCaller(const Call& call) : call_(call), handle_(curl_easy_init()) {
    if (!call.unix_socket.empty()) curl_easy_setopt(handle_, CURLOPT_UNIX_SOCKET_PATH, call.unix_socket.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
    if (call.method == "POST") {
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, call.body.data());
    }
  }
  ~BareCaller() { curl_easy_cleanup(handle_); }
  BareCaller(const BareCaller&) = delete;
  BareCaller& operator=(const BareCaller&) = delete;

  bool Once(const std::string& key, const std::string& salt) {
    hubhttp::Request req;
    req.method = call_.method;
    req.url = call_.url;
    if (!call_.body.empty()) req.body = hubhttp::StringBody(call_.body);
    auto auth = sigtransport::generateAuth(req, key, salt);
    if (!auth) return false;
    curl_slist* headers = curl_slist_append(nullptr, ("Authx: " + *auth).c_str());
    for (const std::string& h : call_.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    body_.clear();
    CURLcode rc = curl_easy_perform(handle_);
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    return rc == CURLE_OK && status == 200 && body_.find("\"code\":0") != std::string::npos;
  }

 private:
  const Call& call_;
  CURL* handle_;
  std::string body_;
};

// ---- the driver ----

struct Rate {
  double calls_per_s;
  double cpu_us_per_call;  // this process's CPU (the simulator's not included)
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Calls per second of `threads` threads each running `make()` for `seconds`;
// exits on the first failed call.
Rate Drive(const Options& o, const std::function<std::function<bool()>()>& make, const char* what) {
  std::atomic<int64_t> calls{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const auto start = Clock::now();
  const double cpu = CpuSeconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      std::function<bool()> once = make();
      int64_t n = 0;
      while (Clock::now() < end && !failed) {
        if (!once()) {
          failed = true;
          break;
        }
        ++n;
      }
      calls += n;
    });
  }
  for (auto& t : threads) t.join();
  if (failed) {
    std::fprintf(stderr, "%s: a call failed\n", what);
    std::exit(1);
  }
  const double n = static_cast<double>(calls);
  return {n / std::chrono::duration<double>(Clock::now() - start).count(), (CpuSeconds() - cpu) * 1e6 / n};
}

// The round of median throughput.
Rate Median(std::vector<Rate> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end(), [](const Rate& a, const Rate& b) { return a.calls_per_s < b.calls_per_s; });
  return v[v.size() / 2];
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      size_t n = std::strlen(flag);
      return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--seconds=")) {
      o.seconds = std::atof(v);
    } else if (const char* v = value("--threads=")) {
      o.threads = std::atoi(v);
    } else if (const char* v = value("--rounds=")) {
      o.rounds = std::atoi(v);
    } else if (const char* v = value("--only=")) {
      o.only = v;
    } else if (const char* v = value("--call=")) {
      o.call = v;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds=S] [--threads=N] [--rounds=R] [--only=client|bare]"
                   " [--call=setting|txt2vec|regeo]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (o.seconds <= 0 || o.threads < 1 || o.rounds < 1) {
    std::fprintf(stderr, "seconds, threads and rounds must be positive\n");
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (!testproc::EnterPrivateNamespace()) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  testproc::AiSim sim(testproc::AiSim::Config("installed_img_txt: clip-512\nreject_bad_sign: true\n"));
  sim.Start();
  testproc::GeoSim geo_sim(testproc::GeoSim::Config("reject_bad_sign: true\n"));
  geo_sim.Start();
  testproc::DnsResponder dns;
  dns.Set(kGeoHost, {{"127.0.0.1"}, {}});
  testproc::ResolvConf resolv_conf("");
  if (!resolv_conf.ok()) {
    std::fprintf(stderr, "cannot bind a resolv.conf over /etc/resolv.conf\n");
    return 1;
  }
  const std::string salt = testproc::AiSim::kSalt, key = testproc::AiSim::kApiKey;
  hubconfig::SetForTest("app.name", kAppName);
  hubconfig::SetForTest(sigtransport::kBackendSaltSetting, salt);
  hubconfig::SetForTest(sigtransport::kSignKeySetting, key);
  hubconfig::SetForTest("app.dns.fallback-server", dns.Address());
  hubconfig::SetForTest("app.geosvc-endpoint", std::string("http://") + kGeoHost + ":" + std::to_string(geo_sim.Port()));
  aimanager::Init();
  geo::InitClientForTest(kNasId);
  auto regeo = [] {
    auto r = geo::ReGeo("31.23", "121.47", "zh-CN", false);
    return r && *r && !(*r)->City.empty();
  };
  if (!regeo() || dns.Queries(kGeoHost, 1) != 1) {
    std::fprintf(stderr, "regeo warm-up: the call failed or %s was not resolved once\n", kGeoHost);
    return 1;
  }

  auto txt2vec_body = aimanager::MarshalBody(
      {{"srvName", "com.vesk.txt2vec"}, {"method", "inferTxt2Vec"}, {"body", {{"txt", kText}}}});
  if (!txt2vec_body) return 1;
  const std::vector<std::string> ai_headers = {"content-type: application/json",
                                                std::string("app-name: ") + kAppName};
  const std::vector<Call> calls = {
      {"setting", "GET", "http://unix/v1/setting/detail", aimanager::kSocket, ai_headers, "",
       [] { return aimanager::GetSetting().has_value(); }},
      {"txt2vec", "POST", "http://unix/v1/srv/call", aimanager::kSocket, ai_headers, *txt2vec_body,
       [] {
         auto r = aimanager::SrvCallTxt2Vec(kText);
         return r && *r && (*r)->Embedding.size() == 512;
       }},
      // The client's query, sorted by key; it sends no "Accept".
      {"regeo", "GET", geo_sim.Endpoint() + "/api/v1/regeo?language=zh-CN&lat=31.23&lon=121.47", "",
       {std::string("X-Nas-Id: ") + kNasId, "Accept:"}, "", regeo},
  };

  std::printf("%d threads, %.1f s per side, %d rounds (medians; calls/s, and CPU us per call of this process)\n",
              o.threads, o.seconds, o.rounds);
  std::printf("%-8s %12s %12s %8s %12s %12s\n", "call", "client", "bare", "ratio", "client-cpu", "bare-cpu");
  for (const Call& call : calls) {
    if (!o.call.empty() && o.call != call.name) continue;
    std::vector<Rate> client, bare;
    for (int r = 0; r < o.rounds; ++r) {
      if (o.only != "client") {
        bare.push_back(Drive(
            o,
            [&] {
              auto caller = std::make_shared<BareCaller>(call);
              return std::function<bool()>([caller, &key, &salt] { return caller->Once(key, salt); });
            },
            "bare"));
      }
      if (o.only != "bare") {
        client.push_back(Drive(o, [&] { return call.client; }, "client"));
      }
    }
    const Rate c = Median(client), b = Median(bare);
    std::printf("%-8s %12.0f %12.0f %8.2f %12.1f %12.1f\n", call.name, c.calls_per_s, b.calls_per_s,
                b.calls_per_s > 0 ? c.calls_per_s / b.calls_per_s : 0.0, c.cpu_us_per_call, b.cpu_us_per_call);
  }
  if (dns.TotalQueries() != 1) {
    std::fprintf(stderr, "regeo: %zu DNS queries, the cache was not warm throughout\n", dns.TotalQueries());
    return 1;
  }
  curl_global_cleanup();
  return 0;
}
