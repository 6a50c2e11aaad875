#pragma once
// What the thumbnail benchmarks share: generated 12-megapixel JPEGs, a
// parallel runner, and the bare vipsthumbnail pipeline they are measured
// against. Header-only; for bench programs.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hubutils/process/child.h"

namespace benchkit {

namespace thumbs {

namespace fs = std::filesystem;
namespace proc = hubutils::process;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kSizes[] = {"m", "s", "xs", "xxs"};
inline constexpr int kSides[] = {1280, 240, 180, 60};

inline void Must(const std::vector<std::string>& argv) {
  auto r = proc::Run(argv);
  if (!r || !proc::Succeeded(r->status)) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->out.c_str() : r.error().Text().c_str());
    std::exit(1);
  }
}

// A few distinct pictures, linked under `count` names.
inline std::vector<std::string> Generate(const std::string& dir, int count) {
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
inline double Parallel(int callers, int count, const std::function<bool(int)>& work) {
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

// vipsthumbnail: `callers` processes at once, each taking its share of the
// files through the four sizes (one vipsthumbnail run per size).
inline double Vipsthumbnail(const std::vector<std::string>& files, const std::string& out, int callers, int quality) {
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

// The bare pipeline of new files: one `exiftool -j` batch over the files,
// then `callers` vipsthumbnail processes at once (quality 75); seconds.
inline double ExiftoolBatchAndVipsthumbnail(const std::vector<std::string>& files, const std::string& out,
                                             int callers) {
  const std::string list = out + ".args";
  {
    std::ofstream args(list);
    for (const auto& f : files) args << f << "\n";
  }
  auto start = Clock::now();
  auto r = proc::Run({"exiftool", "-j", "-@", list});
  if (!r || !proc::Succeeded(r->status)) {
    std::fprintf(stderr, "exiftool batch failed\n");
    std::exit(1);
  }
  double metadata = std::chrono::duration<double>(Clock::now() - start).count();
  return metadata + Vipsthumbnail(files, out, callers, 75);
}

}  // namespace thumbs

}  // namespace benchkit
