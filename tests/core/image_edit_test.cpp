// The edits by file type against real files and the real ExifTool: which
// types each edit takes, what it leaves untouched, and the BMP pixel turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/errors.h"
#include "core/util/exif/pool.h"
#include "core/util/image/image.h"
#include "exif_media.h"
#include "support/scoped_env.h"

namespace image {
namespace {

namespace fs = std::filesystem;
using exiftest::MediaDir;
using exiftest::ReadBytes;
using exiftest::ReadTag;

// An error has to be present before `error()` is read, so a success short-circuits to false here
// and is not mistaken for the refusal.
bool IsNotSupportedYet(const hubmodel::Status& s) { return !s && s.error().Is(common::ErrNotSupportedYet()); }

std::string Describe(const hubmodel::Status& s) { return s ? "success" : "error: " + s.error().Text(); }

// Directory iteration has no defined order, so the names are sorted to let a test compare the
// whole listing with a literal vector.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// PatternRgb of w x h turned counter-clockwise by `angle`, computed the plain
// way: the pixel that ends up at (x, y).
std::string TurnedPattern(int w, int h, int angle) {
  // Rows run from the top, three bytes to a pixel, so pixel (sx, sy) starts at byte (sy * w + sx)
  // * 3.
  const std::string src = exiftest::PatternRgb(w, h);
  // A quarter turn swaps the sides: 200x100 becomes 100x200, while a half turn keeps 200x100.
  const int ow = angle == 180 ? w : h, oh = angle == 180 ? h : w;
  std::string out;
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      // The loop walks the output and asks where each pixel came from. For a 200x100 source,
      // output (0, 0) reads source (199, 0) at 90 degrees, (199, 99) at 180 and (0, 99) at 270.
      // Any angle other than 90 or 180 takes the 270 branch, so callers must pass only these
      // three.
      int sx = angle == 90 ? w - 1 - y : angle == 180 ? w - 1 - x : y;
      int sy = angle == 90 ? x : angle == 180 ? h - 1 - y : h - 1 - x;
      out += src.substr((static_cast<size_t>(sy) * w + sx) * 3, 3);
    }
  }
  return out;
}

// Each test gets its own media folder and a freshly started ExifTool pool. The pool runs with
// `work_` as the current directory, so what it records there stays apart from the pictures in
// `dir_`.
class ImageEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool records its processes in the working directory.
    old_cwd_ = fs::current_path();
    fs::current_path(work_.Path());
    exif::initExifToolPool(1, std::chrono::seconds(60), 2);
  }
  // The pool is shut down while its working directory is still current; the old directory comes
  // back only after that, and before the members, `work_` among them, are destroyed.
  void TearDown() override {
    exif::Shutdown();
    fs::current_path(old_cwd_);
  }

  MediaDir dir_;
  MediaDir work_;
  // Members are built before SetUp runs, so the zone object already exists when the pool is
  // started.
  testproc::ScopedTimeZone zone_{"Asia/Shanghai"};
  fs::path old_cwd_;
};

// ---- Rotate -----------------------------------------------------------------

TEST_F(ImageEditTest, RotateRefusesAnyOtherAngleBeforeLookingAtTheFile) {
  // The angle is matched exactly, not reduced modulo 360: 450 is not taken for 90, nor -90 for
  // 270, and 0 and 360 are refused rather than treated as nothing to do. The file does not exist,
  // so an answer of "invalid angle" shows that the check comes before any access to it, and for
  // the empty type before the metadata is read.
  for (int angle : {45, 360, 0, -90, 450}) {
    SCOPED_TRACE(angle);
    for (const char* type : {"jpeg", "bmp", ""}) {
      auto r = Rotate(dir_.File("missing.jpg"), angle, type);
      ASSERT_FALSE(r);
      // Biz() may be null for an error that carries no business code, so this must be an ASSERT:
      // the next line dereferences it.
      ASSERT_NE(r.error().Biz(), nullptr) << r.error().Text();
      EXPECT_EQ(r.error().Biz()->Code, 400);
      EXPECT_EQ(r.error().Text(), "invalid angle");
    }
  }
}

TEST_F(ImageEditTest, RotateAnswersNotSupportedForOtherTypesAndLeavesTheBytes) {
  struct Case {
    std::string path, type;
  };
  // The third case is a real JPEG refused because its type is spelled "jpg". Rotate goes by the
  // type string it is handed and accepts "jpeg" for such a file in a later test, so the two
  // spellings are not interchangeable here, although ModifyDateTime takes both.
  const Case cases[] = {
      {dir_.Heic("a.heic"), "heic"}, {dir_.Mov("b.mov", 1), "mov"}, {dir_.Jpeg("c.jpg"), "jpg"},
      {dir_.Heic("d.heic"), ""},  // the type read from the metadata
      {dir_.Gif("e.gif"), "gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " as \"" + c.type + "\"");
    ASSERT_FALSE(c.path.empty());
    const std::string before = ReadBytes(c.path);
    auto r = Rotate(c.path, 90, c.type);
    EXPECT_TRUE(IsNotSupportedYet(r)) << Describe(r);
    EXPECT_EQ(ReadBytes(c.path), before);
  }
}

TEST_F(ImageEditTest, RotateOfAMissingFileWithoutTypeReturnsTheMetadataError) {
  // With an empty type the file itself has to be asked, and that read is what fails. The error
  // must come back as it is, naming the file, and not be folded into the "not supported" answer.
  auto r = Rotate(dir_.File("missing.bmp"), 90, "");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(common::ErrNotSupportedYet()));
  EXPECT_NE(r.error().Text().find("missing.bmp"), std::string::npos) << r.error().Text();
}

TEST_F(ImageEditTest, RotateRewritesTheOrientationOfJpegPngAndWebp) {
  struct Case {
    std::string path, type;
    int angle;
    const char* orientation;
  };
  // The angle counts counter-clockwise while the Orientation names count clockwise, so the two add
  // up to 360: 90 is stored as "Rotate 270 CW" and 270 as "Rotate 90 CW". Only 180 reads the same
  // both ways. The empty type in the second case makes Rotate find out by itself that the file is
  // a JPEG.
  const Case cases[] = {
      {dir_.Jpeg("a.jpg"), "jpeg", 90, "Rotate 270 CW"},
      {dir_.Jpeg("b.jpg"), "", 180, "Rotate 180"},
      {dir_.PngAlpha("c.png"), "png", 270, "Rotate 90 CW"},
      {dir_.Webp("d.webp"), "webp", 90, "Rotate 270 CW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_FALSE(c.path.empty());
    // The capture is closed right after the call and before the first ASSERT, since an early
    // return in between would leave stderr captured for the tests that follow.
    testing::internal::CaptureStderr();
    auto r = Rotate(c.path, c.angle, c.type);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << Describe(r) << "\n" << log;
    EXPECT_EQ(ReadTag(c.path, "Orientation"), c.orientation);
    EXPECT_NE(log.find("rotate cost(ms): "), std::string::npos) << log;
    EXPECT_NE(log.find(", file: " + c.path), std::string::npos) << log;
  }
}

TEST_F(ImageEditTest, RotateTurnsABmpByItsPixelsAndLeavesItsNeighbours) {
  for (const char* pixFmt : {"bgr24", "bgra"}) {
    for (int angle : {90, 180, 270}) {
      SCOPED_TRACE(std::string(pixFmt) + " by " + std::to_string(angle));
      // A folder for each combination, instead of the shared `dir_`, lets the listing at the end
      // show just what this one turn left behind.
      MediaDir dir;
      const std::string path = dir.PatternBmp("p.bmp", 200, 100, pixFmt);
      ASSERT_FALSE(path.empty());
      // The raw pattern file beside the picture would otherwise appear in the final listing.
      // Removing it does no harm to the check, because the expected pixels are computed by
      // TurnedPattern.
      fs::remove(dir.File("p.bmp.rgb"));
      // A user's own file of the name a careless rotator would use.
      const std::string neighbour = path + "_temp";
      ASSERT_TRUE(exiftest::WriteBytes(neighbour, "keep me"));

      auto r = Rotate(path, angle, "bmp");
      ASSERT_TRUE(r) << Describe(r);
      EXPECT_EQ(ReadBytes(path).substr(0, 2), "BM");
      EXPECT_EQ(ReadTag(path, "FileType"), "BMP");
      // These are the sides after the turn, 100x200 for the quarter turns, and they are also what
      // the decoded size is checked against.
      const int w = angle == 180 ? 200 : 100, h = angle == 180 ? 100 : 200;
      EXPECT_EQ(ReadTag(path, "ImageSize"), std::to_string(w) + "x" + std::to_string(h));
      const std::string pixels = exiftest::DecodedRgb(path);
      // 100 x 200 x 3 gives 60000 bytes. The size is asserted first so that the comparison and the
      // `substr` below work on a complete picture.
      ASSERT_EQ(pixels.size(), size_t(w) * h * 3);
      // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps 60000 raw bytes out of the
      // failure message.
      EXPECT_TRUE(pixels == TurnedPattern(200, 100, angle)) << "the pixels are not the turned picture";
      // This checks the direction without relying on TurnedPattern: the last pixel of the source's
      // first row, bytes 597 to 599, has to become the first pixel. Were the helper and Rotate
      // both turning the wrong way, this check would still fail.
      if (angle == 90) {
        EXPECT_EQ(pixels.substr(0, 3), exiftest::PatternRgb(200, 100).substr(199 * 3, 3))
            << "the top-left pixel was the top-right one";
      }
      EXPECT_EQ(ReadBytes(neighbour), "keep me");
      EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"p.bmp", "p.bmp_temp"})) << "no temporary file left";
    }
  }
}

TEST_F(ImageEditTest, RotateReadsTheBmpTypeFromTheMetadataAndTakesTheImageLibrarysBmp) {
  const std::string path = dir_.Bmp("v.bmp", 64, 48);
  ASSERT_FALSE(path.empty());
  // The decoded pixels are kept, not the file's bytes, since Rotate may write a different header
  // for the same picture.
  const std::string before = exiftest::DecodedRgb(path);
  auto r = Rotate(path, 180, "");
  ASSERT_TRUE(r) << Describe(r);
  // A half turn keeps the sides, so this alone cannot show that the pixels moved; it guards
  // against a quarter turn being applied instead.
  EXPECT_EQ(ReadTag(path, "ImageSize"), "64x48");
  r = Rotate(path, 180, "");
  ASSERT_TRUE(r) << Describe(r);
  EXPECT_TRUE(exiftest::DecodedRgb(path) == before) << "two half turns give the picture back";
}

TEST_F(ImageEditTest, ADamagedBmpFailsAndStaysAsItWas) {
  const std::string whole = ReadBytes(dir_.PatternBmp("whole.bmp", 20, 10));
  ASSERT_FALSE(whole.empty());
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string compressed = whole;
  // In a BMP the compression field follows 14 bytes of file header and 16 bytes of the info
  // header, so byte 30 is its low byte. The pixel data stays as it was; only the declared coding
  // changes.
  compressed[30] = 1;  // run-length coded
  const Case cases[] = {
      {"truncated", whole.substr(0, whole.size() - 7)},
      {"compressed", compressed},
      {"not a BMP at all", "GIF89a"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaDir dir;
    const std::string path = dir.File("x.bmp");
    // The type is passed as "bmp" in every case, so even the GIF signature and the empty file
    // reach the BMP reader instead of being turned away by type.
    ASSERT_TRUE(exiftest::WriteBytes(path, c.bytes));
    testing::internal::CaptureStderr();
    auto r = Rotate(path, 90, "bmp");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(common::ErrNotSupportedYet())) << "a damaged file is a failure";
    // Two log entries are expected: one from opening the picture, with the "bmp: " prefix, and one
    // from Rotate with the same error text as the caller gets, plus the path, angle and type.
    EXPECT_NE(log.find("imaging open error: bmp: "), std::string::npos) << log;
    EXPECT_NE(log.find("rotate error: " + r.error().Text() + ", file: " + path + ", angle: 90, file type: bmp"),
              std::string::npos)
        << log;
    // The failure must leave neither a half-written picture nor a temporary file, so both the
    // bytes and the folder listing are compared.
    EXPECT_EQ(ReadBytes(path), c.bytes);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"x.bmp"});
  }
}

// ---- ModifyDateTime -----------------------------------------------------------

TEST_F(ImageEditTest, ModifyDateTimeWritesOnlyMetadataWritableTypes) {
  const std::string jpeg = dir_.Jpeg("a.jpg");
  // The starting date differs from the dates written below, so a call that did nothing would be
  // noticed.
  ASSERT_TRUE(exiftest::Tag(jpeg, {"-DateTimeOriginal=2020:01:01 00:00:00"}));
  struct Case {
    std::string type;
    const char* date;
  };
  // The cases share one file, and each writes its own date; with a common date the second and
  // third would pass on the first one's write. The empty type is resolved from the metadata.
  for (const Case& c : {Case{"jpeg", "2024:03:01 12:00:00"}, Case{"jpg", "2024:03:02 12:00:00"},
                        Case{"", "2024:03:03 12:00:00"}}) {
    SCOPED_TRACE("\"" + c.type + "\"");
    auto r = ModifyDateTime(jpeg, c.date, c.type);
    ASSERT_TRUE(r) << Describe(r);
    EXPECT_EQ(ReadTag(jpeg, "DateTimeOriginal"), c.date);
  }
}

TEST_F(ImageEditTest, ModifyDateTimeAnswersNotSupportedForOtherTypesAndFailedWrites) {
  const std::string bmp = dir_.PatternBmp("a.bmp", 8, 8);
  const std::string jpeg = dir_.Jpeg("b.jpg");
  struct Case {
    const char* name;
    std::string path, date, type, log;
  };
  // The answer to the caller is the same for a type that is not writable and for a write that
  // failed, so only the log tells them apart. The webp case uses a real JPEG: the given type
  // decides, whatever the file holds. In the fourth case the date has dashes where the accepted
  // form has colons.
  const Case cases[] = {
      {"bmp by name", bmp, "2024:03:01 12:00:00", "bmp", "exifWriteSupportedTypes not contain :bmp"},
      {"bmp from the metadata", bmp, "2024:03:01 12:00:00", "", "exifWriteSupportedTypes not contain :bmp"},
      {"webp", jpeg, "2024:03:01 12:00:00", "webp", "exifWriteSupportedTypes not contain :webp"},
      {"a date ExifTool is not given", jpeg, "2024-03-01 12:00:00", "jpeg", "exif modify error :invalid date time"},
      {"a missing file", dir_.File("gone.jpg"), "2024:03:01 12:00:00", "jpeg", "exif modify error :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the missing file this stays empty, which also switches off the byte comparison below.
    const std::string before = fs::exists(c.path) ? ReadBytes(c.path) : "";
    testing::internal::CaptureStderr();
    auto r = ModifyDateTime(c.path, c.date, c.type);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(IsNotSupportedYet(r)) << Describe(r);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    if (!before.empty()) {
      EXPECT_EQ(ReadBytes(c.path), before);
    }
  }
}

TEST_F(ImageEditTest, ModifyDateTimeOnAHeldProcessAsksTheTypeOnItToo) {
  // The only process of the pool is held: a type read through the pool
  // would wait for ever.
  exif::Shutdown();
  // The fixture's pool has to be shut down first; this one is started with a last argument of 1
  // where the fixture passes 2, which leaves a single process to hold.
  exif::initExifToolPool(1, std::chrono::seconds(60), 1);
  const std::string jpeg = dir_.Jpeg("held.jpg");
  ASSERT_TRUE(exiftest::Tag(jpeg, {"-DateTimeOriginal=2020:01:01 00:00:00"}));
  const std::string bmp = dir_.PatternBmp("held.bmp", 8, 8);
  // The lease lives to the end of the test body, so the process is held through all the cases and
  // given back before TearDown shuts the pool down.
  auto lease = exif::Lease::Take();
  ASSERT_TRUE(lease) << lease.error().Text();
  struct Case {
    const char* name;
    std::string path, type, date;
    bool written;
  };
  const Case cases[] = {
      {"type given", jpeg, "jpeg", "2024:03:01 12:00:00", true},
      {"type read", jpeg, "", "2024:03:02 12:00:00", true},
      {"type read, not writable", bmp, "", "2024:03:03 12:00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The thread is detached and shares ownership of the promise, so a call that hangs can be
    // reported after the wait runs out. A future from std::async would block in its destructor and
    // hang the test instead. The case is captured by copy for the same reason.
    auto done = std::make_shared<std::promise<hubmodel::Status>>();
    std::future<hubmodel::Status> result = done->get_future();
    std::thread([done, &tool = **lease, c] { done->set_value(ModifyDateTime(tool, c.path, c.date, c.type)); }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "waits for a second process";
    hubmodel::Status r = result.get();
    if (c.written) {
      ASSERT_TRUE(r) << Describe(r);
      EXPECT_EQ(ReadTag(c.path, "DateTimeOriginal"), c.date);
    } else {
      EXPECT_TRUE(IsNotSupportedYet(r)) << Describe(r);
    }
  }
}

// ---- ModifyGPSInfo ------------------------------------------------------------

TEST_F(ImageEditTest, ModifyGPSInfoWritesAnMp4AndAJpegsPosition) {
  struct Case {
    std::string path, type;
  };
  for (const Case& c : {Case{dir_.Mp4("a.mp4", 1), "mp4"}, Case{dir_.Jpeg("b.jpg"), "jpg"}}) {
    SCOPED_TRACE(c.type);
    ASSERT_FALSE(c.path.empty());
    // The decimal part becomes minutes and seconds: 0.2304 x 60 = 13.824, so 13', and 0.824 x 60 =
    // 49.44". Likewise 0.4737 gives 28' 25.32". The negative longitude must come out as W, not as
    // a minus sign.
    auto r = ModifyGPSInfo(c.path, c.type, "WGS-84", 31.2304, -121.4737);
    ASSERT_TRUE(r) << Describe(r);
    EXPECT_EQ(ReadTag(c.path, "GPSPosition"), "31 deg 13' 49.44\" N, 121 deg 28' 25.32\" W");
  }
}

TEST_F(ImageEditTest, ModifyGPSInfoTakesTheTypeAsGiven) {
  const std::string jpeg = dir_.Jpeg("a.jpg");
  const std::string before = ReadBytes(jpeg);
  // The file is a real JPEG each time, yet these are refused. Unlike ModifyDateTime, an empty type
  // is not looked up in the metadata, and the match is case-sensitive.
  for (const char* type : {"webp", "", "bmp", "JPEG"}) {
    SCOPED_TRACE(std::string("\"") + type + "\"");
    auto r = ModifyGPSInfo(jpeg, type, "WGS-84", 31.2304, 121.4737);
    EXPECT_TRUE(IsNotSupportedYet(r)) << Describe(r);
    EXPECT_EQ(ReadBytes(jpeg), before);
  }
  auto missing = ModifyGPSInfo(dir_.File("gone.mp4"), "mp4", "WGS-84", 1, 2);
  EXPECT_TRUE(IsNotSupportedYet(missing)) << "a failed write is not supported either: " << Describe(missing);
}

}  // namespace
}  // namespace image
