// Folder scans of the whole process: N generated 12-megapixel JPEGs in k
// library folders (k = 1 and 4) added at once by signed requests of user
// 1000 and scanned to photo rows, user photos and all four thumbnails,
// against the bare pipeline of the photo lifecycle bench on the same files
// in the same run (one `exiftool -j` batch, then k vipsthumbnail processes at
// once). Prints files per second and the ratio ours/bare (aim: at least 0.9).
// Then the per-photo cost of one folder of S and of L photos (smaller
// pictures, hard links of a few; aim: L's cost within 1.2 of S's), and the
// unchanged rescan: files per second, media files opened (inotify),
// ExifTool requests and image-service calls (all three should be 0; the
// first scan's are printed beside them, to show what is counted).
//
// Run (as root: the process's sockets and volumes live in a private mount
// namespace):
//   ninja -C build folder_scan_bench   (builds the service and simulators too)
//   build/bench/folder_scan_bench [--files=40] [--small=100] [--large=1000] [--side=640]
// Full size: --files=400 --small=1000 --large=10000 (--side=4000 for
// 12-megapixel pictures there too).

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_kit.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/private_namespace.h"
#include "support/request_signer.h"
#include "support/temp_dir.h"
#include "thumb_baseline.h"

namespace {

namespace fs = std::filesystem;
using benchkit::thumbs::Clock;
using nlohmann::json;

constexpr const char* kSalt = "Bn7cH4mArK2fS9cAn5pR0cE3sS8wQ1";
constexpr const char* kApiKey = "2d4f6a8c-1e3b-4d5f-9a7c-0b2e4f6a8c1d";

using benchkit::Fail;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `count` hard links to `seeds` in `dir`.
std::vector<std::string> Link(const std::vector<std::string>& seeds, const std::string& dir, int count) {
  fs::create_directories(dir);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(dir + "/p" + std::to_string(i) + ".jpg");
    fs::create_hard_link(seeds[i % seeds.size()], out.back());
  }
  return out;
}

// Counts the files opened below some directories (not the directories
// themselves) from the moment of Watch.
class OpenCounter {
 public:
  OpenCounter() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) Fail("inotify_init1 failed");
  }
  ~OpenCounter() { close(fd_); }
  void Watch(const std::string& dir) {
    if (inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0) Fail("inotify_add_watch " + dir);
  }
  long Files() {
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if ((e->mask & IN_OPEN) && !(e->mask & IN_ISDIR)) ++files_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return files_;
  }

 private:
  int fd_;
  long files_ = 0;
};

// One vesk-photos with its simulators, ExifTool behind a stand-in that logs
// every line it is sent.
class Service {
 public:
  explicit Service(const std::string& bin) : log_(bin + "/exiftool.log") {
    // Exec'd, so the real one dies with the service (see the folder scan tests).
    testproc::WriteFile(bin + "/exiftool", "#!/bin/bash\nexec /usr/bin/exiftool \"$@\" < <(exec tee -a '" + log_ + "')\n");
    fs::permissions(bin + "/exiftool", fs::perms::owner_all);
    fs::remove(log_);
    p_ = std::make_unique<itest::ServiceProcess>(
        itest::ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt},
                                   {"INFRA_WEB_FRONTEND__API__KEY", kApiKey},
                                   {"PATH", bin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}});
    p_->Start();
    if (!p_->WaitForSockets()) Fail("vesk-photos did not start: " + p_->Stderr());
  }
  ~Service() {
    p_->Signal(SIGTERM);
    p_->WaitExit(std::chrono::seconds(60));
  }

  json Call(const std::string& target, const json& body) {
    const std::string text = body.dump();
    auto r = itest::Send(itest::kPublicSock,
                         {"POST",
                          target,
                          {std::string("accessToken: ") + testproc::BusSim::kAliceToken,
                           "authx: " + testproc::RequestSigner{kSalt, kApiKey}.Authx("POST", target, text),
                           "Content-Type: application/json"},
                          text});
    json envelope = json::parse(r.body, nullptr, false);
    if (!envelope.is_object() || envelope["code"] != 0) Fail(target + ": " + r.body);
    return envelope;
  }
  std::string Query(const std::string& sql) { return itest::QueryText(p_->WorkDir() + "/db/photo.db", sql); }

  // Adds (or, with `ids` filled, rescans) the folders, all at once, and
  // waits until every one is scanned; seconds.
  double Scan(const std::vector<std::string>& dirs, std::vector<int64_t>& ids) {
    const bool rescan = !ids.empty();
    ids.resize(dirs.size());
    auto start = Clock::now();
    std::vector<std::thread> requests;
    for (size_t i = 0; i < dirs.size(); ++i) {
      requests.emplace_back([&, i] {
        if (rescan) {
          Call("/p/api/v1/photo/folder/scan", {{"folder_id", ids[i]}});
        } else {
          ids[i] = Call("/p/api/v1/photo/folder/add", {{"folder_path", dirs[i]}})["data"]["folderId"];
        }
      });
    }
    for (auto& t : requests) t.join();
    std::string list;
    for (int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    const std::string pending = "SELECT count(*) FROM user_folder WHERE status != 1 AND id IN (" + list + ")";
    while (Query(pending) != "0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Since(start);
  }
  // Every one of `n` photos has its thumbnails.
  void CheckMade(long n) {
    if (Query("SELECT count(*) FROM photo WHERE has_thumbnail = 1") != std::to_string(n) ||
        Query("SELECT count(*) FROM user_photo") != std::to_string(n)) {
      Fail("not every photo was scanned whole: " + Query("SELECT count(*) FROM photo WHERE has_thumbnail = 1"));
    }
  }
  // Requests sent to ExifTool, its processes' close requests left out.
  size_t ExiftoolRequests() {
    const std::string sent = testproc::ReadFile(log_);
    return testproc::CountOf(sent, "-execute\n") - testproc::CountOf(sent, "-stay_open\nFalse\n");
  }
  // The bus simulator logs one "call <service> <method> <params>" line a request.
  size_t ImageCalls() { return testproc::CountOf(p_->Sim()->Log(), "call com.vesk.imagesrv image.resize "); }

 private:
  std::string log_;
  std::unique_ptr<itest::ServiceProcess> p_;
};

// One scan of the folders (adding them, or scanning them again) with what it
// cost outside the process.
struct Scanned {
  double seconds = 0;
  // Opens of files below the folders; inotify merges identical events in a
  // row, so more than one open may count once (never none).
  long opened = 0;
  size_t exiftool = 0, image = 0;
};

Scanned MeasureScan(Service& service, const std::vector<std::string>& dirs, std::vector<int64_t>& ids) {
  OpenCounter opens;
  for (const auto& d : dirs) {
    opens.Watch(d);
    for (const auto& e : fs::recursive_directory_iterator(d)) {
      if (e.is_directory()) opens.Watch(e.path());
    }
  }
  const size_t exiftool = service.ExiftoolRequests(), image = service.ImageCalls();
  Scanned r;
  r.seconds = service.Scan(dirs, ids);
  r.opened = opens.Files();
  r.exiftool = service.ExiftoolRequests() - exiftool;
  r.image = service.ImageCalls() - image;
  return r;
}

// Seconds per photo of one folder of `files`.
double PerPhoto(const std::string& bin, const std::vector<std::string>& seeds, const std::string& dir, int files) {
  Service service(bin);
  Link(seeds, dir, files);
  std::vector<int64_t> ids;
  double seconds = service.Scan({dir}, ids);
  service.CheckMade(files);
  fs::remove_all(dir);
  return seconds / files;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = static_cast<int>(benchkit::IntFlag(argc, argv, "files", 40));
  const int small = static_cast<int>(benchkit::IntFlag(argc, argv, "small", 100));
  const int large = static_cast<int>(benchkit::IntFlag(argc, argv, "large", 1000));
  const int side = static_cast<int>(benchkit::IntFlag(argc, argv, "side", 640));
  if (files < 4 || small < 1 || large < small || side < 16) Fail("need --files>=4, 1<=--small<=--large, --side>=16");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come when piped
  if (!testproc::EnterPrivateNamespace()) return 1;
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);

  testproc::TempDir work("folder-scan-bench-");
  const std::string bin = work / "bin";
  fs::create_directories(bin);
  // The pictures live on the volume, so the folders' hard links can reach them.
  fs::create_directories("/vol1/seeds");
  std::printf("generating %d 12-megapixel JPEGs...\n", files);
  std::vector<std::string> big = benchkit::thumbs::Generate("/vol1/seeds", files);

  for (int k : {1, 4}) {
    std::vector<std::string> dirs;
    for (int j = 0; j < k; ++j) dirs.push_back("/vol1/1000/k" + std::to_string(k) + "_" + std::to_string(j));
    std::vector<std::string> all;
    for (size_t i = 0; i < big.size(); ++i) {
      const std::string dir = dirs[i % k];
      fs::create_directories(dir);
      all.push_back(dir + "/" + fs::path(big[i]).filename().string());
      fs::create_hard_link(big[i], all.back());
    }
    Scanned first, rescan;
    {
      Service service(bin);
      std::vector<int64_t> ids;
      first = MeasureScan(service, dirs, ids);
      service.CheckMade(files);
      rescan = MeasureScan(service, dirs, ids);
    }
    const double ours = first.seconds;
    const double bare = benchkit::thumbs::ExiftoolBatchAndVipsthumbnail(all, work / "bare", k);
    std::printf("k=%d: ours %7.2f files/s   bare %7.2f files/s   ratio %.2f\n", k, files / ours, files / bare,
                bare / ours);
    std::printf(
        "k=%d: unchanged rescan %9.1f files/s   files opened %ld   ExifTool requests %zu   "
        "image-service calls %zu   (the first scan: at least %ld, %zu, %zu)\n",
        k, files / rescan.seconds, rescan.opened, rescan.exiftool, rescan.image, first.opened, first.exiftool,
        first.image);
    for (const auto& d : dirs) fs::remove_all(d);
  }

  std::printf("per-photo cost of %dx%d JPEGs at %d and %d photos...\n", side, side * 3 / 4, small, large);
  std::vector<std::string> seeds;
  for (int i = 0; i < 4; ++i) {
    const std::string seed = "/vol1/seeds/small" + std::to_string(i) + ".jpg";
    benchkit::thumbs::Must({"vips", "xyz", seed, std::to_string(side + i), std::to_string(side * 3 / 4 + i)});
    seeds.push_back(seed);
  }
  const double atSmall = PerPhoto(bin, seeds, "/vol1/1000/scale_small", small);
  const double atLarge = PerPhoto(bin, seeds, "/vol1/1000/scale_large", large);
  std::printf("per photo: %.2f ms at %d   %.2f ms at %d   ratio %.2f (aim: at most 1.2)\n", atSmall * 1000, small,
              atLarge * 1000, large, atLarge / atSmall);
  fs::remove_all("/vol1/seeds");
  return 0;
}
