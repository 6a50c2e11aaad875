#pragma once
// A small BMP codec for the pixel rotator: the image library has no BMP
// codec it trusts. Reads uncompressed 24- and 32-bit pictures and 8-bit
// paletted ones (info headers of 40, 52, 56, 108 or 124 bytes, rows bottom-up
// or top-down); writes 24- and 32-bit ones. Everything else is refused.
//
// Thread-safe: no state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodel/error.h"

namespace image::bmp {

// Largest picture Decode accepts, and a side limit so that rows stay small.
inline constexpr int64_t kMaxPixels = int64_t{1} << 27;
inline constexpr int kMaxSide = 1 << 16;
// Largest file worth reading for Decode: the pixels of the largest picture,
// row padding and headers.
inline constexpr int64_t kMaxFileBytes = kMaxPixels * 4 + (int64_t{1} << 20);

struct Bitmap {
  int width = 0;
  int height = 0;
  // 3 (blue, green, red) or 4 (blue, green, red and a fourth byte).
  int channels = 3;
  // With 4 channels: the fourth byte is alpha (the file said so through its
  // channel masks) rather than the unused byte of a plain 32-bit file.
  bool alpha = false;
  // Rows top to bottom, width * channels bytes each, no padding.
  std::vector<uint8_t> pixels;
};

// The picture in `bytes`. An 8-bit paletted picture comes back with 3
// channels. Errors, each starting "bmp: ": not a BMP, an unknown header, a
// bit depth other than 8, 24, 32, any compression (32-bit pictures may name
// their channels by masks only in the usual byte order), a side of 0, one
// above kMaxSide or a picture above kMaxPixels, a palette or pixel data that
// lies beyond the bytes, a palette index beyond the palette.
hubmodel::Result<Bitmap> Decode(std::string_view bytes);

// The file of `bitmap`: 24-bit with 3 channels, 32-bit with 4 (channel masks
// with alpha when `alpha`), rows bottom-up. The caller keeps the
// pixels consistent with the sizes; a bitmap whose pixel count is wrong
// gives an error, as do sides outside 1..kMaxSide.
hubmodel::Result<std::string> Encode(const Bitmap& bitmap);

// `bitmap` turned counter-clockwise by 90, 180 or 270 degrees (any other
// angle gives it unchanged).
Bitmap Rotate(const Bitmap& bitmap, int angle);

}  // namespace image::bmp
