// Thumbnails of generated 12-megapixel JPEGs, each file to "m" (1280), "s"
// (240), "xs" (180) and "xxs" (60), each size made from the one before, on
// two roads against vipsthumbnail on the same files in the same run:
//   library  image::imagingThumbGenerator by P callers with P permits (JPEG
//            Q 95), against P vipsthumbnail processes at once (Q 95);
//   service  image::imageSrvThumbGenerator by P callers with P permits,
//            through the bus simulator's image service (thread 2P), against
//            P vipsthumbnail processes at once (Q 75).
// Prints files per second, each ratio ours/vipsthumbnail (aim: at least 0.9
// on each road) and the peak resident memory of this process and of the
// largest child.
//
// Run (as root: the simulator's sockets live under a private /run):
//   ninja -C build thumb_bench vesk-bus-sim
//   build/bench/thumb_bench [--files=1000] [--callers=0 (processors)]

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "thumb_baseline.h"
#include "core/util/image/image.h"
#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubutils/permits/permits.h"
#include "hubutils/process/child.h"
#include "support/bus_sim.h"
#include "support/private_namespace.h"
#include "support/temp_dir.h"
#include "veskrpc/client.h"

namespace {

namespace fs = std::filesystem;
using benchkit::thumbs::kSides;
using benchkit::thumbs::kSizes;
using benchkit::thumbs::Parallel;
using benchkit::thumbs::Vipsthumbnail;

using Maker = hubmodel::Result<image::ThumbResp> (*)(const std::string&, const std::string&, const std::string&, int);

// Ours: each file through the four sizes with `make`.
double Ours(const std::vector<std::string>& files, const std::string& out, int callers, Maker make) {
  fs::remove_all(out);
  fs::create_directories(out);
  return Parallel(callers, static_cast<int>(files.size()), [&](int i) {
    std::string from = files[i];
    for (int s = 0; s < 4; ++s) {
      std::string to = out + "/" + std::to_string(i) + "." + kSizes[s];
      if (!make(from, to, "jpeg", kSides[s])) return false;
      from = to;
    }
    return true;
  });
}

long PeakKiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

void Report(const char* road, int files, double ours, double theirs) {
  std::printf("%-8s ours %8.1f files/s   vipsthumbnail %8.1f files/s   ratio %.2f\n", road, files / ours,
              files / theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = static_cast<int>(benchkit::IntFlag(argc, argv, "files", 1000));
  int callers = static_cast<int>(benchkit::IntFlag(argc, argv, "callers", 0));
  if (callers <= 0) callers = hubutils::permits::AvailableProcessors();
  if (!testproc::EnterPrivateNamespace()) return 1;
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);
  hublog::SetLevel(hublog::Level::Warn);

  testproc::TempDir work("thumb-bench-");
  std::printf("generating %d 12-megapixel JPEGs...\n", count);
  std::vector<std::string> files = benchkit::thumbs::Generate(work.path(), count);
  hubconfig::SetForTest("app.storage.data", work.path() + "/data");

  std::string config = testproc::BusSim::Config();
  config = std::regex_replace(config, std::regex("thread: 8"), "thread: " + std::to_string(2 * callers));
  testproc::BusSim sim(config);
  sim.Start();
  hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
  hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
  hubconfig::SetForTest("infra.vesk-rpc.appkey", testproc::BusSim::kAppKey);
  hubconfig::SetForTest("infra.vesk-rpc.service-ids", "com.vesk.imagesrv com.vesk.resmon");
  veskrpc::defaultInit();
  // The library's decodes take the same permits as the service calls: P.
  image::Init();
  std::printf("P = %d callers, %d permits\n", callers, image::PermitCount());
  double libOurs = Ours(files, work / "lib", callers, image::imagingThumbGenerator);
  double libTheirs = Vipsthumbnail(files, work / "vt95", callers, 95);
  Report("library", count, libOurs, libTheirs);

  double srvOurs = Ours(files, work / "srv", callers, image::imageSrvThumbGenerator);
  double srvTheirs = Vipsthumbnail(files, work / "vt75", callers, 75);
  Report("service", count, srvOurs, srvTheirs);
  std::printf("peak resident memory: this process %ld KiB, largest child %ld KiB\n", PeakKiB(RUSAGE_SELF),
              PeakKiB(RUSAGE_CHILDREN));
  return 0;
}
