/*
 * Turns face-person rows into the face views of a photo. The stored box is text, which one helper
 * cuts at its commas and another reads part by part, so a damaged part costs only its own number
 * and not the row. The list conversion runs the single one on every row.
 */
#include "core/model/converter/face_person_converter.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace converter {
namespace {

// The whole part as a decimal number; 0 when it is not one (JSON has no
// infinities or NaN either).
double number(std::string_view part) {
  // Reading must use up the whole part: "12px" and " 3" give 0, as from_chars skips no leading
  // space. "1e999" is out of range and "nan" is read but not finite, so both give 0 too.
  double value = 0;
  const char* end = part.data() + part.size();
  auto [stop, ec] = std::from_chars(part.data(), end, value);
  if (part.empty() || ec != std::errc() || stop != end || !std::isfinite(value)) return 0;
  return value;
}

std::vector<double> bbox(std::string_view text) {
  std::vector<double> out;
  while (true) {
    const size_t comma = text.find(',');
    // The last part has no comma, and substr(0, npos) then takes all that is left. Unreadable
    // parts still take their place: "0.1,,0.4" gives [0.1, 0, 0.4].
    out.push_back(number(text.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<vo::FacePersonInUserPhoto> facePersonConverter::ConvertBo2Vo(const bo::FacePerson* bo) {
  if (bo == nullptr) return std::nullopt;
  return vo::FacePersonInUserPhoto{.Bbox = bbox(bo->Bbox),
                                   .Birthday = bo->Birthday,
                                   .FaceId = bo->FaceID,
                                   .IsHide = bo->Status == 1,
                                   .Name = bo->Name,
                                   .PersonId = bo->PersonID,
                                   .Total = bo->Total};
}

std::vector<vo::FacePersonInUserPhoto> facePersonConverter::ConvertBoList2VoList(std::span<const bo::FacePerson> rows) {
  std::vector<vo::FacePersonInUserPhoto> out;
  out.reserve(rows.size());
  // The address of a row is never null, so the result always holds a value.
  for (const bo::FacePerson& r : rows) out.push_back(*ConvertBo2Vo(&r));
  return out;
}

}  // namespace converter
