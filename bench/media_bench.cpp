// GetCpuInfo through the media-service client against bare libcurl posting
// the same bodies to the same simulated media service, in one run.
//
// The client's socket is fixed ("/var/run/mediasrv.socket"), so the program
// enters a private mount namespace first (root), then starts the simulator
// (testproc::MediaSim) there. Each side is driven from 16 threads
// for a fixed time, bare and client alternately for several rounds; the
// medians of the calls per second are printed with the ratio client/bare
// (aim: at least 0.8). The bare side keeps one easy handle per thread, so
// its connections are reused as the client's pool reuses its own.
//
// Run:
//   scripts/build && build/bench/media_bench [--seconds=2] [--threads=16] [--rounds=3]

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/util/mediasrv/mediasrv.h"
#include "support/media_sim.h"
#include "support/private_namespace.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Calls of `call` per second from `threads` threads for `seconds`; each
// thread gets its own state from `make`.
template <class Make>
double Rate(int threads, double seconds, Make make) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      auto call = make();
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) n += call() ? 1 : 0;
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = benchkit::NumberFlag(argc, argv, "seconds", 2);
  const int threads = static_cast<int>(benchkit::IntFlag(argc, argv, "threads", 16));
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 3));
  if (!testproc::EnterPrivateNamespace()) return 1;
  testproc::MediaSim sim;
  sim.Start();

  curl_global_init(CURL_GLOBAL_ALL);
  mediasrv::Init();
  const auto client = [] {
    return [] { return mediasrv::GetCpuInfo().has_value(); };
  };
  const auto bare = [] {
    struct Easy {
      CURL* h = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      ~Easy() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
      }
    };
    auto easy = std::make_shared<Easy>();
    curl_easy_setopt(easy->h, CURLOPT_UNIX_SOCKET_PATH, mediasrv::kSocket);
    curl_easy_setopt(easy->h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy->h, CURLOPT_URL, mediasrv::kUrl);
    curl_easy_setopt(easy->h, CURLOPT_HTTPHEADER, easy->headers);
    curl_easy_setopt(easy->h, CURLOPT_WRITEFUNCTION, Discard);
    return [easy] {
      mediasrv::CpuInfoRequest r{"media.cpuInfo", mediasrv::generateReqId()};
      const std::string body = mediasrv::Encode(r);
      curl_easy_setopt(easy->h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy->h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      long status = 0;
      return curl_easy_perform(easy->h) == CURLE_OK &&
             curl_easy_getinfo(easy->h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    };
  };
  std::vector<double> client_rates, bare_rates;
  for (int r = 0; r < rounds; ++r) {
    bare_rates.push_back(Rate(threads, seconds, bare));
    client_rates.push_back(Rate(threads, seconds, client));
  }
  const double b = benchkit::Median(bare_rates), c = benchkit::Median(client_rates);
  std::printf("GetCpuInfo, %d threads: bare libcurl %.0f/s, client %.0f/s, client/bare %.2f (aim >= 0.8)\n", threads, b,
              c, b > 0 ? c / b : 0.0);
  curl_global_cleanup();
  return 0;
}
