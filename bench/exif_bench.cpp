// Metadata reads through a pool of W ExifTool processes against W plain
// exiftool batches side by side, in one run.
//
// --files JPEGs are generated once (a few distinct pictures drawn by vips
// and tagged by exiftool with dates, camera, exposure and GPS, then copied
// under distinct names). Then, each round:
//   batches  the files split into W equal parts, one `exiftool -j -q <part>`
//            per part, all W running at once (W processes, one JSON each);
//   ours     every file read with exif::GetExIf by W threads on a pool of W
//            processes (all workers busy), the pool warm (processes started
//            before timing) and cold (started on demand inside the timing).
// The medians of --rounds rounds are printed with the throughput ratios
// ours/batches (aim: at least 0.9 warm).
//
// Run:
//   ninja -C build exif_bench
//   build/bench/exif_bench [--files=2000] [--rounds=3] [--workers=0 (CPU count)]
//   taskset -c 0,1 build/bench/exif_bench     # W = 2 on two CPUs

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "tagged_jpegs.h"
#include "core/util/exif/exif.h"
#include "core/util/exif/pool.h"
#include "hublog/log.h"
#include "hubutils/process/child.h"
#include "support/temp_dir.h"

namespace {

using benchkit::Median;

namespace fs = std::filesystem;
namespace proc = hubutils::process;
using Clock = std::chrono::steady_clock;

// An integer flag of this program.
int Flag(int argc, char** argv, const char* name, int def) {
  return static_cast<int>(benchkit::IntFlag(argc, argv, name, def));
}

std::vector<std::string> MakeFiles(const fs::path& dir, int n) {
  return benchgen::TaggedJpegCopies(
      dir, n,
      {
          {"-DateTimeOriginal=2023:05:01 10:00:00", "-OffsetTimeOriginal=+08:00", "-Make=Canon", "-FNumber=1.8",
           "-GPSPosition=31.2304 N, 121.4737 E"},
          {"-DateTimeOriginal=2021:12:24 18:30:05", "-Model=Pixel 7", "-ExposureTime=1/125", "-ISO=200",
           "-GPSPosition=33.8568 S, 151.2153 E"},
          {"-CreateDate=2019:07:04 08:00:00", "-Orientation#=6", "-Flash=Fired", "-FocalLength=4.2",
           "-GPSPosition=40.7128 N, 74.0060 W"},
          {"-DateTimeOriginal=2024:02:29 23:59:59", "-LensModel=EF 50mm", "-MeteringMode=Spot", "-ISO=3200",
           "-GPSPosition=22.9068 S, 43.1729 W"},
      });
}

double BatchesSeconds(const std::vector<std::string>& files, int batches) {
  std::vector<std::vector<std::string>> argvs(batches, {"exiftool", "-j", "-q"});
  for (size_t i = 0; i < files.size(); ++i) {
    // Contiguous parts whose sizes differ by one file at most.
    argvs[i * batches / files.size()].push_back(files[i]);
  }
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (const auto& argv : argvs) {
    threads.emplace_back([&argv, &failures] {
      auto r = proc::Run(argv, proc::Output::kSeparate);
      if (!r || !proc::Succeeded(r->status) || r->out.size() < 100 * (argv.size() - 3)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0) {
    std::fprintf(stderr, "%d exiftool batches failed\n", failures.load());
    std::exit(1);
  }
  return s;
}

double PoolSeconds(const std::vector<std::string>& files, int workers, bool warm) {
  exif::initExifToolPool(warm ? workers : 1, std::chrono::minutes(10), workers);
  if (warm) {
    // Lend every process once so none starts inside the timing.
    std::vector<exif::ExiftoolPtr> lent;
    for (int i = 0; i < workers; ++i) lent.push_back(*exif::getInstance());
    for (auto& t : lent) exif::releaseInstance(t);
  }
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        auto e = exif::GetExIf(files[i]);
        if (!e || !e->DateTime) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  exif::Shutdown();
  if (failures > 0) {
    std::fprintf(stderr, "%d reads failed\n", failures.load());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = Flag(argc, argv, "files", 2000);
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 3));
  int workers = Flag(argc, argv, "workers", 0);
  if (workers <= 0) {
    cpu_set_t set;
    workers = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  hublog::SetLevel(hublog::Level::Warn);

  testproc::TempDir scratch("exif-bench-");
  fs::path dir = scratch.path();
  // The process-list file goes to the working directory.
  fs::current_path(dir);
  std::printf("generating %d JPEGs in %s\n", n, dir.c_str());
  auto files = MakeFiles(dir, n);

  std::vector<double> batch, warm, cold;
  for (int r = 0; r < rounds; ++r) {
    batch.push_back(BatchesSeconds(files, workers));
    warm.push_back(PoolSeconds(files, workers, true));
    cold.push_back(PoolSeconds(files, workers, false));
  }
  double b = Median(batch), w = Median(warm), c = Median(cold);
  std::printf("files %d, pool of %d against %d batches, %d rounds (medians)\n", n, workers, workers, rounds);
  std::printf("  exiftool -j batches %7.2f s  %8.0f files/s\n", b, n / b);
  std::printf("  pool, warm          %7.2f s  %8.0f files/s  ratio %.2f\n", w, n / w, b / w);
  std::printf("  pool, cold start    %7.2f s  %8.0f files/s  ratio %.2f\n", c, n / c, b / c);
  // Leave the directory before it is removed with `scratch`.
  std::error_code ec;
  fs::current_path("/", ec);
  return 0;
}
