// What judging a path where it leads costs on the two roads with the most
// items: a ZIP download of a folder of small files and the removal of as
// many files, each with and without the rule, interleaved in one run.
//
// ZIP: PhotoDownloadService::downLoadZip over the folder through the web kit
// on a unix socket, read to the end; "without" opens each source by its
// name (as before the rule), "rule" through JudgedOpener(hasFileReadAccess)
// (the owner's user row, one realpath, one access question over the bus
// simulator, the folder opened with RESOLVE_NO_SYMLINKS, the file opened in
// it), and "rule, no question" the same with a check that grants at once,
// to show the file-system part alone.
//
// Delete: per file, "without" is what the delete did before: one write
// access question on the name, the folder opened by name, fstatat and
// unlinkat; "rule" is JudgedPath::Judge (Last::kEntry, hasFileWriteAccess)
// and then the same fstatat and unlinkat in the judged folder.
//
// Prints the medians of --rounds in ms and the speed ratio without/with
// (aim: at least 0.9).
//
// Run (as root: the volumes and the simulator's sockets are private):
//   ninja -C build link_rule_bench vesk-bus-sim vesk_sql
//   build/bench/link_rule_bench [--files=2000] [--rounds=5]

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "core/model/bo/user_photo.h"
#include "core/service/download_service.h"
#include "core/service/path_access.h"
#include "core/storage/dao/handles.h"
#include "core/storage/dao/user.h"
#include "datamigrator/datamigrator.h"
#include "hubconfig/config.h"
#include "hubdb/hubdb.h"
#include "hublog/log.h"
#include "hubweb/context.h"
#include "hubweb/engine.h"
#include "hubweb/server.h"
#include "support/bus_sim.h"
#include "support/private_namespace.h"
#include "support/temp_dir.h"
#include "veskrpc/client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using benchkit::Fail;
using benchkit::Ms;
using service::JudgedPath;

constexpr uint32_t kUid = 1000;

bool Granted(uint32_t, const std::string&) { return true; }

// Milliseconds of one download of `target` over the socket, read to the end;
// fails unless about `minBytes` came.
double Download(const std::string& sock, const std::string& target, uint64_t minBytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect " + sock);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const auto t0 = Clock::now();
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Fail("send");
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  const double ms = Ms(Clock::now() - t0);
  ::close(fd);
  if (total < minBytes) Fail("short archive from " + target + ": " + std::to_string(total) + " bytes");
  return ms;
}

void Put(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
  if (!out) Fail("cannot write " + path);
}

std::vector<std::string> MakeFiles(const std::string& dir, long files, size_t bytes) {
  fs::create_directories(dir);
  std::vector<std::string> paths;
  for (long i = 0; i < files; ++i) {
    paths.push_back(dir + "/f" + std::to_string(i) + ".jpg");
    Put(paths.back(), bytes);
  }
  return paths;
}

void Unlink(int parentFd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) Fail("lstat " + shown);
  if (::unlinkat(parentFd, name.c_str(), 0) != 0) Fail("unlinkat " + shown);
}

// Milliseconds to remove every path the way before the rule.
double DeleteWithout(const std::vector<std::string>& paths) {
  const auto t0 = Clock::now();
  for (const std::string& p : paths) {
    if (!service::hasFileWriteAccess(kUid, p)) Fail("refused " + p);
    const size_t slash = p.rfind('/');
    const int fd = ::open(p.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("open folder of " + p);
    Unlink(fd, p.substr(slash + 1), p);
    ::close(fd);
  }
  return Ms(Clock::now() - t0);
}

// Milliseconds to remove every path through the rule.
double DeleteWithRule(const std::vector<std::string>& paths) {
  const auto t0 = Clock::now();
  for (const std::string& p : paths) {
    auto judged = JudgedPath::Judge(kUid, p, service::hasFileWriteAccess, JudgedPath::Last::kEntry);
    if (!judged) Fail("judge " + p + ": " + judged.error().Text());
    Unlink(judged->ParentFd(), judged->Name(), p);
  }
  return Ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const long files = benchkit::IntFlag(argc, argv, "files", 2000);
  const int rounds = static_cast<int>(benchkit::IntFlag(argc, argv, "rounds", 5));
  const long size = benchkit::IntFlag(argc, argv, "bytes", 4096);
  if (files <= 0 || rounds <= 0 || size <= 0) Fail("--files, --rounds and --bytes must be positive");
  if (!testproc::EnterPrivateNamespace()) return 1;
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);
  hublog::SetLevel(hublog::Level::Warn);

  testproc::TempDir work("link-rule-bench-");
  auto db = hubdb::OpenSqlite("photo", work / "photo.db", {"mod_spatialite"});
  if (!db) Fail("photo.db: " + db.error().Text());
  datamigrator::DbUpgrade(**db, VESK_SOURCE_DIR_PATH "/src/resources/sql/photo", 0);
  dao::SetHandlesForTest(db->get(), nullptr);
  hubconfig::SetForTest("app.storage.data", work / "data");
  entity::User user;
  user.NasUid = kUid;
  if (auto st = dao::UserDao.Create({}, user); !st) Fail("user row: " + st.error().Text());

  testproc::BusSim sim;
  sim.Start();
  hubconfig::SetForTest("infra.vesk-rpc.disabled", "false");
  hubconfig::SetForTest("infra.vesk-rpc.appid", "com.vesk.photo");
  hubconfig::SetForTest("infra.vesk-rpc.appkey", testproc::BusSim::kAppKey);
  hubconfig::SetForTest("infra.vesk-rpc.service-ids", "com.vesk.filestor");
  veskrpc::defaultInit();

  const std::string folder = "/vol1/1000/zip";
  std::vector<bo::UserPhoto> rows;
  for (const std::string& path : MakeFiles(folder, files, static_cast<size_t>(size))) {
    bo::UserPhoto row;
    row.UserId = user.Id;
    row.PhotoFilePath = path;
    row.PhotoFileName = fs::path(path).filename();
    row.PhotoCategory = "photo";
    rows.push_back(std::move(row));
  }
  const uint64_t minBytes = static_cast<uint64_t>(files * size);

  auto plainOpen = [](int64_t, const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  };
  auto judgedNoQuestion = [](int64_t, const std::string& path) -> int {
    auto judged = JudgedPath::Judge(kUid, path, Granted, JudgedPath::Last::kFollow);
    return judged ? judged->OpenAt(O_RDONLY | O_NONBLOCK) : -1;
  };
  service::PhotoDownloadService without([](int64_t) {}, plainOpen);
  service::PhotoDownloadService rule([](int64_t) {}, service::JudgedOpener(service::hasFileReadAccess));
  service::PhotoDownloadService fsOnly([](int64_t) {}, judgedNoQuestion);
  hubweb::Engine engine;
  engine.GET("/without", [&](hubweb::Context& c) { without.downLoadZip(c, rows, "original", "download"); });
  engine.GET("/rule", [&](hubweb::Context& c) { rule.downLoadZip(c, rows, "original", "download"); });
  engine.GET("/fs", [&](hubweb::Context& c) { fsOnly.downLoadZip(c, rows, "original", "download"); });
  const std::string sock = work / "web.sock";
  auto server = hubweb::Server::StartUnix(engine, sock);

  std::vector<double> zipWithout, zipRule, zipFs, delWithout, delRule;
  for (int r = 0; r < rounds; ++r) {
    zipWithout.push_back(Download(sock, "/without", minBytes));
    zipRule.push_back(Download(sock, "/rule", minBytes));
    zipFs.push_back(Download(sock, "/fs", minBytes));
    delWithout.push_back(DeleteWithout(MakeFiles("/vol1/1000/del-a", files, 64)));
    delRule.push_back(DeleteWithRule(MakeFiles("/vol1/1000/del-b", files, 64)));
  }
  server->Stop();

  const double zw = benchkit::Median(zipWithout), zr = benchkit::Median(zipRule), zf = benchkit::Median(zipFs);
  const double dw = benchkit::Median(delWithout), dr = benchkit::Median(delRule);
  std::printf("%ld files of %ld bytes, %d rounds (medians)\n", files, size, rounds);
  std::printf("  zip download   without %8.1f ms  rule %8.1f ms  ratio %.2f\n", zw, zr, zw / zr);
  std::printf("  zip download   without %8.1f ms  rule, no question %8.1f ms  ratio %.2f\n", zw, zf, zw / zf);
  std::printf("  delete         without %8.1f ms  rule %8.1f ms  ratio %.2f\n", dw, dr, dw / dr);
  return 0;
}
