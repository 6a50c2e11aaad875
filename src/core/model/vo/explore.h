#pragma once
// The views of the explore page: places and tags with their photo counts
// and poster; every explore list is a Page (page.h). Plain values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/model/vo/json_object.h"
#include "core/model/vo/page.h"

namespace vo {

// JSON (ordered_json): "country", "city", "itemCount", "posterUrl".
struct GeoStat {
  std::string Country;  // the country's name, or its code when it has none
  std::string City;
  int64_t ItemCount = 0;
  std::string PosterUrl;  // "" when the cover photo is gone

  bool operator==(const GeoStat&) const = default;
};

// JSON (ordered_json): "name", "itemCount", "posterUrl".
struct UserTagStat {
  std::string Name;
  int64_t ItemCount = 0;
  std::string PosterUrl;  // "" when the cover photo is gone

  bool operator==(const UserTagStat&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const GeoStat& v) {
  JsonObject(j, 4)
      .Add("country", v.Country)
      .Add("city", v.City)
      .Add("itemCount", v.ItemCount)
      .Add("posterUrl", v.PosterUrl);
}

inline void to_json(nlohmann::ordered_json& j, const UserTagStat& v) {
  JsonObject(j, 3).Add("name", v.Name).Add("itemCount", v.ItemCount).Add("posterUrl", v.PosterUrl);
}

}  // namespace vo
