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
