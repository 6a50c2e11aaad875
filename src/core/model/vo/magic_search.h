#pragma once
// Answers of the search by meaning. Plain values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/model/vo/user_photo.h"
#include "hubweb/json_writer.h"

namespace vo {

// JSON: "list" (always a list), "idList" (null when not set).
struct MagicSearchResp {
  std::vector<UserPhoto> List;
  std::optional<std::vector<int64_t>> IdList = std::vector<int64_t>{};
};

// The answer's JSON text, the photo list straight to text.
inline void WriteJson(hubweb::JsonWriter& w, const MagicSearchResp& v) {
  w.BeginObject().Key("list").BeginArray();
  for (const UserPhoto& photo : v.List) WriteJson(w, photo);
  w.EndArray().Key("idList");
  if (v.IdList) {
    w.BeginArray();
    for (int64_t id : *v.IdList) w.Int(id);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

// JSON: "list" (always a list).
struct MagicSearchPromptResp {
  std::vector<std::string> List;
};

inline void to_json(nlohmann::ordered_json& j, const MagicSearchPromptResp& v) {
  j = nlohmann::ordered_json{{"list", v.List}};
}

}  // namespace vo
