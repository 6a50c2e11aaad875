/*
 * Looks up face error codes, does arithmetic on face boxes, and turns lists of floats into text
 * and back. The code checks search the header's tables. The writer passes each value through
 * FloatText, which removes exponents, and the reader splits at commas and parses each part.
 * Nothing here reports an error: text parts that do not parse are dropped, and box edges are
 * clamped.
 */
#include "core/common/face.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace common {

bool ShouldSkipFaceCode(int64_t code) {
  return std::find(kSkipFaceCodes.begin(), kSkipFaceCodes.end(), code) != kSkipFaceCodes.end();
}

// No code is in both tables, so this and ShouldSkipFaceCode are never both true for one code; 0 is
// in this table.
bool ShouldBreakdownFaceCode(int64_t code) {
  return std::find(kBreakdownFaceCodes.begin(), kBreakdownFaceCodes.end(), code) != kBreakdownFaceCodes.end();
}

BBox EnlargeBoundingBox(const BBox& box, int width, int height, float factor) {
  const float w = (box[2] - box[0]) * factor;
  const float cx = (box[0] + box[2]) / 2;
  const float h = (box[3] - box[1]) * factor;
  const float cy = (box[1] + box[3]) / 2;
  // Clamping comes last, so the centre may shift at an edge: x from 10 to 30 with factor 1.5
  // becomes 5 to 35, then 5 to 32 in a picture 32 wide.
  return BBox{std::max(cx - w / 2, 0.0f), std::max(cy - h / 2, 0.0f),
              std::min(cx + w / 2, static_cast<float>(width)), std::min(cy + h / 2, static_cast<float>(height))};
}

BBox RotateRelatedBBox(const BBox& box, int degrees) {
  BBox b = box;
  // 450 degrees gives 5 % 4 = 1 turn; -90 gives -1, and the loop below then does not run.
  const int turns = (degrees / 90) % 4;
  for (int i = 0; i < turns; ++i) b = BBox{b[1], 1 - b[2], b[3], 1 - b[0]};
  for (float& v : b) v = std::clamp(v, 0.0f, 1.0f);
  return b;
}

namespace {

// Shortest round-trip text of `value` in plain decimal notation: the
// shortest digits std::to_chars finds, with an exponent written out.
std::string FloatText(float value) {
  char buf[64];  // far more than the longest float text
  std::string text(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;

  std::string sign;
  std::string mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  const int exponent = std::stoi(text.substr(e + 1));
  std::string digits;
  int intDigits = 0;  // digits before the point, before the exponent applies
  if (auto dot = mantissa.find('.'); dot != std::string::npos) {
    intDigits = static_cast<int>(dot);
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
  } else {
    intDigits = static_cast<int>(mantissa.size());
    digits = mantissa;
  }
  // 1.5e-07 has the digits 15, one of them before the point, and exponent -7, so the point is at
  // -6: "0.", six zeros, then 15.
  const int point = intDigits + exponent;  // position of the point in `digits`
  const int n = static_cast<int>(digits.size());
  if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  // 1e+20 has one digit and its point at 21, so 20 zeros follow.
  if (point >= n) return sign + digits + std::string(point - n, '0');
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

}  // namespace

std::string ConvertFloatSlice2Str(std::span<const float> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += FloatText(values[i]);
  }
  return out;
}

std::vector<float> ConvertStr2FloatSlice(std::string_view text) {
  const auto first = text.find_first_not_of("[]");
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of("[]") - first + 1);

  std::vector<float> out;
  while (true) {
    const auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    // from_chars takes no plus sign, which a decimal number may carry.
    if (part.size() > 1 && part.front() == '+' && part[1] != '-') part.remove_prefix(1);
    float value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // A dropped part leaves no gap: "1,x,3" gives two numbers, so positions can shift.
    if (ec == std::errc() && ptr == part.data() + part.size() && !part.empty()) out.push_back(value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace common
