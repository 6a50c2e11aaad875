#pragma once
// The outcome of adding user photos to an album. Plain value; its JSON keys
// are the field names themselves.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace bo {

struct AddAlbumUserPhotosResult {
  int64_t SuccessCount = 0;  // membership rows inserted
  int64_t RepeatCount = 0;   // members among the requested ids afterwards
  int64_t AlbumId = 0;
  std::string AlbumName;

  bool operator==(const AddAlbumUserPhotosResult&) const = default;
};

// {"SuccessCount", "RepeatCount", "AlbumId", "AlbumName"} in this order.
inline void to_json(nlohmann::ordered_json& j, const AddAlbumUserPhotosResult& r) {
  j = nlohmann::ordered_json{{"SuccessCount", r.SuccessCount},
                             {"RepeatCount", r.RepeatCount},
                             {"AlbumId", r.AlbumId},
                             {"AlbumName", r.AlbumName}};
}

}  // namespace bo
