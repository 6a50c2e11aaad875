// The streamed ZIP download of a folder of large files (flat archive, every
// file stored) through the web kit on a unix socket, against `zip -0 -r -`
// of the same folder in the same run, both read to the end by a reader that
// drops the bytes. Also the peak resident memory of this process while it
// streams (the high-water mark is reset just before each round) and of zip.
//
// Prints the medians of --rounds: MB/s of ours and of zip with the ratio
// ours/zip, and the peak RSS of each in MiB.
//
// Run:
//   ninja -C build zip_bench
//   build/bench/zip_bench [--mib=1024] [--files=16] [--rounds=3]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "core/model/bo/user_photo.h"
#include "core/service/download_service.h"
#include "hubweb/context.h"
#include "hubweb/engine.h"
#include "hubweb/server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using benchkit::Fail;
using benchkit::Ms;

void WriteRandom(const std::string& path, long mib, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (long i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  if (!out) Fail("cannot write " + path);
}

// Reads `fd` to its end; the byte count.
uint64_t Drain(int fd) {
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += static_cast<uint64_t>(n);
  }
}

long PeakRssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Seconds and bytes of one download of the archive over the socket.
std::pair<double, uint64_t> Ours(const std::string& sock) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect " + sock);
  const std::string request = "GET /zip HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const auto t0 = Clock::now();
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Fail("send");
  const uint64_t bytes = Drain(fd);
  const double s = Ms(Clock::now() - t0) / 1000;
  ::close(fd);
  return {s, bytes};
}

// Seconds, bytes and peak RSS (KiB) of `zip -0 -r -q - .` in `dir`.
struct ZipRun {
  double seconds;
  uint64_t bytes;
  long peakKib;
};
ZipRun Zip(const std::string& dir) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) Fail("pipe");
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    if (::chdir(dir.c_str()) != 0) _exit(126);
    ::execlp("zip", "zip", "-0", "-r", "-q", "-", ".", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(pipefd[1]);
  const uint64_t bytes = Drain(pipefd[0]);
  ::close(pipefd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double s = Ms(Clock::now() - t0) / 1000;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("zip failed");
  return {s, bytes, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = benchkit::IntFlag(argc, argv, "mib", 1024);
  const long files = benchkit::IntFlag(argc, argv, "files", 16);
  const long rounds = benchkit::IntFlag(argc, argv, "rounds", 3);
  if (mib < files || files < 1 || rounds < 1) Fail("need --mib >= --files >= 1 and --rounds >= 1");

  testproc::TempDir tmp("zip-bench-");
  const std::string dir = tmp / "media";
  fs::create_directories(dir);
  std::vector<bo::UserPhoto> rows;
  for (long i = 0; i < files; ++i) {
    bo::UserPhoto row;
    row.PhotoFileName = "VID_" + std::to_string(i) + ".MP4";
    row.PhotoFilePath = dir + "/" + row.PhotoFileName;
    row.PhotoCategory = "video";
    WriteRandom(row.PhotoFilePath, mib / files, static_cast<uint64_t>(i));
    rows.push_back(std::move(row));
  }

  service::PhotoDownloadService downloads([](int64_t) {}, [](int64_t, const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  });
  hubweb::Engine engine;
  engine.GET("/zip", [&](hubweb::Context& c) { downloads.downLoadZip(c, rows, "original", "download"); });
  const std::string sock = tmp / "web.sock";
  auto server = hubweb::Server::StartUnix(engine, sock);

  std::vector<double> ours, theirs, oursPeak, oursBefore, theirsPeak;
  uint64_t oursBytes = 0, theirsBytes = 0;
  for (long r = 0; r < rounds; ++r) {
    ResetPeakRss();
    const long before = PeakRssKib();
    auto [s, bytes] = Ours(sock);
    oursPeak.push_back(static_cast<double>(PeakRssKib()) / 1024);
    oursBefore.push_back(static_cast<double>(before) / 1024);
    ours.push_back(static_cast<double>(bytes) / 1e6 / s);
    oursBytes = bytes;
    ZipRun z = Zip(dir);
    theirs.push_back(static_cast<double>(z.bytes) / 1e6 / z.seconds);
    theirsPeak.push_back(static_cast<double>(z.peakKib) / 1024);
    theirsBytes = z.bytes;
  }
  server->Stop();

  const double a = benchkit::Median(ours), b = benchkit::Median(theirs);
  std::printf("zip download of %ld MiB in %ld files, %ld rounds (medians)\n", mib, files, rounds);
  std::printf("  ours      %8.1f MB/s  (%llu bytes with the HTTP head)  peak RSS %.1f MiB (%.1f MiB before)\n", a,
              static_cast<unsigned long long>(oursBytes), benchkit::Median(oursPeak), benchkit::Median(oursBefore));
  std::printf("  zip -0 -r %8.1f MB/s  (%llu bytes)  peak RSS %.1f MiB\n", b,
              static_cast<unsigned long long>(theirsBytes), benchkit::Median(theirsPeak));
  std::printf("  ratio ours/zip %.2f\n", a / b);
  return 0;
}
