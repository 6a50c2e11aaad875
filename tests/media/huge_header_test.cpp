// Pictures whose headers declare far more pixels than this service decodes:
// the image library refuses them from the header, before any pixel and
// without a permit, so the chain goes on; the pictures it does decode hold
// one of the image-service permits.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/common/errors.h"
#include "core/exif_media.h"
#include "core/util/image/image.h"
#include "media/media_fixture.h"

namespace huge_header_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using exiftest::MediaDir;
using exiftest::ReadBytes;
using exiftest::WriteBytes;

std::string Be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string PngChunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return Be32(static_cast<uint32_t>(data.size())) + body + Be32(crc);
}

// An 8-bit grey PNG of w x h whose image data holds its first `rows` rows,
// all zero: the whole picture when rows == h (a million rows of 1000 deflate
// to about a megabyte), else a picture cut short.
std::string Png(uint32_t w, uint32_t h, uint32_t rows) {
  std::string ihdr = Be32(w) + Be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  const std::string row(w + 1, '\0');  // filter byte 0, then the pixels
  std::string idat;
  char out[1 << 16];
  for (uint32_t r = 0; r <= rows; ++r) {
    const bool last = r == rows;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", ihdr) + PngChunk("IDAT", idat) + PngChunk("IEND", "");
}

// A JPEG header of one grey component declaring w x h, then a scan header
// and a few bytes of scan.
std::string JpegHeader(uint16_t w, uint16_t h) {
  std::string sof("\xff\xc0\x00\x0b\x08", 5);
  sof += {char(h >> 8), char(h), char(w >> 8), char(w)};
  sof += std::string("\x01\x01\x11\x00", 4);
  return std::string("\xff\xd8", 2) + sof + std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\x81\x00", 12);
}

// `jpeg` with its frame header changed to declare w x h.
std::string Redeclared(std::string jpeg, uint16_t w, uint16_t h) {
  const size_t sof = jpeg.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  if (sof == std::string::npos) return jpeg;
  jpeg.replace(sof + 5, 4, std::string{char(h >> 8), char(h), char(w >> 8), char(w)});
  return jpeg;
}

// A GIF of a 1 x 1 screen whose one frame claims w x h pixels.
std::string Gif(uint16_t w, uint16_t h) {
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x2c\x00\x00\x00\x00", 23) +
         std::string{char(w), char(w >> 8), char(h), char(h >> 8)} + std::string("\x00\x02\x02\x44\x01\x00\x3b", 7);
}

// A little-endian TIFF, 8-bit grey, uncompressed, declaring w x h in one
// strip of 16 bytes.
std::string Tiff(uint32_t w, uint32_t h) {
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    return le16(tag) + le16(type) + le32(1) + (type == 3 ? le16(static_cast<uint16_t>(value)) + le16(0) : le32(value));
  };
  const uint16_t count = 9;
  const uint32_t data_at = 8 + 2 + 12 * count + 4;
  std::string ifd = le16(count) + entry(256, 4, w) + entry(257, 4, h) + entry(258, 3, 8) + entry(259, 3, 1) +
                    entry(262, 3, 1) + entry(273, 4, data_at) + entry(277, 3, 1) + entry(278, 4, h) +
                    entry(279, 4, 16) + le32(0);
  return std::string("II\x2a\x00", 4) + le32(8) + ifd + std::string(16, '\0');
}

class HugeHeaderTest : public mediatest::MediaTest {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = media_.File(name);
    EXPECT_TRUE(WriteBytes(path, bytes));
    return path;
  }
  MediaDir media_;
};

// Each is refused at its header. The whole PNG is a real picture that an
// unbounded decode makes.
TEST_F(HugeHeaderTest, TheLibraryRefusesThemFromTheHeader) {
  const struct {
    const char* name;
    std::string type, bytes;
  } cases[] = {
      // 2 x 10^8 pixels, every row there: 600 MB once decoded as sRGB.
      {"whole PNG 1000 x 200000", "png", Png(1000, 200000, 200000)},
      {"PNG 1000 x 1000000 cut short", "png", Png(1000, 1000000, 16)},
      {"PNG one over the pixels", "png", Png(16384, 8193, 1)},
      {"PNG a side of 65501", "png", Png(65501, 1, 1)},
      {"PNG a side of 2^31 - 1", "png", Png(1, 0x7fffffff, 1)},
      {"JPEG header 65500 x 65500", "jpeg", JpegHeader(65500, 65500)},
      {"JPEG 64 x 48 declaring 20000 x 20000", "jpeg", Redeclared(ReadBytes(media_.Jpeg("small.jpg")), 20000, 20000)},
      {"GIF frame 60000 x 40000", "gif", Gif(60000, 40000)},
      {"GIF a side of 65535", "gif", Gif(65535, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Write("huge", c.bytes);
    EXPECT_LT(fs::file_size(src), 1u << 20);
    const std::string dst = media_.File("huge_thumb.jpg");
    auto r = image::imagingThumbGenerator(src, dst, c.type, 240);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(common::ErrNotSupportedYet())) << r.error().Text();
    EXPECT_FALSE(fs::exists(dst));
  }
  // A TIFF is no type of the library's, and no other loader reads one.
  const std::string tiff = Write("huge.tiff", Tiff(1000000, 1000000));
  for (const char* type : {"tiff", "png", "jpeg", "gif"}) {
    SCOPED_TRACE(type);
    auto r = image::imagingThumbGenerator(tiff, media_.File("tiff_thumb.jpg"), type, 240);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(common::ErrNotSupportedYet())) << r.error().Text();
  }
}

// A TIFF declaring 10^12 pixels that the image service refuses goes down
// the rest of the chain (LibRaw in this process, then the metadata preview)
// to "not supported yet".
TEST_F(HugeHeaderTest, TheChainGoesOnPastAHugeTiff) {
  StartPlatform(RefuseType(".tiff"));
  const std::string tiff = Write("huge.tiff", Tiff(1000000, 1000000));
  const std::string dst = Dst("tiff.jpg");
  auto r = image::generateThumbWithMinBorderSize(tiff, dst, "tiff", 240);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::ErrNotSupportedYet())) << r.error().Text();
}

// At the caps a picture is still made: a real 65500 x 1 PNG is written at
// its own size.
TEST_F(HugeHeaderTest, APictureAtTheSideCapIsMade) {
  StartPlatform();
  const std::string src = Write("wide.png", Png(65500, 1, 1));
  const std::string dst = media_.File("wide.jpg");
  auto r = image::imagingThumbGenerator(src, dst, "png", 240);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->OriginalWidth, 65500);
  EXPECT_EQ(r->OriginalHeight, 1);
  const mediatest::Picture out = mediatest::Probe(dst);
  EXPECT_EQ(out.loader, "jpegload");
  EXPECT_EQ(out.width, 65500);
}

// One permit (2 CPU threads): while an image-service call holds it, the
// library's decode of a small picture waits for it, and a refused header
// does not.
TEST_F(HugeHeaderTest, LibraryDecodesShareTheServicePermits) {
  StartPlatform("  - {service: com.vesk.imagesrv, method: image.resize, action: delay, delay_ms: 1500}\n", 2);
  ASSERT_EQ(image::PermitCount(), 1);
  const std::string jpeg = media_.Jpeg("p.jpg", 64, 48);
  const std::string png = Write("small.png", Png(64, 48, 48));
  const std::string huge = Write("huge.png", Png(1000, 1000000, 16));
  using Clock = std::chrono::steady_clock;
  auto service = std::async(std::launch::async, [&] {
    auto r = image::imageSrvThumbGenerator(jpeg, Dst("service.jpg"), "jpeg", 24);
    return std::pair{static_cast<bool>(r), Clock::now()};
  });
  for (auto end = Clock::now() + 30s; Resizes().empty() && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(Resizes().size(), 1u) << "the service call holds the permit";
  auto library = std::async(std::launch::async, [&] {
    auto r = image::imagingThumbGenerator(png, media_.File("library.jpg"), "png", 24);
    return std::pair{static_cast<bool>(r), Clock::now()};
  });
  auto refused = image::imagingThumbGenerator(huge, media_.File("huge.jpg"), "png", 24);
  const auto refused_at = Clock::now();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(common::ErrNotSupportedYet())) << refused.error().Text();
  const auto [service_ok, service_at] = service.get();
  const auto [library_ok, library_at] = library.get();
  EXPECT_TRUE(service_ok);
  EXPECT_TRUE(library_ok);
  EXPECT_GE(library_at, service_at) << "the decode ran while the service call held the only permit";
  EXPECT_LT(refused_at, service_at) << "the refused header waited for a permit";
}

}  // namespace
}  // namespace huge_header_test
