// File identity hash and motion check over generated files, each against a
// bare loop doing the same reads and digests in the same run:
//   hash    image::GetFileHashAndModTime, against open + fstat + pread of the
//           first and last 64 KiB + the word sum + OpenSSL SHA-256 of its text;
//   motion  image::CheckMotionPhotoType as "jpg" (whole-file box scan, then
//           the tail test), against mmap + memmem for the box texts + pread
//           of the last 64 bytes + memmem for the tail markers.
// Two sets: `--jpegs` 12-megapixel JPEGs (copies of one picture, each with
// its own last byte) and `--large` files of `--large-mb` MiB (the picture
// repeated). The files are made once in a scratch folder under /tmp, read
// once so both sides meet a warm page cache, and removed at the end. Prints
// files per second, the median of `--rounds` rounds, and the ratio
// bare/ours of the times (aim: at least 0.9).
//
//   ninja -C build image_hash_bench
//   build/bench/image_hash_bench [--jpegs=2000] [--large=20] [--large-mb=200] [--rounds=3]
//   (smoke run: --jpegs=20 --large=2 --large-mb=8 --rounds=1)

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "core/util/image/image.h"
#include "hublog/log.h"
#include "hubutils/process/child.h"
#include "support/temp_dir.h"

namespace {

namespace proc = hubutils::process;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 65536;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes, size_t total) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t written = 0; written < total; written += bytes.size()) {
    out.write(bytes.data(), static_cast<std::streamsize>(std::min(bytes.size(), total - written)));
  }
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// `count` files of `size` bytes (the picture repeated; 0: the picture's
// size), each with its own last byte.
std::vector<std::string> Generate(const std::string& dir, const std::string& picture, int count, size_t size) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  std::string bytes = picture;
  const size_t total = size == 0 ? picture.size() : size;
  for (int i = 0; i < count; ++i) {
    files.push_back(dir + "/f" + std::to_string(i) + ".jpg");
    if (total <= bytes.size()) bytes[total - 1] = static_cast<char>(i);
    WriteFile(files.back(), size == 0 ? bytes : picture, total);
    if (size != 0) {
      // The repeated picture ends in its own byte too.
      std::fstream f(files.back(), std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(total - 1));
      f.put(static_cast<char>(i));
    }
  }
  return files;
}

// Seconds per pass of `work` over every file, over `passes` passes; a
// failure ends the program.
double Time(const std::vector<std::string>& files, int passes, const std::function<bool(const std::string&)>& work) {
  const auto start = Clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& f : files) {
      if (!work(f)) {
        std::fprintf(stderr, "failed on %s\n", f.c_str());
        std::exit(1);
      }
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / passes;
}

bool OursHash(const std::string& path) { return static_cast<bool>(image::GetFileHashAndModTime(path).Hash); }

bool BareHash(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  static thread_local std::vector<char> buffer(2 * kBlock);
  const bool read = ::fstat(fd, &st) == 0 && ::pread(fd, buffer.data(), kBlock, 0) == kBlock &&
                    ::pread(fd, buffer.data() + kBlock, kBlock, st.st_size - kBlock) == kBlock;
  ::close(fd);
  if (!read) return false;
  uint64_t sum = static_cast<uint64_t>(st.st_size);
  for (size_t i = 0; i < buffer.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, buffer.data() + i, 8);  // little-endian host
    sum += word;
  }
  char text[17];
  const int n = std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(sum));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text, static_cast<size_t>(n), digest, &length, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(2 * length, '0');
  for (unsigned i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  return hex.size() == 64;
}

bool OursMotion(const std::string& path) { return static_cast<bool>(image::CheckMotionPhotoType(path, "jpg", "")); }

bool BareMotion(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  const char* bytes = static_cast<const char*>(map);
  int kind = 0;
  for (const char* p = bytes + 4; kind == 0;) {
    p = static_cast<const char*>(memmem(p, size - (p - bytes), "ftyp", 4));
    if (p == nullptr || p + 8 > bytes + size) break;
    if (std::memcmp(p + 4, "mp42", 4) == 0) kind = 2;
    if (std::memcmp(p + 4, "isom", 4) == 0) kind = 3;
    ++p;
  }
  ::munmap(map, size);
  char tail[64];
  const off_t from = st.st_size > 64 ? st.st_size - 64 : 0;
  const ssize_t got = ::pread(fd, tail, sizeof tail, from);
  ::close(fd);
  if (got < 0) return false;
  const void* start = memmem(tail, static_cast<size_t>(got), "cameralbum!\0\0\0/", 15);
  return kind == 0 && start == nullptr;
}

void Report(const char* what, const char* set, size_t files, const std::vector<double>& ours,
            const std::vector<double>& bare) {
  const double o = benchkit::Median(ours), b = benchkit::Median(bare);
  std::printf("%-6s %-14s ours %10.1f files/s   bare %10.1f files/s   ratio %.2f\n", what, set, files / o,
              files / b, b / o);
}

void Run(const char* set, const std::vector<std::string>& files, int rounds) {
  for (const auto& f : files) ReadAll(f);  // warm the page cache
  std::vector<double> oursHash, bareHash, oursMotion, bareMotion;
  // A hash takes microseconds: small sets are hashed again until a round
  // holds some 2,000 calls.
  const int hashPasses = std::max<int>(1, 2000 / static_cast<int>(files.size()));
  // Each side goes first in every other round, so neither always meets the
  // caches (page cache, CPU caches, the allocator) as the other left them.
  for (int r = 0; r < rounds; ++r) {
    const bool oursFirst = r % 2 == 0;
    auto timeHash = [&](bool ours) {
      (ours ? oursHash : bareHash).push_back(Time(files, hashPasses, ours ? OursHash : BareHash));
    };
    auto timeMotion = [&](bool ours) {
      (ours ? oursMotion : bareMotion).push_back(Time(files, 1, ours ? OursMotion : BareMotion));
    };
    timeHash(oursFirst);
    timeHash(!oursFirst);
    timeMotion(oursFirst);
    timeMotion(!oursFirst);
  }
  Report("hash", set, files.size(), oursHash, bareHash);
  Report("motion", set, files.size(), oursMotion, bareMotion);
}

}  // namespace

int main(int argc, char** argv) {
  const int jpegs = static_cast<int>(benchkit::IntFlag(argc, argv, "jpegs", 2000));
  const int large = static_cast<int>(benchkit::IntFlag(argc, argv, "large", 20));
  const size_t largeBytes = static_cast<size_t>(benchkit::IntFlag(argc, argv, "large-mb", 200)) << 20;
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 3));
  hublog::SetLevel(hublog::Level::Warn);  // the hash's cost line on every call

  setenv("TMPDIR", "/tmp", 1);
  testproc::TempDir work("image-hash-bench-");
  const std::string seed = work / "seed.jpg";
  auto made = proc::Run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=1",
                         "-frames:v", "1", "-vf", "noise=alls=20", "-q:v", "3", seed});
  if (!made || !proc::Succeeded(made->status)) {
    std::fprintf(stderr, "ffmpeg could not make the picture\n");
    return 1;
  }
  const std::string picture = ReadAll(seed);
  std::printf("generating %d JPEGs of %zu bytes and %d files of %zu MiB in %s...\n", jpegs, picture.size(), large,
              largeBytes >> 20, work.path().c_str());
  const auto pictures = Generate(work / "jpeg", picture, jpegs, 0);
  const auto bigFiles = Generate(work / "large", picture, large, largeBytes);
  Run("12-MP JPEGs", pictures, rounds);
  Run("large files", bigFiles, rounds);
  return 0;
}
