#pragma once
// The faces of one photo (vo::FacePersonInUserPhoto) from the face-person
// rows (bo::FacePerson).
//
// Thread-safe, no state of its own; every result is a new value.

#include <optional>
#include <span>
#include <vector>

#include "core/model/bo/face_person.h"
#include "core/model/vo/face_person.h"

namespace converter {

struct facePersonConverter {
  // The view of `bo`; std::nullopt when it is null (the pointer is not
  // kept). bbox: the Bbox text split at every "," with each part read as a
  // decimal number, 0 for a part that is not one (so "" gives [0]); isHide:
  // Status is 1. UserID, PhotoCount and VideoCount play no part.
  static std::optional<vo::FacePersonInUserPhoto> ConvertBo2Vo(const bo::FacePerson* bo);
  // ConvertBo2Vo of each row, in order.
  static std::vector<vo::FacePersonInUserPhoto> ConvertBoList2VoList(std::span<const bo::FacePerson> rows);
};

}  // namespace converter
