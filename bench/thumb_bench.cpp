// Thumbnails of generated 12-megapixel JPEGs, each file to "m" (1280), "s"
// (240), "xs" (180) and "xxs" (60), each size made from the one before, on
// two roads against vipsthumbnail on the same files in the same run:
//   library  image::imagingThumbGenerator by P callers (JPEG Q 95), against
//            P vipsthumbnail processes at once (Q 95);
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

#include <sched.h>
#include <sys/mount.h>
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
#include "core/util/image/image.h"
#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubutils/permits/permits.h"
#include "hubutils/process/child.h"
#include "support/bus_sim.h"
#include "support/temp_dir.h"
#include "veskrpc/client.h"

namespace {

namespace fs = std::filesystem;
namespace proc = hubutils::process;
using Clock = std::chrono::steady_clock;

constexpr const char* kSizes[] = {"m", "s", "xs", "xxs"};
constexpr int kSides[] = {1280, 240, 180, 60};

void Must(const std::vector<std::string>& argv) {
  auto r = proc::Run(argv);
  if (!r || !proc::Succeeded(r->status)) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->out.c_str() : r.error().Text().c_str());
    std::exit(1);
  }
}

// A few distinct pictures, linked under `count` names.
std::vector<std::string> Generate(const std::string& dir, int count) {
  std::vector<std::string> distinct;
  for (int i = 0; i < 4; ++i) {
    std::string path = dir + "/seed" + std::to_string(i) + ".jpg";
    Must({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=1", "-ss",
          std::to_string(i), "-frames:v", "1", "-q:v", "3", path});
    distinct.push_back(path);
  }
  fs::create_directories(dir + "/src");
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    std::string path = dir + "/src/p" + std::to_string(i) + ".jpg";
    fs::create_hard_link(distinct[i % distinct.size()], path);
    files.push_back(path);
  }
  return files;
}

// Runs `work(i)` for every i below `count` on `callers` threads; seconds.
double Parallel(int callers, int count, const std::function<bool(int)>& work) {
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < count;) {
        if (!work(i)) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) {
    std::fprintf(stderr, "%d files failed\n", failed.load());
    std::exit(1);
  }
  return seconds;
}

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

// vipsthumbnail: `callers` processes at once, each taking its share of the
// files through the four sizes (one vipsthumbnail run per size).
double Vipsthumbnail(const std::vector<std::string>& files, const std::string& out, int callers, int quality) {
  fs::remove_all(out);
  std::vector<std::vector<std::string>> shares(callers);
  for (size_t i = 0; i < files.size(); ++i) shares[i % callers].push_back(files[i]);
  return Parallel(callers, callers, [&](int c) {
    std::string dir = out + "/" + std::to_string(c);
    std::vector<std::string> inputs = shares[c];
    for (int s = 0; s < 4; ++s) {
      std::string step = dir + "/" + kSizes[s];
      fs::create_directories(step);
      // Landscape pictures: the box's height is the shorter side.
      std::vector<std::string> argv = {"vipsthumbnail", "--size", "100000x" + std::to_string(kSides[s]), "-o",
                                       step + "/%s.jpg[Q=" + std::to_string(quality) + "]"};
      argv.insert(argv.end(), inputs.begin(), inputs.end());
      auto r = proc::Run(argv);
      if (!r || !proc::Succeeded(r->status)) return false;
      for (auto& input : inputs) input = step + "/" + fs::path(input).stem().string() + ".jpg";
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
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("private /run (run as root)");
    return 1;
  }
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);
  hublog::SetLevel(hublog::Level::Warn);

  testproc::TempDir work("thumb-bench-");
  std::printf("generating %d 12-megapixel JPEGs...\n", count);
  std::vector<std::string> files = Generate(work.path(), count);
  hubconfig::SetForTest("app.storage.data", work.path() + "/data");

  std::printf("P = %d callers\n", callers);
  double libOurs = Ours(files, work / "lib", callers, image::imagingThumbGenerator);
  double libTheirs = Vipsthumbnail(files, work / "vt95", callers, 95);
  Report("library", count, libOurs, libTheirs);

  std::string config = testproc::BusSim::Config();
  config = std::regex_replace(config, std::regex("thread: 8"), "thread: " + std::to_string(2 * callers));
  testproc::BusSim sim(config);
  sim.Start();
  hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
  hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
  hubconfig::SetForTest("infra.vesk-rpc.appkey", testproc::BusSim::kAppKey);
  hubconfig::SetForTest("infra.vesk-rpc.service-ids", "com.vesk.imagesrv com.vesk.resmon");
  veskrpc::defaultInit();
  image::Init();
  double srvOurs = Ours(files, work / "srv", callers, image::imageSrvThumbGenerator);
  double srvTheirs = Vipsthumbnail(files, work / "vt75", callers, 75);
  Report("service", count, srvOurs, srvTheirs);
  std::printf("peak resident memory: this process %ld KiB, largest child %ld KiB\n", PeakKiB(RUSAGE_SELF),
              PeakKiB(RUSAGE_CHILDREN));
  return 0;
}
