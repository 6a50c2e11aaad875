/*
 * Turns stored face boxes to match a photo rotation, working on text: a box is parsed into floats,
 * rotated in quarter turns and written back as text. RotateFace reads the faces of one user photo,
 * passes each box through RotateRelativeBox, and saves the boxes that could be turned in a single
 * batch update. The photo change reader started here consumes its messages without touching any of
 * this.
 */
#include "core/service/face_service.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/storage/dao/face.h"
#include "core/storage/entity/face.h"
#include "hublog/log.h"

namespace service {
namespace {

using Box = std::array<float, 4>;

// The numbers of a stored box, unreadable parts skipped.
std::vector<float> ReadNumbers(std::string_view text) {
  // Brackets are trimmed from both ends only. A text made of nothing but brackets, or an empty
  // one, leaves first at or past last and is read as empty.
  const auto notBracket = [](char c) { return c != '[' && c != ']'; };
  const auto first = std::find_if(text.begin(), text.end(), notBracket);
  const auto last = std::find_if(text.rbegin(), text.rend(), notBracket).base();
  text = first < last ? std::string_view(first, last) : std::string_view();
  std::vector<float> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    float v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The number must fill the whole part, so "0.5x" is skipped rather than read as 0.5.
    // from_chars also accepts "nan", which std::clamp could not bring into range, hence the extra
    // test.
    if (ec == std::errc() && end == part.data() + part.size() && !part.empty() && !std::isnan(v)) out.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string Shortest(float v) {
  char buf[64];
  // Fixed notation keeps exponents out of the stored text: 0.00001 stays in that form instead of
  // becoming 1e-05.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

}  // namespace

FaceService& FaceService::Instance() {
  static FaceService service;
  return service;
}

std::optional<std::string> RotateRelativeBox(std::string_view box, int64_t angle) {
  const std::vector<float> numbers = ReadNumbers(box);
  if (numbers.size() < 4) return std::nullopt;
  Box b{numbers[0], numbers[1], numbers[2], numbers[3]};
  // 450 degrees gives 5 % 4 = 1 turn. For -90 the result is -1, so the loop below does not run.
  const int64_t turns = (angle / 90) % 4;
  // The right side is built in full from the old values before it is assigned. One turn takes
  // 0.25,0.5,0.75,1 to 0.5,0.25,1,0.75, and x1 <= x2 and y1 <= y2 still hold afterwards.
  for (int64_t i = 0; i < turns; ++i) b = {b[1], 1 - b[2], b[3], 1 - b[0]};
  std::string out;
  for (float v : b) {
    if (!out.empty()) out += ',';
    // + 0.0f: a negative zero is written "0".
    out += Shortest(std::clamp(v, 0.0f, 1.0f) + 0.0f);
  }
  return out;
}

hubmodel::Status FaceService::RotateFace(int64_t userPhotoId, int64_t angle) const {
  auto faces = dao::faceDao.ListFacesByUserPhotoId(userPhotoId);
  if (!faces) return hubmodel::Fail(faces.error());
  std::vector<entity::Face> turned;
  turned.reserve(faces->size());
  for (entity::Face& face : *faces) {
    std::optional<std::string> box = RotateRelativeBox(face.RelativeBbox, angle);
    if (!box) {
      hublog::Warnf("RotateFace face %d relative box %q cannot be turned, left as it is", face.Id, face.RelativeBbox);
      continue;
    }
    // The box is replaced before the face is moved into the batch; the moved-from element of the
    // listing is not used again.
    face.RelativeBbox = std::move(*box);
    turned.push_back(std::move(face));
  }
  // Reached with no faces, or with none whose box could be read: there is nothing to save, and
  // that counts as success.
  if (turned.empty()) return {};
  if (auto st = dao::faceDao.BatchUpdateFacesBBox(turned); !st) {
    hublog::Errorf("BatchUpdateFacesBBox error: %v", st.error());
    return st;
  }
  return {};
}

void StartFaceListener(events::PhotoChangeStream& stream) {
  stream.StartReader(events::kFaceConsumer, "face listener", [](const events::PhotoChangeMsg&) {});
}

}  // namespace service
