#pragma once
// Media files for the metadata tests, made at test time: pixels drawn by vips
// or ffmpeg, tags written by exiftool itself. Each helper fails the current
// test (gtest ADD_FAILURE) and returns an empty result when a tool fails.

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace exiftest {

// A scratch directory, removed with everything in it when the object goes.
class MediaDir {
 public:
  const std::string& Path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_ / name; }

  // A JPEG of w x h pixels without tags.
  std::string Jpeg(const std::string& name, int w = 64, int h = 48) const;
  // An H.264 MP4 of `seconds` seconds.
  std::string Mp4(const std::string& name, double seconds = 2) const;
  // A HEIC still of w x h pixels (vips through libheif).
  std::string Heic(const std::string& name, int w = 64, int h = 48) const;
  // A QuickTime movie (brand "qt  ", FileType MOV) of `seconds` seconds.
  std::string Mov(const std::string& name, double seconds = 2) const;

  // A raw-like TIFF (one grey pixel) that carries JPEG previews the way camera
  // files do: `jpgFromRaw` through a SubIFD (ExifTool reports
  // JpgFromRawStart/JpgFromRawLength) and `otherImage` through IFD0
  // (OtherImageStart/OtherImageLength). An empty preview is left out;
  // `orientation` is the EXIF value (0: no Orientation tag).
  struct RawPreviews {
    std::string jpgFromRaw;
    std::string otherImage;
    int orientation = 0;
  };
  std::string RawLike(const std::string& name, const RawPreviews& previews) const;

 private:
  testproc::TempDir dir_{"exif-media-"};
};

// The whole content of a file ("" and a test failure when it cannot be read).
std::string ReadBytes(const std::string& path);
// Writes `bytes` as the file (created or replaced).
bool WriteBytes(const std::string& path, const std::string& bytes);

// Runs `exiftool -overwrite_original <args...> <path>`; false (and a test
// failure) when it does not report the file updated.
bool Tag(const std::string& path, const std::vector<std::string>& args);
// The same with an extra "-config <file>" first (test-only tag tables).
bool TagWithConfig(const std::string& config, const std::string& path, const std::vector<std::string>& args);
// The printed value of one tag, by a separate exiftool run ("-s3 -TAG"); "" when absent.
std::string ReadTag(const std::string& path, const std::string& tag);
// The same with exiftool's numeric form ("-n").
std::string ReadTagNumeric(const std::string& path, const std::string& tag);

}  // namespace exiftest
