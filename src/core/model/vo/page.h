#pragma once
// The page view that carries lists of several features: an optional count
// and next-page flag beside the list. Plain values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/model/vo/json_object.h"

namespace vo {

// JSON (ordered_json): "count" and "hasNext" (null when unset), "list" ([]
// when empty); all three always written.
template <class T>
struct Page {
  std::optional<int64_t> Count;
  std::optional<bool> HasNext;
  std::vector<T> List;

  bool operator==(const Page&) const = default;
};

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
