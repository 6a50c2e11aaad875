// File events of the whole process: a burst of N close-write events (N new
// 12-megapixel JPEGs written into a watched library folder of user 1000 at
// once, through the simulated file monitor's inotify) handled to photo rows,
// user photos and all four thumbnails, one event after another on the
// listener's thread. Beside it, in the same run, the bare pipeline on one
// thread over the same files (one `exiftool -j` batch, then one
// vipsthumbnail process through the four sizes). Prints events per second,
// the queue lag (from a file's close to its thumbnails) and the ratio
// ours/bare (aim: at least 0.8).
//
// Run (as root: the process's sockets and volumes live in a private mount
// namespace):
//   ninja -C build file_event_bench   (builds the service and simulators too)
//   build/bench/file_event_bench [--files=500]

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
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

constexpr const char* kSalt = "Bn3fEv7nT2bUr5sT9lI4sT6nR8wQ1x";
constexpr const char* kApiKey = "5e7a9c1d-3f2b-4d6e-8a0c-2b4d6f8a0c3e";
constexpr const char* kFolder = "/vol1/1000/burst";

using benchkit::Fail;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Service {
 public:
  Service() {
    p_ = std::make_unique<itest::ServiceProcess>(
        itest::ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}});
    p_->Start();
    if (!p_->WaitForSockets()) Fail("vesk-photos did not start: " + p_->Stderr());
  }
  ~Service() {
    p_->Signal(SIGTERM);
    p_->WaitExit(std::chrono::seconds(60));
  }

  // Adds the folder, waits for its scan and for the monitor to watch it.
  void AddWatched(const std::string& dir) {
    const std::string target = "/p/api/v1/photo/folder/add";
    const std::string body = json{{"folder_path", dir}}.dump();
    auto r = itest::Send(itest::kPublicSock, itest::SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken,
                                                                      "POST", target, body));
    json envelope = json::parse(r.body, nullptr, false);
    if (!envelope.is_object() || envelope["code"] != 0) Fail(target + ": " + r.body);
    const std::string id = std::to_string(envelope["data"].value("folderId", int64_t{0}));
    while (Query("SELECT status FROM user_folder WHERE id = " + id) != "1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!p_->Fmonitor()->WaitForLog("command id=2 mask=0x400007c8 path=" + dir + "\n", std::chrono::seconds(20))) {
      Fail("the folder was not watched: " + p_->Fmonitor()->Log());
    }
  }
  std::string Query(const std::string& sql) { return itest::QueryText(p_->WorkDir() + "/db/photo.db", sql); }
  // The paths whose photo has its thumbnails and a user photo.
  std::vector<std::string> Done() {
    std::vector<std::string> out;
    std::istringstream in(
        Query("SELECT group_concat(p.file_path, char(10)) FROM photo p WHERE p.has_thumbnail = 1 "
              "AND EXISTS (SELECT 1 FROM user_photo u WHERE u.photo_id = p.id)"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::unique_ptr<itest::ServiceProcess> p_;
};

// A hard link of the picture at `path` (an event of creation only), then
// one open for writing and its close: the close-write event.
void Place(const std::string& seed, const std::string& path) {
  fs::create_hard_link(seed, path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::close(fd) != 0) Fail("open for writing failed: " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = static_cast<int>(benchkit::IntFlag(argc, argv, "files", 500));
  if (files < 4) Fail("need --files>=4");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!testproc::EnterPrivateNamespace()) return 1;
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);

  testproc::TempDir work("file-event-bench-");
  fs::create_directories("/vol1/seeds");
  std::printf("generating %d 12-megapixel JPEGs...\n", files);
  const std::vector<std::string> seeds = benchkit::thumbs::Generate("/vol1/seeds", files);
  fs::create_directories(kFolder);

  std::vector<std::string> placed;
  std::map<std::string, Clock::time_point> closedAt;
  std::map<std::string, Clock::time_point> doneAt;
  {
    Service service;
    service.AddWatched(kFolder);
    const auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
      placed.push_back(std::string(kFolder) + "/p" + std::to_string(i) + ".jpg");
      Place(seeds[i], placed.back());
      closedAt[placed.back()] = Clock::now();
    }
    const auto limit = start + std::chrono::seconds(60) + std::chrono::seconds(2) * files;
    while (doneAt.size() < placed.size()) {
      if (Clock::now() > limit) {
        Fail("only " + std::to_string(doneAt.size()) + " of " + std::to_string(files) + " events were handled");
      }
      const auto now = Clock::now();
      for (const std::string& path : service.Done()) doneAt.emplace(path, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Clock::time_point first = closedAt.begin()->second, last = first;
  std::vector<double> lags;
  for (const auto& [path, closed] : closedAt) {
    first = std::min(first, closed);
    last = std::max(last, doneAt.at(path));
    lags.push_back(Seconds(doneAt.at(path) - closed));
  }
  const double ours = Seconds(last - first);
  const double bare = benchkit::thumbs::ExiftoolBatchAndVipsthumbnail(placed, work / "bare", 1);
  double maxLag = 0;
  for (double l : lags) maxLag = std::max(maxLag, l);
  std::printf("burst of %d close-writes: ours %7.2f events/s   bare %7.2f files/s   ratio %.2f (aim: at least 0.8)\n",
              files, files / ours, files / bare, bare / ours);
  std::printf("queue lag: median %.2f s   max %.2f s\n", benchkit::Median(lags), maxLag);
  fs::remove_all(kFolder);
  fs::remove_all("/vol1/seeds");
  return 0;
}
