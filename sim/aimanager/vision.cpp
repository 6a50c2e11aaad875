/*
 * Answers the simulated model calls with plain arithmetic: libvips turns a picture into packed RGB
 * bytes, and the functions below work on that buffer. Face detection flood-fills marker pixels on
 * a reduced copy, drops areas by size and ring score, and scales the boxes back up. Face and
 * picture vectors share one grid sampler, while the collage test reads the picture at full size,
 * where shrinking cannot blend a thin divider into its surroundings. Failures from libvips travel
 * up as error text, and the code keeps no state of its own between calls.
 */
#include "aimanager/vision.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/vips_image.h"

namespace sim::ai {

namespace {

constexpr size_t kFaceVector = 512;
constexpr int kGridRows = 16;
// Areas smaller than this on either side are specks, not faces.
constexpr int kMinFaceSide = 4;
// Picture vectors do not need more than this many pixels on the longer side.
constexpr int kVectorSide = 256;

using vips::Image;
// Upright 8-bit RGB pixels of a picture, row by row.
struct Pixels {
  int width = 0;
  int height = 0;
  // Exactly three bytes per pixel with no padding between rows; At() relies on this.
  std::vector<uint8_t> rgb;

  // No bounds check, so callers keep x and y inside the picture. At width 100, pixel (2, 1) starts
  // at byte 306.
  const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  double Grey(int x, int y) const {
    const uint8_t* p = At(x, y);
    return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  }
};

// Leaves `in` to the caller and hands each intermediate to an Image, so the early returns need no
// cleanup of their own.
std::expected<Pixels, std::string> ToPixels(VipsImage* in) {
  VipsImage* step = nullptr;
  if (vips_colourspace(in, &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return std::unexpected(vips::Error());
  Image srgb(step);
  // Flattening must come before the bands are cut: merely dropping the alpha band would bring out
  // the colours hidden under transparent pixels.
  if (vips_image_hasalpha(srgb.get())) {
    if (vips_flatten(srgb.get(), &step, nullptr) != 0) return std::unexpected(vips::Error());
    srgb.reset(step);
  }
  if (vips_extract_band(srgb.get(), &step, 0, "n", 3, nullptr) != 0) return std::unexpected(vips::Error());
  Image three(step);
  if (vips_cast_uchar(three.get(), &step, nullptr) != 0) return std::unexpected(vips::Error());
  Image bytes(step);
  size_t size = 0;
  // libvips works on demand, so an error in the picture's data may surface only here. The buffer
  // belongs to this function and is freed once copied.
  void* mem = vips_image_write_to_memory(bytes.get(), &size);
  if (mem == nullptr) return std::unexpected(vips::Error());
  Pixels p;
  p.width = vips_image_get_width(bytes.get());
  p.height = vips_image_get_height(bytes.get());
  p.rgb.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
  g_free(mem);
  return p;
}

// The picture scaled down so its longer side is at most `side`, upright.
std::expected<Pixels, std::string> LoadScaled(const std::string& file, int side) {
  VipsImage* out = nullptr;
  // Width and height are both given so that either side is bounded; VIPS_SIZE_DOWN leaves smaller
  // pictures at their own size. The thumbnailer applies the orientation tag itself, so no separate
  // rotation is needed.
  if (vips_thumbnail(file.c_str(), &out, side, "height", side, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    return std::unexpected("cannot load " + file + ": " + vips::Error());
  }
  Image scaled(out);
  return ToPixels(scaled.get());
}

std::expected<Pixels, std::string> LoadFull(const std::string& file) {
  VipsImage* raw = vips_image_new_from_file(file.c_str(), nullptr);
  if (raw == nullptr) return std::unexpected("cannot load " + file + ": " + vips::Error());
  Image loaded(raw);
  VipsImage* rotated = nullptr;
  if (vips_autorot(raw, &rotated, nullptr) != 0) return std::unexpected("cannot load " + file + ": " + vips::Error());
  Image upright(rotated);
  return ToPixels(upright.get());
}

// The tolerance holds for each channel by itself, not for a summed distance: with 10, (250, 5, 10)
// matches (255, 0, 0).
bool Near(const uint8_t* p, const Rgb& colour, int tolerance) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(static_cast<int>(p[c]) - colour[c]) > tolerance) return false;
  }
  return true;
}

void Normalise(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  // A flat region is all zeros once its mean is gone, and scaling it would divide by zero. It gets
  // equal values instead, 1/16 each for a length of 256.
  if (sum < 1e-12) {
    std::fill(v.begin(), v.end(), static_cast<float>(1 / std::sqrt(static_cast<double>(v.size()))));
    return;
  }
  double scale = 1 / std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(x * scale);
}

// Grey means of the cells of a cols x 16 grid over the region; a cell
// narrower than a pixel takes the pixel under its centre.
std::vector<float> GridVector(const Pixels& p, int x0, int y0, int w, int h, size_t n) {
  // `n` has to be a multiple of 16 for the result to have n values: 512 gives 32 columns, but 100
  // would give 6 and only 96 values.
  const int cols = static_cast<int>(n / kGridRows);
  std::vector<float> v;
  v.reserve(n);
  for (int row = 0; row < kGridRows; ++row) {
    // Both bounds come from the same formula, so neighbouring cells meet without gap or overlap:
    // at h = 40 the first rows cover 0-2, 2-5 and 5-7, ends excluded.
    int top = y0 + row * h / kGridRows, bottom = y0 + (row + 1) * h / kGridRows;
    // Keeps the cell at least one pixel high, so the division below never meets zero. At h = 4,
    // row 6 has both bounds at 1; its centre, 1.625, picks pixel row 1.
    if (bottom <= top) bottom = (top = y0 + static_cast<int>((row + 0.5) * h / kGridRows)) + 1;
    for (int col = 0; col < cols; ++col) {
      int left = x0 + col * w / cols, right = x0 + (col + 1) * w / cols;
      if (right <= left) right = (left = x0 + static_cast<int>((col + 0.5) * w / cols)) + 1;
      double sum = 0;
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) sum += p.Grey(x, y);
      }
      v.push_back(static_cast<float>(sum / ((bottom - top) * (right - left))));
    }
  }
  // Without its mean the vector describes the pattern and not the brightness, so a picture evenly
  // lightened without clipping keeps nearly the same vector.
  double mean = 0;
  for (float x : v) mean += x;
  mean /= static_cast<double>(v.size());
  for (float& x : v) x = static_cast<float>(x - mean);
  Normalise(v);
  return v;
}

struct Area {
  int left, top, right, bottom;  // inclusive
};

// Connected areas (8 neighbours) of marker pixels.
std::vector<Area> MarkerAreas(const Pixels& p, const Rgb& marker, int tolerance) {
  const size_t count = static_cast<size_t>(p.width) * p.height;
  std::vector<uint8_t> state(count, 0);  // 1: marker, 2: visited
  for (size_t i = 0; i < count; ++i) state[i] = Near(&p.rgb[i * 3], marker, tolerance) ? 1 : 0;
  std::vector<Area> areas;
  std::vector<size_t> stack;
  // Scanning row by row fixes the order of the areas, and so of the faces: by topmost pixel, then
  // from the left.
  for (size_t start = 0; start < count; ++start) {
    if (state[start] != 1) continue;
    // Starts inside out, so the first pixel sets all four sides.
    Area a{p.width, p.height, -1, -1};
    state[start] = 2;
    stack.push_back(start);
    while (!stack.empty()) {
      size_t i = stack.back();
      stack.pop_back();
      int x = static_cast<int>(i % p.width), y = static_cast<int>(i / p.width);
      a.left = std::min(a.left, x);
      a.right = std::max(a.right, x);
      a.top = std::min(a.top, y);
      a.bottom = std::max(a.bottom, y);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= p.width || ny >= p.height) continue;
          size_t j = static_cast<size_t>(ny) * p.width + nx;
          if (state[j] == 1) {
            // Marked when pushed, not when popped, so no pixel enters the stack twice.
            state[j] = 2;
            stack.push_back(j);
          }
        }
      }
    }
    areas.push_back(a);
  }
  return areas;
}

// Counts each ring pixel once: the rows include the corners and the columns skip them, so a 10 by
// 6 box has 20 + 8 = 28. This needs at least two pixels per side, which the caller's size check
// ensures.
double RingScore(const Pixels& p, const Area& a, const Rgb& marker, int tolerance) {
  int hits = 0, total = 0;
  auto visit = [&](int x, int y) {
    ++total;
    if (Near(p.At(x, y), marker, tolerance)) ++hits;
  };
  for (int x = a.left; x <= a.right; ++x) {
    visit(x, a.top);
    visit(x, a.bottom);
  }
  for (int y = a.top + 1; y < a.bottom; ++y) {
    visit(a.left, y);
    visit(a.right, y);
  }
  return static_cast<double>(hits) / total;
}

// The picture's upright size without decoding its pixels.
std::expected<std::pair<int, int>, std::string> UprightSize(const std::string& file) {
  VipsImage* raw = vips_image_new_from_file(file.c_str(), nullptr);
  if (raw == nullptr) return std::unexpected("cannot load " + file + ": " + vips::Error());
  Image header(raw);
  int w = vips_image_get_width(raw), h = vips_image_get_height(raw);
  // Tags that turn the picture by 90 degrees swap its sides; the scaled copy is already turned,
  // and the factors in DetectFaces compare the two.
  if (vips_image_get_orientation_swap(raw)) std::swap(w, h);
  return std::pair{w, h};
}

}  // namespace

std::expected<std::vector<Face>, std::string> DetectFaces(const std::string& file, int resolution, double confidence,
                                                          const Rgb& marker, int tolerance) {
  auto size = UprightSize(file);
  if (!size) return std::unexpected(size.error());
  auto pixels = LoadScaled(file, std::max(resolution, 1));
  if (!pixels) return std::unexpected(pixels.error());
  const Pixels& p = *pixels;
  // Each axis has its own factor because the scaled sides are rounded: 1000 by 333 reduced to 100
  // by 33 gives 10 and about 10.09.
  const double sx = static_cast<double>(size->first) / p.width, sy = static_cast<double>(size->second) / p.height;

  std::vector<Face> faces;
  for (const Area& a : MarkerAreas(p, marker, tolerance)) {
    int w = a.right - a.left + 1, h = a.bottom - a.top + 1;
    // Measured on the scaled copy: a 30-pixel face in a picture reduced tenfold is 3 pixels wide
    // and is dropped.
    if (w < kMinFaceSide || h < kMinFaceSide) continue;
    if (RingScore(p, a, marker, tolerance) < confidence) continue;
    Face f;
    // Adding 1 turns the inclusive right and bottom pixels into outer edges: right = 99 at factor
    // 10 gives 1000, the picture's full width.
    f.box = {static_cast<float>(a.left * sx), static_cast<float>(a.top * sy), static_cast<float>((a.right + 1) * sx),
             static_cast<float>((a.bottom + 1) * sy)};
    // Sampled from the scaled copy, marker outline included, so the values can shift with
    // `resolution`.
    f.embedding = GridVector(p, a.left, a.top, w, h, kFaceVector);
    double red = 0, blue = 0, grey = 0;
    for (int y = a.top; y <= a.bottom; ++y) {
      for (int x = a.left; x <= a.right; ++x) {
        red += p.At(x, y)[0];
        blue += p.At(x, y)[2];
        grey += p.Grey(x, y);
      }
    }
    f.gender = red > blue ? 1 : 0;
    // Mean grey 0 gives 1 and 255 gives 80; a mean of 51 gives 1 + round(15.8) = 17.
    f.age = 1 + std::lround(grey / (static_cast<double>(w) * h) / 255 * 79);
    faces.push_back(std::move(f));
  }
  return faces;
}

std::expected<std::vector<float>, std::string> ImageVector(const std::string& file, size_t n) {
  auto pixels = LoadScaled(file, kVectorSide);
  if (!pixels) return std::unexpected(pixels.error());
  return GridVector(*pixels, 0, 0, pixels->width, pixels->height, n);
}

std::expected<bool, std::string> IsCollage(const std::string& file, const Rgb& divider, int tolerance) {
  auto pixels = LoadFull(file);
  if (!pixels) return std::unexpected(pixels.error());
  const Pixels& p = *pixels;
  // The outermost rows are skipped, as are the outermost columns below, so a plain border in the
  // divider colour does not make a collage.
  for (int y = 1; y + 1 < p.height; ++y) {
    int x = 0;
    while (x < p.width && Near(p.At(x, y), divider, tolerance)) ++x;
    if (x == p.width) return true;
  }
  for (int x = 1; x + 1 < p.width; ++x) {
    int y = 0;
    while (y < p.height && Near(p.At(x, y), divider, tolerance)) ++y;
    if (y == p.height) return true;
  }
  return false;
}

std::vector<float> TextVector(std::string_view text, size_t n) {
  std::vector<float> v;
  v.reserve(n);
  // Each digest yields eight values, so 512 values take 64 blocks. The counter in front of the
  // text makes every block's digest differ, and gives empty text something to hash.
  for (uint32_t block = 0; v.size() < n; ++block) {
    std::string input(reinterpret_cast<const char*>(&block), sizeof block);
    input.append(text);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    for (size_t i = 0; i + 4 <= sizeof digest && v.size() < n; i += 4) {
      uint32_t word;
      std::memcpy(&word, digest + i, sizeof word);
      // The divisor is half the largest 32-bit value, which maps 0 to -1 and the maximum to 1.
      v.push_back(static_cast<float>(word / 2147483647.5 - 1));
    }
  }
  Normalise(v);
  return v;
}

}  // namespace sim::ai
