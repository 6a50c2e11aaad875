// GetLink from 16 threads through the share-link client against bare calls
// of the generated stub with the same message, to the same simulated
// share-link service, in one run.
//
// The program enters a private mount namespace (the service's socket path
// is fixed), starts build/sim/vesk-sharelink-sim and
// creates one link. Then, each round, for --seconds each:
//   bare    --threads threads call SharelinkSrv::Stub::GetLink on a channel of
//           their own with one prepared, signed LinkReq;
//   client  the same threads call share_link::GetLink (a fresh signature,
//           the conversion into bo::ShareLink) on the process-wide client.
// The medians of --rounds rounds are printed with the ratio client/bare
// (aim: at least 0.8).
//
// Run (as root, for the namespace):
//   ninja -C build sharelink_bench vesk-sharelink-sim
//   build/bench/sharelink_bench [--threads=16] [--seconds=2] [--rounds=3]

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "core/util/share_link/share_link.h"
#include "hubconfig/config.h"
#include "hublog/log.h"
#include "svcstubs/sharelinksrv/client.h"
#include "svcstubs/sharelinksrv/sign.h"
#include "support/private_namespace.h"
#include "support/sharelink_sim.h"

namespace {

using benchkit::Median;

using Clock = std::chrono::steady_clock;
constexpr uint32_t kUid = 1000;

// An integer flag of this program.
int Flag(int argc, char** argv, const char* name, int def) {
  return static_cast<int>(benchkit::IntFlag(argc, argv, name, def));
}

// Calls per second of `threads` threads running `call` for `seconds`; a
// failed call ends the program.
double Throughput(int threads, int seconds, const std::function<bool()>& call) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call()) {
          std::fprintf(stderr, "a call failed\n");
          std::exit(1);
        }
        ++n;
      }
      calls += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  return static_cast<double>(calls.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = Flag(argc, argv, "threads", 16);
  const int seconds = Flag(argc, argv, "seconds", 2);
  const int rounds = Flag(argc, argv, "rounds", 3);
  if (!testproc::EnterPrivateNamespace()) return 1;

  // The simulator logs every request; its log is dropped, not kept.
  testproc::ShareLinkSim sim(testproc::ShareLinkSim::Config("") + "db: /run/sharelink-bench.db\n");
  sim.Start();
  hubconfig::SetForTest("infra.logger.level", "warn");
  hublog::SetLevel(hublog::Level::Warn);
  hubconfig::SetForTest(share_link::kAppNameSetting, testproc::ShareLinkSim::kAppName);
  share_link::initClient();
  req::SetShareLinkReq r;
  r.Name = "bench";
  r.Password = "pw";
  auto id = share_link::CreateLink({}, kUid, r);
  if (!id || id->empty()) {
    std::fprintf(stderr, "cannot create the link\n");
    return 1;
  }

  LinkReq prepared;
  prepared.set_id(*id);
  prepared.set_type(2);
  prepared.set_uid(kUid);
  const std::string ts = std::to_string(std::time(nullptr));
  prepared.mutable_sign()->set_timestamp(ts);
  prepared.mutable_sign()->set_sign(sharelinksrv::GetSign(testproc::ShareLinkSim::kAppName, "", ts));
  auto bare = sharelinksrv::CreateClient(testproc::ShareLinkSim::kSocket);

  auto bareCall = [&] {
    grpc::ClientContext ctx;
    LinkResp reply;
    return bare->GetLink(&ctx, prepared, &reply).ok() && reply.result() == "succ";
  };
  auto clientCall = [&] {
    auto got = share_link::GetLink({}, kUid, *id);
    return got && got->has_value();
  };
  std::vector<double> bareRates, clientRates;
  for (int i = 0; i < rounds; ++i) {
    bareRates.push_back(Throughput(threads, seconds, bareCall));
    clientRates.push_back(Throughput(threads, seconds, clientCall));
    std::printf("round %d: bare %.0f/s client %.0f/s\n", i + 1, bareRates.back(), clientRates.back());
  }
  const double b = Median(bareRates), c = Median(clientRates);
  std::printf("GetLink, %d threads: bare %.0f calls/s, client %.0f calls/s, client/bare %.2f (aim >= 0.8)\n", threads,
              b, c, c / b);
  return 0;
}
