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
  // A movie of `seconds` seconds with three streams: H.264 video of 160x120
  // at 10 frames a second, stereo AAC audio at 48 kHz tagged "eng", and a
  // text subtitle (mov_text) tagged "fra". QuickTime when `name` ends in
  // ".mov", MP4 otherwise.
  std::string Movie(const std::string& name, double seconds = 2) const;
  // A 64x64 H.264 video at 1 frame/s, as long as `seconds`; the container
  // follows the name (".mp4", ".mov").
  std::string Video(const std::string& name, int seconds) const;

  // Pictures of w x h pixels: a PNG whose alpha is half transparent, a GIF,
  // a BMP (vips magicksave) and a TIFF.
  std::string PngAlpha(const std::string& name, int w = 64, int h = 48) const;
  std::string Gif(const std::string& name, int w = 64, int h = 48) const;
  std::string Bmp(const std::string& name, int w = 64, int h = 48) const;
  std::string Tiff(const std::string& name, int w = 64, int h = 48) const;

  // A DNG whose 64x48 raw image (16-bit CFA) lies in a sub-IFD, with its
  // preview in IFD0: a 32x24 JPEG through tags 0x201/0x202 (LibRaw's JPEG
  // kind), or an uncompressed 16x16 RGB strip (LibRaw's bitmap kind).
  enum class DngPreview { kJpeg, kBitmap };
  std::string Dng(const std::string& name, DngPreview preview) const;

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

  // ---- Pictures with known pixels (the edits) ----
  // A w x h BMP (w, h at most 256) of PatternRgb's pixels, written by ffmpeg
  // in its pixel format `pixFmt`: "bgr24" gives 24 bits, "bgra" 32 (opaque).
  std::string PatternBmp(const std::string& name, int w, int h, const std::string& pixFmt = "bgr24") const;
  // A lossy WebP of w x h pixels without tags (vips).
  std::string Webp(const std::string& name, int w = 64, int h = 48) const;

  // Live photos. ExifTool cannot write the camera maker's own content
  // identifier, so a test-only tag table (LiveConfig, written into the
  // folder on first use) gives stills an XMP tag and movies a QuickTime key
  // of that name; -j reports both as ContentIdentifier.
  std::string LiveConfig() const;
  // A HEIC still and a QuickTime movie carrying identifier `id`.
  std::string LiveStill(const std::string& name, const std::string& id) const;
  std::string LiveMovie(const std::string& name, const std::string& id, double seconds = 1) const;

  // File identity, JPEG header and motion-photo media.
  // A file of `size` bytes whose byte i is i % 251, so no two 64 KiB blocks
  // are alike and no JPEG marker or MP4 box text appears by chance.
  std::string Sized(const std::string& name, size_t size) const;
  // A progressive JPEG of w x h pixels (vips, SOF2 and no SOF0).
  std::string ProgressiveJpeg(const std::string& name, int w = 64, int h = 48) const;
  // A baseline JPEG of w x h pixels with `fill` FF fill bytes inserted before
  // its SOF0 marker.
  std::string JpegWithFill(const std::string& name, int fill, int w = 64, int h = 48) const;
  // A JPEG with an ffmpeg MP4 appended whose major brand is `brand` ("mp42",
  // or "isom" as ffmpeg writes by default).
  std::string JpegWithMp4(const std::string& name, const std::string& brand) const;

 private:
  testproc::TempDir dir_{"exif-media-"};
};

// The whole content of a file ("" and a test failure when it cannot be read).
std::string ReadBytes(const std::string& path);
// Writes `bytes` as the file (created or replaced).
bool WriteBytes(const std::string& path, const std::string& bytes);

// The pattern of PatternBmp: rows top-down, red, green, blue bytes per pixel;
// pixel (x, y) is (x, y, (31x + 17y) mod 256), so no two pixels of a
// picture up to 256 x 256 are alike.
std::string PatternRgb(int w, int h);
// The pixels of a picture as ffmpeg decodes it, in PatternRgb's layout; ""
// (and a test failure) when it cannot.
std::string DecodedRgb(const std::string& path);

// Runs `exiftool -overwrite_original <args...> <path>`; false (and a test
// failure) when it does not report the file updated.
bool Tag(const std::string& path, const std::vector<std::string>& args);
// The same with an extra "-config <file>" first (test-only tag tables).
bool TagWithConfig(const std::string& config, const std::string& path, const std::vector<std::string>& args);
// The printed value of one tag, by a separate exiftool run ("-s3 -TAG"); "" when absent.
std::string ReadTag(const std::string& path, const std::string& tag);
// The same with exiftool's numeric form ("-n").
std::string ReadTagNumeric(const std::string& path, const std::string& tag);

// A scripted stand-in for exiftool (python3), first on PATH for the life of
// the object, for what the real one cannot be made to do. It logs every line
// it receives and answers by `mode` (all processes started meanwhile share it):
//   "json"         an extraction answers one object with the request's line
//                  count ("Lines"), a write "1 image files updated";
//   "unchanged"    a write answers "0 image files updated, 1 ... unchanged";
//   "hang"         a request gets no answer (60 s);
//   "die"          a request gets half an answer, then the process exits;
//   "ignore-close" the close request is ignored (60 s after input ends);
//   "hold-close"   the close request is obeyed only once ReleaseClose() ran.
// `bin` names the folder of `dir` the program is put in.
class FakeExiftool {
 public:
  explicit FakeExiftool(const MediaDir& dir, const char* mode = "json", const std::string& bin = "bin");
  // Restores PATH; lets any held close go.
  ~FakeExiftool();
  FakeExiftool(const FakeExiftool&) = delete;
  FakeExiftool& operator=(const FakeExiftool&) = delete;

  // The folder the program is in.
  const std::string& Bin() const { return bin_; }
  // Every line the stand-ins received, in order.
  std::vector<std::string> Lines() const;
  // Waits (up to 10 s) until a stand-in is up and reading its input (its
  // interpreter may take a while to start); false when none came up.
  bool WaitForStart() const;
  // Waits (up to 10 s) until a stand-in has received `line` ("False" comes
  // only with a close request); false when it did not come.
  bool WaitForLine(const std::string& line) const;
  // Lets every held close ("hold-close") end.
  void ReleaseClose() const;

 private:
  std::string bin_, log_, release_, old_path_;
};

// Names periods for this test process (VESK_PHOTOS_PERIODS) and reloads them.
void SetPeriods(const char* spec);

// SetPeriods for one test: the default periods come back when it goes, so a
// short time-out never reaches the tests that run after.
class ScopedPeriods {
 public:
  explicit ScopedPeriods(const char* spec) { SetPeriods(spec); }
  ~ScopedPeriods() { SetPeriods(""); }
  ScopedPeriods(const ScopedPeriods&) = delete;
  ScopedPeriods& operator=(const ScopedPeriods&) = delete;
};

}  // namespace exiftest
