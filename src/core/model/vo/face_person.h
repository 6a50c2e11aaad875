#pragma once
// A face found in one photo with the person it is bound to. A plain value.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/vo/json_object.h"

namespace vo {

// JSON (ordered_json): "bbox", "birthday", "faceId", "isHide", "name",
// "personId", "total", always written.
struct FacePersonInUserPhoto {
  std::vector<double> Bbox;  // x1, y1, x2, y2 relative to the photo's size
  std::string Birthday;
  int64_t FaceId = 0;
  bool IsHide = false;
  std::string Name;
  int64_t PersonId = 0;  // 0: bound to nobody
  int64_t Total = 0;

  bool operator==(const FacePersonInUserPhoto&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const FacePersonInUserPhoto& v) {
  JsonObject(j, 7)
      .Add("bbox", nlohmann::ordered_json(v.Bbox))
      .Add("birthday", v.Birthday)
      .Add("faceId", v.FaceId)
      .Add("isHide", v.IsHide)
      .Add("name", v.Name)
      .Add("personId", v.PersonId)
      .Add("total", v.Total);
}

}  // namespace vo
