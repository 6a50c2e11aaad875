// The BMP codec of the pixel rotator: hand-made files of each kind it reads,
// the ones it refuses, the exact bytes it writes and the turns.
#include "core/util/image/bmp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace image::bmp {
namespace {

// Appends the low `bytes` bytes of `v`, lowest first, whatever the host's byte order: 2835
// (0x0B13) in 4 bytes gives 13 0B 00 00. `bytes` must not exceed 4, since a shift by 32 or more is
// undefined.
void Le(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The header fields a test varies; the rest are as common writers put them.
struct Header {
  // The defaults describe the picture in kRows24, so File({}, "", kRows24) is valid and a case
  // needs to name only the fields it changes.
  int32_t width = 3;
  // A negative height marks rows stored top row first.
  int32_t height = 2;
  uint16_t bits = 24;
  uint32_t compression = 0;
  uint32_t headerSize = 40;
  uint32_t colorsUsed = 0;
  uint16_t planes = 1;
};

// File header, info header (zero-filled beyond 40 bytes), then `tables`
// (masks or palette) and `pixels`, the pixel offset pointing past the tables.
std::string File(const Header& h, const std::string& tables, const std::string& pixels) {
  std::string info;
  Le(info, h.headerSize, 4);
  // The cast keeps the bit pattern of a negative size: a height of -2 is written as 0xFFFFFFFE.
  Le(info, static_cast<uint32_t>(h.width), 4);
  Le(info, static_cast<uint32_t>(h.height), 4);
  Le(info, h.planes, 2);
  Le(info, h.bits, 2);
  Le(info, h.compression, 4);
  Le(info, static_cast<uint32_t>(pixels.size()), 4);
  Le(info, 2835, 4);
  Le(info, 2835, 4);
  Le(info, h.colorsUsed, 4);
  Le(info, 0, 4);
  // A headerSize below 40 changes only the size field: the 40 bytes already written stay, so the
  // case of 12 tests the declared size alone.
  info.resize(std::max<size_t>(info.size(), h.headerSize), '\0');
  std::string out = "BM";
  // 14 is the length of the file header. The default file gives 14 + 40 + 0 = 54, and a palette of
  // two 4-byte entries moves the pixels to 62.
  const uint32_t offset = static_cast<uint32_t>(14 + info.size() + tables.size());
  Le(out, offset + static_cast<uint32_t>(pixels.size()), 4);
  Le(out, 0, 4);
  Le(out, offset, 4);
  return out + info + tables + pixels;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The braces pick the iterator-range constructor, which converts each int to a byte.
std::vector<uint8_t> Pixels(std::initializer_list<int> values) { return {values.begin(), values.end()}; }

// 3 x 2 at 24 bits: rows of 9 bytes padded to 12, stored bottom row first.
const std::string kRows24 = Bytes({10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0,  //
                                   1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0});
// What kRows24 must decode to: the second stored row comes first and the three padding bytes of
// each row are gone.
const std::vector<uint8_t> kTopDown24 = Pixels({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});

// Decoded pixels are expected top row first, without padding, and with their channels in the order
// the file stores them.
TEST(BmpDecodeTest, ReadsEachSupportedKind) {
  std::string masksWithAlpha;  // inside a 56-byte header: red, green, blue, alpha
  for (uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) Le(masksWithAlpha, m, 4);
  std::string v3 = File({.width = 1, .height = 1, .bits = 32, .compression = 3, .headerSize = 56}, "",
                        Bytes({7, 8, 9, 128}));
  // The masks sit inside this header, from byte 54 to its end at byte 70, where File left zeros.
  // They are patched in because passing them as `tables` would put them after the header.
  v3.replace(14 + 40, 16, masksWithAlpha);
  // With a 40-byte header the masks follow it as a table, which moves the pixels to byte 66. There
  // is no alpha mask, so the case expects four channels but alpha false.
  std::string masksAfterInfo;
  for (uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu}) Le(masksAfterInfo, m, 4);

  struct Case {
    const char* name;
    std::string file;
    int width, height, channels;
    bool alpha;
    std::vector<uint8_t> pixels;
  };
  // In the paletted case the indices 1, 0, 1 and one padding byte select the entries 200 201 202,
  // then 1 2 3, then 200 201 202; the fourth byte of each entry is dropped.
  const Case cases[] = {
      {"24-bit bottom-up, padded rows", File({}, "", kRows24), 3, 2, 3, false, kTopDown24},
      {"24-bit top-down", File({.height = -2}, "", kRows24), 3, 2, 3, false,
       Pixels({10, 11, 12, 13, 14, 15, 16, 17, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"24-bit, V5 header", File({.headerSize = 124}, "", kRows24), 3, 2, 3, false, kTopDown24},
      {"32-bit plain keeps its fourth byte", File({.width = 1, .height = 2, .bits = 32}, "", Bytes({5, 6, 7, 0, 1, 2, 3, 4})),
       1, 2, 4, false, Pixels({1, 2, 3, 4, 5, 6, 7, 0})},
      {"32-bit masks with alpha", v3, 1, 1, 4, true, Pixels({7, 8, 9, 128})},
      {"32-bit masks after a 40-byte header", File({.width = 1, .height = 1, .bits = 32, .compression = 3},
                                                   masksAfterInfo, Bytes({1, 2, 3, 4})),
       1, 1, 4, false, Pixels({1, 2, 3, 4})},
      {"8-bit paletted, two entries, padded rows",
       File({.width = 3, .height = 1, .bits = 8, .colorsUsed = 2}, Bytes({1, 2, 3, 0, 200, 201, 202, 0}),
            Bytes({1, 0, 1, 0})),
       3, 1, 3, false, Pixels({200, 201, 202, 1, 2, 3, 200, 201, 202})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.file);
    // An assertion, because the lines below dereference `r`; a failure ends the whole test, so
    // later cases do not run.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
    EXPECT_EQ(r->channels, c.channels);
    EXPECT_EQ(r->alpha, c.alpha);
    EXPECT_EQ(r->pixels, c.pixels);
  }
}

TEST(BmpDecodeTest, RefusesWhatItCannotReadOrWhatLies) {
  // Red and blue are swapped against the order the reading test uses.
  std::string oddMasks;
  for (uint32_t m : {0x000000FFu, 0x0000FF00u, 0x00FF0000u}) Le(oddMasks, m, 4);
  // Two colours are declared but one is present. The pixels start at byte 58 while the palette
  // would run to 62, so the four pixel bytes must not be taken for the missing entry.
  std::string shortPalette = File({.width = 1, .height = 1, .bits = 8, .colorsUsed = 2}, Bytes({1, 2, 3, 0}),
                                  Bytes({0, 0, 0, 0}));
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // Each case spoils one property and expects the message for it. The height of 60000 must pass
  // the size check and fail on data: it needs 12 * 60000 = 720000 bytes and the file has 24.
  const Case cases[] = {
      {"empty", "", "not a BMP"},
      {"other magic", "BA" + File({}, "", kRows24).substr(2), "not a BMP"},
      {"OS/2 core header", File({.headerSize = 12}, "", kRows24), "unsupported header of 12 bytes"},
      {"16 bits", File({.bits = 16}, "", kRows24), "unsupported bit depth 16"},
      {"1 bit", File({.bits = 1}, "", kRows24), "unsupported bit depth 1"},
      {"two planes", File({.planes = 2}, "", kRows24), "planes"},
      {"run-length 8", File({.bits = 8, .compression = 1}, "", kRows24), "compressed"},
      {"JPEG inside", File({.compression = 4}, "", kRows24), "compressed"},
      {"masks on 24 bits", File({.compression = 3}, "", kRows24), "compressed"},
      {"masks in another order", File({.width = 1, .height = 1, .bits = 32, .compression = 3}, oddMasks, "abcd"),
       "channel masks"},
      {"masks cut off", File({.width = 1, .height = 1, .bits = 32, .compression = 3}, "", "").substr(0, 60),
       "truncated"},
      {"width 0", File({.width = 0}, "", kRows24), "unsupported size"},
      {"height 0", File({.height = 0}, "", kRows24), "unsupported size"},
      {"negative width", File({.width = -3}, "", kRows24), "unsupported size"},
      {"lowest height", File({.height = INT32_MIN}, "", kRows24), "unsupported size"},
      {"side above the limit", File({.width = kMaxSide + 1, .height = 1}, "", kRows24), "unsupported size"},
      {"too many pixels", File({.width = kMaxSide, .height = kMaxSide}, "", kRows24), "unsupported size"},
      {"one byte of pixels short", File({}, "", kRows24.substr(0, kRows24.size() - 1)), "truncated pixel data"},
      {"pixels claim a huge height", File({.width = 3, .height = 60000}, "", kRows24), "truncated pixel data"},
      {"palette beyond the offset", shortPalette, "truncated palette"},
      {"palette of 300", File({.width = 1, .height = 1, .bits = 8, .colorsUsed = 300}, "", "abcd"), "palette of 300"},
      {"index beyond the palette",
       File({.width = 1, .height = 1, .bits = 8, .colorsUsed = 1}, Bytes({1, 2, 3, 0}), Bytes({1, 0, 0, 0})),
       "palette index 1 out of range"},
      {"header cut off", File({}, "", kRows24).substr(0, 30), "truncated header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.file);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(r.error().Text().rfind("bmp: ", 0), 0u) << r.error().Text();
  }
}

TEST(BmpDecodeTest, EveryCutOfAFileFailsCleanly) {
  const std::string whole = File({}, "", kRows24);
  // Shows that the uncut file decodes, so each failure below is due to the cut.
  ASSERT_TRUE(Decode(whole));
  // The file has 54 + 24 = 78 bytes. The longest cut, 77, loses only a padding byte and must still
  // fail.
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(Decode(std::string_view(whole).substr(0, n))) << n << " bytes";
  }
}

TEST(BmpEncodeTest, WritesTheBytesOfA24And32BitFile) {
  // Bitmap holds the top row first, so 4, 5, 6 leads in the file. Each 3-byte row gains one
  // padding byte, giving 54 + 8 = 62 bytes in all.
  Bitmap rgb{.width = 1, .height = 2, .channels = 3, .alpha = false, .pixels = Pixels({1, 2, 3, 4, 5, 6})};
  // 1 x 2, rows padded to 4 bytes, bottom row first.
  const std::string expect24 =
      Bytes({'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
             40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 8, 0, 0, 0,
             0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // info header
             4, 5, 6, 0, 1, 2, 3, 0});
  auto out = Encode(rgb);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, expect24);

  Bitmap plain32{.width = 1, .height = 1, .channels = 4, .alpha = false, .pixels = Pixels({1, 2, 3, 4})};
  out = Encode(plain32);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 58u);
  // Bytes 28 and 29 hold the bit depth and the next four the compression.
  EXPECT_EQ(out->substr(28, 6), Bytes({32, 0, 0, 0, 0, 0})) << "32 bits, no compression";
  EXPECT_EQ(out->substr(54), Bytes({1, 2, 3, 4}));

  // Only the alpha flag differs from plain32, and it alone switches to the longer header with
  // masks.
  Bitmap alpha{.width = 1, .height = 1, .channels = 4, .alpha = true, .pixels = Pixels({1, 2, 3, 4})};
  out = Encode(alpha);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 14u + 108 + 4);
  EXPECT_EQ(out->substr(10, 8), Bytes({122, 0, 0, 0, 108, 0, 0, 0})) << "pixels after a V4 header";
  EXPECT_EQ(out->substr(30, 4), Bytes({3, 0, 0, 0})) << "channel masks";
  // The red, green, blue and alpha masks, lowest byte first: red 0x00FF0000 is written as 00 00 FF
  // 00.
  EXPECT_EQ(out->substr(54, 16), Bytes({0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF}));
  auto back = Decode(*out);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->alpha);
  EXPECT_EQ(back->pixels, alpha.pixels);
}

TEST(BmpEncodeTest, RefusesABitmapThatDoesNotAddUp) {
  // In turn: 12 bytes needed but 3 given, a zero width with matching empty pixels, and a channel
  // count refused although its byte count fits.
  const Bitmap cases[] = {
      {.width = 2, .height = 2, .channels = 3, .alpha = false, .pixels = Pixels({1, 2, 3})},
      {.width = 0, .height = 1, .channels = 3, .alpha = false, .pixels = {}},
      {.width = 1, .height = 1, .channels = 2, .alpha = false, .pixels = Pixels({1, 2})},
  };
  for (const Bitmap& b : cases) EXPECT_FALSE(Encode(b)) << b.width << "x" << b.height << "x" << b.channels;
}

TEST(BmpRotateTest, TurnsCounterClockwise) {
  // 3 x 2, one byte per pixel standing for its colour:
  //   a b c
  //   d e f
  auto grid = [](int w, int h, const std::string& cells) {
    Bitmap b{.width = w, .height = h, .channels = 3, .alpha = false, .pixels = {}};
    // The three channels of a pixel are equal, so this test shows where pixels move but not
    // whether a turn keeps their channel order.
    for (char c : cells) b.pixels.insert(b.pixels.end(), {uint8_t(c), uint8_t(c), uint8_t(c)});
    return b;
  };
  const Bitmap source = grid(3, 2, "abcdef");
  struct Case {
    int angle;
    Bitmap expect;
  };
  // At 90 the old right column, read downwards, becomes the top row: c f, then b e, then a d. At
  // 270 the left column read upwards does: d a, e b, f c. An angle of 45 returns the source
  // unchanged.
  const Case cases[] = {
      {90, grid(2, 3, "cfbead")},   // the top-right corner becomes the top-left one
      {180, grid(3, 2, "fedcba")},
      {270, grid(2, 3, "daebfc")},
      {45, source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    Bitmap turned = Rotate(source, c.angle);
    // The sizes are checked as well because the pixel list alone cannot tell 2 x 3 from 3 x 2.
    EXPECT_EQ(turned.width, c.expect.width);
    EXPECT_EQ(turned.height, c.expect.height);
    EXPECT_EQ(turned.pixels, c.expect.pixels);
  }
}

}  // namespace
}  // namespace image::bmp
