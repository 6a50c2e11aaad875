// Raw previews through LibRaw: the preview kinds, LibRaw's result codes, and
// permits that come back on every way out.
#include <libraw/libraw.h>

#include <gtest/gtest.h>

#include <future>

#include "core/exif_media.h"
#include "core/util/libraw/libraw.h"
#include "hubutils/permits/permits.h"
#include "hubutils/process/child.h"

namespace mediatest {
namespace {

using exiftest::MediaDir;

TEST(LibRawPreview, JpegPreviewIsCopiedOut) {
  MediaDir media;
  std::string src = media.Dng("a.dng", MediaDir::DngPreview::kJpeg);
  auto bytes = libraw::ExportEmbeddedImageBuffer(src);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, exiftest::ReadBytes(media.File("a.dng.preview.jpg")));
}

TEST(LibRawPreview, FailuresNameTheirCauseAndGiveThePermitBack) {
  MediaDir media;
  std::string bitmap = media.Dng("b.dng", MediaDir::DngPreview::kBitmap);
  std::string text = media.File("notes.dng");
  exiftest::WriteBytes(text, "plain text, no camera file");
  std::string rawLike = media.RawLike("r.cr2", {.jpgFromRaw = "", .otherImage = "\xFF\xD8 preview", .orientation = 0});
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {bitmap, "embedded image not jpeg"},
      // Too short for any header LibRaw reads.
      {text, "open fail " + std::to_string(LIBRAW_IO_ERROR)},
      {rawLike, "open fail " + std::to_string(LIBRAW_FILE_UNSUPPORTED)},
      {media.File("absent.dng"), "open fail " + std::to_string(LIBRAW_IO_ERROR)},
  };
  // More failures than permits: a permit kept by one would block the rest.
  auto all = std::async(std::launch::async, [&] {
    for (int round = 0; round <= libraw::PermitCount(); ++round) {
      for (const Case& c : cases) {
        auto r = libraw::ExportEmbeddedImageBuffer(c.path);
        EXPECT_FALSE(r) << c.path;
        if (!r) {
          EXPECT_EQ(r.error().Text(), c.error) << c.path;
        }
      }
    }
    return libraw::ExportEmbeddedImageBuffer(media.Dng("ok.dng", MediaDir::DngPreview::kJpeg)).has_value();
  });
  ASSERT_EQ(all.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a permit was not given back";
  EXPECT_TRUE(all.get());
}

TEST(LibRawPreview, CorruptRawFilesNeverCrash) {
  MediaDir media;
  std::string whole = exiftest::ReadBytes(media.Dng("c.dng", MediaDir::DngPreview::kJpeg));
  for (size_t cut : {size_t{8}, size_t{64}, whole.size() / 2, whole.size() - 10}) {
    std::string path = media.File("cut" + std::to_string(cut) + ".dng");
    exiftest::WriteBytes(path, whole.substr(0, cut));
    auto r = libraw::ExportEmbeddedImageBuffer(path);
    if (r) {
      EXPECT_LE(r->size(), whole.size());
    }
  }
}

// A DNG whose preview (514 bytes declared) starts inside the file and runs
// past its end (370 bytes). Found by fuzzing: after a real preview had been
// extracted in the same process, LibRaw handed back a "JPEG" filled in with
// the bytes that extraction left on the heap.
TEST(LibRawPreview, APreviewReachingPastTheEndOfTheFileIsRefused) {
  static const char kTruncated[] =
      "\x49\x49\x2a\x00\x08\x00\x00\x00\x0c\x00\xfe\x00\x04\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x01"
      "\x04\x00\x01\x00\x00\x00\x20\x00\x00\x00\x01\x01\x04\x00\x01\x00\x00\x00\x18\x00\x00\x00\x02\x01"
      "\x03\x00\x03\x00\x00\x00\x40\x01\x00\x00\x03\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00\x06\x01"
      "\x03\x05\x01\x00\x00\x00\x06\x00\x00\x00\x15\x01\x03\x00\x01\x00\x00\x00\x03\x00\x00\x00\x4a\x01"
      "\x04\x00\x01\x00\x00\x00\x9e\x00\x00\x00\x01\x02\x04\x00\x01\x00\x00\x00\x4c\x19\x00\x00\x02\x02"
      "\x04\x00\x01\x00\x00\x00\x02\x02\x00\x00\x12\xc6\x01\x00\x04\x00\x00\x00\x01\x04\x00\x00\x14\xc6"
      "\x02\x00\x05\x00\x00\x00\x46\x01\x00\x00\x00\x00\x00\x00\x0d\x00\xfe\x00\x04\x00\x01\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x01\x04\x00\x01\x00\x00\x00\x40\x00\x00\x00\x01\x01\x04\x00\x01\x00\x00\x00"
      "\x30\x00\x00\x00\x02\x01\x03\x00\x01\x00\x00\x00\x10\x00\x00\x00\x03\x01\x03\x00\x01\x00\x00\x00"
      "\x01\x00\x00\x00\x06\x01\x03\x00\x01\x00\x00\x00\x23\x80\x00\x00\x11\x01\x04\x00\x01\x00\x00\x00"
      "\x4c\x01\x00\x00\x15\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x16\x01\x04\x00\x01\x00\x00\x00"
      "\x30\x00\x00\x00\x17\x01\x04\x00\x01\x00\x00\x00\x00\x18\x00\x00\x1c\x01\x03\x00\x01\x00\x00\x00"
      "\x01\x00\x00\x00\x8d\x82\x03\x00\x02\x00\x00\x00\x02\x00\x02\x00\x8e\x82\x01\x00\x04\x00\x00\x00"
      "\x00\x01\x01\x02\x10\x00\x00\x00\x08\x00\x08\x00\x08\x00\x54\x65\x33\x74\x00\x00\x10\x10\x10\x10"
      "\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10"
      "\x10\x10\x10\x10\x10\x10\x10\x10\x10\x10";
  MediaDir media;
  // The earlier extraction whose freed buffer the short read would reuse.
  ASSERT_TRUE(libraw::ExportEmbeddedImageBuffer(media.Dng("ok.dng", MediaDir::DngPreview::kJpeg)));
  std::string path = media.File("truncated.dng");
  exiftest::WriteBytes(path, std::string(kTruncated, sizeof kTruncated - 1));
  for (int round = 0; round < 3; ++round) {
    auto r = libraw::ExportEmbeddedImageBuffer(path);
    ASSERT_FALSE(r) << "a preview of " << r->size() << " bytes from a file of 370";
    EXPECT_EQ(r.error().Text(), "unpck fail " + std::to_string(LIBRAW_NO_THUMBNAIL));
  }
}

// The pools are sized from the processors the process may use when it
// starts: a program run under taskset reports them.
TEST(MediaPermits, PoolsFollowTheProcessorsAvailable) {
  struct Case {
    std::string cpus, expected;
  };
  for (const Case& c : {Case{"0", "libraw=1 ffmpeg=1\n"}, Case{"0-7", "libraw=8 ffmpeg=4\n"},
                        Case{"0-2", "libraw=3 ffmpeg=1\n"}}) {
    auto r = hubutils::process::Run({"taskset", "-c", c.cpus, VESK_BUILD_DIR_PATH "/tests/media_permit_counts"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->out, c.expected) << "taskset -c " << c.cpus;
  }
}

}  // namespace
}  // namespace mediatest
