#pragma once
// The views of the explore page: places and tags with their photo counts
// and poster, and the page that carries every explore list. Plain values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/model/vo/json_object.h"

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

// JSON (ordered_json): "count" and "hasNext" (null when unset), "list" ([]
// when empty); all three always written.
template <class T>
struct Page {
  std::optional<int64_t> Count;
  std::optional<bool> HasNext;
  std::vector<T> List;

  bool operator==(const Page&) const = default;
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

template <class T>
void to_json(nlohmann::ordered_json& j, const Page<T>& v) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.get_ref<nlohmann::ordered_json::array_t&>().reserve(v.List.size());
  for (const T& item : v.List) list.push_back(nlohmann::ordered_json(item));
  JsonObject(j, 3)
      .Add("count", v.Count ? nlohmann::ordered_json(*v.Count) : nlohmann::ordered_json(nullptr))
      .Add("hasNext", v.HasNext ? nlohmann::ordered_json(*v.HasNext) : nlohmann::ordered_json(nullptr))
      .Add("list", std::move(list));
}

}  // namespace vo
