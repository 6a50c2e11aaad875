/*
 * Converts BMP files to and from a plain pixel array and turns that array by quarter turns. Decode
 * checks the headers, then the channel masks or palette, then the pixel range, and only then
 * copies rows into a Bitmap stored top to bottom without padding. Rotate works purely on that
 * form, and Encode puts the padding and the bottom-up order back. Decode and Encode share the same
 * size limits, and there is no state between calls.
 */
#include "core/util/image/bmp.h"

#include <cstring>

namespace image::bmp {
namespace {

using hubmodel::Error;
using hubmodel::Fail;
using hubmodel::Result;

constexpr size_t kFileHeader = 14;
constexpr uint32_t kInfoHeader = 40;
constexpr uint32_t kV4Header = 108;
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionBitfields = 3;
constexpr uint32_t kRed = 0x00FF0000, kGreen = 0x0000FF00, kBlue = 0x000000FF, kAlpha = 0xFF000000;

// Reads a little-endian number; the caller must have checked that four bytes exist at `at`. The
// uint8_t casts stop a signed char such as 0xFF from spreading its sign bit. Bytes 36 00 01 00
// give 0x00010036, which is 65590.
uint32_t Get32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t Get16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}

hubmodel::Error Bad(std::string what) { return Error("bmp: " + what); }

// Bytes of one stored row: rows are padded to whole 32-bit words.
size_t Stride(int width, int bits) { return ((size_t(width) * size_t(bits) + 31) / 32) * 4; }

// The sides may each be legal while the area is not: 65536x2048 is exactly 2^27 pixels and passes,
// 65536x2049 does not.
bool SidesFit(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

}  // namespace

Result<Bitmap> Decode(std::string_view b) {
  // 18 bytes cover the file header and the header size field, the two things read before the full
  // length is known to suffice.
  if (b.size() < kFileHeader + 4 || b[0] != 'B' || b[1] != 'M') return Fail(Bad("not a BMP file"));
  const uint32_t offset = Get32(b, 10);
  const uint32_t headerSize = Get32(b, kFileHeader);
  if (headerSize != kInfoHeader && headerSize != 52 && headerSize != 56 && headerSize != kV4Header &&
      headerSize != 124) {
    return Fail(Bad("unsupported header of " + std::to_string(headerSize) + " bytes"));
  }
  // This check covers the fixed-position reads below: the smallest accepted header ends at byte
  // 54, and the last common field read, at 46, ends at 50.
  if (b.size() < kFileHeader + headerSize) return Fail(Bad("truncated header"));
  const int64_t width = int32_t(Get32(b, 18));
  const int64_t rawHeight = int32_t(Get32(b, 22));
  const uint16_t bits = Get16(b, 28);
  const uint32_t compression = Get32(b, 30);
  if (Get16(b, 26) != 1) return Fail(Bad("planes must be 1"));
  if (bits != 8 && bits != 24 && bits != 32) return Fail(Bad("unsupported bit depth " + std::to_string(bits)));
  const bool topDown = rawHeight < 0;
  // Negated as a 64-bit value, so even the lowest 32-bit height cannot overflow before SidesFit
  // refuses it.
  const int64_t height = topDown ? -rawHeight : rawHeight;
  if (!SidesFit(width, height)) {
    return Fail(Bad("unsupported size " + std::to_string(width) + "x" + std::to_string(rawHeight)));
  }

  size_t tableAt = kFileHeader + headerSize;
  bool alpha = false;
  // Masks are accepted for 32 bits only; a 24- or 8-bit file naming this method falls to the
  // branch below and is refused.
  if (compression == kCompressionBitfields && bits == 32) {
    // A 40-byte header keeps its three masks after it; larger ones hold
    // them (and from 56 bytes on the alpha mask) inside.
    size_t masksAt = kFileHeader + kInfoHeader;
    if (headerSize == kInfoHeader) {
      if (b.size() < tableAt + 12) return Fail(Bad("truncated channel masks"));
      tableAt += 12;
    }
    // Headers of 40 and 52 bytes have no alpha mask. Zero then means the fourth byte is copied but
    // not marked as alpha.
    const uint32_t alphaMask = headerSize >= 56 ? Get32(b, masksAt + 12) : 0;
    if (Get32(b, masksAt) != kRed || Get32(b, masksAt + 4) != kGreen || Get32(b, masksAt + 8) != kBlue ||
        (alphaMask != 0 && alphaMask != kAlpha)) {
      return Fail(Bad("unsupported channel masks"));
    }
    alpha = alphaMask == kAlpha;
  } else if (compression != kCompressionNone) {
    return Fail(Bad("compressed data (method " + std::to_string(compression) + ") not supported"));
  }

  std::vector<uint8_t> palette;  // blue, green, red per entry
  if (bits == 8) {
    const uint32_t used = Get32(b, 46);
    const uint32_t entries = used == 0 ? 256 : used;
    if (entries > 256) return Fail(Bad("palette of " + std::to_string(used) + " entries"));
    // The table has to end at or before the pixel data, and the pixel data has to start within the
    // file, so the loop cannot read past the end.
    if (tableAt + size_t(entries) * 4 > offset || offset > b.size()) return Fail(Bad("truncated palette"));
    for (uint32_t i = 0; i < entries; ++i) {
      for (int c = 0; c < 3; ++c) palette.push_back(uint8_t(b[tableAt + i * 4 + c]));
    }
  }

  // For 3 pixels at 24 bits this is (72 + 31) / 32 * 4 = 12 bytes, 9 of them pixels.
  const size_t stride = Stride(int(width), bits);
  // The offset is compared with the size before subtracting, as the unsigned difference would
  // wrap. Dividing by the stride counts whole stored rows, so the last row needs its padding too.
  if (offset < tableAt || offset > b.size() || (b.size() - offset) / stride < size_t(height)) {
    return Fail(Bad("truncated pixel data"));
  }
  Bitmap out;
  out.width = int(width);
  out.height = int(height);
  out.channels = bits == 32 ? 4 : 3;
  out.alpha = alpha;
  const size_t rowBytes = size_t(width) * out.channels;
  out.pixels.resize(rowBytes * size_t(height));
  for (int64_t y = 0; y < height; ++y) {
    // In a bottom-up file of 4 rows, output row 0 comes from stored row 3.
    const char* row = b.data() + offset + stride * size_t(topDown ? y : height - 1 - y);
    uint8_t* dst = out.pixels.data() + rowBytes * size_t(y);
    if (bits != 8) {
      std::memcpy(dst, row, rowBytes);
      continue;
    }
    for (int64_t x = 0; x < width; ++x) {
      const size_t index = uint8_t(row[x]);
      // The palette holds 3 bytes per entry: with 16 entries its size is 48, so index 15 (45)
      // passes and 16 (48) fails.
      if (index * 3 >= palette.size()) return Fail(Bad("palette index " + std::to_string(index) + " out of range"));
      std::memcpy(dst + x * 3, palette.data() + index * 3, 3);
    }
  }
  return out;
}

Result<std::string> Encode(const Bitmap& bitmap) {
  if (!SidesFit(bitmap.width, bitmap.height) || (bitmap.channels != 3 && bitmap.channels != 4)) {
    return Fail(Bad("cannot write a picture of " + std::to_string(bitmap.width) + "x" +
                    std::to_string(bitmap.height) + " with " + std::to_string(bitmap.channels) + " channels"));
  }
  const size_t rowBytes = size_t(bitmap.width) * bitmap.channels;
  if (bitmap.pixels.size() != rowBytes * size_t(bitmap.height)) return Fail(Bad("pixel count does not match"));
  const int bits = bitmap.channels * 8;
  // The larger header is written only when the fourth byte really is alpha, so Decode restores the
  // same flag from the file.
  const bool masks = bitmap.channels == 4 && bitmap.alpha;
  const uint32_t headerSize = masks ? kV4Header : kInfoHeader;
  const size_t stride = Stride(bitmap.width, bits);
  const size_t offset = kFileHeader + headerSize;
  // A 3x2 picture with 3 channels takes 54 + 12 * 2 = 78 bytes. The size limits keep this total
  // well within the 32-bit field it is written to.
  const size_t total = offset + stride * size_t(bitmap.height);

  std::string out;
  out.reserve(total);
  out += "BM";
  Put32(out, uint32_t(total));
  Put32(out, 0);
  Put32(out, uint32_t(offset));
  Put32(out, headerSize);
  Put32(out, uint32_t(bitmap.width));
  Put32(out, uint32_t(bitmap.height));  // positive: rows bottom-up
  Put16(out, 1);
  Put16(out, uint16_t(bits));
  Put32(out, masks ? kCompressionBitfields : kCompressionNone);
  Put32(out, uint32_t(stride * size_t(bitmap.height)));
  Put32(out, 2835);  // 72 dots per inch, in dots per metre
  Put32(out, 2835);
  Put32(out, 0);
  Put32(out, 0);
  if (masks) {
    // These land at byte 54, in the order in which Decode reads them back.
    for (uint32_t m : {kRed, kGreen, kBlue, kAlpha}) Put32(out, m);
    out += "BGRs";  // sRGB colour space, read as a little-endian word
    // The 20 bytes taken off are the four masks and the colour space word just written; 48 zero
    // bytes complete the header.
    out.append(kV4Header - kInfoHeader - 20, '\0');
  }
  for (int y = bitmap.height - 1; y >= 0; --y) {
    out.append(reinterpret_cast<const char*>(bitmap.pixels.data()) + rowBytes * size_t(y), rowBytes);
    out.append(stride - rowBytes, '\0');
  }
  return out;
}

Bitmap Rotate(const Bitmap& in, int angle) {
  if (angle != 90 && angle != 180 && angle != 270) return in;
  // The copy also sizes the pixel buffer, which stays right after the swap because the area is
  // unchanged. Pixels must match the sizes, as nothing is checked here.
  Bitmap out = in;
  const int w = in.width, h = in.height, n = in.channels;
  if (angle != 180) std::swap(out.width, out.height);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // The source pixel of (x, y): counter-clockwise, the old top-right
      // corner becomes the new top-left one.
      int sx = 0, sy = 0;
      // For a 2x3 picture the result is 3x2, and its pixel (0, 0) comes from (1, 0), the old
      // top-right corner.
      if (angle == 90) {
        sx = w - 1 - y;
        sy = x;
      } else if (angle == 180) {
        sx = w - 1 - x;
        sy = h - 1 - y;
      } else {
        // For the same 2x3 picture, (0, 0) comes from (0, 2), the old bottom-left corner.
        sx = y;
        sy = h - 1 - x;
      }
      std::memcpy(out.pixels.data() + (size_t(y) * out.width + x) * n,
                  in.pixels.data() + (size_t(sy) * w + sx) * n, n);
    }
  }
  return out;
}

}  // namespace image::bmp
