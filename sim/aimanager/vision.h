#pragma once
// What the simulated model services compute. Everything is deterministic:
// the same picture or text gives the same answer, so tests can predict it.
//
// Faces are rectangles that tests draw in the marker colour (an outline, or
// filled): each connected area of marker pixels is one face, its box the
// area's bounding box. A face's score is the share of the box's outermost
// ring that is marker-coloured (1 for a drawn rectangle, less for other
// shapes); faces scoring below the asked confidence are left out.
//
// Vectors are unit length. A picture's vector (and a face's, from the
// pixels of its box) is its grey image sampled on a grid of n/16 columns and
// 16 rows, less its mean; a picture of one flat colour gives the uniform
// vector. A text's vector comes from SHA-256 digests of the text.
//
// All functions are safe from any thread; libvips must be initialised.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "aimanager/config.h"

namespace sim::ai {

struct Face {
  std::array<float, 4> box;  // left, top, right, bottom in pixels of the upright picture
  std::vector<float> embedding;  // 512 values
  int64_t gender = 0;  // 1 when the box is redder than it is blue, else 0
  int64_t age = 0;     // 1 to 80, brighter boxes older
};

// The faces of the picture at `file`, detected on a copy whose longer side
// is at most `resolution` (boxes are given in the picture's own pixels).
// An unreadable picture gives the loader's error text.
std::expected<std::vector<Face>, std::string> DetectFaces(const std::string& file, int resolution, double confidence,
                                                          const Rgb& marker, int tolerance);

// The vector of `n` values (a multiple of 16) of the picture at `file`.
std::expected<std::vector<float>, std::string> ImageVector(const std::string& file, size_t n);

// Whether the picture is a collage: an inner row or column of it lies
// wholly within `tolerance` of `divider`.
std::expected<bool, std::string> IsCollage(const std::string& file, const Rgb& divider, int tolerance);

// The vector of `n` values of `text`.
std::vector<float> TextVector(std::string_view text, size_t n);

}  // namespace sim::ai
