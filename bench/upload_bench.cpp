// Upload notices of the whole process: N generated JPEGs placed in the
// default folder's "Temporary" as the platform's upload route leaves them,
// then road-1 notices of `--batch` files each from `--callers` clients at
// once, each file moved into the library, hashed, read by ExifTool, recorded
// and given its four thumbnails before the notice answers. Beside it, in the
// same run and on the same files, the bare pipeline: a plain rename of each
// file, one `exiftool -j` batch, then `--callers` vipsthumbnail processes
// through the same four sizes. Prints files per second and the ratio
// ours/bare (aim: at least 0.8). The files are dated over `--months` months
// of 2024: road 1 places one file at a time per target folder, so clients
// run in parallel only on files of different months.
//
// Run (as root: the process's sockets and volumes live in a private mount
// namespace):
//   ninja -C build upload_bench   (builds the service and simulators too)
//   build/bench/upload_bench [--files=1000] [--batch=50] [--callers=2] [--months=1] [--size=1600x1200]

#include <signal.h>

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
#include "hubfmt/printf.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/private_namespace.h"
#include "support/request_signer.h"
#include "support/temp_dir.h"
#include "thumb_baseline.h"

namespace {

namespace fs = std::filesystem;
using benchkit::Fail;
using benchkit::thumbs::Clock;
using nlohmann::json;

constexpr const char* kSalt = "Bn5uPl0aD7nO2tI4cE6bE8nC1hQ3wX";
constexpr const char* kApiKey = "7c9e1a3b-5d2f-4b6a-8c0e-4d6f8a0b2c4e";
constexpr const char* kDefault = "/vol1/1000/Photos";
constexpr const char* kTemp = "/vol1/1000/Photos/Temporary";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

json Post(const std::string& target, const json& body) {
  auto r = itest::Send(itest::kPublicSock, itest::SignedJsonRequest({kSalt, kApiKey}, testproc::BusSim::kAliceToken,
                                                                    "POST", target, body.dump()));
  json envelope = json::parse(r.body, nullptr, false);
  if (!envelope.is_object() || envelope["code"] != 0) Fail(target + ": " + r.body);
  return envelope["data"];
}

// `count` distinct JPEGs of `size` from one ffmpeg run.
std::vector<std::string> Generate(const std::string& dir, int count, const std::string& size) {
  fs::create_directories(dir);
  benchkit::thumbs::Must({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=" + size + ":rate=25", "-frames:v", std::to_string(count), "-q:v", "3",
                          dir + "/g%05d.jpg"});
  std::vector<std::string> files;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/g%05d.jpg", i);
    files.push_back(dir + name);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = static_cast<int>(benchkit::IntFlag(argc, argv, "files", 1000));
  const int batch = static_cast<int>(benchkit::IntFlag(argc, argv, "batch", 50));
  const int callers = static_cast<int>(benchkit::IntFlag(argc, argv, "callers", 2));
  const int months = static_cast<int>(benchkit::IntFlag(argc, argv, "months", 1));
  const std::string size = benchkit::TextFlag(argc, argv, "size", "1600x1200");
  if (files < 1 || batch < 1 || callers < 1 || months < 1 || months > 12) {
    Fail("need --files, --batch and --callers of at least 1 and --months from 1 to 12");
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!testproc::EnterPrivateNamespace()) return 1;
  setenv("VESK_BUILD_DIR", VESK_BUILD_DIR_PATH, 0);

  testproc::TempDir work("upload-bench-");
  std::printf("generating %d JPEGs of %s...\n", files, size.c_str());
  const std::vector<std::string> seeds = Generate("/vol1/seeds", files, size);
  fs::create_directories(kTemp);

  double ours = 0;
  std::vector<std::string> placed;
  {
    auto p = std::make_unique<itest::ServiceProcess>(
        itest::ServiceProcess::Env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}});
    p->Start();
    if (!p->WaitForSockets()) Fail("vesk-photos did not start: " + p->Stderr());
    const json folder = Post("/p/api/v1/photo/folder/add", json{{"folder_path", kDefault}, {"is_default", true}});
    const std::string id = std::to_string(folder.value("folderId", int64_t{0}));
    while (itest::QueryText(p->WorkDir() + "/db/photo.db", "SELECT status FROM user_folder WHERE id = " + id) != "1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The upload route's work: the bytes land under a temporary name.
    std::vector<json> notices;
    for (int i = 0; i < files; ++i) {
      const std::string name = "up" + std::to_string(i) + ".jpg";
      fs::copy_file(seeds[i], std::string(kTemp) + "/" + name);
      if (i % batch == 0) notices.push_back(json{{"files", json::array()}});
      const std::string created = hubfmt::Sprintf("2024:%02d:02 03:04:05", 1 + i % months);
      notices.back()["files"].push_back(json{
          {"file_name", name}, {"original_name", "p" + std::to_string(i) + ".jpg"}, {"file_create_time", created}});
    }
    ours = benchkit::thumbs::Parallel(callers, static_cast<int>(notices.size()), [&](int n) {
      const json data = Post("/p/api/v1/photo/upload/notice", notices[n]);
      for (const json& item : data["list"]) {
        if (item.value("id", 0) <= 0) Fail("a file failed: " + item.dump());
      }
      return true;
    });
    for (const auto& e : fs::recursive_directory_iterator(std::string(kDefault) + "/PhotoLibrary")) {
      if (e.is_regular_file()) placed.push_back(e.path());
    }
    if (static_cast<int>(placed.size()) != files) Fail("placed " + std::to_string(placed.size()) + " files");
    p->Signal(SIGTERM);
    p->WaitExit(std::chrono::seconds(60));
  }

  // The bare pipeline on the same files: a rename each, then metadata and
  // thumbnails.
  // On the uploads' volume, so that a rename is a rename.
  const fs::path moved = "/vol1/bare-moved";
  fs::create_directories(moved);
  const auto renameStart = Clock::now();
  std::vector<std::string> bareFiles;
  for (const std::string& f : placed) {
    bareFiles.push_back(moved / fs::path(f).filename());
    fs::rename(f, bareFiles.back());
  }
  const double renames = Seconds(Clock::now() - renameStart);
  const double bare = renames + benchkit::thumbs::ExiftoolBatchAndVipsthumbnail(bareFiles, work / "bare", callers);
  std::printf("%d uploads over %d months in notices of %d from %d clients: ours %7.2f files/s   "
              "bare %7.2f files/s   ratio %.2f (aim: at least 0.8)\n",
              files, months, batch, callers, files / ours, files / bare, bare / ours);
  fs::remove_all("/vol1/seeds");
  fs::remove_all(moved);
  fs::remove_all("/vol1/1000");
  return 0;
}
