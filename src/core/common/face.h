#pragma once
// Fixed tables and conversions that face recognition shares with search:
// which error codes of a face-detection attempt end a pass or let the photo
// count as processed, the order in which a failed pass reports its error,
// and face bounding boxes. Thread-safe, no state.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Codes after which the photo is recorded as processed, so that it is not
// tried again.
inline constexpr std::array<int64_t, 5> kSkipFaceCodes{20402, 4004, 4012, 4033, 20101};
// Codes that end the whole face pass.
inline constexpr std::array<int64_t, 16> kBreakdownFaceCodes{0,     20102, 20103, 20104, 20202, 20301,
                                                             20401, 20501, 20502, 20503, 20504, 20505,
                                                             20506, 20511, 20602, 20704};
// After a failed pass, the first of these codes that occurred gives the
// task's error.
inline constexpr std::array<int64_t, 20> kFaceErrorPriority{20102, 20103, 20104, 20202, 20301, 20401, 20501,
                                                            20502, 20503, 20504, 20505, 20506, 20511, 20602,
                                                            20704, 20101, 0,     20402, 4004,  4012};

bool ShouldSkipFaceCode(int64_t code);
bool ShouldBreakdownFaceCode(int64_t code);

// A face box x1, y1, x2, y2 (left, top, right, bottom), in pixels or
// normalised to 0..1 of the picture's width and height.
using BBox = std::array<float, 4>;

// The pixel box scaled by `factor` about its centre, kept inside
// 0..width and 0..height (for cropping faces with a margin).
BBox EnlargeBoundingBox(const BBox& box, int width, int height, float factor);

// The normalised box after the photo was turned clockwise by `degrees` (whole
// quarter turns; zero or negative turns leave it as it is), clamped to 0..1.
BBox RotateRelatedBBox(const BBox& box, int degrees);

// The numbers joined by ",", each as the shortest decimal text that reads
// back to the same 32-bit value, never in exponent form ("0.1,20,-3.5").
std::string ConvertFloatSlice2Str(std::span<const float> values);

// Reads a text made by ConvertFloatSlice2Str, also with surrounding "[" and
// "]". Parts that do not read whole as a 32-bit float (a leading space
// included) are left out; an empty text gives an empty list.
std::vector<float> ConvertStr2FloatSlice(std::string_view text);

}  // namespace common
