/*
 * Gives a media test a fresh simulated platform and reads back what happened on it. SetUp empties
 * the data folders and prepares the platform, StartPlatform then starts a simulator and connects
 * to it, and TearDown shuts things down before it checks for leftovers and deletes the folders.
 * Results come from outside the code under test: libvips opens the pictures, the simulator's log
 * shows the resize requests, and a script placed first on PATH records the ffmpeg runs.
 */
#include "media/media_fixture.h"

#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "core/media_platform.h"
#include "core/util/diskcache/diskcache.h"
#include "core/util/exif/pool.h"
#include "core/util/image/image.h"
#include "hubconfig/config.h"
#include "veskrpc/client.h"

namespace mediatest {
namespace {

namespace fs = std::filesystem;
using testproc::BusSim;

// The script raises a shared counter under a file lock before it logs, so a run counts itself: two
// overlapping runs log 1 and 2. The finally clause lowers the counter after sys.exit too, since
// that raises an exception. The real program is called by its full path, because a PATH search
// would find this script again.
constexpr const char* kStandIn = R"PY(#!/usr/bin/env python3
import fcntl, json, os, subprocess, sys, time
log = os.environ["FAKE_FFMPEG_LOG"]
def bump(delta):
    with open(log + ".count", "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        n = int(f.read() or "0") + delta
        f.seek(0)
        f.truncate()
        f.write(str(n))
        return n
n = bump(1)
with open(log, "a") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    f.write("in_flight=%d %s\n" % (n, json.dumps(sys.argv[1:])))
try:
    if os.environ["FAKE_FFMPEG_MODE"] == "empty":
        sys.exit(0)
    time.sleep(float(os.environ["FAKE_FFMPEG_HOLD"]))
    sys.exit(subprocess.call(["/usr/bin/ffmpeg"] + sys.argv[1:]))
finally:
    bump(-1)
)PY";

// A log that does not exist yet reads as empty text, so Runs and MaxInFlight report nothing before
// the first run.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string InstallStandIn(const exiftest::MediaDir& dir) {
  fs::create_directories(dir.File("ffmpeg-bin"));
  std::string program = dir.File("ffmpeg-bin/ffmpeg");
  exiftest::WriteBytes(program, kStandIn);
  fs::permissions(program, fs::perms::owner_all);
  return dir.File("ffmpeg-bin");
}

}  // namespace

Picture Probe(const std::string& path) {
  static bool started = VIPS_INIT("media-tests") == 0;
  if (!started) return {};
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return {};
  }
  const char* loader = nullptr;
  Picture p;
  // The string belongs to the image, so it is copied out before the unref below.
  if (vips_image_get_string(image, "vips-loader", &loader) == 0) p.loader = loader;
  p.width = vips_image_get_width(image);
  p.height = vips_image_get_height(image);
  p.bands = vips_image_get_bands(image);
  g_object_unref(image);
  return p;
}

FfmpegStandIn::FfmpegStandIn(const exiftest::MediaDir& dir, const char* mode, double holdSeconds)
    : log_(dir.File("ffmpeg.log")),
      path_("PATH", InstallStandIn(dir) + ":" + std::getenv("PATH")),
      log_env_("FAKE_FFMPEG_LOG", log_),
      mode_env_("FAKE_FFMPEG_MODE", mode),
      hold_env_("FAKE_FFMPEG_HOLD", std::to_string(holdSeconds)) {}

std::vector<std::vector<std::string>> FfmpegStandIn::Runs() const {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(ReadAll(log_));
  for (std::string line; std::getline(lines, line);) {
    // Cuts at the first space, since arguments may hold spaces of their own: in_flight=2 ["-i", "a
    // b"] leaves the whole array to parse.
    runs.push_back(nlohmann::json::parse(line.substr(line.find(' ') + 1)).get<std::vector<std::string>>());
  }
  return runs;
}

int FfmpegStandIn::MaxInFlight() const {
  int most = 0;
  std::istringstream lines(ReadAll(log_));
  for (std::string line; std::getline(lines, line);) most = std::max(most, std::stoi(line.substr(line.find('=') + 1)));
  return most;
}

void MediaTest::SetUp() {
  fs::remove_all(kData);
  fs::remove_all(kMedia);
  fs::create_directories(kData);
  fs::create_directories(kMedia);
  hubconfig::ResetForTest();
  old_cwd_ = exiftest::UseSimulatedPlatform(kData, work_.Path());
}

void MediaTest::TearDown() {
  exif::Shutdown();
  veskrpc::ResetForTest();
  fs::current_path(old_cwd_);
  std::error_code ec;
  // Checked before the folders are deleted. A missing folder passes, since a test may not have
  // needed temporary files.
  if (fs::exists(TempDir())) {
    EXPECT_TRUE(fs::is_empty(TempDir())) << "temporary files left in " << TempDir();
  }
  fs::remove_all(kData, ec);
  fs::remove_all(kMedia, ec);
}

void MediaTest::StartPlatform(const std::string& faults, int thread) {
  std::string config = BusSim::Config(faults.empty() ? "" : "faults:\n" + faults);
  // Works by text replacement: with 2, "thread: 8" becomes "thread: 2". A configuration without
  // that exact text would pass through unchanged.
  config = std::regex_replace(config, std::regex("thread: 8"), "thread: " + std::to_string(thread));
  sim_ = std::make_unique<BusSim>(config);
  sim_->Start();
  exiftest::ConnectPlatform();
}

std::string MediaTest::RefuseType(const std::string& fileType, int err) {
  return exiftest::ResizeFault(fileType, err, "refused");
}

std::vector<std::string> MediaTest::Resizes() const {
  std::vector<std::string> out;
  std::istringstream lines(sim_->Log());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("call com.vesk.imagesrv image.resize ")) out.push_back(line);
  }
  return out;
}

int MediaTest::MaxResizesInFlight() const {
  int most = 0;
  // The figure ends the line, so the last equals sign is the right one; MaxInFlight takes the
  // first because arguments follow its figure.
  for (const std::string& line : Resizes()) most = std::max(most, std::stoi(line.substr(line.rfind('=') + 1)));
  return most;
}

std::string MediaTest::TempDir() { return std::string(kData) + "/thumb/o/temp"; }

}  // namespace mediatest
