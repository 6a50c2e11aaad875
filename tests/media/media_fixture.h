#pragma once
// The thumbnail makers against the simulated platform: the bus simulator's
// image service and resource monitor, the ExifTool pool, the disk cache and a
// data directory on the test's private /vol1. The "o" folder's "temp" must be
// empty (or absent) after every test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exif_media.h"
#include "support/bus_sim.h"
#include "support/scoped_env.h"

namespace mediatest {

// What libvips reads from a picture file.
struct Picture {
  std::string loader;  // "jpegload", ...; empty when unreadable
  int width = 0;
  int height = 0;
  int bands = 0;
};
Picture Probe(const std::string& path);

// A stand-in "ffmpeg", first on PATH for the life of the object, that logs
// each run as one line: "in_flight=N" (runs under way with it) and its
// arguments as a JSON array. It then runs the real FFmpeg with the same
// arguments (mode "real", held `holdSeconds` first) or exits 0 writing
// nothing (mode "empty").
class FfmpegStandIn {
 public:
  FfmpegStandIn(const exiftest::MediaDir& dir, const char* mode = "real", double holdSeconds = 0);
  // Every run's arguments, in order.
  std::vector<std::vector<std::string>> Runs() const;
  // The highest number of runs under way at once.
  int MaxInFlight() const;

 private:
  std::string log_;
  testproc::ScopedEnv path_, log_env_, mode_env_, hold_env_;
};

class MediaTest : public testing::Test {
 protected:
  static constexpr const char* kData = "/vol1/data";
  static constexpr const char* kMedia = "/vol1/media";

  void SetUp() override;
  void TearDown() override;

  // Starts the simulator with `thread` CPU threads and the fault lines
  // `faults` ("  - {...}\n" each), connects the bus client and runs
  // image::Init.
  void StartPlatform(const std::string& faults = "", int thread = 8);
  // A fault line answering image.resize of `fileType` (".png") with `err`.
  static std::string RefuseType(const std::string& fileType, int err = 10001);

  // The simulator's image.resize request lines, in order.
  std::vector<std::string> Resizes() const;
  // The "in_flight=N" figures of those lines.
  int MaxResizesInFlight() const;
  // "<data>/thumb/o/temp".
  static std::string TempDir();
  // A destination for a thumbnail, in a folder that does not exist yet.
  std::string Dst(const std::string& name) const { return std::string(kData) + "/out/" + name; }

  exiftest::MediaDir work_;
  std::unique_ptr<testproc::BusSim> sim_;
  std::string old_cwd_;
};

}  // namespace mediatest
