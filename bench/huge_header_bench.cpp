// Small files whose headers declare huge pictures, through the image
// library's thumbnail road: how long the refusal takes and how much the
// resident set of this process peaks above its level before the call,
// against `vipsheader` reading the same header in the same run (a child
// process: its start is in its time). Files:
//   png   1000 x 1,000,000 grey, every row there (about a megabyte);
//   jpeg  a frame header of 65500 x 65500 and a few bytes of scan;
//   gif   a 1 x 1 screen whose frame claims 60000 x 40000.
// Prints, per file, its size, the median of --rounds calls, the largest
// peak growth of the resident set, and the ratio ours / vipsheader.
//
// Run: ninja -C build huge_header_bench && build/bench/huge_header_bench [--rounds=20]

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "core/util/image/image.h"
#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubutils/process/child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string PngChunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return Be32(static_cast<uint32_t>(data.size())) + body + Be32(crc);
}

// A whole 8-bit grey PNG of w x h zeros.
std::string Png(uint32_t w, uint32_t h) {
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  const std::string rows(size_t{w + 1} * 1000, '\0');
  std::string idat;
  std::vector<char> out(1 << 20);
  for (uint32_t r = 0; r <= h; r += 1000) {
    const bool last = r == h;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rows.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(rows.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", Be32(w) + Be32(h) + std::string("\x08\x00\x00\x00\x00", 5)) +
         PngChunk("IDAT", idat) + PngChunk("IEND", "");
}

std::string Jpeg(uint16_t w, uint16_t h) {
  return std::string("\xff\xd8\xff\xc0\x00\x0b\x08", 7) + std::string{char(h >> 8), char(h), char(w >> 8), char(w)} +
         std::string("\x01\x01\x11\x00\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\x81\x00", 16);
}

std::string Gif(uint16_t w, uint16_t h) {
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x2c\x00\x00\x00\x00", 23) +
         std::string{char(w), char(w >> 8), char(h), char(h >> 8)} + std::string("\x00\x02\x02\x44\x01\x00\x3b", 7);
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Sets the peak of the resident set back to the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 20));
  hublog::SetLevel(hublog::Level::Fatal);
  hubconfig::SetForTest("infra.vesk-rpc.disabled", "true");
  image::Init();
  // Starts the library, whose own set-up is no part of a refusal.
  (void)image::LibraryConcurrency();
  testproc::TempDir work("huge-header-bench-");
  const struct {
    const char* type;
    std::string bytes;
  } files[] = {{"png", Png(1000, 1000000)}, {"jpeg", Jpeg(65500, 65500)}, {"gif", Gif(60000, 40000)}};
  std::printf("%-5s %10s %12s %14s %14s %7s\n", "type", "bytes", "ours ms", "peak +KiB", "vipsheader ms", "ratio");
  for (const auto& f : files) {
    const std::string src = work.path() + "/huge." + f.type;
    std::ofstream(src, std::ios::binary) << f.bytes;
    std::vector<double> ours, theirs;
    long peak = 0;
    for (int i = 0; i < rounds; ++i) {
      ResetPeak();
      const long before = StatusKiB("VmRSS:");
      auto start = Clock::now();
      auto r = image::imagingThumbGenerator(src, work.path() + "/out.jpg", f.type, 240);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      peak = std::max(peak, StatusKiB("VmHWM:") - before);
      if (r) {
        std::printf("%s: decoded, not refused\n", f.type);
        return 1;
      }
      start = Clock::now();
      auto header = hubutils::process::Run({"vipsheader", src});
      theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!header) {
        std::printf("vipsheader: %s\n", header.error().Text().c_str());
        return 1;
      }
    }
    const double o = benchkit::Median(ours), t = benchkit::Median(theirs);
    std::printf("%-5s %10zu %12.2f %14ld %14.2f %7.3f\n", f.type, f.bytes.size(), o, peak, t, o / t);
  }
  return 0;
}
